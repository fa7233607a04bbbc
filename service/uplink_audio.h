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
  // `format` as declared in upstream.audio_format (empty = pcm); `rate` the
  // declared sample rate, <= 0 when absent (16 kHz is assumed then).
  UplinkAudio(const std::string& format, int rate);
  ~UplinkAudio();
  UplinkAudio(const UplinkAudio&) = delete;
  UplinkAudio& operator=(const UplinkAudio&) = delete;

  // Turns one binary frame into little-endian 16-bit PCM bytes. A frame that
  // does not decode switches the session to raw PCM for good; `warning` is
  // set (once per session) to say so.
  void Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* pcm, std::string* warning);

  // The frames are 16-bit PCM as they came: Decode would only copy them.
  bool passes_pcm_through() const { return format_ == "pcm" || fell_back_; }

  int sample_rate() const { return rate_; }
  bool fell_back() const { return fell_back_; }

 private:
  std::string format_;
  int rate_;
  bool fell_back_ = false;
  OpusDecoder* opus_ = nullptr;  // for opus and raw-opus until a frame fails
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_UPLINK_AUDIO_H_
