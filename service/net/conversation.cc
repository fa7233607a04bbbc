// One conversation across its connections; see conversation.h.
#include "net/conversation.h"

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "answer/answer.h"
#include "dialog/protocol.h"
#include "log.h"

namespace zorvik {
namespace {

namespace net = boost::asio;

constexpr int kFailResumeRefused = 1010;

SharedBytes Share(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace

Conversation::Conversation(Shared& shared, uint64_t id, bool resumable,
                           const ApiKeys::Digest& key)
    : s_(shared),
      id_(id),
      resumable_(resumable),
      key_(key),
      strand_(net::make_strand(shared.ioc)),
      log_(shared.config.max_queued_bytes),
      timer_(strand_) {
  MutexLock lock(&mu_);
  // The session gets `this` as its host before any shared_ptr owns the object, so nothing it does
  // while being built may reach shared_from_this.
  session_ = std::make_unique<Session>(s_.config.session, this);
  if (resumable_) {
    token_ = NewResumeToken();
    // The client will hold the token itself; the registry is keyed by the digest, so AddResumable
    // and DropResumable must both be given this value.
    token_digest_ = TokenDigest(token_);
    session_->EnableResume(token_, s_.config.resume_window_ms);
  }
}

// End releases the same id earlier when it runs, so this second release covers a conversation
// destroyed without ever reaching End.
Conversation::~Conversation() { s_.ReleaseSession(id_); }

// Runs `f` at once, on the caller's thread, so lambdas may capture the caller's locals by
// reference. An exception drops the connection and ends this conversation alone; over_ is then
// set, and AfterCall returns at its first line.
template <class F>
void Conversation::Call(Link* probe, F&& f) {
  probe_ = probe;
  try {
    f();
  } catch (const std::exception& e) {
    zorvik::Log(LogLevel::kError,
                "session " + std::to_string(id_) + ": internal error: " + e.what());
    if (auto link = link_.lock()) link->Drop();
    link_.reset();
    link_raw_ = nullptr;
    ended_ = true;
    End();
  }
  probe_ = nullptr;
  AfterCall();
}

void Conversation::AfterCall() {
  if (over_) return;
  // The log keeps sent frames until the client acknowledges them, so a client that stops
  // acknowledging, attached or not, ends up here.
  if (log_.over_limit()) {
    Expire("more than " + std::to_string(s_.config.max_queued_bytes) +
           " bytes kept for the client");
    return;
  }
  // Registration waits until the session has started, so before that a lost connection ends it.
  // `!ended_` matters because Finish clears registered_: without it an ended session would be
  // entered again.
  if (resumable_ && !registered_ && !ended_ && session_->started()) {
    registered_ = true;
    s_.AddResumable(token_digest_, shared_from_this());
  }
  EndIfDrained();
  Rearm();
}

void Conversation::EndIfDrained() {
  // A detached session is left alone, as `failed` could not reach its client; Resume calls this
  // again once a connection is attached.
  if (!draining_ || ended_ || over_ || !attached() || !session_->BetweenTurns()) return;
  Session* session = session_.get();
  // Through Call: AfterCall comes back here, with the session ended.
  Call(nullptr, [session] {
    session->Fail(kFailShuttingDown, "the service is draining", kCloseGoingAway);
  });
}

void Conversation::SetDetached(bool detached) {
  // Keeps the gauge balanced however often the state is set: Detach followed by End adds 1 and
  // then -1, while End on an attached session adds nothing.
  if (detached == counted_detached_) return;
  counted_detached_ = detached;
  s_.metrics.Detached(detached ? 1 : -1);
}

void Conversation::Open(const std::shared_ptr<Link>& link, const std::string& scheme,
                        const std::string& peer) {
  MutexLock lock(&mu_);
  if (over_) return;
  link_ = link;
  link_raw_ = link.get();
  opened_ = true;
  scheme_ = scheme == "wss" ? Scheme::kWss : Scheme::kWs;
  counted_open_ = true;
  s_.metrics.SessionOpened(scheme_, resumable_);
  Log("open (" + scheme + ") from " + peer + (resumable_ ? ", version 2" : ""));
  Session* session = session_.get();
  Shared* s = &s_;
  Call(link_raw_, [session, s] {
    session->OnOpen(Clock::now());
    // Shutdown skips a conversation that is not open yet, so one that opens after the shutdown
    // began has to be refused here.
    if (s->shutting_down) {
      session->Fail(kFailShuttingDown, "the service is shutting down", kCloseGoingAway);
    }
  });
}

void Conversation::OnText(Link* from, const std::string& text) {
  MutexLock lock(&mu_);
  // After a resume the replaced connection may still deliver frames; comparing the pointer drops
  // them before they touch the session or the uplink count.
  if (over_ || from != link_raw_) return;
  const TimePoint now = Clock::now();
  Session* session = session_.get();
  // Acks are handled here and never reach the session. Text that does not parse, or has another
  // type, falls through to Session::OnText.
  if (resumable_ && session->started()) {
    Json::Value message;
    if (ParseJsonObject(text, &message) && message["type"].isString()) {
      const std::string type = message["type"].asString();
      if (type == "ack") {
        // This path does by hand what Call does around a session call, since OnClientAck may fail
        // the session and AfterCall must still run.
        probe_ = from;
        OnClientAck(message);
        probe_ = nullptr;
        AfterCall();
        return;
      }
      if (type == "resume") {
        Call(from, [session] {
          session->Fail(kFailProtocol, "resume comes only as a first frame", kClosePolicy);
        });
        return;
      }
    }
    // `start` arrives before started() is true and an ack returns above, so neither is counted in
    // the uplink position that `resumed` reports.
    acks_.Received(true, text.size(), now);
  }
  Call(from, [session, &text, now] { session->OnText(text, now); });
  SendAckIfDue(now);
}

void Conversation::OnBinary(Link* from, const uint8_t* data, size_t size) {
  MutexLock lock(&mu_);
  if (over_ || from != link_raw_) return;
  const TimePoint now = Clock::now();
  Session* session = session_.get();
  // Counted before the session sees it, so an ack sent after the call covers this frame. A frame
  // over kMaxBinaryFrame still goes to the session but is not counted.
  if (resumable_ && session->started() && size <= kMaxBinaryFrame) acks_.Received(false, size, now);
  Call(from, [session, data, size, now] { session->OnBinary(data, size, now); });
  SendAckIfDue(now);
}

void Conversation::OnClientAck(const Json::Value& message) {
  StreamPosition ack;
  if (!ParsePosition(message, &ack)) {
    session_->Fail(kFailProtocol, "an ack needs integer text and audio from 0 up", kClosePolicy);
    return;
  }
  if (!log_.Acknowledge(ack)) {
    session_->Fail(kFailProtocol, "an ack below an earlier one or above what was sent",
                   kClosePolicy);
    return;
  }
  // The acknowledged position has moved, which may release answer lines that Record held back.
  WriteConfirmedAnswers();
}

void Conversation::SendAckIfDue(TimePoint now) {
  if (!resumable_ || over_ || ended_ || !attached() || !acks_.Due(now)) return;
  // Written straight to the link and not appended to log_: acks are not replayed, and the downlink
  // positions the client acknowledges do not include them.
  Write(true, Share(WriteJson(AckMessage(acks_.Take()))));
  Rearm();
}

void Conversation::Write(bool text, SharedBytes data) {
  // Without a connection the bytes are dropped here. In version 2 SendText and SendBinary have put
  // them in log_ first, and Resume sends them from there.
  if (auto link = link_.lock()) link->Write(text, std::move(data));
}

void Conversation::OnLinkLost(Link* from, const std::string& why) {
  MutexLock lock(&mu_);
  if (over_ || from != link_raw_) return;
  link_.reset();
  link_raw_ = nullptr;
  // Finish clears registered_ when it ends an attached session, so losing that connection during
  // the close handshake comes here and does not open a resume window.
  if (ended_ || !registered_) {
    // Version 1, a session that never started, or one that is over: the
    // connection was all there was.
    if (!ended_) {
      if (!why.empty()) Log(why);
      Session* session = session_.get();
      Call(nullptr, [session] { session->OnConnectionLost(); });
    }
    Log("closed");
    End();
    return;
  }
  Detach(why);
}

void Conversation::OnLinkClosed(Link* from) {
  MutexLock lock(&mu_);
  // A close before the session ended is left to OnLinkLost, which decides between detaching and
  // ending.
  if (over_ || from != link_raw_ || !ended_) return;
  link_.reset();
  link_raw_ = nullptr;
  Log("closed");
  End();
}

void Conversation::Detach(const std::string& why) {
  // Must be set before Rearm below, which arms the timer for window_end_ as soon as the session is
  // registered and has no connection.
  window_end_ = Clock::now() + std::chrono::milliseconds(s_.config.resume_window_ms);
  SetDetached(true);
  if (Recording()) {
    Json::Value line(Json::objectValue);
    line["event"] = "detached";
    line["reason"] = why;
    line["round_id"] = session_->round_id();
    Record(line);
  }
  Log("detached (" + why + "); kept " + std::to_string(s_.config.resume_window_ms) + " ms");
  Rearm();
}

bool Conversation::Resume(const std::shared_ptr<Link>& link, const ResumeRequest& request,
                          const ApiKeys::Digest& key) {
  MutexLock lock(&mu_);
  // All the refusals, up to and including Replay, come before the first change, so a refused
  // attempt leaves an attached connection and the log as they were.
  if (over_ || !registered_) return false;
  // Found by its digest; the token itself is compared in constant time.
  if (!SecretsEqual(request.token, token_)) return false;
  const StreamPosition& from = request.from;
  if (CRYPTO_memcmp(key.data(), key_.data(), key.size()) != 0) return false;
  std::vector<ReplayLog::Frame> frames;
  if (!log_.Replay(from, &frames)) return false;
  // Has to follow Replay: the frames are collected first, then the log is told what the client
  // already has.
  log_.Acknowledge(from);  // what the client has is acknowledged by its resume
  WriteConfirmedAnswers();
  // The old connection may not have noticed its loss yet. Once link_raw_ changes, its later
  // OnLinkLost is ignored, so the `detached` record line is written here.
  if (auto old = link_.lock()) {
    old->Drop();
    if (Recording()) {
      Json::Value line(Json::objectValue);
      line["event"] = "detached";
      line["reason"] = "a new connection resumed the session";
      line["round_id"] = session_->round_id();
      Record(line);
    }
  }
  link_ = link;
  link_raw_ = link.get();
  SetDetached(false);

  Json::Value resumed(Json::objectValue);
  resumed["type"] = "resumed";
  resumed["protocol"] = kResumeProtocolVersion;
  resumed["text"] = static_cast<Json::Int64>(acks_.received().text);
  resumed["audio"] = static_cast<Json::Int64>(acks_.received().audio);
  resumed["task_id"] = session_->task_id();
  resumed["dialog_id"] = session_->dialog_id();
  resumed["round_id"] = session_->round_id();
  acks_.Take();  // `resumed` tells the uplink position
  // `resumed` goes out before the replayed frames and stays out of log_, so it does not shift the
  // downlink positions.
  Write(true, Share(WriteJson(resumed)));
  int64_t replayed_text = 0;
  int64_t replayed_audio = 0;
  for (ReplayLog::Frame& frame : frames) {
    if (frame.text) {
      ++replayed_text;
      Write(true, std::move(frame.data));
    } else {
      // The client may have part of an audio frame already. With 320 bytes and offset 120, the
      // last 200 are sent and counted. The size is read before frame.data is moved away below.
      replayed_audio += static_cast<int64_t>(frame.data->size() - frame.offset);
      Write(false, frame.offset == 0 ? std::move(frame.data)
                                     : Share(frame.data->substr(frame.offset)));
    }
  }
  if (Recording()) {
    Json::Value line(Json::objectValue);
    line["event"] = "resumed";
    line["replayed_text"] = static_cast<Json::Int64>(replayed_text);
    line["replayed_audio"] = static_cast<Json::Int64>(replayed_audio);
    Record(line);
  }
  Log("resumed: " + std::to_string(replayed_text) + " text frame(s) and " +
      std::to_string(replayed_audio) + " audio byte(s) sent again");
  if (ended_) {
    // It ended while detached: its last frames are out; the token is spent.
    link->Finish(finish_code_);
    s_.DropResumable(token_digest_);
    registered_ = false;
  }
  // A drain requested while the session was detached takes effect here if no turn is under way.
  EndIfDrained();
  Rearm();
  return true;
}

void Conversation::RefuseResume() { Refuse(kFailResumeRefused, "resume refused"); }

void Conversation::Refuse(int code, const std::string& message) {
  MutexLock lock(&mu_);
  if (over_) return;
  Session* session = session_.get();
  Call(link_raw_, [session, code, &message] { session->Fail(code, message, kClosePolicy); });
}

void Conversation::Abandon() {
  MutexLock lock(&mu_);
  // The link is let go without Drop, because the connection lives on with the session it resumed.
  link_.reset();
  link_raw_ = nullptr;
  ended_ = true;
  End();
}

void Conversation::Expire(const std::string& reason) {
  Session* session = session_.get();
  // Set before Session::Expire, so that a last record line written during that call marks the
  // unacknowledged answers as cut.
  expiring_ = true;
  // Called directly and not through Call: AfterCall would find the log still over its limit and
  // come back into Expire.
  session->Expire(reason);
  if (auto link = link_.lock()) link->Drop();
  link_.reset();
  link_raw_ = nullptr;
  ended_ = true;
  End();
}

void Conversation::End() {
  if (over_) return;
  // Set first, so that repeated calls return above and handlers already queued on the strand stop
  // at their over_ check.
  over_ = true;
  ended_ = true;
  armed_ = false;
  timer_.cancel();
  if (registered_) s_.DropResumable(token_digest_);
  registered_ = false;
  // Ended without its last line (an internal error, say): the client was
  // told nothing more.
  WriteHeldAnswers(true);
  if (record_.is_open()) record_.close();
  SetDetached(false);
  if (counted_open_) s_.metrics.SessionEnded(scheme_, resumable_);
  counted_open_ = false;
  // The place is given up now and not in the destructor, since queued handlers can keep the object
  // alive for a while.
  s_.ReleaseSession(id_);
}

void Conversation::Shutdown() {
  // Posted, so the caller does not wait for mu_; `self` keeps the conversation alive until the
  // handler has run.
  net::post(strand_, [self = shared_from_this()] {
    MutexLock lock(&self->mu_);
    if (self->over_ || !self->opened_) return;
    if (!self->ended_) {
      Session* session = self->session_.get();
      self->Call(nullptr, [session] {
        session->Fail(kFailShuttingDown, "the service is shutting down", kCloseGoingAway);
      });
    }
    // A detached session has nobody to close with.
    if (!self->attached()) self->End();
  });
}

void Conversation::Drain() {
  net::post(strand_, [self = shared_from_this()] {
    MutexLock lock(&self->mu_);
    if (self->over_) return;
    // The flag stays set and AfterCall checks it after later session calls, so a session in
    // mid-turn ends with the call that completes the turn.
    self->draining_ = true;
    // Detached: ends once resumed and between turns, or when its window is
    // over.
    self->EndIfDrained();
  });
}

void Conversation::RefuseFirstFrame(int code, const std::string& message) {
  MutexLock lock(&mu_);
  if (over_) return;
  Session* session = session_.get();
  Call(link_raw_, [session, code, &message] { session->Fail(code, message, kCloseGoingAway); });
}

// The SessionHost calls come from inside Session calls, mu_ held.
void Conversation::SendText(std::string text) NO_THREAD_SAFETY_ANALYSIS {
  // The replay log and the link share one immutable buffer, so keeping a frame for replay does not
  // copy it.
  SharedBytes data = Share(std::move(text));
  if (resumable_) {
    // The first text is sent but not logged, so positions count from after it: `started` and two
    // more texts leave two in the log.
    if (counting_) {
      log_.Append(true, data);
    } else {
      counting_ = true;  // `started` (or the `failed` refusing the start)
    }
  }
  Write(true, std::move(data));
}

void Conversation::SendBinary(std::string bytes) NO_THREAD_SAFETY_ANALYSIS {
  SharedBytes data = Share(std::move(bytes));
  // Logged before it is written, so a frame sent while detached is kept. The size limit is checked
  // in AfterCall, once the session call has returned.
  if (resumable_) log_.Append(false, data);
  Write(false, std::move(data));
}

void Conversation::Finish(int ws_code) NO_THREAD_SAFETY_ANALYSIS {
  ended_ = true;
  finish_code_ = ws_code;
  // With a connection the close starts now and the token is dropped. Without one the registration
  // stays, so that a resume within the window can still fetch the last frames and this code.
  if (auto link = link_.lock()) {
    link->Finish(ws_code);
    if (registered_) s_.DropResumable(token_digest_);
    registered_ = false;
  }
}

void Conversation::MakeAnswer(uint64_t ticket, const TurnFacts& facts,
                              const DownstreamAudio& audio) {
  auto self = shared_from_this();
  // The caller holds mu_, so composing and encoding run in the pool. Results come back through
  // strand_, which handles them one at a time in the order they were posted.
  net::post(s_.answer_pool, [self, ticket, facts, audio] {
    // Each sentence goes to the session as soon as it is encoded: the first
    // is sent while the rest is made.
    auto deliver = [&self, ticket](Status status, AnswerPart part) {
      net::post(self->strand_, [self, ticket, status = std::move(status),
                                part = std::move(part)]() mutable {
        MutexLock lock(&self->mu_);
        if (self->over_) return;
        Session* session = self->session_.get();
        // No probe is passed: this runs on the conversation's strand and not the connection's, so
        // InputWaiting answers false.
        self->Call(nullptr, [&] {
          session->OnAnswerPart(ticket, status, std::move(part), Clock::now());
        });
      });
    };
    // The callback captures this and the other locals by reference, so it may run only while
    // MakeAnswerAudioBySentence has not returned.
    bool first = true;
    Status status;
    std::string text;
    TimePoint text_ready{};
    try {
      unsigned looked_now = 0;
      text = ComposeAnswerText(facts, self->s_.config.looker.get(), &looked_now);
      text_ready = Clock::now();
      status = MakeAnswerAudioBySentence(
          text, audio, [&](std::vector<WireChunk> chunks, bool last) {
            AnswerPart part;
            part.chunks = std::move(chunks);
            part.last = last;
            // The text, its time and looked_now travel with the first part only; later parts carry
            // just chunks and `last`.
            if (first) {
              part.text = text;
              part.text_ready = text_ready;
              part.first_encoded = Clock::now();
              part.looked_now = looked_now;
              first = false;
            }
            deliver(Status::Ok(), std::move(part));
          });
    } catch (const std::exception& e) {
      status = Status::Internal(e.what());
    }
    // A failure can follow sentences already delivered. `text` is empty here if composing it
    // threw.
    if (!status.ok()) {
      AnswerPart part;
      part.text = text;
      deliver(status, std::move(part));
    }
  });
}

perception::HeardSink Conversation::HearingSink() {
  // A weak pointer, so that a sink kept by something the session owns cannot keep the conversation
  // alive in a cycle. Updates that come after its end are dropped.
  std::weak_ptr<Conversation> weak = weak_from_this();
  return [weak](perception::HeardUpdate update) {
    std::shared_ptr<Conversation> self = weak.lock();
    if (!self) return;
    net::post(self->strand_, [self, update = std::move(update)] {
      MutexLock lock(&self->mu_);
      if (self->over_) return;
      Session* session = self->session_.get();
      self->Call(nullptr, [&] { session->OnHeard(update, Clock::now()); });
    });
  };
}

std::shared_ptr<LookAhead::Lane> Conversation::LookAheadLane() {
  std::weak_ptr<Conversation> weak = weak_from_this();
  // Works like HearingSink: the result is moved to strand_, and the session is called under mu_
  // with the time at which the handler runs.
  return s_.look_ahead.OpenLane([weak](LookedPicture looked) {
    std::shared_ptr<Conversation> self = weak.lock();
    if (!self) return;
    net::post(self->strand_, [self, looked = std::move(looked)]() mutable {
      MutexLock lock(&self->mu_);
      if (self->over_) return;
      Session* session = self->session_.get();
      self->Call(nullptr, [&] { session->OnLooked(std::move(looked), Clock::now()); });
    });
  });
}

void Conversation::Log(const std::string& line) {
  zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) + ": " + line);
}

bool Conversation::InputWaiting() NO_THREAD_SAFETY_ANALYSIS {
  // Both tests are needed: probe_ is null in calls that come from no connection, and it may name
  // one that is no longer attached.
  return probe_ != nullptr && probe_ == link_raw_ && probe_->InputWaiting();
}

void Conversation::TurnAnswered(const TurnReport& report) { s_.metrics.Turn(report); }

bool Conversation::Recording() const NO_THREAD_SAFETY_ANALYSIS {
  return !s_.config.record_dir.empty() && !record_failed_;
}

void Conversation::Record(const Json::Value& line) NO_THREAD_SAFETY_ANALYSIS {
  if (resumable_) {
    // Indexing a const Json::Value with a missing name yields null, so a line without `event` just
    // compares unequal.
    if (line["event"] == "answer") {
      // The answer's bytes are all in the replay log by now.
      const int64_t audio_end = log_.sent().audio;
      // Also held when earlier answers wait, to keep the file in order. With audio_end 9600 and
      // 6400 acknowledged the line waits; an ack of 9600 releases it.
      if (!held_answers_.empty() || log_.acked().audio < audio_end) {
        held_answers_.push_back({line, audio_end});
        return;
      }
    } else if (line.isMember("uplink")) {
      // The session's last line: nothing is held past it. Detached, nobody
      // reads what the client did not acknowledge.
      WriteHeldAnswers(expiring_ || !attached());
    }
  }
  WriteRecordLine(line);
}

void Conversation::WriteConfirmedAnswers() {
  // audio_end never falls from front to back, because the sent position only grows; the first
  // unconfirmed line therefore ends the search.
  while (!held_answers_.empty() && held_answers_.front().audio_end <= log_.acked().audio) {
    WriteRecordLine(held_answers_.front().line);
    held_answers_.pop_front();
  }
}

void Conversation::WriteHeldAnswers(bool client_gone) {
  // Takes out the lines that were acknowledged whole, so the loop marks only those that were not.
  WriteConfirmedAnswers();
  for (HeldAnswer& held : held_answers_) {
    if (client_gone) {
      held.line["cut"] = true;
      held.line["unacknowledged"] = true;
    }
    WriteRecordLine(held.line);
  }
  held_answers_.clear();
}

void Conversation::WriteRecordLine(const Json::Value& line) {
  if (!Recording()) return;
  // The file is opened with the first line, so a session that records nothing leaves none. After a
  // failed open, record_failed_ makes Recording false and no further attempt is made.
  if (!record_.is_open()) {
    const std::string path = s_.config.record_dir + "/session-" + std::to_string(id_) + ".jsonl";
    record_.open(path, std::ios::out | std::ios::app);
    if (!record_) {
      record_failed_ = true;
      Log("cannot write the record " + path);
      return;
    }
  }
  record_ << WriteJson(line) << '\n';
  // Flushed line by line, so lines already written do not sit in the process's buffer if it dies.
  record_.flush();
}

// One timer serves the session's deadline, the ack deadline and the end of the resume window, set
// to the earliest. With the session due in 500 ms and an ack in 200, it fires after 200.
void Conversation::Rearm() {
  if (over_) return;
  std::optional<TimePoint> at;
  if (!ended_) at = session_->NextDeadline();
  if (resumable_ && !ended_ && attached()) {
    if (std::optional<TimePoint> ack_at = acks_.Deadline()) at = at ? std::min(*at, *ack_at) : *ack_at;
  }
  // Applies to an ended session too: its last frames wait for a resume until the window is over.
  if (registered_ && !attached()) at = at ? std::min(*at, window_end_) : window_end_;
  if (!at) {
    if (armed_) timer_.cancel();
    armed_ = false;
    return;
  }
  // Rearm runs after nearly any event, so an unchanged deadline keeps the wait that is already
  // pending.
  if (armed_ && armed_at_ == *at) return;
  armed_ = true;
  armed_at_ = *at;
  // Moving the expiry cancels the earlier wait, whose handler then returns on operation_aborted.
  timer_.expires_at(*at);
  // The pending wait owns a reference to the conversation, which End releases by cancelling the
  // timer.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    self->OnTimerFired();
  });
}

