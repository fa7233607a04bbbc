// The dialog state machine of one conversation; see session.h.
#include "dialog/session.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "answer/answer.h"
#include "dialog/resume.h"
#include "dialog/session_record.h"
#include "dialog/steady_micros.h"
#include "perception/question_shape.h"
#include "log_text.h"

namespace zorvik {
namespace {


// One decimal: 1500 becomes "1.5 s".
std::string Seconds(int64_t ms) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << static_cast<double>(ms) / 1000.0 << " s";
  return out.str();
}

std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }

// How long after the turn's end the answer waits for the decoders' result
// beyond their own bound for waiting audio; then it goes unrecognized.
constexpr int kWordsGraceMs = 1000;
// How soon the end-of-audio rules look again when client input was waiting.
constexpr int kInputWaitingRecheckMs = 50;

}  // namespace

Session::Session(const SessionConfig& config, SessionHost* host)
    : config_(config), host_(host), output_(config.pace_lead_ms) {}

Session::~Session() = default;

// The ids are read at the moment of the call, so an event built before StartListening sets a new
// round still carries the old round's id.
Json::Value Session::Event(const char* type) const {
  Json::Value event(Json::objectValue);
  event["type"] = type;
  event["task_id"] = task_id_;
  event["dialog_id"] = dialog_id_;
  event["round_id"] = round_id_;
  return event;
}

// The send time goes into a copy, so the recorded line is built from the event without it. Events
// reach the record in the order in which they are sent.
void Session::Send(const Json::Value& event) {
  if (config_.stamp_send_times) {
    Json::Value stamped = event;
    stamped["sent_us"] = SteadyMicros(Clock::now());
    host_->SendText(WriteJson(stamped));
  } else {
    host_->SendText(WriteJson(event));
  }
  if (host_->Recording()) {
    Json::Value line = EventRecordLine(event, round_id_);
    // The session's last event also tells how the microphone audio came in.
    const std::string type = event["type"].asString();
    if (type == "stopped" || type == "failed") line["uplink"] = UplinkSummary();
    host_->Record(line);
  }
}

Json::Value Session::UplinkSummary() const {
  // Before start there is no uplink yet, and nothing can have been dropped.
  return uplink_tally_.Summary(uplink_ ? uplink_->dropped_samples() : 0);
}

void Session::SendState(DialogState state) {
  Json::Value event = Event("dialog_state");
  event["state"] = static_cast<int>(state);
  event["state_name"] = DialogStateName(state);
  Send(event);
}

// The order matters. CutOutput acts only while the phase is kResponding, so it comes before the
// phase changes, and the client gets output_completed before failed. The phase is kDone before
// Finish, so a call that comes back into the session from there returns at once. A second failure
// does nothing.
void Session::Fail(int code, const std::string& message, int ws_code) {
  if (phase_ == Phase::kDone) return;
  CutOutput(true);
  Json::Value event = Event("failed");
  event["code"] = code;
  event["message"] = message;
  Send(event);
  host_->Log("failed " + std::to_string(code) + ": " + Printable(message, 200));
  StopWork();
  phase_ = Phase::kDone;
  host_->Finish(ws_code);
}

// Has to be called before the start message arrives: OnStart takes a token that is not empty as
// the sign of a resumable connection.
void Session::EnableResume(std::string token, int window_ms) {
  resume_token_ = std::move(token);
  resume_window_ms_ = window_ms;
}

void Session::OnOpen(TimePoint now) { last_activity_ = now; }

// Any text counts as activity, even one that is refused or ignored. Until start has come only
// start is accepted, so the handlers below can rely on what OnStart creates.
void Session::OnText(const std::string& text, TimePoint now) {
  if (phase_ == Phase::kDone) return;
  last_activity_ = now;
  Json::Value message;
  if (!ParseJsonObject(text, &message) || !message["type"].isString()) {
    Fail(kFailProtocol, "a text frame must be a JSON object with a string type", kClosePolicy);
    return;
  }
  const std::string type = message["type"].asString();
  if (phase_ == Phase::kAwaitStart) {
    if (type == "start") {
      OnStart(message, now);
    } else {
      Fail(kFailProtocol, "the first frame must be start", kClosePolicy);
    }
    return;
  }
  if (type == "start") {
    Fail(kFailProtocol, "a second start", kClosePolicy);
  } else if (type == "action") {
    OnAction(message, now);
  } else if (type == "response_data" || type == "update_info") {
    const Json::Value& payload = message["payload"];
    if (!payload.isObject()) {
      Fail(kFailProtocol, type + " needs an object payload", kClosePolicy);
    } else if (type == "response_data") {
      OnResponseData(payload);
    } else {
      OnUpdateInfo(payload);
    }
  } else if (type == "stop") {
    // An answer under way is closed first, so output_completed with its cut mark precedes stopped.
    CutOutput(true);
    Send(Event("stopped"));
    host_->Log("stopped by the client after " + std::to_string(rounds_) + " round(s)");
    StopWork();
    phase_ = Phase::kDone;
    host_->Finish(kCloseNormal);
  } else if (std::find(unknown_types_logged_.begin(), unknown_types_logged_.end(), type) ==
                 unknown_types_logged_.end() &&
             unknown_types_logged_.size() < 8) {
    // Each unknown type is logged once, and after eight different ones no more are, which bounds
    // both the list and the log.
    unknown_types_logged_.push_back(type);
    host_->Log("ignored a message of unknown type '" + Printable(type) + "'");
  }
}

