// A small result type for the service's functions that can fail.
#ifndef ZORVIK_SERVICE_STATUS_H_
#define ZORVIK_SERVICE_STATUS_H_

#include <string>
#include <utility>

namespace zorvik {

// Carries the outcome of a call as a code and a message, built through the static functions or as
// a default success, since the constructor that takes a code is private.
class Status {
 public:
  enum Code { kOk = 0, kInvalidArgument, kNotFound, kUnavailable, kInternal };

  Status() = default;
  static Status Ok() { return Status(); }
  // Pass a code other than kOk: ok() tests the code alone, so Error(kOk, "x") would count as
  // success.
  static Status Error(Code code, std::string message) {
    return Status(code, std::move(message));
  }
  static Status InvalidArgument(std::string message) {
    return Status(kInvalidArgument, std::move(message));
  }
  static Status Internal(std::string message) { return Status(kInternal, std::move(message)); }

  bool ok() const { return code_ == kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = kOk;
  std::string message_;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_STATUS_H_
