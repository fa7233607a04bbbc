// The session's barge-in: speech while an answer plays either stops it and
// opens the next turn, or is answered "not now" once per answer.
#include <string>
#include <utility>
#include <vector>

#include "dialog/session.h"

namespace zorvik {

void Session::HearDuringAnswer(const uint8_t* pcm, size_t size, TimePoint now) {
  const bool let_go = FeedTail(pcm, size);
  if (barge_in_->heard() || !barge_in_->Feed(pcm, size, let_go)) return;
  const bool duplex = params_.mode == DialogMode::kFullDuplex;
  if (duplex && params_.barge_in) {
    InterruptAnswer(now);
    return;
  }
  if (interrupt_denied_) return;
  interrupt_denied_ = true;
  barge_in_->TakeSpeech();  // nothing of it is listened to
  const char* reason = duplex ? "barge_in_off" : "push_to_talk";
  Json::Value event = Event("voice_interrupt");
  event["accepted"] = false;
  event["reason"] = reason;
  Send(event);
  host_->Log(std::string("speech during the answer, not interrupted: ") + reason);
}

void Session::InterruptAnswer(TimePoint now) {
  const int64_t speech_ms = barge_in_->decision_ms();
  Json::Value event = Event("voice_interrupt");
  event["accepted"] = true;
  event["speech_ms"] = static_cast<Json::Int64>(speech_ms);
  Send(event);
  host_->Log("speech during the answer after " + std::to_string(speech_ms) +
             " ms of it: interrupted (" + std::to_string(barge_in_->echo_frames()) +
             " voiced frame(s) taken for echo)");
  CutOutput(true);  // only while the answer is still being sent
  // The speech so far, from just before its start, opens the next turn.
  std::vector<uint8_t> speech = barge_in_->TakeSpeech();
  StartListening(now);
  if (!speech.empty()) HearListening(speech.data(), speech.size(), now);
}

}  // namespace zorvik
