// Words said just after a question that ended its turn at the short pause
// ("what do you see" ... "in this picture", "read the text" ... "for me"):
// they belong to the turn that has ended, so they are let go, neither heard
// as the next turn nor taken for speech over the answer.
#ifndef ZORVIK_SERVICE_TURN_TAIL_H_
#define ZORVIK_SERVICE_TURN_TAIL_H_

#include <cstddef>
#include <cstdint>

#include "media/endpointer.h"

namespace zorvik {

class TurnTail {
 public:
  // `endpointer`: the session's listening settings; speech in the tail ends
  // after `pause_ms` of silence. Speech that starts within `window_ms` of
  // the end of the question's speech is the tail; the tail lasts at most
  // `max_ms` from there, so a long one is heard as speech after all.
  TurnTail(const EndpointerConfig& endpointer, int pause_ms, int window_ms, int max_ms);

  // The turn ended early, `silence_ms` into the pause after the question.
  void Open(int64_t silence_ms);
  // The next turn listens: whatever is left of the tail is over.
  void Close() { open_ = false; }
  bool open() const { return open_; }

  // Uplink PCM (16-bit little endian at the endpointer's rate) that came
  // after the end of the turn. True when it belongs to the tail and is let
  // go; false once the tail is over (then and for later audio until the
  // next Open).
  bool Feed(const uint8_t* pcm, size_t size);

  // Voiced audio let go since the last Open.
  int64_t let_go_ms() const { return let_go_ms_; }

 private:
  Endpointer endpointer_;
  int window_ms_;
  int max_ms_;
  bool open_ = false;
  bool speaking_ = false;
  int64_t base_ms_ = 0;  // audio time from the question's end to the Open
  int64_t let_go_ms_ = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TURN_TAIL_H_
