// Looks at the camera frames a client sends: decodes each JPEG, keeps the
// size, dominant colour and bytes of the last good one, and counts the bad
// ones.
#ifndef ZORVIK_SERVICE_FRAME_CHECK_H_
#define ZORVIK_SERVICE_FRAME_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// A plain English name ("dark orange", "gray", ...) for a colour.
std::string ColourName(Rgb colour);

// Standard base64 (padding optional, no line breaks); false on any bad byte.
bool DecodeBase64(const std::string& text, std::string* out);

struct FrameInfo {
  int width = 0;
  int height = 0;
  Rgb dominant;
  std::string colour_name;
};

// Decodes one JPEG (header and pixels; any decoder warning counts as bad).
Status InspectJpeg(const uint8_t* data, size_t size, FrameInfo* info);

// Per-session record of the frames seen. Not thread-safe: owned by a session.
class FrameCheck {
 public:
  // Bigger frames are refused before decoding (pixels, not bytes).
  static constexpr int64_t kMaxPixels = 4096LL * 4096;

  // Checks a base64 JPEG; a good frame replaces the last one, a bad one only
  // counts. A frame with the same bytes as the last good one is that picture
  // again: counted, not decoded again, and not a new picture. Never fatal to
  // the session.
  Status AddBase64Jpeg(const std::string& base64);
  Status AddJpeg(const uint8_t* data, size_t size);
  // A frame that was not even offered as a JPEG (wrong type, no value).
  void CountBad() { ++bad_frames_; }

  bool has_frame() const { return good_frames_ > 0; }
  const FrameInfo& last() const { return last_; }
  // The last good frame as it came, shared with whoever looks at it later.
  const std::shared_ptr<const std::string>& last_jpeg() const { return last_jpeg_; }
  int64_t good_frames() const { return good_frames_; }
  // Which picture the last good frame is: 1 for the session's first, one more
  // for each good frame that differs from the one before it; 0 before any.
  uint64_t picture_number() const { return picture_number_; }
  int64_t bad_frames() const { return bad_frames_; }

 private:
  Status AddJpegBytes(std::string bytes);

  FrameInfo last_;
  std::shared_ptr<const std::string> last_jpeg_;
  int64_t good_frames_ = 0;
  int64_t bad_frames_ = 0;
  uint64_t picture_number_ = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_FRAME_CHECK_H_
