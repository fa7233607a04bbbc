// Tells the user's voice from the echo of the answer on the microphone: the
// uplink's energy envelope against the envelope of the answer audio sent,
// over a range of lags. No waveform adaptive filter: energies only, so it
// costs a few operations per 20 ms frame.
#ifndef ZORVIK_SERVICE_ECHO_GUARD_H_
#define ZORVIK_SERVICE_ECHO_GUARD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik {

struct EchoGuardConfig {
  int frame_ms = 20;
  // Lags between an answer frame and its echo on the uplink, in audio time
  // since the answer's first frame. Negative: the answer goes out 300 ms
  // ahead of real time, and a player may start it at once; positive: player
  // buffers, the loudspeaker, the microphone and the uplink's own chunks.
  int min_lag_ms = -300;
  int max_lag_ms = 700;
  // A frame is explained by the echo while its level is at most this many
  // times the echo level expected (2: 6 dB of headroom).
  double margin = 2.0;
  // Answer frames quieter than this (RMS) predict no echo worth a guess.
  double answer_floor_rms = 100.0;
  // The echo gain is learnt from this many recent frames, counted once the
  // longest lag has passed since the answer began; until min_learnt of them
  // are seen the guard assumes an echo as loud as the answer itself. Fewer
  // than about 12 may miss the echo's loud syllables and take it for speech
  // (bench_echo_guard); 15 keeps a margin.
  int learn_frames = 50;
  int min_learnt = 15;
  // Once the uplink envelope follows the answer's at one lag (normalized
  // correlation at least lock_correlation over lock_frames frames with
  // answer energy, within the last window_frames frames the echo explained),
  // only the answer frames around that lag are compared (a frame either side
  // and 100 ms of reverberation before).
  int window_frames = 100;
  int lock_frames = 25;
  double lock_correlation = 0.7;
  // The lag is looked for again every this many uplink frames: once
  // locked, within a few frames of the lag it has, and over the whole
  // window every full_search_every looks (it costs ten times more).
  int estimate_every = 5;
  int near_lag_frames = 2;
  int full_search_every = 10;
};

class EchoGuard {
 public:
  explicit EchoGuard(const EchoGuardConfig& config = EchoGuardConfig());

  // A new answer: both envelopes start again at frame 0.
  void Reset();
  // The answer's audio as it is sent, in order: 16-bit PCM at its own rate.
  void AddAnswer(const int16_t* samples, size_t count, int sample_rate);
  // The same from the audio's energy: the sums of squared samples of blocks
  // of `block_samples` each (the last may be shorter), `count` samples in all.
  void AddAnswerEnergy(const float* block_sums, size_t blocks, size_t block_samples,
                       size_t count, int sample_rate);
  // The RMS level of the next uplink frame (frame_ms of audio). True when the
  // answer's echo explains it; false when it is louder than any echo of the
  // answer within the lag window could be.
  bool Explains(double uplink_rms);

  // The echo gain in use (uplink level over answer level); 1 until learnt.
  double echo_gain() const;
  bool learnt() const;
  int64_t uplink_frames() const { return uplink_frames_; }
  // Whether the echo's lag is known, and that lag in frames.
  bool locked() const { return locked_; }
  int lag_frames() const { return lag_; }

 private:
  double Answer(int64_t k) const;
  // Samples in a frame of the answer at `sample_rate` (0: none to add); a
  // new rate starts the frame being filled again.
  size_t AnswerFrame(int sample_rate);
  // Adds `samples` samples whose squares sum to `sum` to the frame being
  // filled, closing frames as they fill (a share of the sum to each).
  void AddToFrames(double sum, size_t samples, size_t frame);
  // The loudest answer frame that may echo into uplink frame `j`: within the
  // whole lag window, or around the locked lag.
  double LoudestAnswerFor(int64_t j) const;
  double LoudestAround(int64_t k) const;
  void EstimateLag(int64_t j);

  EchoGuardConfig config_;
  std::vector<float> answer_rms_;  // one per frame of the answer sent
  double answer_sum_ = 0.0;        // the frame being filled
  size_t answer_filled_ = 0;
  int answer_rate_ = 0;
  int64_t uplink_frames_ = 0;
  std::vector<float> uplink_rms_;  // one per uplink frame of this answer
  std::vector<bool> echo_only_;    // whether the echo explained that frame
  bool locked_ = false;
  int lag_ = 0;
  int near_searches_ = 0;  // since the last search of the whole window
  double lag_gain_ = 1.0;
  std::vector<float> ratios_;  // a ring of recent uplink/answer level ratios
  size_t ratio_next_ = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_ECHO_GUARD_H_