void Session::OnStart(const Json::Value& message, TimePoint now) {
  const Json::Value& version = message["protocol"];
  if (!version.isNull() && !version.isInt()) {
    Fail(kFailProtocol, "start.protocol must be an integer", kClosePolicy);
    return;
  }
  const bool resumable = !resume_token_.empty();
  // A missing version counts as 1. That suits a plain connection, but a resumable one must name 2
  // itself and is refused otherwise.
  const int asked = version.isInt() ? version.asInt() : kProtocolVersion;
  if (!resumable && asked != kProtocolVersion) {
    Fail(kFailVersion,
         "protocol " + std::to_string(version.asInt()) + " is not spoken; this service speaks 1",
         kClosePolicy);
    return;
  }
  if (resumable && asked != kResumeProtocolVersion) {
    Fail(kFailVersion,
         "protocol " + std::to_string(asked) + " on a zorvik.v2 connection; start with 2",
         kClosePolicy);
    return;
  }
  Status status = ParseSessionParams(message["params"], &params_);
  if (!status.ok()) {
    Fail(kFailParamsRefused, status.message(), kClosePolicy);
    return;
  }
  task_id_ = params_.task_id.empty() ? NewUuid() : params_.task_id;
  dialog_id_ = params_.dialog_id.empty() ? NewUuid() : params_.dialog_id;
  // Made first because the uplink settles the real sample rate. The endpointer, the barge-in
  // detector and the tail then get it through `ep`.
  uplink_ = std::make_unique<UplinkAudio>(params_.upstream_format, params_.upstream_rate);
  EndpointerConfig ep = config_.endpointer;
  ep.sample_rate = uplink_->sample_rate();
  endpointer_ = std::make_unique<Endpointer>(ep);
  barge_in_ = std::make_unique<BargeInDetector>(ep, params_.downstream.sample_rate,
                                                 params_.uplink_echo_free);
  tail_ = std::make_unique<TurnTail>(ep, config_.turn_end.question_pause_ms,
                                     config_.turn_end.tail_window_ms,
                                     config_.turn_end.tail_max_ms);
  hearing_ = std::make_unique<TurnHearing>(config_.decoders, host_->HearingSink(),
                                           config_.partial_interval_ms);
  // This and the other parts above exist only after a good start, so code that can run earlier,
  // such as StopWork, OnHeard and OnLooked, tests for null.
  pictures_ = std::make_unique<PictureFacts>(host_->LookAheadLane());

  Json::Value started = Event("started");
  started["protocol"] = resumable ? kResumeProtocolVersion : kProtocolVersion;
  if (resumable) {
    started["resume_token"] = resume_token_;
    started["resume_window_ms"] = resume_window_ms_;
  }
  // Sent before any dialog state, so the client has its ids and resume token first.
  Send(started);
  started_ = true;
  const bool duplex = params_.mode == DialogMode::kFullDuplex;
  std::ostringstream line;
  line << "started mode=" << (duplex ? "full_duplex" : "push_to_talk")
       << " task=" << Printable(task_id_, kMaxIdBytes)
       << " dialog=" << Printable(dialog_id_, kMaxIdBytes)
       << " up=" << Printable(params_.upstream_format) << "/" << uplink_->sample_rate()
       << " down=" << Printable(params_.downstream_format) << "/"
       << params_.downstream.sample_rate;
  host_->Log(line.str());
  // Full duplex listens from here on; push-to-talk stays idle until start_speech.
  if (duplex) {
    StartListening(now);
  } else {
    phase_ = Phase::kIdle;
    SendState(DialogState::kIdle);
  }
}

// Opens a new round and clears what the last turn left behind. The round id changes first, so the
// listening event already carries it. Callers are the start, the end of playback and the
// start_speech action.
void Session::StartListening(TimePoint now) {
  round_id_ = NewUuid();
  ++rounds_;
  tail_->Close();
  endpointer_->Reset();
  sent_speech_started_ = false;
  heard_speech_ = false;
  speech_ms_ = 0;
  hearing_->StartTurn(uplink_->sample_rate());
  awaiting_words_ = false;
  turn_times_ = TurnTimes();
  listen_start_ = now;
  turn_audio_.Restart(now);
  phase_ = Phase::kListening;
  SendState(DialogState::kListening);
  host_->Log("round " + std::to_string(rounds_) + " " + round_id_ + " listening");
}

