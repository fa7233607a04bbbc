// The part of an utterance the decoder hears: from a little before its first
// voiced sound to a little after its last. The endpointer starts and ends an
// utterance on energy, so a breath, a click or a room's tail before or after
// the question comes with it, and the search took such sounds for words
// ("repeat" for a breath before "is it bright or dark"), which made the
// utterance no whole question. Voiced means periodic at a voice's pitch
// (62-400 Hz), which breath, hiss and clicks are not; the margins keep the
// unvoiced sounds a question begins or ends with ("how", "text").
// Streaming: audio before the first voiced sound is held back (the last
// margin of it goes on), and audio after the last voiced sound goes on up to
// the margin and is held from there until the voice comes back.
#ifndef ZORVIK_PERCEPTION_VOICED_SPAN_H_
#define ZORVIK_PERCEPTION_VOICED_SPAN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik {
namespace perception {

class VoicedSpan {
 public:
  // 16 kHz audio.
  static constexpr size_t kLeadSamples = 3200;   // 200 ms before the first voiced sound
  static constexpr size_t kTailSamples = 4800;   // 300 ms after the last
  // Without any voice this long, the start is not trimmed at all (speech
  // the pitch test misses is then heard as before).
  static constexpr size_t kMaxHeldSamples = 32000;

  void Restart();
  // Appends to `out` the audio that may be decoded now.
  void Push(const int16_t* samples, size_t count, std::vector<int16_t>* out);
  // At the end of the utterance: appends what is still to be decoded (all of
  // it when no voice was found; nothing of a held tail).
  void Finish(std::vector<int16_t>* out);

  bool voiced() const { return voiced_; }

 private:
  // Whether the analysis window ending at the newest sample is voiced.
  bool WindowVoiced() const;
  // Whether held audio goes on now: the start is decided, and the voice was
  // never found or was heard within the tail's margin.
  bool Passes() const { return passing_ && (!voiced_ || since_voice_ <= kTailSamples); }

  std::vector<int16_t> window_;  // the newest samples, for the pitch test
  std::vector<int16_t> held_;    // not yet passed on
  size_t since_hop_ = 0;         // samples since the last test
  size_t since_voice_ = 0;       // samples since the last voiced window
  bool voiced_ = false;          // a voiced window was seen
  bool passing_ = false;         // the start is decided: audio goes on
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_VOICED_SPAN_H_
