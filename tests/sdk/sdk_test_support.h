// What the SDK's connection tests share: an event and log recorder for the
// callbacks, init parameters, and throwaway TLS certificates.
#ifndef ZORVIK_TESTS_SDK_SDK_TEST_SUPPORT_H_
#define ZORVIK_TESTS_SDK_SDK_TEST_SUPPORT_H_

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conv_event.h"

namespace convsdk_test {

constexpr char kApiKey[] = "sk-test-4f1d2c9e-secret";
constexpr std::chrono::seconds kWait{20};  // a bound for things that come in milliseconds

struct RecordedEvent {
  int type = -1;
  std::string task_id, dialog_id, round_id, response, type_name;
  int state = -1;
  std::vector<unsigned char> binary;
};

// Records every event and log line of a conversation (user_data = this).
class Recorder {
 public:
  static void OnEvent(convsdk::ConvEvent* event, void* self);
  static void OnLog(convsdk::ConvLogLevel level, const char* line, void* self);

  // Runs inside the event callback, after the event was recorded. Set before Connect.
  std::function<void(const RecordedEvent&)> hook;

  std::vector<RecordedEvent> Events() const;
  std::vector<int> Types(bool with_binary = true) const;
  int Count(int type) const;
  bool WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
               std::chrono::milliseconds limit = kWait) const;
  bool WaitForType(int type, std::chrono::milliseconds limit = kWait) const;
  std::vector<std::pair<int, std::string>> Logs() const;

  // Set after DestroyConversation returned: any callback after it is counted.
  std::atomic<bool> destroyed{false};
  std::atomic<int> calls_after_destroy{0};
  std::atomic<int> overlapping_calls{0};

 private:
  std::atomic<int> in_callback_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<int, std::string>> logs_;
};

// Removes `path` and everything below it (scratch folders of the tests).
void RemoveTree(const std::string& path);

// Init parameters for `url` with the test key; `extra` members are added or replace.
std::string InitParams(const std::string& url, const Json::Value& extra = Json::Value());

// Certificates made once per test program; SSL_CERT_FILE names a bundle that
// trusts `trusted` and `wrong_name` but not `untrusted`.
struct TestCertificates {
  std::string dir;
  std::string trusted_cert, trusted_key;        // localhost and 127.0.0.1
  std::string untrusted_cert, untrusted_key;    // localhost, not in the bundle
  std::string wrong_name_cert, wrong_name_key;  // otherhost.test, in the bundle
};
// Makes them and sets SSL_CERT_FILE the first time; call before any
// conversation or thread exists (from a test's SetUp is fine).
const TestCertificates& Certificates();

}  // namespace convsdk_test

#endif  // ZORVIK_TESTS_SDK_SDK_TEST_SUPPORT_H_