// Ends the hearing of a turn but does not start the answer: each caller goes on to
// AnswerWhenHeard. In between, `awaiting_words_` tells whether the decoders still owe a result.
void Session::StopListening() {
  speech_ms_ = endpointer_->speech_ms();
  awaiting_words_ = hearing_->EndTurn();
  // The swap gives the memory back, where clear() would keep it. Callers up the stack may hold a
  // pointer into this buffer and must not read it afterwards.
  std::vector<uint8_t>().swap(decoded_pcm_);  // nothing held between turns
  // A turn that never reported speech gets no speech_ended, so the two events come in pairs.
  if (sent_speech_started_) {
    Send(Event("speech_ended"));
    host_->Log("speech ended, " + Seconds(speech_ms_) + " voiced");
  }
  phase_ = Phase::kThinking;
  SendState(DialogState::kThinking);
}

// Answers at once when the words are settled; otherwise sets a deadline, and either OnHeard or
// OnTimer goes on. With a decoder bound of 2000 ms the deadline is 3000 ms away; without decoders
// it would be 1000 ms.
void Session::AnswerWhenHeard(TimePoint now) {
  if (!awaiting_words_) {
    LogHearing();
    StartAnswer();
    return;
  }
  const int bound = config_.decoders != nullptr ? config_.decoders->max_wait_ms() : 0;
  words_deadline_ = now + Ms(bound + kWordsGraceMs);
}

void Session::LogHearing() {
  const perception::Recognition& result = hearing_->result();
  switch (hearing_->hearing()) {
    case Hearing::kRecognized:
    case Hearing::kRejected:
      host_->Log("heard \"" + Printable(result.best_path, 200) + "\": " +
                 (result.rejected ? std::string("not a question it answers")
                                  : std::string("intent ") + perception::IntentName(result.intent)) +
                 " (its audio waited up to " + std::to_string(hearing_->decoder_wait_ms()) +
                 " ms for a decoder)");
      break;
    case Hearing::kNotRecognized:
      // Throttled, because a lasting decoder fault would give this line on every turn.
      LogRepeated("unrecognized", "the turn goes unrecognized (" + hearing_->unheard() +
                                      "): " + hearing_->unheard_detail());
      break;
    case Hearing::kNothing:
      break;
  }
}

// Gathers what the turn yielded and either hands it to the host or parks it until a running look
// ends. The phase must be kThinking, and the hearing must have its result or have been given up.
void Session::StartAnswer() {
  // Cleared first, so a decoder result or a deadline that comes later cannot start a second answer
  // for this turn.
  awaiting_words_ = false;
  const Hearing hearing = hearing_->hearing();
  const perception::Recognition& result = hearing_->result();
  TurnFacts facts;
  facts.heard_speech = heard_speech_;
  facts.speech_ms = speech_ms_;
  facts.hearing = hearing;
  facts.intent = result.intent;
  facts.transcript = result.transcript;
  // Read before `said_before_` is replaced below, so the answer gets the earlier question and not
  // the present one.
  facts.said_before = said_before_;
  facts.has_frame = frames_.has_frame();
  facts.frame = frames_.last();
  facts.frame_jpeg = frames_.last_jpeg();
  facts.bad_frames = frames_.bad_frames();
  if (params_.want_transcript) {
    Json::Value event = Event("transcript");
    event["text"] = ComposeTranscript(facts);
    event["final"] = true;
    if (hearing == Hearing::kRecognized || hearing == Hearing::kRejected) {
      event["intent"] = perception::IntentName(result.intent);
    }
    Send(event);
  }
  // "What did I say" answers with the question before it, not itself.
  if (hearing == Hearing::kRecognized && result.intent != perception::Intent::kWhatDidISay) {
    said_before_ = result.transcript;
  }
  answer_text_.clear();
  // From here the answer has its own copy of the times, to which the later steps add when its
  // text, first encoded audio and first sent frame came.
  answer_times_ = turn_times_;
  // Only a turn that needs a look asks for picture facts. kReady and kLookNow both go straight on:
  // Fill adds the facts in the first case and nothing in the second.
  if (LooksForTurn(facts) == 0) {
    pictures_->NoPictureNeeded();
  } else if (pictures_->TurnEnded() == PictureFacts::AtTurnEnd::kWait) {
    facts_waiting_ = std::move(facts);  // OnLooked goes on
    return;
  }
  AnswerWith(std::move(facts));
}

void Session::AnswerWith(TurnFacts facts) {
  pictures_->Fill(&facts);
  // The host may answer at once, from inside this call: nothing follows it.
  host_->MakeAnswer(++answer_ticket_, facts, params_.downstream);
}

void Session::OnLooked(LookedPicture looked, TimePoint) {
  if (phase_ == Phase::kDone || !pictures_) return;
  // The look is handed over before the second test, so its facts are kept for a later question
  // even when no turn waits.
  if (!pictures_->OnLooked(std::move(looked)) || !facts_waiting_) return;
  TurnFacts facts = std::move(*facts_waiting_);
  // Emptied before the answer is asked for, since that call may come back into the session.
  facts_waiting_.reset();
  if (phase_ == Phase::kThinking) AnswerWith(std::move(facts));
}

// Safe to call before start, when neither part exists, and more than once. Clearing the parked
// facts keeps a look that ends later from starting an answer.
void Session::StopWork() {
  if (hearing_) hearing_->Cancel();
  if (pictures_) pictures_->Close();
  facts_waiting_.reset();
}





