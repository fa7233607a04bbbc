// Answer audio: speech synthesis, resampling, encoding and wire framing.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer/answer.h"
#include "test_images.h"
#include "media/audio_encoder.h"
#include "media/endpointer.h"
#include "dialog/protocol.h"
#include "media/resampler.h"
#include "answer/speech_synth.h"
#include "media/uplink_audio.h"

namespace zorvik {
namespace {

// The length is rate * ms / 1000, rounded down: 24000 Hz for 1010 ms gives 24240 samples. An
// amplitude of 0 gives silence of that length.
std::vector<int16_t> Sine(int rate, int ms, double hz, int amplitude = 10000) {
  std::vector<int16_t> out(static_cast<size_t>(rate) * ms / 1000);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  }
  return out;
}

// Counts sign changes between neighbours, with zero taken as positive. A sine crosses twice per
// period, so one second of 440 Hz gives about 880 at whatever sample rate, which makes the count a
// measure of pitch.
int ZeroCrossings(const std::vector<int16_t>& pcm) {
  int n = 0;
  for (size_t i = 1; i < pcm.size(); ++i) n += (pcm[i - 1] < 0) != (pcm[i] < 0);
  return n;
}

// The frame length is given in ms and stored in samples: 24000 Hz and 20 ms give 480.
DownstreamAudio Format(AudioCodec codec, int rate, int frame_ms = 20, int bit_rate = 0) {
  DownstreamAudio a;
  a.codec = codec;
  a.sample_rate = rate;
  a.frame_samples = rate * frame_ms / 1000;
  a.bit_rate = bit_rate;
  return a;
}

// Decodes every packet of every chunk; counts the samples.
size_t DecodeAll(const std::vector<WireChunk>& chunks, const DownstreamAudio& audio,
                 size_t* packet_count) {
  // One decoder serves all chunks, because Opus carries state from packet to packet; a new one per
  // chunk would not decode the stream as a client does.
  int err = 0;
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(
      opus_decoder_create(audio.sample_rate, 1, &err), opus_decoder_destroy);
  EXPECT_EQ(err, OPUS_OK);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so every valid packet
  // fits.
  std::vector<int16_t> out(5760);
  size_t samples = 0;
  *packet_count = 0;
  for (const WireChunk& chunk : chunks) {
    std::vector<std::string> packets;
    // A raw Opus chunk is itself one packet; the framed form holds several, each behind its
    // two-byte length.
    if (audio.codec == AudioCodec::kRawOpus) {
      packets.push_back(chunk.bytes);
    } else {
      EXPECT_TRUE(SplitOpusFrame(chunk.bytes, &packets));
    }
    for (const std::string& p : packets) {
      const int n = opus_decode(dec.get(), reinterpret_cast<const unsigned char*>(p.data()),
                                static_cast<opus_int32>(p.size()), out.data(), 5760, 0);
      EXPECT_EQ(n, audio.frame_samples);
      // opus_decode returns a negative code on failure. Adding that to the unsigned sum would wrap
      // it, so it is left out here and reported by the check above.
      if (n > 0) samples += static_cast<size_t>(n);
      ++*packet_count;
    }
  }
  return samples;
}

// 250 ms at 24 kHz are 6000 samples: two chunks of 2400 samples (4800 bytes, 100 ms) and a last
// one of 1200 samples (2400 bytes, 50 ms). The tail is sent short, not padded. The frame_samples
// of the format plays no part in these sizes.
TEST(AudioEncoderTest, PcmIsLittleEndianIn100msFrames) {
  const DownstreamAudio audio = Format(AudioCodec::kPcm, 24000);
  std::vector<int16_t> pcm = Sine(24000, 250, 300);
  // Two samples whose bytes all differ show the byte order: 0x1234 must go out as 34 12, and -2,
  // which is 0xFFFE, as FE FF.
  pcm[0] = 0x1234;
  pcm[1] = -2;
  std::vector<WireChunk> chunks;
  ASSERT_TRUE(EncodeForWire(pcm, audio, &chunks).ok());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].bytes.size(), 4800u);
  EXPECT_EQ(chunks[2].bytes.size(), 2400u);
  EXPECT_EQ(chunks[0].duration_us, 100000);
  EXPECT_EQ(chunks[2].duration_us, 50000);
  EXPECT_EQ(static_cast<uint8_t>(chunks[0].bytes[0]), 0x34);
  EXPECT_EQ(static_cast<uint8_t>(chunks[0].bytes[1]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(chunks[0].bytes[2]), 0xFE);
  EXPECT_EQ(static_cast<uint8_t>(chunks[0].bytes[3]), 0xFF);
}

