// The outcome of an internal step that can fail: a result code and a text.
#ifndef CONVSDK_SRC_STATUS_H_
#define CONVSDK_SRC_STATUS_H_

#include <string>
#include <utility>

#include "conv_code.h"

namespace convsdk {

class Status {
 public:
  Status() = default;
  Status(ConvRetCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == kSuccess; }
  ConvRetCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  ConvRetCode code_ = kSuccess;
  std::string message_;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_STATUS_H_
