// JPEG fixtures through TurboJPEG; see test_images.h.
#include "test_images.h"

#include <turbojpeg.h>

#include <vector>

namespace zorvik_test {

// Fills a packed RGB buffer row by row, compresses it in memory and returns the JPEG bytes, or an
// empty string if compression fails.
std::string MakeJpeg(int width, int height, uint32_t a_rgb, uint32_t b_rgb, double share,
                     int quality) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    // A fractional boundary rounds up: share 0.25 of height 10 gives 2.5, so rows 0 to 2 get
    // a_rgb.
    const uint32_t c = y < share * height ? a_rgb : b_rgb;
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(c >> 16);
      p[1] = static_cast<unsigned char>(c >> 8);
      p[2] = static_cast<unsigned char>(c);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string jpeg;
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                  0) == 0) {
    jpeg.assign(reinterpret_cast<char*>(out), size);
  }
  // TurboJPEG allocated this buffer, so it is released with tjFree, after the bytes are copied.
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

}  // namespace zorvik_test
