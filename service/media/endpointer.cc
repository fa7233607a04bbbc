// Energy-based endpointing; see endpointer.h.
#include "media/endpointer.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

// Cuts a stream of PCM bytes into fixed-length frames, judges each voiced or silent by its RMS
// level, and turns runs of those judgements into speech start and end events. Feed joins bytes
// into samples and hands each full frame to OnFrame, which moves the speech state. A part-filled
// frame and an odd byte wait in members for the next call.
Endpointer::Endpointer(const EndpointerConfig& config) : config_(config) {
  config_.sample_rate = std::clamp(config_.sample_rate, 1000, 192000);
  config_.frame_ms = std::clamp(config_.frame_ms, 5, 100);
  config_.start_frames = std::max(1, config_.start_frames);
  config_.trailing_silence_ms = std::max(config_.frame_ms, config_.trailing_silence_ms);
  // The clamps above keep this between 5 samples (1000 Hz, 5 ms) and 19200 (192000 Hz, 100 ms), so
  // a frame is never empty and OnFrame never divides by zero.
  frame_samples_ = static_cast<size_t>(config_.sample_rate) * config_.frame_ms / 1000;
  frame_.assign(frame_samples_, 0);
}

void Endpointer::Reset() {
  filled_ = 0;
  pending_byte_ = -1;
  in_speech_ = false;
  voiced_run_ = 0;
  silent_run_ = 0;
  frames_fed_ = 0;
  speech_frames_ = 0;
}

int64_t Endpointer::fed_ms() const { return frames_fed_ * config_.frame_ms; }

std::vector<Endpointer::Event> Endpointer::Feed(const uint8_t* data, size_t size) {
  std::vector<Event> events;
  size_t i = 0;
  // Every sample of every session passes here: no growth checks, no copies
  // beyond the frame.
  auto push_sample = [&](int16_t sample) {
    frame_[filled_++] = sample;
    if (filled_ == frame_samples_) {
      OnFrame(frame_.data(), filled_, &events);
      filled_ = 0;
    }
  };
  if (pending_byte_ >= 0 && size > 0) {
    push_sample(static_cast<int16_t>(static_cast<uint16_t>(pending_byte_) |
                                     static_cast<uint16_t>(data[0] << 8)));
    pending_byte_ = -1;
    i = 1;
  }
  for (; i + 1 < size; i += 2) {
    push_sample(static_cast<int16_t>(static_cast<uint16_t>(data[i]) |
                                     static_cast<uint16_t>(data[i + 1] << 8)));
  }
  if (i < size) pending_byte_ = data[i];
  return events;
}

void Endpointer::OnFrame(const int16_t* samples, size_t count, std::vector<Event>* events) {
  ++frames_fed_;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const bool voiced = std::sqrt(sum / static_cast<double>(count)) >= config_.voiced_rms;

  if (!in_speech_) {
    voiced_run_ = voiced ? voiced_run_ + 1 : 0;
    if (voiced_run_ >= config_.start_frames) {
      in_speech_ = true;
      silent_run_ = 0;
      // The run is credited whole once it is long enough: with start_frames 3, the third voiced
      // frame adds 3. Shorter runs never count as speech.
      speech_frames_ += voiced_run_;
      voiced_run_ = 0;
      events->push_back(Event::kSpeechStarted);
    }
    return;
  }
  if (voiced) {
    silent_run_ = 0;
    ++speech_frames_;
    return;
  }
  // A voiced frame zeroes the run, so only unbroken silence ends the sentence: with 20 ms frames
  // and 700 ms, the 35th silent frame does.
  if (++silent_run_ * config_.frame_ms >= config_.trailing_silence_ms) {
    in_speech_ = false;
    silent_run_ = 0;
    events->push_back(Event::kSpeechEnded);
  }
}

}  // namespace zorvik