void Session::SendPartialTranscript() {
  if (!params_.want_transcript) return;
  TurnFacts partial;
  partial.hearing = Hearing::kRecognized;
  partial.transcript = hearing_->partial();
  // No words yet means no event, so the client never gets an empty partial.
  if (partial.transcript.empty()) return;
  Json::Value event = Event("transcript");
  event["text"] = ComposeTranscript(partial);
  event["final"] = false;
  Send(event);
}


// The phase decides who hears the audio. While listening it goes to the endpointer and the
// decoders; during an answer or its playback, to HearDuringAnswer; while thinking, to the tail if
// one is open. In other phases it is only counted as dropped.
void Session::OnBinary(const uint8_t* data, size_t size, TimePoint now) {
  if (phase_ == Phase::kDone) return;
  last_activity_ = now;
  if (phase_ == Phase::kAwaitStart) {
    Fail(kFailProtocol, "audio before start", kClosePolicy);
    return;
  }
  if (size > kMaxBinaryFrame) {
    Fail(kFailTooLarge, "binary frame over 65536 bytes", kCloseTooBig);
    return;
  }
  // Counted before the phase is looked at, so the uplink summary includes frames that are then
  // dropped.
  uplink_tally_.Count(data, size, now);
  const bool answering = phase_ == Phase::kResponding || phase_ == Phase::kAfterOutput;
  const bool after_early_end = phase_ == Phase::kThinking && tail_->open();
  if (phase_ != Phase::kListening && !answering && !after_early_end) {
    ++dropped_audio_frames_;  // races with state changes; no error
    return;
  }
  const uint8_t* pcm = data;
  size_t pcm_size = size;
  // PCM is used in place, from the caller's bytes. Other formats are decoded into `decoded_pcm_`,
  // which holds good only until the next decode or until StopListening releases it.
  if (!uplink_->passes_pcm_through()) {
    std::string warning;
    uplink_->Decode(data, size, &decoded_pcm_, &warning);
    if (!warning.empty()) host_->Log("warning: " + warning);
    pcm = decoded_pcm_.data();
    pcm_size = decoded_pcm_.size();
  }
  if (answering) {
    HearDuringAnswer(pcm, pcm_size, now);
    return;
  }
  if (after_early_end) {
    FeedTail(pcm, pcm_size);  // the answer is not out yet: nothing else hears it
    return;
  }
  // Samples are two bytes each, so 640 bytes count as 320.
  turn_audio_.Heard(pcm_size / 2, now);
  HearListening(pcm, pcm_size, now);
}

// The endpointer goes first, since the hearing needs to know whether speech began in this frame
// and whether a pause is running. The turn is ended last, so the decoders get the frame that ends
// it too.
void Session::HearListening(const uint8_t* pcm, size_t pcm_size, TimePoint now) {
  const int64_t voiced_before = endpointer_->speech_ms();
  const std::vector<Endpointer::Event> events = endpointer_->Feed(pcm, pcm_size);
  // Moves on with each frame that adds voiced time and so comes to rest at the last one. The clock
  // is the frame's arrival, not its place in the audio.
  if (endpointer_->speech_ms() > voiced_before) turn_times_.speech_end = now;
  bool started_now = false;
  for (Endpointer::Event event : events) {
    // Only the first start in a turn is reported; speech that resumes after a pause in the same
    // turn sends nothing.
    if (event == Endpointer::Event::kSpeechStarted && !sent_speech_started_) {
      sent_speech_started_ = true;
      heard_speech_ = true;
      started_now = true;
      Send(Event("speech_started"));
      host_->Log("speech started");
    }
  }
  // In a pause after speech the words so far may end the turn early.
  const bool want_words = endpointer_->in_speech() &&
                          endpointer_->silence_ms() >= ShortestQuestionPause(config_.turn_end);
  hearing_->Listen(pcm, pcm_size, started_now, want_words);
  for (Endpointer::Event event : events) {
    if (event == Endpointer::Event::kSpeechEnded && params_.mode == DialogMode::kFullDuplex) {
      // In push-to-talk mode the stop action ends the sentence instead.
      EndTurn(now, "silence");
      // The turn is over and its buffer may be released, so neither `pcm` nor the question rule
      // below may be used any more.
      return;
    }
  }
  if (params_.mode == DialogMode::kFullDuplex && QuestionHeardAndPaused()) {
    EndTurn(now, "question");
  }
}

// Holds only when speech has begun and not ended, the shortest pause that could matter has passed,
// and there are words that reach up to that pause. Without the last test, words still being
// decoded could be missing from the question. The shape of the words then decides how long a pause
// is enough.
bool Session::QuestionHeardAndPaused() const {
  const int64_t silence_ms = endpointer_->silence_ms();
  if (!endpointer_->in_speech() || silence_ms < ShortestQuestionPause(config_.turn_end) ||
      hearing_->partial().empty() || !hearing_->PartialCovers(silence_ms)) {
    return false;
  }
  return QuestionEndsTurn(config_.turn_end, perception::ShapeOfWords(hearing_->partial()),
                          silence_ms);
}

