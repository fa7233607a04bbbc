// What was seen in recent pictures; see frame_looks.h.
#include "answer/frame_looks.h"

#include <iterator>
#include <utility>

#include "perception/colours.h"
#include "perception/image.h"

namespace zorvik {
namespace {

namespace zp = perception;

// Remembers what was seen in recent frames, keyed by the address of the shared JPEG string, so
// that a frame is decoded again only for looks it still lacks. Look copies the known entry under
// the mutex, runs the missing looks without it, merges both and stores the result through Keep.
// Slow decoding thus never blocks other callers, though two of them may look at the same new frame
// at once.
constexpr unsigned kColourLooks = zp::kLookColours | zp::kLookBrightness;

Status LookAt(const std::string& jpeg, unsigned what, zp::Looker* looker, zp::Seen* seen) {
  const auto* data = reinterpret_cast<const uint8_t*>(jpeg.data());
  if (looker != nullptr) return looker->LookAtJpeg(data, jpeg.size(), what, seen);
  *seen = zp::Seen();
  zp::RgbImage image;
  Status status = zp::DecodeJpeg(data, jpeg.size(), &image);
  if (!status.ok()) return status;
  seen->colours = zp::SummarizeColours(image);
  seen->looked = what & kColourLooks;
  // Without a looker, whatever is not colour or brightness is marked unavailable: asked for all
  // four looks, faces and text end up here.
  seen->unavailable = what & ~seen->looked;
  return Status::Ok();
}

// Adds to `known` what `fresh` found.
void Merge(const zp::Seen& fresh, zp::Seen* known) {
  // Colours and brightness live in one summary, so either bit brings over the whole of it.
  if (fresh.looked & kColourLooks) known->colours = fresh.colours;
  if (fresh.looked & zp::kLookFaces) known->faces = fresh.faces;
  if (fresh.looked & zp::kLookText) known->text_words = fresh.text_words;
  known->looked |= fresh.looked;
  known->unavailable |= fresh.unavailable;
  known->failed = fresh.failed;
}

}  // namespace

Status FrameLooks::Look(const std::shared_ptr<const std::string>& jpeg, unsigned what,
                        zp::Looker* looker, zp::Seen* seen, unsigned* looked_now) {
  if (looked_now != nullptr) *looked_now = 0;
  zp::Seen known;
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(jpeg.get());
    // A new string can get the address of a freed one. Comparing the locked weak pointer with
    // `jpeg` makes sure the entry belongs to this very frame.
    if (it != entries_.end() && it->second.jpeg.lock() == jpeg) known = it->second.seen;
  }
  // Unavailable looks count as settled and are not tried again. With colours known and colours and
  // faces asked for, only faces is missing.
  const unsigned missing = what & ~known.looked & ~known.unavailable;
  known.failed = 0;
  if (missing != 0) {
    zp::Seen fresh;
    Status status = LookAt(*jpeg, missing, looker, &fresh);
    if (looked_now != nullptr) *looked_now = missing;
    // On an error nothing is stored and `*seen` keeps its old value, so the next call tries again.
    if (!status.ok()) return status;
    Merge(fresh, &known);
    Keep(jpeg, known);
  }
  *seen = std::move(known);
  // The entry may know more than this caller asked for, so the bits are cut down to `what`.
  seen->looked &= what;
  seen->unavailable &= what;
  seen->failed &= what;
  return Status::Ok();
}

FrameLooks& RecentFrameLooks() {
  // Never deleted, so threads still running at process exit can go on using it.
  static FrameLooks* const looks = new FrameLooks(4096);
  return *looks;
}

void FrameLooks::Keep(const std::shared_ptr<const std::string>& jpeg, const zp::Seen& seen) {
  zp::Seen kept = seen;
  kept.failed = 0;
  MutexLock lock(&mu_);
  // Updating a known frame needs no room. For a new one, entries whose frame is gone are dropped
  // first, and if that frees nothing the whole map is emptied, which costs only repeated looks.
  if (entries_.size() >= capacity_ && entries_.find(jpeg.get()) == entries_.end()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.jpeg.expired() ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= capacity_) entries_.clear();
  }
  Entry& entry = entries_[jpeg.get()];
  entry.jpeg = jpeg;
  entry.seen = std::move(kept);
}

}  // namespace zorvik
