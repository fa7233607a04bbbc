// Barge-in: hears the user start speaking while an answer plays, with the
// answer's own echo taken out, and keeps the uplink audio from just before
// that start so that the next turn hears the whole question.
#ifndef ZORVIK_SERVICE_BARGE_IN_H_
#define ZORVIK_SERVICE_BARGE_IN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/audio_encoder.h"
#include "media/echo_guard.h"
#include "media/endpointer.h"

namespace zorvik {

class BargeInDetector {
 public:
  // `endpointer`: the session's listening settings (uplink rate, frame
  // length, voiced level, frames in a row that start speech); the answer's
  // sample rate. `uplink_echo_free`: the client's microphone carries no echo
  // of the answer, so every voiced frame counts from the answer's first on.
  BargeInDetector(const EndpointerConfig& endpointer, int answer_rate,
                  bool uplink_echo_free = false);
  ~BargeInDetector();
  BargeInDetector(const BargeInDetector&) = delete;
  BargeInDetector& operator=(const BargeInDetector&) = delete;

  // A new answer starts: nothing heard, nothing sent yet.
  void StartAnswer();
  // One binary frame of the answer as it goes to the client (its energy
  // envelope is what counts).
  void OnAnswerSent(const WireChunk& chunk);
  // Uplink PCM (16-bit little endian at the endpointer's rate) while the
  // answer plays. True once speech has started that the echo does not
  // explain; later calls return true without looking again until the next
  // StartAnswer. `let_go`: the audio is the last turn's tail (turn_tail.h):
  // it keeps the echo guard's clock but starts no speech.
  bool Feed(const uint8_t* pcm, size_t size, bool let_go = false);
  bool heard() const { return heard_; }

  // The uplink audio from a little before the start of that speech to the
  // end of what was fed, as PCM bytes: the start of the next turn.
  std::vector<uint8_t> TakeSpeech();
  // Audio time from the start of the speech to the end of the uplink frame
  // in which it became certain: how much of it had arrived at the decision.
  int64_t decision_ms() const { return decision_ms_; }
  // Voiced uplink frames the echo explained in this answer.
  int64_t echo_frames() const { return echo_frames_; }

 private:
  void OnFrame(size_t frame_at, bool let_go);

  EndpointerConfig config_;
  size_t frame_bytes_;
  EchoGuard echo_;
  int answer_rate_;
  bool uplink_echo_free_;

  // Uplink bytes: the recent past, then what this Feed adds. Trimmed to
  // whole frames at the start of each Feed.
  std::vector<uint8_t> uplink_;
  size_t framed_ = 0;      // bytes of uplink_ already cut into frames
  int voiced_run_ = 0;     // voiced frames in a row that the echo does not explain
  size_t run_start_ = 0;   // where that run began in uplink_
  bool heard_ = false;
  size_t speech_at_ = 0;   // where the speech begins in uplink_, pre-roll included
  int64_t decision_ms_ = 0;
  int64_t echo_frames_ = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_BARGE_IN_H_
