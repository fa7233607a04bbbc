// A small WebSocket service inside the SDK's tests: listens on 127.0.0.1 port
// 0 (ws or wss), plays a script per received message and records everything.
#ifndef ZORVIK_TESTS_SDK_TEST_PEER_H_
#define ZORVIK_TESTS_SDK_TEST_PEER_H_

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace convsdk_test {

struct PeerMessage {
  bool binary = false;
  std::string data;

  // The message as JSON (null for binary or malformed text).
  Json::Value Json() const;
  std::string Type() const;  // "type" of a text message, "" otherwise
};

// One accepted connection, as the script sees it. Used on the connection's
// own thread only.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual void SendText(const std::string& text) = 0;
  virtual void SendBinary(const std::string& bytes) = 0;
  // WebSocket close handshake with `code`.
  virtual void Close(uint16_t code) = 0;
  // Closes the TCP connection without any close handshake.
  virtual void Drop() = 0;
  // Stops reading (so no pong answers a ping) until `limit` passed or the
  // peer is being destroyed.
  virtual void Hang(std::chrono::milliseconds limit) = 0;
  // The upgrade request's target and Authorization header.
  virtual const std::string& target() const = 0;
  virtual const std::string& authorization() const = 0;
};

struct PeerOptions {
  bool tls = false;
  std::string cert_file;      // PEM, for tls
  std::string key_file;       // PEM, for tls
  std::string required_key;   // other keys get HTTP 401; empty accepts any
  int refuse_status = 0;      // answer every upgrade with this HTTP status
  bool silent = false;        // accept TCP, then never say a word
  std::string subprotocol;    // taken when the client offers it (e.g. "zorvik.v2")
  // Set-Cookie values sent on every 101, e.g. as a balancer sets its own.
  std::vector<std::string> set_cookies;
};

// SetRefusal's value for "accept TCP, then never say a word".
constexpr int kRefuseSilently = -1;

// Called for every message the peer receives, `start` included.
using PeerScript = std::function<void(PeerConnection& connection, const PeerMessage& message)>;

class TestPeer {
 public:
  TestPeer(PeerOptions options, PeerScript script);
  ~TestPeer();  // wakes and joins every connection thread

  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  uint16_t port() const { return port_; }
  // ws(s)://localhost:<port><path>
  std::string Url(const std::string& path = "/api-ws/v1/inference") const;

  std::vector<PeerMessage> Received() const;
  // Waits until `done` holds for what was received, at most `limit`.
  bool WaitUntil(const std::function<bool(const std::vector<PeerMessage>&)>& done,
                 std::chrono::milliseconds limit) const;
  // The close code the client sent, 0 before any close frame.
  int ClientCloseCode() const;
  // True once a connection's thread has ended (the client closed or vanished).
  bool WaitForConnectionEnd(std::chrono::milliseconds limit) const;
  std::string LastAuthorization() const;
  // The Sec-WebSocket-Protocol of each upgrade request so far ("" for none).
  std::vector<std::string> OfferedSubprotocols() const;
  // The Cookie header of each upgrade request so far ("" for none).
  std::vector<std::string> UpgradeCookies() const;
  // TCP connections accepted so far.
  int Accepted() const;
  // From now on: answer upgrades with this HTTP status (0: accept again,
  // kRefuseSilently: say nothing), and take the subprotocol or not.
  void SetRefusal(int status);
  void SetSubprotocol(const std::string& subprotocol);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// A service message with the test ids: {"type":type, task/dialog/round ids, ...extra}.
std::string Event(const std::string& type, const Json::Value& extra = Json::Value(),
                  const std::string& round_id = "R1");

// Writes a throwaway self-signed certificate and key for `names` (DNS names;
// "127.0.0.1" becomes an IP entry) into `dir`. False on any OpenSSL failure.
bool MakeCertificate(const std::string& dir, const std::string& stem,
                     const std::vector<std::string>& names, std::string* cert_file,
                     std::string* key_file);

}  // namespace convsdk_test

#endif  // ZORVIK_TESTS_SDK_TEST_PEER_H_