// Framed Opus gathers packets up to 100 ms per chunk: five of 20 ms or ten of 10 ms, but a single
// one of 60 ms, since two would exceed it. Raw Opus has no lengths to split by and so carries one
// packet per chunk.
TEST(AudioEncoderTest, OpusFramingAndFrameSizes) {
  struct Case {
    AudioCodec codec;
    int rate, frame_ms;
    size_t packets_per_chunk;
  };
  const Case cases[] = {
      {AudioCodec::kOpus, 24000, 20, 5},    {AudioCodec::kOpus, 48000, 10, 10},
      {AudioCodec::kOpus, 16000, 60, 1},    {AudioCodec::kRawOpus, 24000, 20, 1},
      {AudioCodec::kRawOpus, 8000, 40, 1},
  };
  for (const Case& c : cases) {
    const DownstreamAudio audio = Format(c.codec, c.rate, c.frame_ms);
    const std::vector<int16_t> pcm = Sine(c.rate, 1010, 440);  // not a whole frame count
    std::vector<WireChunk> chunks;
    ASSERT_TRUE(EncodeForWire(pcm, audio, &chunks).ok()) << c.rate << "/" << c.frame_ms;
    size_t packets = 0;
    const size_t samples = DecodeAll(chunks, audio, &packets);
    // Rounded up, because the last packet is filled to a whole frame. At 24 kHz with 20 ms frames,
    // 24240 samples need 50.5 frames, so 51 packets, and with five to a chunk, 11 chunks.
    const size_t want_packets = (pcm.size() + audio.frame_samples - 1) / audio.frame_samples;
    EXPECT_EQ(packets, want_packets) << c.rate << "/" << c.frame_ms;
    EXPECT_EQ(samples, want_packets * audio.frame_samples);
    EXPECT_EQ(chunks.size(), (want_packets + c.packets_per_chunk - 1) / c.packets_per_chunk);
    int64_t total_us = 0;
    for (const WireChunk& chunk : chunks) {
      total_us += chunk.duration_us;
      EXPECT_LE(chunk.bytes.size(), 65536u);
    }
    // The durations include the filling of the last packet: 51 packets of 20 ms make 1020000 µs
    // for 1010 ms of input. Pacing by duration thus agrees with what the client plays.
    EXPECT_EQ(total_us, static_cast<int64_t>(want_packets) * c.frame_ms * 1000);
  }
}

