// The SDK's ConvEvent: one delivered event, owned by the dispatch queue.
#include "conv_event_impl.h"

#include "event_names.h"

namespace convsdk {

const char* ConvEventImpl::GetMsgTypeString(int type) const {
  return EventTypeName(type == -1 ? static_cast<int>(type_) : type);
}

}  // namespace convsdk
