// The session's side of hearing the user's words: the audio just before
// speech (pre-roll), the session's lane to the decoding threads, and the
// partial and final results that come back. No decoding happens here; every
// call is made on the session's strand and returns at once.
#ifndef ZORVIK_SERVICE_TURN_HEARING_H_
#define ZORVIK_SERVICE_TURN_HEARING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answer/answer.h"
#include "perception/decoding_pool.h"
#include "perception/recognizer.h"

namespace zorvik {

class TurnHearing {
 public:
  // `decoders` and `sink` may be null: no turn is recognized ("off").
  TurnHearing(perception::DecodingPool* decoders, perception::HeardSink sink,
              int partial_interval_ms);
  ~TurnHearing();
  TurnHearing(const TurnHearing&) = delete;
  TurnHearing& operator=(const TurnHearing&) = delete;

  // A turn begins; `sample_rate` is the uplink's (the decoders take 16 kHz).
  void StartTurn(int sample_rate);
  // Microphone PCM (16-bit little-endian, any split) while listening: kept as
  // pre-roll until speech starts, then queued for decoding. `want_partial`:
  // the caller needs the words so far soon (a pause after speech).
  void Listen(const uint8_t* pcm, size_t size, bool speech_started_now, bool want_partial);
  // The turn's audio is over. True when a final result is to come (then
  // OnHeard says when it is in); false when the turn is already decided.
  bool EndTurn();
  // No final result came in time: the turn goes unrecognized ("behind").
  void GiveUp();
  // The session ends: nothing more is decoded for it.
  void Cancel();

  enum class Outcome {
    kNone,            // nothing the session acts on (old, or not awaited)
    kPartial,         // words so far, the same as before
    kPartialChanged,  // new words so far
    kLost,            // the open utterance goes unrecognized (reason())
    kDecided,         // the awaited result is in (or the turn went unrecognized)
  };
  Outcome OnHeard(const perception::HeardUpdate& update);

  bool awaiting_result() const { return awaiting_; }
  // The question's best words so far ("" while nothing fits).
  const std::string& partial() const { return partial_; }
  // Whether the partial covers the speech before the last `silence_ms`.
  bool PartialCovers(int64_t silence_ms) const;

  // The turn's outcome, once decided (kNothing when no speech started).
  Hearing hearing() const;
  const perception::Recognition& result() const { return result_; }
  // Why a turn with speech went unrecognized: "off", "rate", "busy",
  // "behind", "failed"; "" otherwise.
  const std::string& unheard() const { return unheard_; }
  const std::string& unheard_detail() const { return unheard_detail_; }
  // Whether the turn's speech went to the decoders (then
  // decoder_wait_ms() says the longest any of it waited for a thread).
  bool sent_to_decoders() const { return sent_to_decoders_; }
  int64_t decoder_wait_ms() const { return decoder_wait_ms_; }

 private:
  void Queue(const int16_t* samples, size_t count, bool want_partial);
  void KeepPreroll(const int16_t* samples, size_t count);
  void Lose(const char* why, std::string detail);

  perception::DecodingPool* const decoders_;
  perception::HeardSink sink_;
  const int partial_interval_ms_;
  std::unique_ptr<perception::DecodingLane> lane_;
  uint64_t utterance_ = 0;  // the current turn's, once speech started

  std::vector<int16_t> preroll_;  // a ring: the audio just before speech
  size_t preroll_next_ = 0;
  size_t preroll_filled_ = 0;
  int pending_byte_ = -1;  // low byte of a sample split across frames
  bool speech_ = false;    // speech started this turn
  bool live_ = false;      // its audio goes to the decoders
  bool sent_to_decoders_ = false;
  bool awaiting_ = false;  // EndTurn asked for the result
  int64_t queued_samples_ = 0;
  int64_t queued_since_partial_ = 0;
  std::string partial_;
  size_t partial_covers_ = 0;  // samples
  perception::Recognition result_;
  bool have_result_ = false;
  std::string unheard_;
  std::string unheard_detail_;
  int64_t decoder_wait_ms_ = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TURN_HEARING_H_