// Every frame carries the energy of the audio it holds, so that barge-in
// can follow the answer without decoding it: per 5 ms block, all of the
// answer's energy once, over as many samples as the frames play.
TEST(AudioEncoderTest, FramesCarryTheEnergyOfTheirAudio) {
  struct Case {
    AudioCodec codec;
    int rate, frame_ms;
  };
  const Case cases[] = {{AudioCodec::kPcm, 24000, 20},
                        {AudioCodec::kOpus, 24000, 20},
                        {AudioCodec::kOpus, 16000, 60},
                        {AudioCodec::kRawOpus, 8000, 40}};
  for (const Case& c : cases) {
    const DownstreamAudio audio = Format(c.codec, c.rate, c.frame_ms);
    std::vector<int16_t> pcm = Sine(c.rate, 1010, 440);
    // A loud half and a quiet half: the energy must land in its own blocks.
    for (size_t i = pcm.size() / 2; i < pcm.size(); ++i) pcm[i] /= 10;
    std::vector<WireChunk> chunks;
    ASSERT_TRUE(EncodeForWire(pcm, audio, &chunks).ok());
    // The expected total is the plain sum of squares of the input. It is taken from the PCM before
    // encoding, so the loss of the codec does not enter into the comparison.
    double want = 0.0;
    for (int16_t v : pcm) want += static_cast<double>(v) * v;
    double got = 0.0, first_half = 0.0;
    size_t samples = 0;
    // Samples per energy block; with 5 ms blocks at 24 kHz this is 120.
    const size_t block = static_cast<size_t>(c.rate) * kEnvelopeBlockMs / 1000;
    for (const WireChunk& chunk : chunks) {
      // A chunk that does not end on a block boundary still has an entry for its partial last
      // block, hence the rounding up.
      EXPECT_EQ(chunk.energy.size(), (chunk.samples + block - 1) / block);
      EXPECT_EQ(chunk.duration_us, static_cast<int64_t>(chunk.samples) * 1000000 / c.rate);
      for (size_t b = 0; b < chunk.energy.size(); ++b) {
        got += chunk.energy[b];
        // `samples` is what the earlier chunks held, so the sum is the end of block b in the whole
        // answer. A block that straddles the middle is not counted as first half.
        if (samples + (b + 1) * block <= pcm.size() / 2) first_half += chunk.energy[b];
      }
      samples += chunk.samples;
    }
    // Opus may play more samples than it was given, as it fills the last frame; it must not play
    // fewer.
    EXPECT_GE(samples, pcm.size()) << c.rate << "/" << c.frame_ms;
    EXPECT_NEAR(got, want, want * 1e-4) << c.rate << "/" << c.frame_ms;
    // The quiet half has a tenth of the amplitude and so a hundredth of the energy. The loud half
    // should hold about 100/101, or 99 %, of the total; 95 % leaves room for the straddling block
    // but not for energy placed in the wrong blocks.
    EXPECT_GT(first_half, 0.95 * want) << c.rate << "/" << c.frame_ms;
  }
}

// Both runs encode the same tone and differ in bit rate alone, so a setting that did not reach the
// encoder would give equal sizes.
TEST(AudioEncoderTest, BitRateIsHonoured) {
  auto total = [](int bit_rate) {
    std::vector<WireChunk> chunks;
    const std::vector<int16_t> noise_like = Sine(24000, 2000, 1234.5, 12000);
    EXPECT_TRUE(
        EncodeForWire(noise_like, Format(AudioCodec::kRawOpus, 24000, 20, bit_rate), &chunks).ok());
    size_t bytes = 0;
    for (const WireChunk& c : chunks) bytes += c.bytes.size();
    return bytes;
  };
  const size_t low = total(8000), high = total(64000);
  // 2 s at 8 kbit/s is about 2000 bytes, at 64 kbit/s about 16000.
  EXPECT_LT(low, 3500u);
  // The nominal ratio is 8. Asking for more than 3 allows for an encoder that does not spend its
  // whole budget on a simple tone.
  EXPECT_GT(high, 3 * low);
}

