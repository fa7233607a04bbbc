// A gate a job or callback waits at until the test opens it, so that a test
// can hold an SDK thread at a known point.
#ifndef ZORVIK_TESTS_SDK_GATE_H_
#define ZORVIK_TESTS_SDK_GATE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace convsdk_test {

class Gate {
 public:
  // Waits until Open; past 20 s it gives up, so that a failing test never
  // leaves a thread held for ever.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  // True once a thread has come to the gate; false after 20 s.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

}  // namespace convsdk_test

#endif  // ZORVIK_TESTS_SDK_GATE_H_
