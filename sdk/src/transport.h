// One WebSocket connection to the service (ws:// or wss://), as the
// conversation sees it; no Boost type appears here.
#ifndef CONVSDK_SRC_TRANSPORT_H_
#define CONVSDK_SRC_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "url.h"

namespace convsdk {

class NetContext;

// Why a connection could not be opened, or why it ended.
enum class TransportFailure {
  kNone,
  kResolve,          // the host name did not resolve
  kTcpConnect,       // no TCP connection
  kTls,              // TLS handshake or certificate verification
  kUpgradeRefused,   // the upgrade was answered with an HTTP status other than 101
  kUpgradeFailed,    // the upgrade answer was no valid WebSocket answer
  kTimeout,          // the open deadline passed
  kClosedByPeer,     // the peer sent a close frame
  kIo,               // a read or write failed, the connection dropped
  kKeepAlive,        // nothing arrived for the keep-alive time
  kTooLarge,         // the peer sent a message over the size limit
  kClosedByUs,       // Close() finished
  kNotResumed,       // version 2: the resume was refused or its window passed
};

struct TransportError {
  TransportFailure failure = TransportFailure::kNone;
  int http_status = 0;  // kUpgradeRefused
  std::string detail;   // for log lines
  std::string subprotocol;  // OnOpened success: what the 101 answered, "" for none
  // OnOpened success: the Set-Cookie values of the 101, in order.
  std::vector<std::string> set_cookies;
};

const char* TransportFailureName(TransportFailure failure);

// Sent as "1" on the upgrade of a resume (docs/protocol.md, section 11).
constexpr char kResumeHeader[] = "Zorvik-Resume";

struct TransportConfig {
  Url url;
  std::string api_key;   // sent as "Authorization: Bearer <key>"
  std::string user_agent;
  std::string subprotocol;  // offered in the upgrade request when not empty
  std::string cookie;       // the Cookie header of the upgrade request when not empty
  bool resume = false;      // the upgrade brings a resume: "Zorvik-Resume: 1"
  std::chrono::milliseconds keepalive_interval{5000};
  std::chrono::milliseconds keepalive_timeout{15000};
  size_t max_text_bytes = 1024 * 1024;
  size_t max_binary_bytes = 64 * 1024;
  size_t max_queued_bytes = 16 * 1024 * 1024;  // outgoing bytes not yet written
  // Binary frames are one byte stream (PCM audio): frames that queue up may
  // be sent as one. Off for packetised formats, whose frames must stay whole.
  bool join_binary = false;
};

// Called on the connection's strand (the network thread), one call at a time.
// The calls must not block.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // Once, after Open: success (kNone) or why it failed. Nothing else follows
  // a failure.
  virtual void OnOpened(const TransportError& result) = 0;
  // A message. Returning false pauses reading until ResumeReading.
  virtual bool OnText(std::string text) = 0;
  virtual bool OnBinary(std::vector<uint8_t> data) = 0;
  // Once, when an opened connection ended.
  virtual void OnClosed(const TransportError& why) = 0;
};

// What SendText and SendBinary did with a message.
enum class SendResult {
  kQueued,
  kQueueFull,  // the queue holds too much: nothing queued
  kClosed,     // the connection is closing or closed: nothing queued
};

// Messages are shared, not copied: a sender may keep them for a resend.
using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// All functions are thread-safe and return at once, except Shutdown.
class Transport {
 public:
  virtual ~Transport() = default;

  // Resolve, TCP, TLS (wss), WebSocket upgrade, all before `deadline`; then
  // reading and keep-alive pings. The result goes to OnOpened. A host name is
  // resolved on a thread that nothing waits for: a lookup that hangs holds
  // neither the deadline nor Shutdown nor the network thread's end.
  virtual void Open(std::chrono::steady_clock::time_point deadline) = 0;

  // Queue a message. Once Close was called or the connection ended, nothing
  // is queued any more (kClosed), whatever the queue held.
  virtual SendResult SendText(SharedText text) = 0;
  virtual SendResult SendBinary(SharedBytes data) = 0;
  SendResult SendText(std::string text) {
    return SendText(std::make_shared<const std::string>(std::move(text)));
  }

  // Reading goes on after a listener call returned false.
  virtual void ResumeReading() = 0;

  // Sends what is queued, then the close handshake with `close_code`; the
  // socket is closed at the latest after `limit`. OnClosed follows.
  virtual void Close(int close_code, std::chrono::milliseconds limit) = 0;

  // Closes the socket at once and forgets the listener: when it returns, no
  // listener call is running or will run. Never call it on the network thread.
  virtual void Shutdown() = 0;
};

std::shared_ptr<Transport> MakeWebSocketTransport(NetContext* net, TransportConfig config,
                                                  TransportListener* listener);

// Host name lookups that have not returned yet, also those whose connection
// is gone (for tests).
int HostLookupsInProgress();

// At most this many lookups run at once; an Open beyond fails to resolve.
constexpr int kMaxHostLookups = 32;

}  // namespace convsdk

#endif  // CONVSDK_SRC_TRANSPORT_H_
