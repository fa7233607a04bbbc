// The SDK's ConvEvent: one delivered event, owned by the dispatch queue.
#ifndef CONVSDK_SRC_CONV_EVENT_IMPL_H_
#define CONVSDK_SRC_CONV_EVENT_IMPL_H_

#include <string>
#include <vector>

#include "conv_event.h"
#include "protocol_codec.h"

namespace convsdk {

// Holds one message or audio chunk as an immutable snapshot. The network side fills it once
// through one of two constructors, and the const fields let the callback read it without a lock.
// The char pointers from the getters point into those fields, so they last only as long as the
// event.
class ConvEventImpl final : public ConvEvent {
 public:
  ConvEventImpl(ConvEventType type, EventIds ids, std::string response, int dialog_state)
      : type_(type),
        ids_(std::move(ids)),
        response_(std::move(response)),
        dialog_state_(dialog_state) {}

  // Audio events fix the type to kBinary and leave response_ empty, so GetAllResponse returns ""
  // for them.
  ConvEventImpl(EventIds ids, std::vector<unsigned char> binary, int dialog_state)
      : type_(kBinary), ids_(std::move(ids)), dialog_state_(dialog_state),
        binary_(std::move(binary)) {}

  ConvEventType GetMsgType() const override { return type_; }
  const char* GetMsgTypeString(int type) const override;
  const char* GetTaskId() const override { return ids_.task_id.c_str(); }
  const char* GetDialogId() const override { return ids_.dialog_id.c_str(); }
  const char* GetRoundId() const override { return ids_.round_id.c_str(); }
  const char* GetAllResponse() const override { return response_.c_str(); }
  int GetDialogStateChanged() const override { return dialog_state_; }
  int GetBinaryDataSize() const override { return static_cast<int>(binary_.size()); }
  // Returns a copy, so the caller may keep the bytes after the event is gone.
  std::vector<unsigned char> GetBinaryData() const override { return binary_; }

  // What the event weighs in the dispatch queue's byte bound.
  size_t Weight() const { return binary_.size() + response_.size() + 128; }

 private:
  const ConvEventType type_;
  const EventIds ids_;
  const std::string response_;
  const int dialog_state_;
  const std::vector<unsigned char> binary_;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_CONV_EVENT_IMPL_H_