TEST(AudioEncoderTest, RefusesWhatTheCodecCannotDo) {
  struct Case {
    DownstreamAudio audio;
    bool ok;
  };
  // 500 samples at 24 kHz last about 20.8 ms, which is not a frame duration that Opus has. 22050
  // and 44100 Hz are likewise not Opus rates, while PCM takes 44100 and is bounded by range alone
  // in these cases.
  DownstreamAudio odd_frame = Format(AudioCodec::kOpus, 24000);
  odd_frame.frame_samples = 500;
  const Case cases[] = {
      {Format(AudioCodec::kOpus, 24000), true},
      {Format(AudioCodec::kOpus, 22050), false},
      {Format(AudioCodec::kRawOpus, 44100), false},
      {odd_frame, false},
      {Format(AudioCodec::kOpus, 24000, 20, 1000), false},
      {Format(AudioCodec::kOpus, 24000, 20, 600000), false},
      {Format(AudioCodec::kPcm, 44100), true},
      {Format(AudioCodec::kPcm, 4000), false},
      {Format(AudioCodec::kPcm, 96000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateDownstreamAudio(c.audio).ok(), c.ok)
        << static_cast<int>(c.audio.codec) << " " << c.audio.sample_rate << " "
        << c.audio.frame_samples << " " << c.audio.bit_rate;
  }
}

TEST(AudioEncoderTest, SplitOpusFrameRejectsBrokenFraming) {
  std::vector<std::string> packets;
  // The explicit length of 7 is needed because the data holds NUL bytes, at which a C string would
  // end. The literals are split because a hex escape takes in all hex digits that follow: "\x02ab"
  // would be read as one escape.
  EXPECT_TRUE(SplitOpusFrame(std::string("\x00\x02" "ab" "\x00\x01" "c", 7), &packets));
  EXPECT_EQ(packets, (std::vector<std::string>{"ab", "c"}));
  const std::string broken[] = {
      std::string("\x00", 1),                  // half a length
      std::string("\x00\x05" "abc", 5),        // length past the end
      std::string("\x00\x00", 2),              // empty packet
      std::string("\x00\x01" "a" "\x00", 4),   // trailing byte
  };
  // In the second case the length announces 5 bytes and 3 are left. The result is checked, not the
  // contents of `packets`, which is unspecified here after a refusal.
  for (const std::string& frame : broken) EXPECT_FALSE(SplitOpusFrame(frame, &packets));
}

// Length and pitch are checked together because either alone can hold by accident. Cutting the
// input to 8000 samples would pass the length check for 8 kHz but keep only about 319 of the 880
// crossings.
TEST(ResamplerTest, KeepsDurationAndPitch) {
  const std::vector<int16_t> in = Sine(22050, 1000, 440);
  for (int rate : {8000, 16000, 24000, 48000}) {
    std::vector<int16_t> out;
    ASSERT_TRUE(ResamplePcm(in, 22050, rate, &out).ok());
    EXPECT_NEAR(static_cast<double>(out.size()), rate, rate * 0.01) << rate;
    EXPECT_NEAR(ZeroCrossings(out), 880, 10) << rate;
  }
  std::vector<int16_t> out;
  // A target rate of 0 must come back as an error, not as a division by zero or an empty success.
  EXPECT_FALSE(ResamplePcm(in, 22050, 0, &out).ok());
}

// The first call, made alone, is the reference for the concurrent ones. Its bounds are wide, as
// they need only tell a spoken sentence from an empty or runaway result.
TEST(SpeechSynthTest, SpeaksAtTheLibraryRateAndSerializesCallers) {
  SpeechPcm one;
  ASSERT_TRUE(SynthesizeSpeech("I see a picture.", &one).ok());
  EXPECT_EQ(one.sample_rate, 22050);
  const double seconds = static_cast<double>(one.samples.size()) / one.sample_rate;
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, 5.0);
  int16_t peak = 0;
  for (int16_t s : one.samples) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_GT(peak, 3000);  // speech, not silence

  // The library has global state: concurrent callers must each get the
  // whole of their own sentence, not a share of a mix. (Its level and length
  // drift a little from call to call, so only the length is compared,
  // loosely: a mix would be twice as long or empty.)

  std::vector<SpeechPcm> results(4);
  std::vector<std::thread> threads;
  // `results` has its full size before the first thread starts, so the references stay valid, and
  // each thread writes its own element. The index is captured by value because the loop goes on
  // changing it. All threads are joined before the results are read.
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      EXPECT_TRUE(SynthesizeSpeech("I see a picture.", &results[i]).ok());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const SpeechPcm& r : results) {
    EXPECT_NEAR(static_cast<double>(r.samples.size()), static_cast<double>(one.samples.size()),
                one.samples.size() * 0.02);
  }

  SpeechPcm none;
  EXPECT_FALSE(SynthesizeSpeech("", &none).ok());
}

// Synthesizes the sentence separately to learn its length, then compares that with what the whole
// chain of synthesis, resampling and encoding yields after decoding.
TEST(AnswerAudioTest, SentenceBecomesDecodableOpusOfTheSameLength) {
  const std::string text = "I see a picture of 480 by 720 pixels, mostly brown.";
  SpeechPcm speech;
  ASSERT_TRUE(SynthesizeSpeech(text, &speech).ok());
  const DownstreamAudio audio = Format(AudioCodec::kOpus, 24000);
  std::vector<WireChunk> chunks;
  ASSERT_TRUE(MakeAnswerAudio(text, audio, &chunks).ok());
  size_t packets = 0;
  const size_t samples = DecodeAll(chunks, audio, &packets);
  // The length at 22050 Hz scaled to 24 kHz. The tolerance of 720 samples is 30 ms, more than the
  // one 20 ms frame (480 samples) that filling the last packet can add.
  const double want = static_cast<double>(speech.samples.size()) / 22050 * 24000;
  EXPECT_NEAR(static_cast<double>(samples), want, 24000 * 0.03);
}

