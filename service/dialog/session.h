// One conversation's dialog: the protocol's messages in, events and answer
// audio out. No sockets and no clock of its own, so tests can drive it.
#ifndef ZORVIK_SERVICE_SESSION_H_
#define ZORVIK_SERVICE_SESSION_H_

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer/answer.h"
#include "dialog/answer_output.h"
#include "dialog/barge_in.h"
#include "media/audio_encoder.h"
#include "media/endpointer.h"
#include "media/frame_check.h"
#include "dialog/ids.h"
#include "dialog/log_throttle.h"
#include "dialog/picture_facts.h"
#include "dialog/protocol.h"
#include "dialog/turn_audio_clock.h"
#include "dialog/turn_end.h"
#include "dialog/turn_tail.h"
#include "dialog/turn_hearing.h"
#include "dialog/turn_report.h"
#include "dialog/turn_times.h"
#include "dialog/uplink_tally.h"
#include "media/uplink_audio.h"
#include "perception/decoding_pool.h"
#include "status.h"

namespace zorvik {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct SessionConfig {
  // Full duplex: listening this long without hearing speech ends the turn
  // with an answer that says so.
  int no_speech_timeout_ms = 15000;
  // Any listening (a sentence that never ends, a stop that never comes).
  int max_turn_ms = 60000;
  // Full duplex: after output_completed, how long to wait for player_stopped
  // before listening again.
  int player_stop_wait_ms = 3000;
  // No message at all from the client for this long ends the session (1006).
  int idle_timeout_ms = 120000;
  // The client must send `start` within this time of the upgrade.
  int start_timeout_ms = 10000;
  // Real-time pacing sends this much audio ahead, so a player does not starve.
  int pace_lead_ms = 300;
  // Every event carries `sent_us`, the steady clock in microseconds when it
  // was sent, so a client on the same host can measure delivery latency.
  bool stamp_send_times = false;
  EndpointerConfig endpointer;
  // Full duplex: after speech, this long with no audio arriving at all ends
  // the turn (a muted microphone, a file at its end). Longer than the silence
  // window: network jitter or a starved client is no silence.
  int audio_gap_ms = 2000;
  // Full duplex: the early end of a turn after a whole question.
  TurnEndConfig turn_end;
  // The decoding threads for the user's words, shared by every session;
  // null: none. A turn they cannot take in time is answered unrecognized.
  // Must outlive the session.
  perception::DecodingPool* decoders = nullptr;
  // How often a partial transcript may go out while the user speaks.
  int partial_interval_ms = 300;
};

// A piece of an answer: the host sends the audio a sentence at a time, so
// the first can go out while the rest is made.
struct AnswerPart {
  std::string text;  // the whole answer; read from the first part only
  std::vector<WireChunk> chunks;
  bool last = true;  // no part follows
  // First part: when the text was composed and its audio encoded.
  std::optional<TimePoint> text_ready;
  std::optional<TimePoint> first_encoded;
  // First part: the looks the answer ran itself (perception::kLook...), for
  // want of facts found ahead.
  unsigned looked_now = 0;

  // A whole answer in one part.
  static AnswerPart Whole(std::string text, std::vector<WireChunk> chunks) {
    AnswerPart part;
    part.text = std::move(text);
    part.chunks = std::move(chunks);
    return part;
  }
};

// What a session asks of its connection. Called only from inside the
// session's own calls, on the connection's strand.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string bytes) = 0;
  // No more frames after this one; close with `ws_code` once the queued
  // frames are out (1000 after `stopped`: the client closes first, if in time).
  virtual void Finish(int ws_code) = 0;
  // Makes the answer off the strand (looks at the frame, composes the text,
  // synthesizes and encodes it), then calls OnAnswerPart(ticket...) once
  // per part.
  virtual void MakeAnswer(uint64_t ticket, const TurnFacts& facts,
                          const DownstreamAudio& audio) = 0;
  virtual void Log(const std::string& line) = 0;
  // Whether bytes from the client are waiting that the session has not been
  // given yet: when the service itself runs behind, a gap in the audio it
  // has seen is no gap in what the client sent.
  virtual bool InputWaiting() { return false; }
  // Where the decoding threads send what they heard: called on a decoding
  // thread, at any time (even after the session is gone), it must bring the
  // update to Session::OnHeard on the session's strand. Null: the session
  // recognizes nothing.
  virtual perception::HeardSink HearingSink() { return nullptr; }
  // Where the session's new pictures are looked at ahead of its questions,
  // asked once at `start`: the lane's results must reach Session::OnLooked
  // on the session's strand (even after the session is gone, harmlessly).
  // Null: every answer looks for itself.
  virtual std::shared_ptr<LookAhead::Lane> LookAheadLane() { return nullptr; }
  // The per-session record of what was sent; Record is called only while
  // Recording() is true.
  virtual bool Recording() const = 0;
  virtual void Record(const Json::Value& line) = 0;
  // Every answered turn, recorded or not (for the service's metrics).
  virtual void TurnAnswered(const TurnReport& /*report*/) {}
};

