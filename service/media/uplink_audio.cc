// Uplink audio decoding with a raw PCM fallback; see uplink_audio.h.
#include "media/uplink_audio.h"

#include <opus/opus.h>

#include <algorithm>

#include "media/audio_encoder.h"

namespace zorvik {
namespace {

// Turns a client's audio frames into little-endian 16-bit PCM, decoding Opus when that was
// declared. The constructor picks the rate and makes the decoder; Decode then either decodes a
// frame completely or, on the first failure, sets fell_back_ and copies bytes from then on. Opus
// decoding carries state from packet to packet, so frames must come in order and from one thread
// at a time.
constexpr int kDefaultRate = 16000;
constexpr int kMaxDecodedSamples = 5760;  // 120 ms at 48 kHz, Opus's longest packet

}  // namespace

// A rate outside 8000..48000, such as 0, becomes 16000. A rate like 44100 is kept but gets no
// decoder, so the first Opus frame falls back to raw PCM at 44100 Hz.
UplinkAudio::UplinkAudio(const std::string& format, int rate)
    : format_(format.empty() ? "pcm" : format),
      rate_(rate >= 8000 && rate <= 48000 ? rate : kDefaultRate) {
  if (format_ == "opus" || format_ == "raw-opus") {
    int err = OPUS_OK;
    const bool opus_rate = rate_ == 8000 || rate_ == 12000 || rate_ == 16000 ||
                           rate_ == 24000 || rate_ == 48000;
    if (opus_rate) opus_ = opus_decoder_create(rate_, 1, &err);
    if (err != OPUS_OK) opus_ = nullptr;
  }
}

UplinkAudio::~UplinkAudio() {
  if (opus_ != nullptr) opus_decoder_destroy(opus_);
}

void UplinkAudio::Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* pcm,
                         std::string* warning) {
  // A large frame's buffer goes rather than staying with the session.
  if (pcm->capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(*pcm);
  pcm->clear();
  if (format_ != "pcm" && !fell_back_) {
    bool decoded = false;
    if (opus_ != nullptr) {
      // raw-opus: one packet per frame; opus: packets behind 2-byte lengths.
      std::vector<std::string> packets;
      if (format_ == "raw-opus") {
        packets.emplace_back(reinterpret_cast<const char*>(data), size);
      }
      const bool framed = format_ == "raw-opus" ||
                          SplitOpusFrame(std::string(reinterpret_cast<const char*>(data), size),
                                         &packets);
      decoded = framed && !packets.empty();
      const size_t max_samples = static_cast<size_t>(rate_) * kMaxDecodedMsPerFrame / 1000;
      size_t kept = 0;
      int64_t dropped = 0;
      // Sized for the longest packet at the highest rate, so a packet at a lower rate fits too.
      std::vector<int16_t> samples(kMaxDecodedSamples);
      for (const std::string& packet : packets) {
        if (!decoded) break;
        const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
        const auto length = static_cast<opus_int32>(packet.size());
        if (kept == max_samples) {
          // Not decoded at all: the bound is on work as well as on memory.
          const int n = opus_packet_get_nb_samples(bytes, length, rate_);
          // A negative result is an unreadable packet; past the bound it is ignored and causes no
          // fallback.
          if (n > 0) dropped += n;
          continue;
        }
        const int n = opus_decode(opus_, bytes, length, samples.data(), kMaxDecodedSamples, 0);
        if (n < 0) {
          decoded = false;
          break;
        }
        // At 16000 Hz a 60 ms packet has 960 samples: the seventeenth in a frame finds kept at
        // 15360, takes 640 and drops 320.
        const size_t take = std::min(static_cast<size_t>(n), max_samples - kept);
        dropped += n - static_cast<int64_t>(take);
        kept += take;
        for (size_t i = 0; i < take; ++i) {
          // Splitting the unsigned bit pattern gives the same byte order on any host: -2 is 0xFFFE
          // and goes out as FE, FF.
          const auto v = static_cast<uint16_t>(samples[i]);
          pcm->push_back(static_cast<uint8_t>(v & 0xFF));
          pcm->push_back(static_cast<uint8_t>(v >> 8));
        }
      }
      if (decoded && dropped > 0) {
        dropped_samples_ += dropped;
        if (!warned_dropped_) {
          warned_dropped_ = true;
          *warning = "an uplink frame decodes to more than " +
                     std::to_string(kMaxDecodedMsPerFrame) +
                     " ms of audio; the rest of such frames is dropped";
        }
      }
    }
    if (decoded) return;
    // Packets before the failing one have already added samples; they go, because the whole frame
    // is now copied raw.
    pcm->clear();
    fell_back_ = true;
    *warning = "uplink audio does not decode as '" + format_ +
               "'; treating it as 16-bit PCM at " + std::to_string(rate_) + " Hz";
  }
  pcm->assign(data, data + size);
}

}  // namespace zorvik
