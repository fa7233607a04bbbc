// Microphone audio as the endpointer needs it: 16-bit PCM from whatever the
// client declared, with a fallback to raw PCM when the bytes do not decode.
#ifndef ZORVIK_SERVICE_UPLINK_AUDIO_H_
#define ZORVIK_SERVICE_UPLINK_AUDIO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OpusDecoder;

namespace zorvik {

class UplinkAudio {
 public:
  // A frame of tiny Opus packets may decode to a hundred times its size or
  // more; beyond this much audio per frame the rest is dropped.
  static constexpr int kMaxDecodedMsPerFrame = 1000;
  // Decode keeps at most this much of the caller's buffer capacity from
  // one frame to the next.
  static constexpr size_t kKeptBufferBytes = 32 * 1024;

  // `format` as declared in upstream.audio_format (empty = pcm); `rate` the
  // declared sample rate, <= 0 when absent (16 kHz is assumed then).
  UplinkAudio(const std::string& format, int rate);
  ~UplinkAudio();
  UplinkAudio(const UplinkAudio&) = delete;
  UplinkAudio& operator=(const UplinkAudio&) = delete;

  // Turns one binary frame into little-endian 16-bit PCM bytes. A frame that
  // does not decode switches the session to raw PCM for good; `warning` is
  // set (once per session) to say so; so is a frame that decodes to more than
  // kMaxDecodedMsPerFrame, whose excess is dropped and counted.
  void Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* pcm, std::string* warning);

  // The frames are 16-bit PCM as they came: Decode would only copy them.
  bool passes_pcm_through() const { return format_ == "pcm" || fell_back_; }

  int sample_rate() const { return rate_; }
  bool fell_back() const { return fell_back_; }
  // Decoded samples dropped over the per-frame bound, in all frames so far.
  int64_t dropped_samples() const { return dropped_samples_; }

 private:
  std::string format_;
  int rate_;
  bool fell_back_ = false;
  int64_t dropped_samples_ = 0;
  bool warned_dropped_ = false;
  OpusDecoder* opus_ = nullptr;  // for opus and raw-opus until a frame fails
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_UPLINK_AUDIO_H_
