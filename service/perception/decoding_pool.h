// Speech decoding off the network threads: each session hands its voiced
// audio to a lane, a bounded queue, and a few decoding threads take the
// lanes with work in turn. A lane's audio is decoded in order, by one thread
// at a time; results go back through the lane's sink, which the session's
// owner posts to the session's own strand.
#ifndef ZORVIK_PERCEPTION_DECODING_POOL_H_
#define ZORVIK_PERCEPTION_DECODING_POOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "perception/recognizer.h"
#include "status.h"

namespace zorvik {
namespace perception {

struct DecodingOptions {
  // Decoding threads; 0: one per core.
  int threads = 0;
  // Audio that has waited longer than this behind the decoders is given up:
  // its utterance goes unrecognized ("behind") rather than late.
  int max_wait_ms = 1000;
  // The decoding threads' nice value (0..19): above 0 they take only the
  // time the network threads and the answers leave, so that decoding past
  // the machine's capacity costs turns heard, never the uplink's pace.
  int nice = 19;
};

// Why an utterance went unrecognized.
enum class Unheard {
  kNone,
  kBusy,    // no decoder free within the decoders' memory bound
  kBehind,  // its audio waited too long for a decoding thread
  kFailed,  // the decoder failed on it (or it was too long)
};
const char* UnheardName(Unheard why);  // "busy", "behind", "failed"

// What a lane tells its session.
struct HeardUpdate {
  enum class Kind { kPartial, kFinal, kLost };
  Kind kind = Kind::kPartial;
  uint64_t utterance = 0;  // as given to DecodingLane::Begin
  std::string partial;     // kPartial: the question's best words so far
  // kPartial: the utterance's samples the partial covers.
  size_t decoded_samples = 0;
  Recognition result;      // kFinal
  Unheard lost = Unheard::kNone;  // kLost
  std::string detail;             // kLost: for the log
  // The longest any of the utterance's audio waited for a decoding thread.
  int64_t max_wait_ms = 0;
};

// Called on a decoding thread. It must be safe to call at any time, even
// after its session is gone: it should only post the update on.
using HeardSink = std::function<void(HeardUpdate)>;

// What the decoders have been given and what it cost, since they started:
// the node's hearing capacity is measured from it (ops/hearing_capacity.h).
struct DecodingTotals {
  double offered_s = 0;  // seconds of speech handed to lanes, heard or not
  double decoded_s = 0;  // of that, seconds decoded
  double cpu_s = 0;      // CPU time the decoding threads spent on it
};

class DecodingPool;

// One session's queue to the decoders. Its calls are made by one caller at
// a time (the session's strand) and never wait for decoding. Destroying it
// gives up what it still holds: no update is made for it after that, but a
// thread that was decoding its audio may still hand that step's updates to
// the sink (hence the sink's contract above).
class DecodingLane {
 public:
  ~DecodingLane();
  DecodingLane(const DecodingLane&) = delete;
  DecodingLane& operator=(const DecodingLane&) = delete;

  // Starts utterance `id` (an open one ends without a result). A decoder is
  // taken for it when its first audio is decoded.
  void Begin(uint64_t id);
  // Audio of the open utterance, 16 kHz; `want_partial`: send a kPartial
  // once it is decoded. False when the utterance was given up because its
  // audio waited too long; nothing more of it is decoded (no kLost follows
  // for that: the caller knows).
  bool Feed(const int16_t* samples, size_t count, bool want_partial);
  // Ends the open utterance: a kFinal or a kLost follows.
  void End();
  // Ends the open utterance with no result wanted.
  void Cancel();

  struct State;

 private:
  friend class DecodingPool;
  explicit DecodingLane(std::shared_ptr<State> state);
  void EndOpen(bool want_result);
  std::shared_ptr<State> state_;
};

class DecodingPool {
 public:
  // `recognizers` gives the decoders (made on demand up to its bound).
  static Status Create(std::shared_ptr<RecognizerPool> recognizers,
                       const DecodingOptions& options, std::unique_ptr<DecodingPool>* out);
  // Stops the threads (see Stop).
  ~DecodingPool();
  DecodingPool(const DecodingPool&) = delete;
  DecodingPool& operator=(const DecodingPool&) = delete;

  std::unique_ptr<DecodingLane> OpenLane(HeardSink sink);
  // Waits for the threads to finish their step and ends them: no sink is
  // called after this returns, nothing more is decoded (lanes still open
  // are given up). For an owner whose sinks post to something it is about
  // to destroy.
  void Stop();

  int threads() const;
  int max_wait_ms() const;
  DecodingTotals totals() const;
  // Lanes waiting for a decoding thread now.
  size_t waiting_lanes() const;
  // No lane waits or is being decoded: every update so far has reached its
  // sink.
  bool idle() const;

  // Holds the decoding threads after their current step, until Resume: for
  // tests that show nothing else waits on them.
  void Hold();
  void Resume();

  struct Core;

 private:
  explicit DecodingPool(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_DECODING_POOL_H_
