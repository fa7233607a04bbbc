// A decoded camera frame: 8-bit RGB, rows packed.
#ifndef ZORVIK_PERCEPTION_IMAGE_H_
#define ZORVIK_PERCEPTION_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.h"

namespace zorvik {
namespace perception {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3, R G B

  bool valid() const {
    return width > 0 && height > 0 &&
           pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  }
};

// Frames bigger than this are refused before their pixels are decoded.
constexpr int64_t kMaxImagePixels = 4096LL * 4096;

// Decodes a whole JPEG at full size; any decoder warning is an error.
Status DecodeJpeg(const uint8_t* data, size_t size, RgbImage* out);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_IMAGE_H_
