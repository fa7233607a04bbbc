// What was seen in recent pictures: every answer about the same camera
// frame (a session asks many questions about one picture) looks at it once
// per kind of look, not once per answer. Thread-safe.
#ifndef ZORVIK_SERVICE_FRAME_LOOKS_H_
#define ZORVIK_SERVICE_FRAME_LOOKS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "perception/looker.h"
#include "status.h"
#include "zorvik/mutex.h"

namespace zorvik {

class FrameLooks {
 public:
  // Keeps what was seen of at most `capacity` frames.
  explicit FrameLooks(size_t capacity) : capacity_(capacity) {}

  // What `jpeg` shows for the looks in `what` (perception::kLook...), with
  // `looker` (null: colours and brightness only), looking only for what was
  // not seen in it before. A look that failed (a stage busy) is tried again
  // next time. `looked_now` (optional) gets the looks this call ran.
  Status Look(const std::shared_ptr<const std::string>& jpeg, unsigned what,
              perception::Looker* looker, perception::Seen* seen,
              unsigned* looked_now = nullptr);

 private:
  struct Entry {
    std::weak_ptr<const std::string> jpeg;  // the frame, while anyone holds it
    perception::Seen seen;                  // `looked`: what is known of it
  };
  void Keep(const std::shared_ptr<const std::string>& jpeg, const perception::Seen& seen);

  const size_t capacity_;
  Mutex mu_;
  std::unordered_map<const std::string*, Entry> entries_ GUARDED_BY(mu_);
};

// The one every session's answers and looks ahead share: sessions ask about
// one picture many times, and a thousand of them at once fit in it.
FrameLooks& RecentFrameLooks();

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_FRAME_LOOKS_H_
