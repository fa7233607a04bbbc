// Result codes of the conversation SDK's calls.
#ifndef CONVSDK_CONV_CODE_H_
#define CONVSDK_CONV_CODE_H_

namespace convsdk {

// 0 is success; every other value names one reason for a failure. The values
// are part of the ABI: new codes are added, existing ones never change.
enum ConvRetCode {
  kSuccess = 0,

  // The call itself was wrong.
  kInvalidParameter = 1,       // null or malformed argument, bad JSON text
  kInvalidUrl = 2,             // not a ws:// or wss:// URL with a host
  kInvalidState = 3,           // not allowed now (e.g. Connect twice, send before Connect)

  // Connect failed.
  kConnectUnreachable = 10,    // host not resolved, or TCP connect refused
  kConnectTlsFailure = 11,     // TLS handshake or certificate verification failed
  kConnectKeyRefused = 12,     // the service refused the API key
  kConnectParamsRefused = 13,  // the service refused the start parameters
  kConnectTimeout = 14,        // no answer within the connect time limit
  kProtocolError = 15,         // the peer broke the protocol

  // A call on a connected conversation failed.
  kActionRefused = 20,         // the service refused a speech action
  kActionTimeout = 21,         // the service did not answer a speech action in time
  kNotConnected = 22,          // the connection is closed or lost
  kSendQueueFull = 23,         // the outgoing queue is full; the data was not taken
  kMessageTooLarge = 24,       // a message over the protocol's size limit

  kInternalError = 99,
};

}  // namespace convsdk

#endif  // CONVSDK_CONV_CODE_H_
