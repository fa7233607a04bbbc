// The service's answer to a turn: what it says, and that sentence as audio
// ready for the wire.
#ifndef ZORVIK_SERVICE_ANSWER_H_
#define ZORVIK_SERVICE_ANSWER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_encoder.h"
#include "media/frame_check.h"
#include "perception/intent.h"
#include "perception/looker.h"
#include "status.h"

namespace zorvik {

// How the user's words came through in a turn.
enum class Hearing {
  kNothing,        // no speech
  kRecognized,     // one of the questions
  kRejected,       // speech that is none of the questions
  kNotRecognized,  // speech with no recognizer for it (all busy, none in this
                   // build, or audio it cannot take)
};

const char* HearingName(Hearing hearing);

// What the session knows when a turn ends.
struct TurnFacts {
  bool heard_speech = false;
  int64_t speech_ms = 0;
  Hearing hearing = Hearing::kNothing;
  perception::Intent intent = perception::Intent::kRejected;
  std::string transcript;   // the recognized question
  std::string said_before;  // the question recognized in the turn before
  bool has_frame = false;
  FrameInfo frame;
  std::shared_ptr<const std::string> frame_jpeg;  // the last good frame
  int64_t bad_frames = 0;
  // What a look ahead found in that frame before the turn ended; the answer
  // looks only for what it lacks.
  std::optional<perception::Seen> seen_ahead;
};

// The looks (perception::kLook...) the answer to a turn needs: none without
// speech or a frame, colours alone for words nothing could recognize.
unsigned LooksForTurn(const TurnFacts& facts);

// The answer sentence: looks at the last good frame for what the question
// needs (with `looker`; null: colours only), then says it. A turn whose
// words were not recognized is answered as "what do you see", from colours
// alone (cheap under load). Safe from any thread; may take tens of ms, none
// when `facts.seen_ahead` holds what is needed. `looked_now` (optional) gets
// the looks it ran itself.
std::string ComposeAnswerText(const TurnFacts& facts, perception::Looker* looker,
                              unsigned* looked_now = nullptr);

// What the session shows as the user's words: the recognized question (with
// "I" written as a capital), nothing for rejected speech or silence, and how
// much speech there was when nothing could recognize it.
std::string ComposeTranscript(const TurnFacts& facts);

// Synthesizes, resamples and encodes `text`. Safe from any thread; the
// speech of recent sentences, and their encoded forms, are cached, since most
// sessions say the same few with the same settings.
Status MakeAnswerAudio(const std::string& text, const DownstreamAudio& audio,
                       std::vector<WireChunk>* chunks);

// The sentences of an answer ("...a. Then b?" -> "...a.", "Then b?").
std::vector<std::string> SplitSentences(const std::string& text);

// MakeAnswerAudio a sentence at a time, so the first can be sent while the
// rest is made: `part` gets each sentence's frames in order, `last` with the
// final one. Stops at the first failure and returns it.
using AnswerAudioSink = std::function<void(std::vector<WireChunk> chunks, bool last)>;
Status MakeAnswerAudioBySentence(const std::string& text, const DownstreamAudio& audio,
                                 const AnswerAudioSink& part);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_ANSWER_H_