// The text is the same throughout, so a cache keyed by text alone would hand one case the audio of
// another. 1.5 s make about 48000 bytes of PCM at 16 kHz, below the 90000 asked for at 48 kHz, and
// about 1500 bytes of Opus at 8 kbit/s, below the 6000 asked for at 64 kbit/s.
TEST(AnswerAudioTest, CachedAnswersKeepTheirOwnSettings) {
  const std::string text = "I do not see anything.";
  struct Case {
    DownstreamAudio audio;
    size_t min_bytes, max_bytes;  // for about 1.5 s of speech
  };
  const Case cases[] = {
      {Format(AudioCodec::kPcm, 16000), 30000, 100000},
      {Format(AudioCodec::kPcm, 48000), 90000, 300000},
      {Format(AudioCodec::kOpus, 24000, 20, 8000), 800, 3000},
      {Format(AudioCodec::kOpus, 24000, 20, 64000), 6000, 24000},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass comes from the cache
    for (const Case& c : cases) {
      std::vector<WireChunk> chunks;
      ASSERT_TRUE(MakeAnswerAudio(text, c.audio, &chunks).ok());
      size_t bytes = 0;
      for (const WireChunk& chunk : chunks) bytes += chunk.bytes.size();
      EXPECT_GE(bytes, c.min_bytes) << c.audio.sample_rate << " " << c.audio.bit_rate;
      EXPECT_LE(bytes, c.max_bytes) << c.audio.sample_rate << " " << c.audio.bit_rate;
    }
  }
}

