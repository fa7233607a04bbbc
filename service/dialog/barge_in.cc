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

const char* DecoderFormat(const std::string& format) {
  return format == "raw-opus" ? "raw-opus" : "opus";
}

}  // namespace

BargeInDetector::BargeInDetector(const EndpointerConfig& endpointer,
                                 const std::string& answer_format, int answer_rate)
    : config_(endpointer), answer_rate_(answer_rate) {
  config_.sample_rate = std::clamp(config_.sample_rate, 1000, 192000);
  config_.frame_ms = std::clamp(config_.frame_ms, 5, 100);
  config_.start_frames = std::max(1, config_.start_frames);
  frame_bytes_ = static_cast<size_t>(config_.sample_rate) * config_.frame_ms / 1000 * 2;
  EchoGuardConfig echo;
  echo.frame_ms = config_.frame_ms;
  echo_ = EchoGuard(echo);
  // The answer's envelope is taken from what the client will play: Opus is
  // decoded here as the client decodes it.
  if (answer_format != "pcm") {
    answer_decoder_ = std::make_unique<UplinkAudio>(DecoderFormat(answer_format), answer_rate);
  }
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

void BargeInDetector::OnAnswerSent(const std::string& wire_bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(wire_bytes.data());
  const uint8_t* pcm = data;
  size_t size = wire_bytes.size();
  if (answer_decoder_) {
    std::string warning;
    answer_decoder_->Decode(data, size, &decoded_, &warning);
    pcm = decoded_.data();
    size = decoded_.size();
  }
  int16_t block[256];
  for (size_t at = 0; at + 1 < size;) {
    size_t n = 0;
    for (; n < 256 && at + 1 < size; ++n, at += 2) {
      block[n] = static_cast<int16_t>(static_cast<uint16_t>(pcm[at] | (pcm[at + 1] << 8)));
    }
    echo_.AddAnswer(block, n, answer_rate_);
  }
}

bool BargeInDetector::Feed(const uint8_t* pcm, size_t size) {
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
    OnFrame(framed_);
    framed_ += frame_bytes_;
  }
  if (heard_) {
    const int64_t bytes_per_s = static_cast<int64_t>(config_.sample_rate) * 2;
    decision_ms_ = static_cast<int64_t>(uplink_.size() - run_start_) * 1000 / bytes_per_s;
  }
  return heard_;
}

void BargeInDetector::OnFrame(size_t frame_at) {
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
  // uplink's audio clock.
  const bool echo = echo_.Explains(rms);
  const bool voiced = rms >= config_.voiced_rms;
  if (!voiced || echo) {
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
