// The service's answer to a turn: what it says, and that sentence as audio
// ready for the wire.
#ifndef ZORVIK_SERVICE_ANSWER_H_
#define ZORVIK_SERVICE_ANSWER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "audio_encoder.h"
#include "frame_check.h"
#include "status.h"

namespace zorvik {

// What the session knows when a turn ends.
struct TurnFacts {
  bool heard_speech = false;
  int64_t speech_ms = 0;
  bool has_frame = false;
  FrameInfo frame;
  int64_t bad_frames = 0;
};

// A short English sentence: what it saw (size and colour of the last frame,
// or that it saw nothing), or that it heard nothing.
std::string ComposeAnswerText(const TurnFacts& facts);

// What the session shows as the user's words; there is no recognizer, so it
// says how much speech there was.
std::string ComposeTranscript(const TurnFacts& facts);

// Synthesizes, resamples and encodes `text`. Safe from any thread; the
// speech of recent sentences, and their encoded forms, are cached, since most
// sessions say the same few with the same settings.
Status MakeAnswerAudio(const std::string& text, const DownstreamAudio& audio,
                       std::vector<WireChunk>* chunks);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_ANSWER_H_