// What the user hears and what the transcript shows, for each way a turn's
// words came through. Without a looker only colours are looked at.
TEST(AnswerTextTest, FollowsWhatWasHeardAndSeen) {
  using perception::Intent;
  auto green = std::make_shared<const std::string>(zorvik_test::MakeJpeg(320, 240, 0x28a03c));
  auto broken = std::make_shared<const std::string>("not a jpeg");
  // A row sets either `answer` or `answer_has` and leaves the other null, which skips its check.
  // `shown` is compared in every row, so an empty string there means that the transcript must be
  // empty.
  struct Case {
    const char* name;
    bool heard;
    Hearing hearing;
    Intent intent;
    const char* transcript;
    const char* said_before;
    std::shared_ptr<const std::string> frame;
    int64_t bad_frames;
    const char* answer;      // the whole answer, or
    const char* answer_has;  // a part of it
    const char* shown;       // the final transcript
  } kCases[] = {
      {"silence", false, Hearing::kNothing, Intent::kRejected, "", "", green, 0,
       "I did not hear you say anything.", nullptr, ""},
      {"unrecognized, no frame", true, Hearing::kNotRecognized, Intent::kRejected, "", "",
       nullptr, 0, "I do not see anything.", nullptr, "(1.8 s of speech)"},
      {"unrecognized, only bad frames", true, Hearing::kNotRecognized, Intent::kRejected, "", "",
       nullptr, 2, "I could not read the pictures you sent.", nullptr, "(1.8 s of speech)"},
      {"unrecognized, a frame", true, Hearing::kNotRecognized, Intent::kRejected, "", "", green,
       0, nullptr, "mostly green", "(1.8 s of speech)"},
      {"frame that no longer decodes", true, Hearing::kRecognized, Intent::kColours,
       "what colour is it", "", broken, 0, "I could not read the pictures you sent.", nullptr,
       "what colour is it"},
      {"off-topic", true, Hearing::kRejected, Intent::kRejected, "", "", green, 0, nullptr,
       "You can ask: what do you see", ""},
      {"colours", true, Hearing::kRecognized, Intent::kColours, "what colour is it", "", green, 0,
       "It is mostly green.", nullptr, "what colour is it"},
      {"what did I say", true, Hearing::kRecognized, Intent::kWhatDidISay, "what did i say",
       "what colour is it", green, 0, "You said: what colour is it.", nullptr,
       "what did I say"},
      {"faces without a face finder", true, Hearing::kRecognized, Intent::kFaces,
       "how many faces do you see", "", green, 0, "I cannot look for faces in this build.",
       nullptr, "how many faces do you see"},
  };
  for (const Case& c : kCases) {
    TurnFacts facts;
    facts.heard_speech = c.heard;
    // The same in every row; it appears as "(1.8 s of speech)" where speech was heard but not
    // recognized.
    facts.speech_ms = 1840;
    facts.hearing = c.hearing;
    facts.intent = c.intent;
    facts.transcript = c.transcript;
    facts.said_before = c.said_before;
    // Derived from the pointer so that the two cannot disagree. The broken frame still counts as
    // present, which is how its row gets as far as decoding.
    facts.has_frame = c.frame != nullptr;
    facts.frame_jpeg = c.frame;
    facts.bad_frames = c.bad_frames;
    const std::string answer = ComposeAnswerText(facts, nullptr);
    if (c.answer != nullptr) {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
    if (c.answer_has != nullptr) {
      EXPECT_NE(answer.find(c.answer_has), std::string::npos) << c.name << ": " << answer;
    }
    EXPECT_EQ(ComposeTranscript(facts), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// Uplink audio: real Opus is decoded; bytes that do not decode are read as
// PCM from then on, with one warning.
TEST(UplinkAudioTest, OpusUplinkIsDecodedAndEndpointed) {
  // 300 ms of silence, 1 s of tone and 1 s of silence are 36800 samples, exactly 115 frames of 20
  // ms. No frame is filled up, so the decoded byte count can be compared for equality below.
  std::vector<int16_t> speech = Sine(16000, 300, 0, 0);  // silence
  const std::vector<int16_t> tone = Sine(16000, 1000, 440, 8000);
  speech.insert(speech.end(), tone.begin(), tone.end());
  speech.resize(speech.size() + 16000);  // 1 s of silence
  for (AudioCodec codec : {AudioCodec::kRawOpus, AudioCodec::kOpus}) {
    const char* name = codec == AudioCodec::kRawOpus ? "raw-opus" : "opus";
    std::vector<WireChunk> chunks;
    ASSERT_TRUE(EncodeForWire(speech, Format(codec, 16000, 20, 32000), &chunks).ok());
    UplinkAudio uplink(name, 16000);
    // One endpointer is fed all chunks in turn, since a start or an end is recognized from audio
    // that spans many of them. Exactly one of each is expected, in that order.
    Endpointer endpointer(EndpointerConfig{});
    std::vector<Endpointer::Event> events;
    size_t pcm_bytes = 0;
    for (const WireChunk& chunk : chunks) {
      std::vector<uint8_t> pcm;
      std::string warning;
      uplink.Decode(reinterpret_cast<const uint8_t*>(chunk.bytes.data()), chunk.bytes.size(),
                    &pcm, &warning);
      EXPECT_TRUE(warning.empty()) << name << ": " << warning;
      pcm_bytes += pcm.size();
      for (Endpointer::Event e : endpointer.Feed(pcm.data(), pcm.size())) events.push_back(e);
    }
    EXPECT_FALSE(uplink.fell_back());
    EXPECT_EQ(pcm_bytes, speech.size() * 2) << name;
    EXPECT_EQ(events, (std::vector<Endpointer::Event>{Endpointer::Event::kSpeechStarted,
                                                      Endpointer::Event::kSpeechEnded}))
        << name;
  }
}

// One 64 KiB frame of tiny packets would decode to a hundred times its size:
// at most kMaxDecodedMsPerFrame of it is kept, the rest counted with one
// warning, and the buffer does not stay large after it.
TEST(UplinkAudioTest, FrameOfTinyPacketsDecodesToABoundedAmount) {
  constexpr int kRate = 48000;
  constexpr size_t kPacketSamples = 2880;  // 60 ms
  std::vector<WireChunk> one;
  // A single 60 ms frame of silence at a low bit rate encodes to very few bytes, which gives the
  // large ratio of decoded to received size that the test needs.
  ASSERT_TRUE(EncodeForWire(std::vector<int16_t>(kPacketSamples),
                            Format(AudioCodec::kRawOpus, kRate, 60, 6000), &one)
                  .ok());
  ASSERT_EQ(one.size(), 1u);
  const std::string& packet = one[0].bytes;
  // Puts the two-byte length, high byte first, before the packet, as SplitOpusFrame reads it.
  auto framed = [&packet] {
    return std::string{static_cast<char>(packet.size() >> 8),
                       static_cast<char>(packet.size() & 0xFF)} + packet;
  };
  std::string frame;
  size_t packets = 0;
  // Adds packets while one more, with its two length bytes, still fits the largest binary frame.
  while (frame.size() + 2 + packet.size() <= kMaxBinaryFrame) {
    frame += framed();
    ++packets;
  }
  const size_t kept_samples = kRate * UplinkAudio::kMaxDecodedMsPerFrame / 1000;
  // A precondition of the test: unless the frame decodes to well over the bound, the checks below
  // would not exercise it.
  ASSERT_GT(packets * kPacketSamples, 10 * kept_samples) << packet.size() << "-byte packets";

  UplinkAudio uplink("opus", kRate);
  std::vector<uint8_t> pcm;
  int warnings = 0;
  // The same uplink and buffer take the frame three times. The size stays the same, so Decode
  // replaces the contents and does not append; the warning comes once for the uplink, while the
  // dropped samples add up over all three.
  for (int i = 0; i < 3; ++i) {
    std::string warning;
    uplink.Decode(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &pcm, &warning);
    warnings += !warning.empty();
    EXPECT_EQ(pcm.size(), kept_samples * 2);
    // In bytes this is twice the size of what is kept, so the buffer may grow by doubling but not
    // to the full decoded size.
    EXPECT_LE(pcm.capacity(), kept_samples * 4);
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_FALSE(uplink.fell_back());
  EXPECT_EQ(uplink.dropped_samples(),
            3 * static_cast<int64_t>(packets * kPacketSamples - kept_samples));

  // An ordinary frame next: decoded whole, and the large buffer is let go.
  const std::string small = framed();
  std::string warning;
  uplink.Decode(reinterpret_cast<const uint8_t*>(small.data()), small.size(), &pcm, &warning);
  EXPECT_TRUE(warning.empty()) << warning;
  EXPECT_EQ(pcm.size(), kPacketSamples * 2);
  EXPECT_LE(pcm.capacity(), UplinkAudio::kKeptBufferBytes);
}

TEST(UplinkAudioTest, UndecodableBytesFallBackToPcmWithOneWarning) {
  struct Case {
    const char* format;
    int rate;
    int want_rate;
    bool warns;
  };
  const Case cases[] = {
      {"raw-opus", 0, 16000, true},  // the demo's default: PCM declared as raw-opus
      {"opus", 16000, 16000, true},
      {"speex", 8000, 8000, true},   // a format the service does not know
      {"pcm", 24000, 24000, false},
      {"", 0, 16000, false},
      {"pcm", 100, 16000, false},    // a rate out of range
  };
  // 3200 zero bytes are valid PCM but not valid Opus: framed, the first two announce an empty
  // packet; raw, the first byte announces a single frame, and that may hold at most 1275 bytes.
  const std::vector<uint8_t> bytes(3200, 0);
  for (const Case& c : cases) {
    UplinkAudio uplink(c.format, c.rate);
    // The rate is settled at construction, before any data: a declared rate in range is kept, and
    // 0 or 100 becomes 16000.
    EXPECT_EQ(uplink.sample_rate(), c.want_rate) << c.format;
    int warnings = 0;
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> pcm;
      std::string warning;
      uplink.Decode(bytes.data(), bytes.size(), &pcm, &warning);
      warnings += !warning.empty();
      // Holds from the first call on, so the bytes that fail to decode and trigger the fallback
      // are themselves passed through as PCM, not lost.
      EXPECT_EQ(pcm, bytes) << c.format;
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0) << c.format;
  }
}

}  // namespace
}  // namespace zorvik
