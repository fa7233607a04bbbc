// Printable names of the conversation events.
#ifndef CONVSDK_SRC_EVENT_NAMES_H_
#define CONVSDK_SRC_EVENT_NAMES_H_

namespace convsdk {

// "DialogStateChanged" for ConvEvent::kDialogStateChanged and so on;
// "Unknown" for a value that names no event type. Never null.
const char* EventTypeName(int type);

}  // namespace convsdk

#endif  // CONVSDK_SRC_EVENT_NAMES_H_