// Takes a decoder's update and acts on what it changed. Updates can come after the turn has moved
// on, so each case checks the phase before it sends or starts something.
void Session::OnHeard(const perception::HeardUpdate& update, TimePoint now) {
  if (phase_ == Phase::kDone || !hearing_) return;
  switch (hearing_->OnHeard(update)) {
    case TurnHearing::Outcome::kPartialChanged:
      // The client still gets changed words after the turn's end, as long as the final result is
      // awaited.
      if (phase_ == Phase::kListening || (phase_ == Phase::kThinking && awaiting_words_)) {
        SendPartialTranscript();
      }
      [[fallthrough]];
    case TurnHearing::Outcome::kPartial:
      if (phase_ == Phase::kListening && params_.mode == DialogMode::kFullDuplex &&
          QuestionHeardAndPaused()) {
        // Words may arrive after the pause is already long enough, so the question rule is tried
        // here as well as on each audio frame.
        EndTurn(now, "question");
      }
      return;
    // Only logged: a turn still listening goes on and ends by its usual rules.
    case TurnHearing::Outcome::kLost:
      LogRepeated("unrecognized", "the turn goes unrecognized (" + hearing_->unheard() +
                                      "): " + hearing_->unheard_detail());
      return;
    case TurnHearing::Outcome::kDecided:
      // A result that comes after the deadline finds `awaiting_words_` false and is left alone,
      // because the answer has already been started without it.
      if (phase_ != Phase::kThinking || !awaiting_words_) return;
      turn_times_.transcript = now;
      LogHearing();
      StartAnswer();
      return;
    case TurnHearing::Outcome::kNone:
      return;
  }
}

void Session::MarkTurnEnd(TimePoint now, const char* why) {
  turn_times_.turn_end = now;
  turn_times_.ended_by = why;
}

// The common end of a turn for the automatic rules; stop_speech takes the same steps itself, to
// place its action_result between them. `why` ends up in the turn's times.
void Session::EndTurn(TimePoint now, const char* why) {
  const int64_t silence_ms = endpointer_->silence_ms();
  MarkTurnEnd(now, why);
  StopListening();
  // Ended at the short pause after a whole question: words that follow at
  // once are still this turn's.
  if (std::string(why) == "question") tail_->Open(silence_ms);
  // Comes last because the answer may be made inside this call, which can take the phase on to
  // kResponding.
  AnswerWhenHeard(now);
}

bool Session::FeedTail(const uint8_t* pcm, size_t size) {
  if (!tail_->open()) return false;
  const bool let_go = tail_->Feed(pcm, size);
  // True only on the feed that closes the tail, since a closed one returns above; the line is thus
  // logged once.
  if (!tail_->open() && tail_->let_go_ms() > 0) {
    host_->Log("words just after the question let go with its turn (" +
               std::to_string(tail_->let_go_ms()) + " ms voiced)");
  }
  return let_go;
}

void Session::OnAction(const Json::Value& message, TimePoint now) {
  const Json::Value& action = message["action"];
  const Json::Value& request_id = message["request_id"];
  // request_id may be left out, but a value of another kind is a protocol failure.
  if (!action.isString() || (!request_id.isNull() && !request_id.isString())) {
    Fail(kFailProtocol, "an action needs a string action and request_id", kClosePolicy);
    return;
  }
  const std::string name = action.asString();
  const bool push_to_talk = params_.mode == DialogMode::kPushToTalk;
  // Accepted without any effect or reply.
  if (name == "player_started") return;
  if (name == "player_stopped") {
    // May arrive before the answer's last frame is out. It is then remembered, and CompleteOutput
    // starts listening without a wait.
    player_stopped_ = true;
    if (phase_ == Phase::kAfterOutput) StartListening(now);
    return;
  }
  if (name == "start_speech") {
    if (!push_to_talk) {
      AnswerAction(message, false, "start_speech is for push-to-talk mode");
    } else if (phase_ != Phase::kIdle) {
      AnswerAction(message, false, "start_speech while the dialog is not idle");
    } else {
      // Listening starts before the reply, so the action_result carries the new round's id.
      StartListening(now);
      AnswerAction(message, true, "");
    }
    return;
  }
  if (name == "stop_speech") {
    if (!push_to_talk) {
      AnswerAction(message, false, "stop_speech is for push-to-talk mode");
    } else if (phase_ != Phase::kListening) {
      AnswerAction(message, false, "stop_speech while the dialog is not listening");
    } else {
      MarkTurnEnd(now, "stop_speech");
      StopListening();
      // Replied to before the answer is begun, so the action_result comes ahead of the answer's
      // own events.
      AnswerAction(message, true, "");
      AnswerWhenHeard(now);
    }
    return;
  }
  // An unknown action without a request_id is passed over in silence, as no reply could be matched
  // to it.
  if (request_id.isString()) AnswerAction(message, false, "unknown action");
}

void Session::AnswerAction(const Json::Value& message, bool accept, const std::string& why) {
  Json::Value event = Event("action_result");
  // The reply always has a request_id, an empty one when the client gave none.
  event["request_id"] = message["request_id"].isString() ? message["request_id"].asString() : "";
  event["action"] = message["action"].asString();
  event["result"] = accept ? "accept" : "refuse";
  event["message"] = why;
  Send(event);
  if (!accept) {
    LogRepeated("refused", "refused " + Printable(message["action"].asString()) + ": " + why);
  }
}

