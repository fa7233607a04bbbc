// Arbitrary bytes into the service's frame check, as JPEG bytes and as the
// base64 text of an image update.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/frame_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::FrameCheck check;
  check.AddJpeg(data, size);
  check.AddBase64Jpeg(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
