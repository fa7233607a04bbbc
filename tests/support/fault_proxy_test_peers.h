// The two ends around the fault proxy in its tests: a target server that
// records what each connection brought and how it ended (and echoes or sends
// on request), and a blocking client whose reads are bounded in time.
#ifndef ZORVIK_TESTS_SUPPORT_FAULT_PROXY_TEST_PEERS_H_
#define ZORVIK_TESTS_SUPPORT_FAULT_PROXY_TEST_PEERS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorviktest {

enum class StreamEnd { kOpen, kEof, kReset, kOtherError };

struct PeerRecord {
  std::string received;
  StreamEnd end = StreamEnd::kOpen;
};

class TargetServer {
 public:
  // With `echo`, every byte received is sent back.
  explicit TargetServer(bool echo);
  ~TargetServer();
  TargetServer(const TargetServer&) = delete;
  TargetServer& operator=(const TargetServer&) = delete;

  bool Start();
  int port() const;
  // Sends to the `peer`-th connection accepted.
  void Send(size_t peer, std::string bytes);
  std::vector<PeerRecord> Peers() const;
  bool WaitFor(const std::function<bool(const std::vector<PeerRecord>&)>& done,
               std::chrono::milliseconds limit) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class TestClient {
 public:
  struct ReadResult {
    std::string data;
    StreamEnd end = StreamEnd::kOpen;  // kOpen: the limit came first
  };

  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connect(int port);
  // False when the stream failed.
  bool SendAll(const std::string& bytes);
  void ShutdownSend();
  // Reads until `bytes` are in, the stream ends or `limit` passes.
  ReadResult Read(size_t bytes, std::chrono::milliseconds limit);
  ReadResult ReadToEnd(std::chrono::milliseconds limit);
  void Close();

 private:
  int fd_ = -1;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then let go).
int UnusedPort();
// `size` bytes that differ from one position to the next.
std::string Pattern(size_t size, char seed = 'a');

}  // namespace zorviktest

#endif  // ZORVIK_TESTS_SUPPORT_FAULT_PROXY_TEST_PEERS_H_
