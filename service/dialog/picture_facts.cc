// A session's picture facts; see picture_facts.h.
#include "dialog/picture_facts.h"

#include <algorithm>
#include <utility>

#include "dialog/steady_micros.h"

namespace zorvik {
namespace {

namespace zp = perception;

}  // namespace

void PictureFacts::OnNewPicture(uint64_t picture, std::shared_ptr<const std::string> jpeg) {
  newest_ = picture;
  if (lane_) lane_->Offer(picture, std::move(jpeg));
}

bool PictureFacts::OnLooked(LookedPicture looked) {
  // Failed looks count here too. Otherwise TurnEnded would take a look whose result has already
  // come for one still running, and wait for it.
  last_looked_ = std::max(last_looked_, looked.picture);
  const bool awaited = waiting_ && looked.picture == used_picture_;
  if (awaited) {
    waiting_ = false;
    if (looked.status.ok()) {
      // Copied, not moved, because the same look may also be kept as `facts_` below.
      given_ = looked;
    } else {
      used_picture_ = newest_;  // the answer looks itself
    }
  }
  // Kept for later questions only while no newer picture waits for its look.
  if (looked.picture == newest_ && looked.status.ok()) facts_ = std::move(looked);
  return awaited;
}

PictureFacts::AtTurnEnd PictureFacts::TurnEnded() {
  used_ = true;
  used_picture_ = newest_;
  given_.reset();
  waiting_ = false;
  waited_ = false;
  ready_at_turn_end_ = false;
  if (facts_ && facts_->picture == newest_) {
    ready_at_turn_end_ = true;
    given_ = facts_;
    return AtTurnEnd::kReady;
  }
  // A look whose result has not come yet: running, or on its way.
  const uint64_t begun = lane_ ? lane_->Begun() : 0;
  // With 7 begun and 6 the last result, the turn waits for picture 7 even if 8 is the newest by
  // now.
  if (begun > last_looked_) {
    used_picture_ = begun;
    waiting_ = true;
    waited_ = true;
    return AtTurnEnd::kWait;
  }
  if (facts_) {
    ready_at_turn_end_ = true;
    used_picture_ = facts_->picture;
    given_ = facts_;
    return AtTurnEnd::kReady;
  }
  if (lane_) lane_->Withdraw();
  return AtTurnEnd::kLookNow;
}

void PictureFacts::Fill(TurnFacts* facts) const {
  // With nothing given, as after kLookNow or a failed look, the picture the caller put into
  // `facts` stays in place.
  if (!given_) return;
  facts->seen_ahead = given_->seen;
  facts->frame_jpeg = given_->jpeg;
}

Json::Value PictureFacts::ToJson(unsigned looked_now) const {
  if (!used_) return Json::Value();
  Json::Value out(Json::objectValue);
  out["picture"] = static_cast<Json::Int64>(used_picture_);
  out["ready"] = ready_at_turn_end_;
  out["waited"] = waited_;
  if (given_) out["looked_us"] = SteadyMicros(given_->done);
  if (looked_now != 0) {
    Json::Value looks(Json::arrayValue);
    // Two bits share one name, so "colours" is listed once even when both are set.
    if (looked_now & (zp::kLookColours | zp::kLookBrightness)) looks.append("colours");
    if (looked_now & zp::kLookFaces) looks.append("faces");
    if (looked_now & zp::kLookText) looks.append("text");
    out["looked_by_answer"] = looks;
  }
  return out;
}

void PictureFacts::Close() {
  // Dropping the lane makes a second Close harmless, which matters because the destructor calls it
  // again. The null checks elsewhere then turn later pictures and turns into no look ahead.
  if (lane_) lane_->Close();
  lane_.reset();
}

}  // namespace zorvik
