// Speech over the answer; see barge_in.h.
#include "dialog/barge_in.h"

#include <algorithm>
#include <cmath>

namespace zorvik {
namespace {

// Uplink kept from before a run of voiced frames: the recognizer wants the
// first sound, and the endpointer of the next turn three frames to start.
constexpr int kPrerollFrames = 3;
// The most uplink kept between Feed calls.
constexpr int kKeptMs = 400;

}  // namespace

BargeInDetector::BargeInDetector(const EndpointerConfig& endpointer, int answer_rate,
                                 bool uplink_echo_free)
    : config_(endpointer), answer_rate_(answer_rate), uplink_echo_free_(uplink_echo_free) {
  config_.sample_rate = std::clamp(config_.sample_rate, 1000, 192000);
  config_.frame_ms = std::clamp(config_.frame_ms, 5, 100);
  config_.start_frames = std::max(1, config_.start_frames);
  frame_bytes_ = static_cast<size_t>(config_.sample_rate) * config_.frame_ms / 1000 * 2;
  EchoGuardConfig echo;
  echo.frame_ms = config_.frame_ms;
  echo_ = EchoGuard(echo);
}

BargeInDetector::~BargeInDetector() = default;

void BargeInDetector::StartAnswer() {
  echo_.Reset();
  uplink_.clear();
  framed_ = 0;
  voiced_run_ = 0;
  run_start_ = 0;
  heard_ = false;
  speech_at_ = 0;
  decision_ms_ = 0;
  echo_frames_ = 0;
}

void BargeInDetector::OnAnswerSent(const WireChunk& chunk) {
  // The envelope of what the client will play, made when the answer was
  // encoded (an Opus frame is not decoded again here).
  const size_t block = std::max<size_t>(
      1, static_cast<size_t>(answer_rate_) * kEnvelopeBlockMs / 1000);
  echo_.AddAnswerEnergy(chunk.energy.data(), chunk.energy.size(), block, chunk.samples,
                        answer_rate_);
}

bool BargeInDetector::Feed(const uint8_t* pcm, size_t size, bool let_go) {
  if (heard_) return true;  // decided: the session takes it from here
  // Keep the last kKeptMs of whole frames, and any run that may still
  // become speech.
  const size_t keep_frames = static_cast<size_t>(kKeptMs / config_.frame_ms);
  const size_t frames_done = framed_ / frame_bytes_;
  size_t drop_frames = frames_done > keep_frames ? frames_done - keep_frames : 0;
  if (voiced_run_ > 0) {
    const size_t run_frame = run_start_ / frame_bytes_;
    const size_t pre = run_frame > kPrerollFrames ? run_frame - kPrerollFrames : 0;
    drop_frames = std::min(drop_frames, pre);
  }
  if (drop_frames > 0) {
    const size_t drop = drop_frames * frame_bytes_;
    uplink_.erase(uplink_.begin(), uplink_.begin() + static_cast<std::ptrdiff_t>(drop));
    framed_ -= drop;
    if (voiced_run_ > 0) run_start_ -= drop;
  }
  uplink_.insert(uplink_.end(), pcm, pcm + size);
  while (!heard_ && uplink_.size() - framed_ >= frame_bytes_) {
    OnFrame(framed_, let_go);
    framed_ += frame_bytes_;
  }
  if (heard_) {
    const int64_t bytes_per_s = static_cast<int64_t>(config_.sample_rate) * 2;
    decision_ms_ = static_cast<int64_t>(uplink_.size() - run_start_) * 1000 / bytes_per_s;
  }
  return heard_;
}

void BargeInDetector::OnFrame(size_t frame_at, bool let_go) {
  double sum = 0.0;
  const size_t samples = frame_bytes_ / 2;
  for (size_t i = 0; i < samples; ++i) {
    const size_t b = frame_at + 2 * i;
    const double s =
        static_cast<int16_t>(static_cast<uint16_t>(uplink_[b] | (uplink_[b + 1] << 8)));
    sum += s * s;
  }
  const double rms = std::sqrt(sum / static_cast<double>(samples));
  // Every frame goes through the guard, so its frame count stays the
  // uplink's audio clock; on an uplink without echo there is nothing to tell
  // apart, and the guard's caution while it learns would hold back the first
  // words.
  const bool echo = !uplink_echo_free_ && echo_.Explains(rms);
  const bool voiced = rms >= config_.voiced_rms;
  if (!voiced || echo || let_go) {
    if (voiced) ++echo_frames_;
    voiced_run_ = 0;
    return;
  }
  if (voiced_run_++ == 0) run_start_ = frame_at;
  if (voiced_run_ < config_.start_frames) return;
  heard_ = true;
  const size_t preroll = kPrerollFrames * frame_bytes_;
  speech_at_ = run_start_ > preroll ? run_start_ - preroll : 0;
}

std::vector<uint8_t> BargeInDetector::TakeSpeech() {
  std::vector<uint8_t> speech;
  if (heard_) {
    speech.assign(uplink_.begin() + static_cast<std::ptrdiff_t>(speech_at_), uplink_.end());
  }
  std::vector<uint8_t>().swap(uplink_);
  framed_ = 0;
  return speech;
}

}  // namespace zorvik