void Session::OnResponseData(const Json::Value& payload) {
  const Json::Value& params = payload["parameters"];
  // Payloads of another shape are ignored rather than failed.
  if (!params.isObject() || !params["biz_params"].isObject()) return;
  const Json::Value& videos = params["biz_params"]["videos"];
  if (!videos.isArray()) return;
  for (const Json::Value& video : videos) {
    if (video.isObject() && video["action"].isString() &&
        video["action"].asString() == "connect" && !video_connected_) {
      // Set once and not cleared here, so repeated connects are logged only the first time.
      video_connected_ = true;
      host_->Log("video channel connected");
    }
  }
}

void Session::OnUpdateInfo(const Json::Value& payload) {
  const Json::Value& params = payload["parameters"];
  if (!params.isObject() || !params["images"].isArray()) return;
  for (const Json::Value& image : params["images"]) {
    Status status;
    if (image.isObject() && image["type"].isString() && image["type"].asString() == "base64" &&
        image["value"].isString()) {
      const bool had_frame = frames_.has_frame();
      // A copy, because adding the frame may replace the name it is compared with below.
      const std::string before = frames_.last().colour_name;
      const uint64_t picture = frames_.picture_number();
      status = frames_.AddBase64Jpeg(image["value"].asString());
      // Only a changed picture number brings a look; a good frame that leaves the number as it was
      // is not offered again.
      if (status.ok() && pictures_ && frames_.picture_number() != picture) {
        pictures_->OnNewPicture(frames_.picture_number(), frames_.last_jpeg());
      }
      if (status.ok() && (!had_frame || before != frames_.last().colour_name)) {
        const FrameInfo& f = frames_.last();
        LogRepeated("frame", "frame " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                                 " " + f.colour_name);
      }
    } else {
      // An entry of the wrong shape counts as a bad frame, and the loop goes on with the next
      // image.
      frames_.CountBad();
      status = Status::InvalidArgument("an image that is not a base64 value");
    }
    // Bad frames are only counted; the log says so for the first few.
    if (!status.ok() && frames_.bad_frames() <= 3) {
      host_->Log("bad frame " + std::to_string(frames_.bad_frames()) + ": " + status.message());
    }
  }
}

// The first part of an answer arrives in kThinking and opens the output; later parts arrive in
// kResponding and are only appended. Parts of other tickets, and any that come once all is in, are
// dropped. A failure ends the session in both phases.
void Session::OnAnswerPart(uint64_t ticket, const Status& status, AnswerPart part,
                           TimePoint now) {
  if (ticket != answer_ticket_) return;
  if (phase_ == Phase::kResponding && !output_.all_in()) {
    // A later sentence of the answer being sent.
    if (!status.ok()) {
      host_->Log("answer audio failed: " + status.message());
      // The phase is kResponding here, so Fail first closes the output already begun, with its cut
      // mark.
      Fail(kFailInternal, "the service could not make its answer", kCloseInternal);
      return;
    }
    output_.Append(std::move(part.chunks), part.last);
    SendDueChunks(now);
    return;
  }
  if (phase_ != Phase::kThinking) return;
  if (!status.ok()) {
    host_->Log("answer audio failed: " + status.message());
    Fail(kFailInternal, "the service could not make its answer", kCloseInternal);
    return;
  }
  answer_text_ = std::move(part.text);
  answer_times_.text = part.text_ready;
  answer_times_.first_encoded = part.first_encoded;
  answer_looked_now_ = part.looked_now;
  host_->Log("answering: \"" + Printable(answer_text_, 200) + "\"");
  output_.Begin(params_.transmit_rate_limit, now);
  output_.Append(std::move(part.chunks), part.last);
  phase_ = Phase::kResponding;
  // The state and output_started, with format and rate, go out before the first audio frame.
  SendState(DialogState::kResponding);
  Json::Value started = Event("output_started");
  started["audio_format"] = params_.downstream_format;
  started["sample_rate"] = params_.downstream.sample_rate;
  Send(started);
  // Reset before any audio is sent: SendDueChunks below may complete a short answer at once, and
  // CompleteOutput reads this flag.
  player_stopped_ = false;
  barge_in_->StartAnswer();
  interrupt_denied_ = false;
  SendDueChunks(now);
}

void Session::SendDueChunks(TimePoint now) {
  output_.SendDue(now, [&](WireChunk& chunk) {
    // Called before the bytes are moved to the host, after which the chunk no longer holds them.
    barge_in_->OnAnswerSent(chunk);
    host_->SendBinary(std::move(chunk.bytes));
    if (!answer_times_.first_sent) {
      // Set before the stages go out, since they are worked out from these times. It also keeps
      // later frames from sending them again.
      answer_times_.first_sent = now;
      if (params_.want_stages) SendStages();
    }
  });
  // Done means that the last part has come and all is sent, so an answer that waits for its next
  // sentence stays open.
  if (output_.done()) CompleteOutput(now);
}

