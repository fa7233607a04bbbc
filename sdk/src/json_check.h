// A quick look at an application's JSON document before it is sent as it
// is: most documents (a camera picture is 64 KB of base64 in one string)
// are plainly one JSON object, and saying so needs no parse into values.
#ifndef CONVSDK_SRC_JSON_CHECK_H_
#define CONVSDK_SRC_JSON_CHECK_H_

#include <cstddef>

namespace convsdk {

// True only when `text` is certainly one JSON object that the strict reader
// (ParseStrictJson) accepts: plain RFC 8259 syntax, no key twice in one
// object, shallow nesting, plain numbers and escapes. False means "not
// sure", never "invalid": what this does not vouch for, the strict reader
// decides.
bool IsPlainJsonObject(const char* text, size_t size);

}  // namespace convsdk

#endif  // CONVSDK_SRC_JSON_CHECK_H_
