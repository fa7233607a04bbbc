// Answer audio on the wire: encodes 16-bit mono PCM as pcm, opus or raw-opus
// and cuts it into binary frames (docs/service.md, "Answer audio").
#ifndef ZORVIK_SERVICE_AUDIO_ENCODER_H_
#define ZORVIK_SERVICE_AUDIO_ENCODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {

enum class AudioCodec { kPcm, kOpus, kRawOpus };

struct DownstreamAudio {
  AudioCodec codec = AudioCodec::kOpus;
  int sample_rate = 24000;
  // Opus frame length in samples at sample_rate (20 ms by default).
  int frame_samples = 480;
  int bit_rate = 0;  // bits per second; 0 = the encoder's choice
};

// Checks a downstream setting: the rate and frame length the codec can do.
Status ValidateDownstreamAudio(const DownstreamAudio& audio);

// Blocks of the answer's energy envelope, in samples at the answer's rate.
constexpr int kEnvelopeBlockMs = 5;

// One binary frame of answer audio and the playing time it holds.
struct WireChunk {
  std::string bytes;
  int64_t duration_us = 0;
  // The audio's energy, so that the echo of it can be told from the user's
  // voice without decoding the frame again: the sum of squared samples of
  // each kEnvelopeBlockMs block of the frame's audio (the last block may be
  // shorter), and how many samples the frame holds.
  std::vector<float> energy;
  uint32_t samples = 0;
};

// Audio per binary frame for pcm and opus; raw-opus frames hold one packet.
constexpr int kChunkMs = 100;

// Encodes the whole answer and cuts it into frames (each at most 64 KiB).
Status EncodeForWire(const std::vector<int16_t>& pcm, const DownstreamAudio& audio,
                     std::vector<WireChunk>* chunks);

// The Opus packets of an `opus` frame: each behind a 2-byte big-endian
// length. False when the frame is not a whole number of such packets.
bool SplitOpusFrame(const std::string& frame, std::vector<std::string>* packets);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_AUDIO_ENCODER_H_