void Session::SendStages() {
  Json::Value event = Event("turn_stages");
  event["stages"] = answer_times_.SinceSpeechEnd();
  event["speech_heard"] = answer_times_.speech_end.has_value();
  // A turn can have no reason set, and a null pointer must not reach the JSON value.
  if (answer_times_.ended_by != nullptr) event["ended_by"] = answer_times_.ended_by;
  Send(event);
}

void Session::CompleteOutput(TimePoint now) {
  if (params_.want_dialog_text) {
    Json::Value event = Event("responding_text");
    event["text"] = answer_text_;
    event["final"] = true;
    Send(event);
  }
  Json::Value completed = Event("output_completed");
  completed["bytes"] = static_cast<Json::Int64>(output_.sent_bytes());
  Send(completed);
  // Recorded before Clear, because the record and the log line read the counts from `output_`.
  RecordAnswer(false);
  host_->Log("output completed: " + std::to_string(output_.sent_bytes()) + " bytes in " +
             std::to_string(output_.chunks()) + " frames");
  output_.Clear();
  // Push-to-talk does not wait for playback. Full duplex listens again once the player has
  // stopped; if that message has not come, OnTimer does it after player_stop_wait_ms.
  if (params_.mode == DialogMode::kPushToTalk) {
    phase_ = Phase::kIdle;
    SendState(DialogState::kIdle);
  } else if (player_stopped_) {
    StartListening(now);
  } else {
    phase_ = Phase::kAfterOutput;
    after_output_start_ = now;
  }
}

// Listening in full duplex counts as between turns until speech starts, because that mode listens
// all the time. In push-to-talk the client asked for the turn, so listening is already part of
// one.
bool Session::BetweenTurns() const {
  switch (phase_) {
    case Phase::kIdle:
    case Phase::kAfterOutput:
      return true;
    case Phase::kListening:
      return params_.mode != DialogMode::kPushToTalk && !sent_speech_started_;
    default:
      return false;
  }
}

void Session::ReportTurn(bool cut) {
  TurnReport report;
  report.hearing = hearing_->hearing();
  report.cut = cut;
  // A pointer to the session's own times, which the next answer overwrites; the host must copy
  // what it wants to keep.
  report.times = &answer_times_;
  report.sent_to_decoders = hearing_->sent_to_decoders();
  if (report.sent_to_decoders) report.decoder_wait_ms = hearing_->decoder_wait_ms();
  if (const std::optional<double> lag = turn_audio_.LagSeconds(uplink_->sample_rate())) {
    report.uplink_lag_s = *lag;
  }
  host_->TurnAnswered(report);
}

void Session::RecordAnswer(bool cut) {
  // The host gets its report for every answer, whether or not the session is being recorded.
  ReportTurn(cut);
  if (!host_->Recording()) return;
  AnswerRecord answer;
  answer.task_id = task_id_;
  answer.dialog_id = dialog_id_;
  answer.round_id = round_id_;
  answer.audio_format = params_.downstream_format;
  answer.sample_rate = params_.downstream.sample_rate;
  // Counts what was sent, not what was made, so a cut answer's record matches the bytes the host
  // was given.
  answer.chunks = output_.sent_chunks();
  answer.bytes = output_.sent_bytes();
  answer.sha256 = output_.sent_sha256();
  answer.text = answer_text_;
  answer.hearing = hearing_->hearing();
  answer.transcript = hearing_->result().transcript;
  answer.intent = hearing_->result().intent;
  answer.unheard = hearing_->unheard();
  if (hearing_->sent_to_decoders()) answer.decoder_wait_ms = hearing_->decoder_wait_ms();
  answer.stages = answer_times_.ToJson();
  answer.picture_facts = pictures_->ToJson(answer_looked_now_);
  answer.cut = cut;
  host_->Record(AnswerRecordLine(answer));
}

// Does nothing unless an answer is being sent. The phase is left at kResponding, so the caller has
// to move it on, or a later call would report the same answer again.
void Session::CutOutput(bool tell_client) {
  if (phase_ != Phase::kResponding) return;
  if (tell_client) {
    Json::Value completed = Event("output_completed");
    completed["bytes"] = static_cast<Json::Int64>(output_.sent_bytes());
    completed["cut"] = true;
    Send(completed);
  }
  RecordAnswer(true);
  host_->Log("output cut after " + std::to_string(output_.sent_bytes()) + " bytes in " +
             std::to_string(output_.sent_chunks()) + " of " + std::to_string(output_.chunks()) +
             " frames");
  output_.Clear();
}

void Session::OnConnectionLost() {
  if (phase_ == Phase::kDone) return;
  StopWork();
  // Nobody is there to receive an event, so the cut is only recorded and logged.
  CutOutput(false);
  phase_ = Phase::kDone;
}

void Session::Expire(const std::string& reason) {
  if (phase_ == Phase::kDone) return;
  StopWork();
  CutOutput(false);
  // No event goes to the client here, so the closing line is built by hand; it carries the uplink
  // summary that stopped and failed otherwise bring.
  if (host_->Recording()) {
    Json::Value line(Json::objectValue);
    line["event"] = "expired";
    line["round_id"] = round_id_;
    line["reason"] = reason;
    line["uplink"] = UplinkSummary();
    host_->Record(line);
  }
  host_->Log("expired: " + reason);
  phase_ = Phase::kDone;
}