class Session {
 public:
  enum class Phase { kAwaitStart, kIdle, kListening, kThinking, kResponding, kAfterOutput, kDone };

  Session(const SessionConfig& config, SessionHost* host);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Protocol version 2 on this session's first connection: `start` must ask
  // for it, and `started` hands out the token (which the session never logs
  // or records).
  void EnableResume(std::string token, int window_ms);
  // The WebSocket is open; the wait for `start` begins.
  void OnOpen(TimePoint now);
  void OnText(const std::string& text, TimePoint now);
  void OnBinary(const uint8_t* data, size_t size, TimePoint now);
  // Parts of the answer of `ticket`, in order; the first one starts the
  // output, the last one lets it complete.
  void OnAnswerPart(uint64_t ticket, const Status& status, AnswerPart part, TimePoint now);
  void OnTimer(TimePoint now);
  // What the decoders heard of this session's speech (see HearingSink).
  void OnHeard(const perception::HeardUpdate& update, TimePoint now);
  // What a look ahead found in one of this session's pictures (see
  // LookAheadLane).
  void OnLooked(LookedPicture looked, TimePoint now);
  // The connection ends the session itself (e.g. the service shuts down).
  // An answer being sent is cut: `output_completed` with `"cut":true` goes
  // out first, as it does before `stopped`.
  void Fail(int code, const std::string& message, int ws_code);
  // The connection is gone without `stop` or `failed`: an answer being sent
  // is recorded as cut; nothing more is sent.
  void OnConnectionLost();
  // A detached session that was not resumed: an answer being sent is
  // recorded as cut, the record ends with `expired`; nothing is sent.
  void Expire(const std::string& reason);

  // When OnTimer wants to run next; none when nothing waits on time.
  std::optional<TimePoint> NextDeadline() const;

