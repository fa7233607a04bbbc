// Answer audio encoding and framing; see audio_encoder.h.
#include "media/audio_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <memory>

namespace zorvik {
namespace {

// Cuts a whole answer of mono PCM into chunks for the connection, each with its bytes, its
// duration and an energy envelope. The format is validated first, and the Opus path relies on that
// for a frame length that is not zero. PCM goes out as little-endian samples and raw Opus as one
// packet a chunk; the remaining codec packs several packets behind two-byte lengths, which
// SplitOpusFrame takes apart again. Envelopes come from the samples before coding, over the same
// span as the chunk.
constexpr size_t kMaxFrameBytes = 65536;
// opus_encode gets this as its output bound, so a packet fits the buffer on the stack, and its
// size fits the two-byte length.
constexpr int kMaxOpusPacket = 1275;

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

bool IsOpusRate(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// 2.5, 5, 10, 20, 40 and 60 ms, the frame lengths Opus can code.
bool IsOpusFrame(int samples, int rate) {
  for (int tenths_ms : {25, 50, 100, 200, 400, 600}) {
    // Multiplying across avoids a rounded division: 960 samples at 48000 give 9600000 on both
    // sides for 20 ms. Zero and negative lengths match nothing.
    if (static_cast<int64_t>(samples) * 10000 == static_cast<int64_t>(tenths_ms) * rate) {
      return true;
    }
  }
  return false;
}

// Multiplies before dividing to keep precision; the rest is cut off, so one sample at 48000 Hz
// counts as 20 us.
int64_t DurationUs(size_t samples, int rate) {
  return static_cast<int64_t>(samples) * 1000000 / rate;
}

Status EncodeOpus(const std::vector<int16_t>& pcm, const DownstreamAudio& audio,
                  std::vector<std::string>* packets) {
  int err = OPUS_OK;
  // One encoder serves the whole answer because Opus carries state from packet to packet; the
  // packets must stay in order.
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(audio.sample_rate, 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !encoder) return Status::Internal(opus_strerror(err));
  // Complexity 5 of 10 halves the encoder's time; for speech it is
  // indistinguishable.
  opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(5));
  // A bit rate of 0 leaves the choice to the encoder.
  if (audio.bit_rate > 0 && opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(audio.bit_rate)) !=
                                OPUS_OK) {
    return Status::InvalidArgument("bit rate refused by the encoder");
  }
  const size_t n = static_cast<size_t>(audio.frame_samples);
  std::vector<int16_t> frame(n);
  unsigned char packet[kMaxOpusPacket];
  for (size_t at = 0; at < pcm.size(); at += n) {
    // The last frame is filled up with silence.
    const size_t take = std::min(n, pcm.size() - at);
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), take, frame.begin());
    // The buffer is reused, so without this a short last frame would repeat samples of the one
    // before.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(take), frame.end(), 0);
    const opus_int32 size = opus_encode(encoder.get(), frame.data(), static_cast<int>(n), packet,
                                        kMaxOpusPacket);
    if (size < 0) return Status::Internal(opus_strerror(size));
    packets->emplace_back(reinterpret_cast<const char*>(packet), static_cast<size_t>(size));
  }
  return Status::Ok();
}

}  // namespace

// For PCM only the rate matters; frame_samples and bit_rate are not looked at. For Opus a bit_rate
// of 0 passes as "not set".
Status ValidateDownstreamAudio(const DownstreamAudio& audio) {
  if (audio.codec == AudioCodec::kPcm) {
    if (audio.sample_rate < 8000 || audio.sample_rate > 48000) {
      return Status::InvalidArgument("pcm sample_rate must be 8000..48000");
    }
    return Status::Ok();
  }
  if (!IsOpusRate(audio.sample_rate)) {
    return Status::InvalidArgument("opus sample_rate must be 8000, 12000, 16000, 24000 or 48000");
  }
  if (!IsOpusFrame(audio.frame_samples, audio.sample_rate)) {
    return Status::InvalidArgument(
        "frame_size must be the samples of 2.5, 5, 10, 20, 40 or 60 ms at sample_rate");
  }
  if (audio.bit_rate != 0 && (audio.bit_rate < 6000 || audio.bit_rate > 510000)) {
    return Status::InvalidArgument("bit_rate must be 6000..510000");
  }
  return Status::Ok();
}