void Conversation::OnTimerFired() {
  std::shared_ptr<Link> link;
  {
    MutexLock lock(&mu_);
    if (over_) return;
    // The wait is used up; without this, Rearm could take the same deadline for one still armed
    // and return.
    armed_ = false;
    link = link_.lock();
  }
  // On the connection's strand, the session may ask whether input waits.
  if (link) {
    link->Post([self = shared_from_this(), probe = link.get()] { self->RunTimer(probe); });
  } else {
    RunTimer(nullptr);
  }
}

void Conversation::RunTimer(Link* probe) {
  MutexLock lock(&mu_);
  if (over_) return;
  const TimePoint now = Clock::now();
  // Checked again here because a resume may have attached a connection since the timer fired.
  if (registered_ && !attached() && now >= window_end_) {
    if (ended_) {
      Log("not resumed in time");
      End();
    } else {
      Expire("not resumed within " + std::to_string(s_.config.resume_window_ms) + " ms");
    }
    return;
  }
  // The connection may have been replaced between the post and this call; `probe` is compared, not
  // dereferenced, before it is known to be current.
  if (probe != link_raw_) probe = nullptr;
  Session* session = session_.get();
  if (!ended_) Call(probe, [session, now] { session->OnTimer(now); });
  SendAckIfDue(now);
  Rearm();
}

}  // namespace zorvik
