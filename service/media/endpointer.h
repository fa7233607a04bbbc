// Energy-based endpointing on 16-bit little-endian mono PCM: finds where the
// user starts speaking and where the sentence ends (a run of trailing silence).
#ifndef ZORVIK_SERVICE_ENDPOINTER_H_
#define ZORVIK_SERVICE_ENDPOINTER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik {

struct EndpointerConfig {
  int sample_rate = 16000;
  int frame_ms = 20;
  // A frame is voiced when its RMS level is at least this (full scale 32767);
  // 300 is about -41 dBFS, well above a quiet room and below soft speech.
  double voiced_rms = 300.0;
  // Voiced frames in a row that make a start; rejects clicks.
  int start_frames = 3;
  // Silence after speech that ends the sentence.
  int trailing_silence_ms = 700;
};

class Endpointer {
 public:
  enum class Event { kSpeechStarted, kSpeechEnded };

  explicit Endpointer(const EndpointerConfig& config);

  // Feeds bytes of any length (a sample or frame may straddle two calls) and
  // returns what happened inside them, in order.
  std::vector<Event> Feed(const uint8_t* data, size_t size);

  // Forgets everything; the next Feed starts a new sentence.
  void Reset();

  bool in_speech() const { return in_speech_; }
  // Milliseconds of audio fed since the last Reset, and of voiced speech in
  // all the sentences since then.
  int64_t fed_ms() const;
  int64_t speech_ms() const { return speech_frames_ * config_.frame_ms; }
  // Silence since the last voiced frame, while in speech (0 otherwise).
  int64_t silence_ms() const { return in_speech_ ? int64_t{silent_run_} * config_.frame_ms : 0; }
  int sample_rate() const { return config_.sample_rate; }

 private:
  void OnFrame(const int16_t* samples, size_t count, std::vector<Event>* events);

  EndpointerConfig config_;
  size_t frame_samples_;
  std::vector<int16_t> frame_;  // the frame being filled, frame_samples_ long
  size_t filled_ = 0;           // samples in it so far
  int pending_byte_ = -1;       // low byte of a sample split across calls
  bool in_speech_ = false;
  int voiced_run_ = 0;
  int silent_run_ = 0;
  int64_t frames_fed_ = 0;
  int64_t speech_frames_ = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_ENDPOINTER_H_
