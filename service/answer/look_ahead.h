// Looks at each session's new camera pictures as they arrive, on the answer
// threads, so that what a picture shows is known when the question ends.
// Shared by every session and thread-safe. Bounded: at most `max_running`
// looks at once over all sessions (the other answer threads stay free for
// answers), at most one per session at a time, and per session at most one
// picture waiting for its turn: a newer picture replaces it. A look that is
// running is never cancelled.
#ifndef ZORVIK_SERVICE_LOOK_AHEAD_H_
#define ZORVIK_SERVICE_LOOK_AHEAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "perception/looker.h"
#include "status.h"

namespace zorvik {

// Every look a question can ask for: a look ahead does them all at once.
constexpr unsigned kLookEverything = perception::kLookColours | perception::kLookBrightness |
                                     perception::kLookFaces | perception::kLookText;

// What one look ahead found.
struct LookedPicture {
  uint64_t picture = 0;  // the session's picture number (FrameCheck::picture_number)
  std::shared_ptr<const std::string> jpeg;  // that picture
  Status status;         // not ok: the frame did not decode
  perception::Seen seen;
  std::chrono::steady_clock::time_point done{};  // when the look ended
};

class LookAhead {
 public:
  // Runs a job on an answer thread, later (never inside the call).
  using Executor = std::function<void(std::function<void()>)>;
  // Takes a look's result, on the answer thread that looked; must not block.
  // It may still be called once after its lane is closed (by a look that
  // was running then), so it must not assume the session is alive.
  using Sink = std::function<void(LookedPicture)>;

  class Lane;

  // `looker` (null: colours and brightness only) must outlive every job.
  LookAhead(size_t max_running, Executor executor, perception::Looker* looker);
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // One session's way in; the session closes it when it ends.
  std::shared_ptr<Lane> OpenLane(Sink sink);

  // Looks running now and lanes with a picture waiting, over all sessions.
  size_t running() const;
  size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class LookAhead::Lane : public std::enable_shared_from_this<LookAhead::Lane> {
 public:
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Picture `picture` of the session arrived: it is looked at when this
  // session has no look running and a place is free, unless a newer one
  // replaces it before.
  void Offer(uint64_t picture, std::shared_ptr<const std::string> jpeg);
  // The newest picture whose look has begun (running, or ended with its
  // result handed to the sink); 0 before any. A session that has not had
  // that picture's result yet knows it is on its way.
  uint64_t Begun() const;
  // Forgets the picture waiting for its place, if any: the session's answer
  // looks at it itself rather than wait behind other sessions' looks.
  void Withdraw();
  // No more looks for this session.
  void Close();

 private:
  friend class LookAhead;
  Lane(std::shared_ptr<State> state, Sink sink);
  // Forgets the picture waiting, and the lane's place in line; mutex held.
  void DropWaiting();

  const std::shared_ptr<State> state_;
  const Sink sink_;
  // The rest is guarded by the state's mutex.
  uint64_t waiting_picture_ = 0;  // 0: none
  std::shared_ptr<const std::string> waiting_jpeg_;
  bool queued_ = false;           // in the state's queue of lanes to run
  uint64_t running_picture_ = 0;  // 0: no look running
  uint64_t delivered_picture_ = 0;  // the last look whose result went to the sink
  bool closed_ = false;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_LOOK_AHEAD_H_