void Session::LogRepeated(const char* kind, const std::string& line) {
  int64_t held_back = 0;
  // Goes by the client's last activity as its clock. After five lines held back, the next one ends
  // with "(5 more like it not logged)".
  if (!log_throttle_.Allow(kind, last_activity_, &held_back)) return;
  host_->Log(held_back == 0 ? line
                            : line + " (" + std::to_string(held_back) +
                                  " more like it not logged)");
}

// Does what has come due at `now`. The limits on a missing start and on a silent client come
// first, then the rule of the present phase. Being called early is harmless, as each rule compares
// the times itself.
void Session::OnTimer(TimePoint now) {
  if (phase_ == Phase::kDone) return;
  if (phase_ == Phase::kAwaitStart) {
    if (now - last_activity_ >= Ms(config_.start_timeout_ms)) {
      Fail(kFailTimedOut, "no start within " + Seconds(config_.start_timeout_ms), kClosePolicy);
    }
    return;
  }
  if (now - last_activity_ >= Ms(config_.idle_timeout_ms)) {
    Fail(kFailTimedOut, "nothing from the client for " + Seconds(config_.idle_timeout_ms),
         kClosePolicy);
    return;
  }
  switch (phase_) {
    case Phase::kListening: {
      const bool duplex = params_.mode == DialogMode::kFullDuplex;
      const bool gap_due = duplex && now >= EndOfAudioDeadline();
      // Audio that is there, not yet read, is no gap: look again shortly.
      const bool gap = gap_due && !host_->InputWaiting();
      // Moves the deadline 50 ms on. Without this it would stay in the past, and the timer would
      // fire again at once until the input is read.
      if (gap_due && !gap) gap_rules_wait_until_ = now + Ms(kInputWaitingRecheckMs);
      if (gap && !sent_speech_started_) {
        host_->Log("no speech heard in " + Seconds(config_.no_speech_timeout_ms));
        EndTurn(now, "no-speech");
      } else if (gap) {
        // A muted microphone or an ended file sends no silence to hear.
        host_->Log("no audio for " + Seconds(config_.audio_gap_ms) + " after speech");
        EndTurn(now, "no-audio");
      } else if (now - listen_start_ >= Ms(config_.max_turn_ms)) {
        host_->Log("turn ended after " + Seconds(config_.max_turn_ms));
        EndTurn(now, "turn-limit");
      }
      break;
    }
    case Phase::kThinking:
      if (awaiting_words_ && now >= words_deadline_) {
        // Settles the hearing without the decoders' result, so that StartAnswer has an outcome to
        // work from.
        hearing_->GiveUp();
        LogHearing();
        StartAnswer();
      }
      break;
    case Phase::kResponding:
      SendDueChunks(now);
      break;
    case Phase::kAfterOutput:
      if (now - after_output_start_ >= Ms(config_.player_stop_wait_ms)) StartListening(now);
      break;
    default:
      break;
  }
}

// Before speech the limit runs from the start of listening, afterwards from the last audio heard.
// With audio last heard at 5000 ms and a gap of 2000 ms it is 7000 ms, or later if a recheck was
// set beyond that.
TimePoint Session::EndOfAudioDeadline() const {
  const TimePoint at = sent_speech_started_
                           ? turn_audio_.last() + Ms(config_.audio_gap_ms)
                           : listen_start_ + Ms(config_.no_speech_timeout_ms);
  return std::max(at, gap_rules_wait_until_);
}

// Must match the rules in OnTimer: a deadline missing here is acted on late, and one that OnTimer
// does not act on would come due over and over.
std::optional<TimePoint> Session::PhaseDeadline() const {
  switch (phase_) {
    case Phase::kListening: {
      TimePoint at = listen_start_ + Ms(config_.max_turn_ms);
      if (params_.mode == DialogMode::kFullDuplex) at = std::min(at, EndOfAudioDeadline());
      return at;
    }
    case Phase::kResponding:
      return output_.NextDue();
    case Phase::kAfterOutput:
      return after_output_start_ + Ms(config_.player_stop_wait_ms);
    case Phase::kThinking:
      if (awaiting_words_) return words_deadline_;
      // While the host makes the answer nothing is timed here; the idle limit in NextDeadline
      // still holds.
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The earliest moment at which OnTimer has something to do. With an idle limit at 70 s and a phase
// deadline at 12 s it gives 12 s. A finished session has none.
std::optional<TimePoint> Session::NextDeadline() const {
  if (phase_ == Phase::kDone) return std::nullopt;
  if (phase_ == Phase::kAwaitStart) return last_activity_ + Ms(config_.start_timeout_ms);
  TimePoint at = last_activity_ + Ms(config_.idle_timeout_ms);
  if (std::optional<TimePoint> phase_at = PhaseDeadline()) at = std::min(at, *phase_at);
  return at;
}

}  // namespace zorvik