// The envelope of `count` samples of the answer from `first` (zero past
// its end: the codec's padding).
void AddEnvelope(const std::vector<int16_t>& pcm, size_t first, size_t count, int rate,
                 WireChunk* chunk) {
  // At least 1, so that the division below is defined and the loop moves on.
  const size_t block = std::max<size_t>(1, static_cast<size_t>(rate) * kEnvelopeBlockMs / 1000);
  chunk->samples = static_cast<uint32_t>(count);
  chunk->energy.clear();
  chunk->energy.reserve((count + block - 1) / block);
  for (size_t at = 0; at < count; at += block) {
    double sum = 0.0;
    // With 1000 samples, first 960, count 960 and blocks of 480, the first block sums samples 960
    // to 999. The second would start at 1440, past the end, so its loop does not run and it gets
    // 0.
    const size_t end = std::min(std::min(count, at + block) + first, pcm.size());
    for (size_t i = first + at; i < end; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    // This is a sum of squares and not a mean, so a short last block weighs less.
    chunk->energy.push_back(static_cast<float>(sum));
  }
}

Status EncodeForWire(const std::vector<int16_t>& pcm, const DownstreamAudio& audio,
                     std::vector<WireChunk>* chunks) {
  // A refused format returns before `chunks` is cleared. Later failures can leave it empty or
  // partly filled, so it is to be used only on Ok.
  Status status = ValidateDownstreamAudio(audio);
  if (!status.ok()) return status;
  chunks->clear();
  const size_t chunk_samples = static_cast<size_t>(audio.sample_rate) * kChunkMs / 1000;

  if (audio.codec == AudioCodec::kPcm) {
    for (size_t at = 0; at < pcm.size(); at += chunk_samples) {
      // The last PCM chunk may be shorter; it is not padded, and its duration covers just the
      // samples it has.
      const size_t take = std::min(chunk_samples, pcm.size() - at);
      WireChunk chunk;
      chunk.bytes.resize(take * 2);
      for (size_t i = 0; i < take; ++i) {
        // The unsigned form keeps the bit pattern for the split: -2 is 0xFFFE and goes out as FE,
        // FF.
        const auto v = static_cast<uint16_t>(pcm[at + i]);
        chunk.bytes[2 * i] = static_cast<char>(v & 0xFF);  // little endian
        chunk.bytes[2 * i + 1] = static_cast<char>(v >> 8);
      }
      chunk.duration_us = DurationUs(take, audio.sample_rate);
      AddEnvelope(pcm, at, take, audio.sample_rate, &chunk);
      chunks->push_back(std::move(chunk));
    }
    return Status::Ok();
  }

  std::vector<std::string> packets;
  status = EncodeOpus(pcm, audio, &packets);
  if (!status.ok()) return status;
  // Each packet counts as a full frame, the padded last one included, so the durations can add up
  // to more than the answer.
  const int64_t packet_us = DurationUs(static_cast<size_t>(audio.frame_samples), audio.sample_rate);
  if (audio.codec == AudioCodec::kRawOpus) {
    const auto frame = static_cast<size_t>(audio.frame_samples);
    for (size_t i = 0; i < packets.size(); ++i) {
      WireChunk chunk;
      chunk.bytes = std::move(packets[i]);
      chunk.duration_us = packet_us;
      AddEnvelope(pcm, i * frame, frame, audio.sample_rate, &chunk);
      chunks->push_back(std::move(chunk));
    }
    return Status::Ok();
  }
  // A frame longer than a chunk would divide to 0, and the loop below would never advance.
  const size_t per_chunk =
      std::max<size_t>(1, chunk_samples / static_cast<size_t>(audio.frame_samples));
  for (size_t at = 0; at < packets.size(); at += per_chunk) {
    WireChunk chunk;
    const size_t end = std::min(packets.size(), at + per_chunk);
    for (size_t i = at; i < end; ++i) {
      const size_t size = packets[i].size();
      // The length goes high byte first, unlike the PCM samples: 300 is sent as 01, 2C.
      chunk.bytes.push_back(static_cast<char>(size >> 8));
      chunk.bytes.push_back(static_cast<char>(size & 0xFF));
      chunk.bytes += packets[i];
      chunk.duration_us += packet_us;
    }
    if (chunk.bytes.size() > kMaxFrameBytes) return Status::Internal("opus frame too large");
    const auto frame = static_cast<size_t>(audio.frame_samples);
    // The count is in whole frames, so it may run past the end of pcm, where AddEnvelope adds
    // nothing.
    AddEnvelope(pcm, at * frame, (end - at) * frame, audio.sample_rate, &chunk);
    chunks->push_back(std::move(chunk));
  }
  return Status::Ok();
}

// Reverses the length-prefixed packing of EncodeForWire. An empty frame is valid and gives no
// packets; on false, `packets` may hold those read before the fault.
bool SplitOpusFrame(const std::string& frame, std::vector<std::string>* packets) {
  packets->clear();
  size_t at = 0;
  while (at < frame.size()) {
    if (frame.size() - at < 2) return false;
    const size_t size = static_cast<size_t>(static_cast<uint8_t>(frame[at])) << 8 |
                        static_cast<uint8_t>(frame[at + 1]);
    at += 2;
    // `at` never passes the end, so the subtraction cannot wrap; a length of zero or beyond the
    // bytes left is refused.
    if (size == 0 || size > frame.size() - at) return false;
    packets->push_back(frame.substr(at, size));
    at += size;
  }
  return true;
}

}  // namespace zorvik
