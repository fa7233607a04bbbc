// The per-session side of hearing; see turn_hearing.h.
#include "dialog/turn_hearing.h"

#include <algorithm>
#include <utility>

namespace zorvik {
namespace {

using perception::HeardUpdate;
using perception::kRecognizerSampleRate;

// Audio kept from before the start of speech: the endpointer is sure of a
// start three voiced 20 ms frames after it, and the recognizer needs the
// first sound. Kept small: every listening session holds it.
constexpr size_t kPrerollSamples = kRecognizerSampleRate * 60 / 1000;
// Samples converted from the wire's bytes at a time, on the stack.
constexpr size_t kSampleBlock = 256;

}  // namespace

// An empty sink also nulls decoders_, so StartTurn needs to test only that pointer. The test reads
// the parameter before sink_ moves from it, which holds because decoders_ is declared first.
TurnHearing::TurnHearing(perception::DecodingPool* decoders, perception::HeardSink sink,
                         int partial_interval_ms)
    : decoders_(sink ? decoders : nullptr),
      sink_(std::move(sink)),
      partial_interval_ms_(partial_interval_ms) {}

TurnHearing::~TurnHearing() = default;

void TurnHearing::StartTurn(int sample_rate) {
  // The lane is cancelled but kept for the next utterance. utterance_ keeps its number until
  // speech starts; until then live_ being false makes OnHeard drop late updates.
  if (lane_) lane_->Cancel();
  preroll_next_ = 0;
  preroll_filled_ = 0;
  pending_byte_ = -1;
  speech_ = false;
  live_ = false;
  sent_to_decoders_ = false;
  awaiting_ = false;
  queued_samples_ = 0;
  queued_since_partial_ = 0;
  partial_.clear();
  partial_covers_ = 0;
  result_ = perception::Recognition();
  have_result_ = false;
  unheard_.clear();
  unheard_detail_.clear();
  decoder_wait_ms_ = 0;
  // A reason set here makes Listen skip both pre-roll and lane, yet speech_ is still tracked, so
  // hearing() can tell an unrecognized turn from a silent one.
  if (decoders_ == nullptr) {
    unheard_ = "off";
    unheard_detail_ = "this service has no speech recognition";
  } else if (sample_rate != kRecognizerSampleRate) {
    unheard_ = "rate";
    unheard_detail_ = "the recognizer takes 16 kHz audio, not " + std::to_string(sample_rate);
  }
}

void TurnHearing::Listen(const uint8_t* pcm, size_t size, bool speech_started_now,
                         bool want_partial) {
  if (speech_started_now && !speech_) {
    speech_ = true;
    if (unheard_.empty()) {
      if (!lane_) lane_ = decoders_->OpenLane(sink_);
      lane_->Begin(++utterance_);
      live_ = true;
      sent_to_decoders_ = true;
      // The pre-roll, oldest first.
      const size_t first = (preroll_next_ + kPrerollSamples - preroll_filled_) % kPrerollSamples;
      // The ring holds 960 samples. Full with preroll_next_ at 100, it is read from 100 for 860
      // samples, then 100 from the front; with only 300 filled, first is 0 and the second part is
      // empty.
      const size_t head = std::min(preroll_filled_, kPrerollSamples - first);
      if (preroll_filled_ > 0) {
        Queue(preroll_.data() + first, head, false);
        Queue(preroll_.data(), preroll_filled_ - head, false);
      }
    }
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<int16_t>().swap(preroll_);
    preroll_filled_ = 0;
  }
  // live_ is also false before speech, when pre-roll must still be gathered, hence the test of
  // speech_ with it.
  if (!unheard_.empty() || (speech_ && !live_)) return;
  int16_t block[kSampleBlock];
  size_t n = 0;
  auto flush = [&](bool last) {
    if (speech_) {
      Queue(block, n, last && want_partial);
    } else {
      KeepPreroll(block, n);
    }
    n = 0;
  };
  auto sample = [](unsigned lo, unsigned hi) {
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  };
  size_t at = 0;
  if (pending_byte_ >= 0 && size > 0) {
    block[n++] = sample(static_cast<unsigned>(pending_byte_), pcm[0]);
    pending_byte_ = -1;
    at = 1;
  }
  for (; at + 1 < size; at += 2) {
    block[n++] = sample(pcm[at], pcm[at + 1]);
    if (n == kSampleBlock) flush(false);
  }
  // Flushes even with no samples left once speech has started, because a frame that exactly filled
  // the last block would otherwise lose the caller's request for a partial.
  if (n > 0 || (speech_ && want_partial)) flush(true);
  // With 5 bytes and nothing pending, two samples are made and byte 4 waits for the next call. An
  // empty call leaves an earlier pending byte in place.
  if (at + 1 == size) pending_byte_ = pcm[at];
}

void TurnHearing::Queue(const int16_t* samples, size_t count, bool want_partial) {
  if (!live_) return;
  queued_samples_ += static_cast<int64_t>(count);
  queued_since_partial_ += static_cast<int64_t>(count);
  // Cross-multiplied to avoid rounding: an interval of 300 ms is reached at 4800 samples. A
  // partial the caller asked for does not restart this count.
  if (queued_since_partial_ * 1000 >=
      static_cast<int64_t>(partial_interval_ms_) * kRecognizerSampleRate) {
    queued_since_partial_ = 0;
    want_partial = true;
  }
  if (!lane_->Feed(samples, count, want_partial)) {
    Lose("behind", "its audio waited too long for a decoder");
  }
}

void TurnHearing::KeepPreroll(const int16_t* samples, size_t count) {
  if (preroll_.size() != kPrerollSamples) {
    preroll_.assign(kPrerollSamples, 0);
    preroll_next_ = 0;
    preroll_filled_ = 0;
  }
  // The write position wraps, so new samples replace the oldest ones.
  for (size_t i = 0; i < count; ++i) {
    preroll_[preroll_next_] = samples[i];
    preroll_next_ = (preroll_next_ + 1) % kPrerollSamples;
  }
  preroll_filled_ = std::min(kPrerollSamples, preroll_filled_ + count);
}

// speech_ stays set, so hearing() reports the turn as not recognized; clearing live_ stops further
// queueing and makes OnHeard ignore later updates.
void TurnHearing::Lose(const char* why, std::string detail) {
  live_ = false;
  unheard_ = why;
  unheard_detail_ = std::move(detail);
}

bool TurnHearing::EndTurn() {
  std::vector<int16_t>().swap(preroll_);
  preroll_filled_ = 0;
  // Not live means no speech started, or the reason is already in unheard_; either way no result
  // will follow.
  if (!live_) return false;
  lane_->End();
  awaiting_ = true;
  return true;
}

void TurnHearing::GiveUp() {
  if (!awaiting_) return;
  awaiting_ = false;
  if (lane_) lane_->Cancel();
  Lose("behind", "no result in time from the decoders");
}

void TurnHearing::Cancel() {
  awaiting_ = false;
  live_ = false;
  lane_.reset();
}

TurnHearing::Outcome TurnHearing::OnHeard(const HeardUpdate& update) {
  if (update.utterance != utterance_ || !live_) return Outcome::kNone;
  // Taken after the stale check, so another utterance's waits never count towards this turn.
  decoder_wait_ms_ = std::max(decoder_wait_ms_, update.max_wait_ms);
  switch (update.kind) {
    case HeardUpdate::Kind::kPartial: {
      // Late partials still come before the final result: a turn the
      // decoders lag behind still shows its words as they are heard.
      partial_covers_ = update.decoded_samples;
      // The coverage above is updated even when the words are unchanged, so PartialCovers can
      // become true without new text.
      if (update.partial == partial_) return Outcome::kPartial;
      partial_ = update.partial;
      return Outcome::kPartialChanged;
    }
    case HeardUpdate::Kind::kFinal:
      if (!awaiting_) return Outcome::kNone;
      awaiting_ = false;
      live_ = false;
      result_ = update.result;
      have_result_ = true;
      return Outcome::kDecided;
    case HeardUpdate::Kind::kLost: {
      // Saved before the flag is cleared: a loss after EndTurn settles the turn, an earlier one
      // only reports that its words are gone.
      const bool was_awaited = awaiting_;
      awaiting_ = false;
      Lose(perception::UnheardName(update.lost), update.detail);
      return was_awaited ? Outcome::kDecided : Outcome::kLost;
    }
  }
  return Outcome::kNone;
}

bool TurnHearing::PartialCovers(int64_t silence_ms) const {
  // With 32000 samples queued and 200 ms of silence, the partial must cover 28800. Silence longer
  // than the queued audio gives a negative bound, which the signed comparison accepts.
  const int64_t before_pause =
      queued_samples_ - silence_ms * kRecognizerSampleRate / 1000;
  return static_cast<int64_t>(partial_covers_) >= before_pause;
}

// Also returns kNotRecognized while speech is still being decoded, so it is meaningful only once
// the turn is decided.
Hearing TurnHearing::hearing() const {
  if (!speech_) return Hearing::kNothing;
  if (have_result_) return result_.rejected ? Hearing::kRejected : Hearing::kRecognized;
  return Hearing::kNotRecognized;
}

}  // namespace zorvik
