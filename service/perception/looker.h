// Looks at a camera frame for what a question needs: colours, brightness,
// faces, text.
#ifndef ZORVIK_PERCEPTION_LOOKER_H_
#define ZORVIK_PERCEPTION_LOOKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "perception/colours.h"
#include "perception/face_detector.h"
#include "perception/image.h"
#include "perception/intent.h"
#include "perception/text_reader.h"
#include "status.h"

namespace zorvik {
namespace perception {

// What to look for, as bits.
enum LookFor : unsigned {
  kLookColours = 1u << 0,
  kLookBrightness = 1u << 1,
  kLookFaces = 1u << 2,
  kLookText = 1u << 3,
};

// Only what the question needs: a colour question does not run face
// detection or text reading.
unsigned LookForIntent(Intent intent);

// What was seen. A stage's fields mean something only when its bit is in
// `looked`; a stage that was asked for but could not run is in `failed`.
struct Seen {
  unsigned looked = 0;
  unsigned failed = 0;
  unsigned unavailable = 0;  // asked for, but this build cannot do it
  ColourSummary colours;  // kLookColours and kLookBrightness
  int faces = 0;          // kLookFaces
  std::vector<std::string> text_words;  // kLookText; empty: no text found
};

struct LookerOptions {
  std::string face_cascade = kDefaultFaceCascade;
  std::string tessdata_dir;  // empty: the OCR library's default
  // Frames looked at at once by faces and by text; more wait for nothing and
  // are answered without that stage.
  int max_parallel = 2;
};

// Thread-safe. A stage whose library is not in this build is left out; a
// stage whose data is missing makes Create fail.
class Looker {
 public:
  static Status Create(const LookerOptions& options, std::unique_ptr<Looker>* out);
  ~Looker();
  Looker(const Looker&) = delete;
  Looker& operator=(const Looker&) = delete;

  // Stages this build cannot run (see kLook*); Create succeeds without them.
  unsigned unavailable() const { return unavailable_; }

  // Fails only on a frame that does not decode; a stage that cannot run is
  // marked in Seen::failed (busy, or failed on this frame) or
  // Seen::unavailable (not in this build) instead.
  Status LookAtJpeg(const uint8_t* data, size_t size, unsigned what, Seen* seen);
  Status LookAtImage(const RgbImage& image, unsigned what, Seen* seen);

 private:
  Looker();
  std::unique_ptr<FaceDetector> faces_;
  std::unique_ptr<TextReader> text_;
  unsigned unavailable_ = 0;
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_LOOKER_H_
