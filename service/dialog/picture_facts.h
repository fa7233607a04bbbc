// What a session knows of its camera pictures before a question ends: each
// new picture is offered to the look ahead as it arrives, the facts of the
// last picture looked at are kept, and at the end of a turn it decides
// whether the answer has them, waits for the look already running, or looks
// for itself. Not thread-safe: owned by the session, used on its strand.
#ifndef ZORVIK_SERVICE_PICTURE_FACTS_H_
#define ZORVIK_SERVICE_PICTURE_FACTS_H_

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "answer/answer.h"
#include "answer/look_ahead.h"

namespace zorvik {

class PictureFacts {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `lane` null: nothing is looked at ahead; every answer looks for itself.
  explicit PictureFacts(std::shared_ptr<LookAhead::Lane> lane) : lane_(std::move(lane)) {}
  ~PictureFacts() { Close(); }
  PictureFacts(const PictureFacts&) = delete;
  PictureFacts& operator=(const PictureFacts&) = delete;

  // A new picture (FrameCheck::picture_number) is the newest now.
  void OnNewPicture(uint64_t picture, std::shared_ptr<const std::string> jpeg);
  // A look ahead ended; its facts are kept only if its picture is still the
  // newest. True when a turn was waiting for it: the answer can go on.
  bool OnLooked(LookedPicture looked);

  enum class AtTurnEnd { kReady, kWait, kLookNow };
  // The turn ended and its answer needs looks. The answer takes the facts
  // of the last picture looked at: the newest picture's when they are
  // there; else those of the look running now, once it ends (kWait: until
  // OnLooked says so; a new look is never started for the answer); else
  // those of an older picture (the newest then still gets its look ahead,
  // for the next question). With no facts at all the answer looks for
  // itself at the newest picture (kLookNow). Remembered for the record.
  AtTurnEnd TurnEnded();
  // Gives the answer the facts taken and the picture they are of (once
  // ready, or after the wait).
  void Fill(TurnFacts* facts) const;
  // The answer's turn needs no picture: nothing to record.
  void NoPictureNeeded() { used_ = false; }

  // The record's `picture_facts` of the last answer: which picture, whether
  // its facts were ready when TurnEnded was called (with the final
  // transcript, which may follow the turn's end when decoding lags), whether the answer waited for
  // its look, when that look ended, and the looks the answer ran itself
  // (`looked_now`, kLook... bits). Null when that answer needed no picture.
  Json::Value ToJson(unsigned looked_now) const;

  // No more looks (the session ends).
  void Close();

 private:
  std::shared_ptr<LookAhead::Lane> lane_;
  uint64_t newest_ = 0;
  uint64_t last_looked_ = 0;  // the picture of the last result, kept or not
  // Of the last picture looked at. With `given_` and the newest picture, a
  // session holds at most three pictures' bytes.
  std::optional<LookedPicture> facts_;
  // The last turn that needed a picture.
  bool used_ = false;
  bool waiting_ = false;  // for the look of `used_picture_`
  bool ready_at_turn_end_ = false;
  bool waited_ = false;
  uint64_t used_picture_ = 0;
  std::optional<LookedPicture> given_;  // the facts the answer gets
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_PICTURE_FACTS_H_
