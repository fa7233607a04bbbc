// An executor for the look ahead's jobs in tests: they wait here until the
// test runs them, on its own thread.
#ifndef ZORVIK_TESTS_SERVICE_HAND_RUN_H_
#define ZORVIK_TESTS_SERVICE_HAND_RUN_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

#include "answer/look_ahead.h"

namespace zorvik {

class HandRun {
 public:
  LookAhead::Executor executor() {
    return [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
  }
  size_t pending() const { return jobs_.size(); }
  // Runs the oldest job (which may post the next).
  void RunOne() {
    ASSERT_FALSE(jobs_.empty());
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
  }
  void RunAll() {
    while (!jobs_.empty()) RunOne();
  }

 private:
  std::deque<std::function<void()>> jobs_;
};

}  // namespace zorvik

#endif  // ZORVIK_TESTS_SERVICE_HAND_RUN_H_
