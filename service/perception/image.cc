// JPEG decoding through TurboJPEG; see image.h.
#include "perception/image.h"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace zorvik {
namespace perception {
namespace {

// Turns JPEG bytes into packed RGB through TurboJPEG, with the cheap tests first: signature, byte
// count, then header dimensions, and only then the pixel buffer. The decoder handle is released on
// every return path, and the caller's image is replaced only after a complete decode.
struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

Status DecodeJpeg(const uint8_t* data, size_t size, RgbImage* out) {
  // The size test stands before the byte reads, so a short buffer is never indexed.
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
    return Status::InvalidArgument("not a JPEG");
  }
  if (size > 0x7FFFFFFF) return Status::InvalidArgument("frame too large");
  std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
  if (!tj) return Status::Internal("cannot start the JPEG decoder");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  const auto length = static_cast<unsigned long>(size);
  if (tjDecompressHeader3(tj.get(), data, length, &width, &height, &subsamp, &colorspace) != 0) {
    return Status::InvalidArgument(std::string("bad JPEG header: ") + tjGetErrorStr2(tj.get()));
  }
  // Widened before multiplying: 65535 x 65535 would overflow a 32-bit int. Exactly 4096 x 4096
  // still passes.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxImagePixels) {
    return Status::InvalidArgument("JPEG size out of range");
  }
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 3);
  // Pitch 0 means rows of width * 3 bytes without padding, as RgbImage::valid() expects.
  if (tjDecompress2(tj.get(), data, length, image.pixels.data(), width, 0, height, TJPF_RGB,
                    TJFLAG_STOPONWARNING) != 0) {
    return Status::InvalidArgument(std::string("bad JPEG data: ") + tjGetErrorStr2(tj.get()));
  }
  *out = std::move(image);
  return Status::Ok();
}

}  // namespace perception
}  // namespace zorvik
