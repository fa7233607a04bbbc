// Runs the looking stages a question needs; see looker.h.
#include "perception/looker.h"

namespace zorvik {
namespace perception {

// Turns an intent into a set of stage bits and runs those stages over one frame. Create records in
// a mask which stages this build lacks, and each look takes that mask off the request before
// running anything. Results gather in Seen, where each requested stage ends up as looked, failed
// or unavailable, so one stage's trouble doesn't cost the caller the others.
unsigned LookForIntent(Intent intent) {
  switch (intent) {
    case Intent::kDescribe: return kLookColours | kLookFaces | kLookText;
    case Intent::kColours: return kLookColours;
    case Intent::kBrightness: return kLookBrightness;
    case Intent::kFaces: return kLookFaces;
    case Intent::kText: return kLookText;
    case Intent::kWhatDidISay:
    case Intent::kRejected: return 0;
  }
  return 0;
}

Looker::Looker() = default;
Looker::~Looker() = default;

Status Looker::Create(const LookerOptions& options, std::unique_ptr<Looker>* out) {
  std::unique_ptr<Looker> looker(new Looker());
  Status status = FaceDetector::Create(options.face_cascade, options.max_parallel,
                                       &looker->faces_);
  // Only kUnavailable is tolerated and becomes a bit; any other error ends Create and leaves *out
  // untouched.
  if (status.code() == Status::kUnavailable) {
    looker->unavailable_ |= kLookFaces;
  } else if (!status.ok()) {
    return status;
  }
  status = TextReader::Create(options.tessdata_dir, options.max_parallel, &looker->text_);
  if (status.code() == Status::kUnavailable) {
    looker->unavailable_ |= kLookText;
  } else if (!status.ok()) {
    return status;
  }
  *out = std::move(looker);
  return Status::Ok();
}

// Seen is cleared before decoding, so a bad frame can't leave an earlier frame's results behind.
Status Looker::LookAtJpeg(const uint8_t* data, size_t size, unsigned what, Seen* seen) {
  *seen = Seen();
  RgbImage image;
  Status status = DecodeJpeg(data, size, &image);
  if (!status.ok()) return status;
  return LookAtImage(image, what, seen);
}

Status Looker::LookAtImage(const RgbImage& image, unsigned what, Seen* seen) {
  *seen = Seen();
  if (!image.valid()) return Status::InvalidArgument("not a valid image");
  seen->unavailable = what & unavailable_;
  // Must precede the stages, so that a detector or reader that Create couldn't provide is never
  // called. With what = 13 (colours, faces, text) and text unavailable (8), 8 is reported and 5 is
  // run.
  what &= ~unavailable_;
  if (what & (kLookColours | kLookBrightness)) {
    seen->colours = SummarizeColours(image);
    // One summary serves both bits, but only those asked for are marked.
    seen->looked |= what & (kLookColours | kLookBrightness);
  }
  if (what & kLookFaces) {
    if (faces_->CountFaces(image, &seen->faces).ok()) {
      seen->looked |= kLookFaces;
    } else {
      // Drops whatever a failed count may have written; the look itself still returns Ok.
      seen->faces = 0;
      seen->failed |= kLookFaces;
    }
  }
  if (what & kLookText) {
    if (text_->Read(image, &seen->text_words).ok()) {
      seen->looked |= kLookText;
    } else {
      seen->text_words.clear();
      seen->failed |= kLookText;
    }
  }
  return Status::Ok();
}

}  // namespace perception
}  // namespace zorvik