  Phase phase() const { return phase_; }
  // No turn is under way: idle, after an answer, or listening with no
  // speech heard yet in full duplex (push to talk listens only inside a
  // turn). Not before `start`: that connection may yet bring a resume.
  bool BetweenTurns() const;
  // `started` went out: the counted streams of version 2 begin.
  bool started() const { return started_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& dialog_id() const { return dialog_id_; }
  const std::string& round_id() const { return round_id_; }

 private:
  Json::Value Event(const char* type) const;
  void Send(const Json::Value& event);
  Json::Value UplinkSummary() const;
  void SendState(DialogState state);
  void OnStart(const Json::Value& message, TimePoint now);
  void OnAction(const Json::Value& message, TimePoint now);
  void OnResponseData(const Json::Value& payload);
  void OnUpdateInfo(const Json::Value& payload);
  void AnswerAction(const Json::Value& message, bool accept, const std::string& why);
  void StartListening(TimePoint now);
  void StopListening();
  void StartAnswer();
  // Has the host make the answer from `facts` and what is known of the picture.
  void AnswerWith(TurnFacts facts);
  // The session has ended: nothing waits on the decoders or the look ahead.
  void StopWork();
  void HearListening(const uint8_t* pcm, size_t size, TimePoint now);
  void ListenTo(const uint8_t* pcm, size_t size, bool speech_started_now);
  // Barge-in (session_barge_in.cc): the uplink while an answer plays.
  void HearDuringAnswer(const uint8_t* pcm, size_t size, TimePoint now);
  void InterruptAnswer(TimePoint now);
  void SendPartialTranscript();
  // After the turn's audio: the answer starts once its words are heard.
  void AnswerWhenHeard(TimePoint now);
  void LogHearing();
  void SendDueChunks(TimePoint now);
  // The answer's stage times to the client (`turn_stages`), when asked.
  void SendStages();
  void CompleteOutput(TimePoint now);
  void RecordAnswer(bool cut);
  void ReportTurn(bool cut);
  void CutOutput(bool tell_client);
  void LogRepeated(const char* kind, const std::string& line);
  void FinishTurn(TimePoint now);
  // Full duplex: the turn ends at `now` for `why` (see TurnTimes::ended_by).
  void EndTurn(TimePoint now, const char* why);
  // Uplink PCM after a turn that ended early: true while it is the turn's
  // tail, which is let go.
  bool FeedTail(const uint8_t* pcm, size_t size);
  void MarkTurnEnd(TimePoint now, const char* why);
  // Whether the decoders heard a whole question and the pause after it is
  // long enough (turn_end.h).
  bool QuestionHeardAndPaused() const;
  std::optional<TimePoint> PhaseDeadline() const;
  // Full duplex: when listening ends for want of audio (the no-speech wait
  // before speech, the silence window after it), or later while client
  // input was found waiting.
  TimePoint EndOfAudioDeadline() const;

  SessionConfig config_;
  SessionHost* host_;
  Phase phase_ = Phase::kAwaitStart;
  SessionParams params_;
  std::string task_id_, dialog_id_, round_id_;
  TimePoint last_activity_{};
  std::string resume_token_;  // empty: version 1
  int resume_window_ms_ = 0;
  bool started_ = false;

  // The current turn.
  std::unique_ptr<Endpointer> endpointer_;
  std::unique_ptr<UplinkAudio> uplink_;
  std::vector<uint8_t> decoded_pcm_;  // kept: its capacity serves every frame
  TimePoint listen_start_{};
  TurnAudioClock turn_audio_;  // the frames heard while listening
  // The end-of-audio rules wait until then while client input is waiting.
  TimePoint gap_rules_wait_until_{};
  bool sent_speech_started_ = false;
  bool heard_speech_ = false;
  int64_t speech_ms_ = 0;
  int64_t rounds_ = 0;
  TurnTimes turn_times_;  // the current turn's stages so far

  // The user's words in the current turn; made at `start`.
  std::unique_ptr<TurnHearing> hearing_;
  bool awaiting_words_ = false;  // thinking until the decoders' result is in
  TimePoint words_deadline_{};   // then the turn goes unrecognized
  std::string said_before_;  // the last question recognized in this session

  // The answer being sent.
  uint64_t answer_ticket_ = 0;
  std::string answer_text_;
  AnswerOutput output_;
  TurnTimes answer_times_;  // the stages of the turn this answer answers
  bool player_stopped_ = false;
  TimePoint after_output_start_{};

  // Speech over the answer; made at `start`.
  std::unique_ptr<BargeInDetector> barge_in_;
  bool interrupt_denied_ = false;  // said once per answer
  // Words after a question that ended its turn early; made at `start`.
  std::unique_ptr<TurnTail> tail_;

  FrameCheck frames_;
  // What is known of the pictures ahead of a question; made at `start`.
  std::unique_ptr<PictureFacts> pictures_;
  // The turn waits for the look of its picture that is running.
  std::optional<TurnFacts> facts_waiting_;
  unsigned answer_looked_now_ = 0;  // the looks the answer being sent ran itself
  bool video_connected_ = false;
  int64_t dropped_audio_frames_ = 0;

  UplinkTally uplink_tally_;  // every microphone frame received, whatever the phase
  std::vector<std::string> unknown_types_logged_;
  LogThrottle log_throttle_;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_SESSION_H_
