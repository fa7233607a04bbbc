// One conversation: its dialog Session, the downlink replay log, the uplink
// acks, its timer, its record file and its answers. It outlives connections
// (protocol version 2): a lost connection detaches it for the resume window,
// and a resume attaches another. Every call is thread-safe (one mutex); the
// connection side calls from its own strand.
#ifndef ZORVIK_SERVICE_CONVERSATION_H_
#define ZORVIK_SERVICE_CONVERSATION_H_

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "dialog/replay_log.h"
#include "dialog/resume.h"
#include "dialog/session.h"
#include "net/api_keys.h"
#include "net/link.h"
#include "net/server_state.h"
#include "zorvik/mutex.h"

namespace zorvik {

class Conversation : public SessionBase,
                     public SessionHost,
                     public std::enable_shared_from_this<Conversation> {
 public:
  // `id` comes from Shared::ReserveSession; `resumable`: version 2 was
  // negotiated on the first connection, opened with the key of `key`.
  Conversation(Shared& shared, uint64_t id, bool resumable, const ApiKeys::Digest& key);
  ~Conversation() override;

  // The first connection's WebSocket is open: the wait for `start` begins.
  // `scheme` (ws or wss) and `peer` are for the log.
  void Open(const std::shared_ptr<Link>& link, const std::string& scheme, const std::string& peer);
  // Frames from `from`; ignored unless it is the attached connection.
  void OnText(Link* from, const std::string& text);
  void OnBinary(Link* from, const uint8_t* data, size_t size);
  // `from` ended before the session did (version 2: the session detaches)
  // or after it (the session's place is free).
  void OnLinkLost(Link* from, const std::string& why);
  // The close handshake of an ended session is through.
  void OnLinkClosed(Link* from);

  // A resume on `link` (its connection opened with the key of `key`): sends
  // `resumed` and the frames the client lacks, and attaches `link` in place
  // of any other. False when refused; nothing changes then.
  bool Resume(const std::shared_ptr<Link>& link, const ResumeRequest& request,
              const ApiKeys::Digest& key);
  // Answers a resume that found no session to attach: failed 1010, close 1008.
  void RefuseResume();
  // Answers an upgrade refused after it was opened (a browser's ticket or
  // origin): failed `code`, close 1008.
  void Refuse(int code, const std::string& message);
  // The connection resumed another session: this one ends without a trace.
  void Abandon();

  // SessionBase
  void Shutdown() override;
  void Drain() override;
  // The first frame on a connection is no resume and may not start a session
  // (the service drains: 1009; the node hears all it can: 1007): `failed`
  // `code` and a going-away close.
  void RefuseFirstFrame(int code, const std::string& message);

  // SessionHost: called only from inside Session calls, with mu_ held.
  void SendText(std::string text) override;
  void SendBinary(std::string bytes) override;
  void Finish(int ws_code) override;
  void MakeAnswer(uint64_t ticket, const TurnFacts& facts, const DownstreamAudio& audio) override;
  void Log(const std::string& line) override;
  bool InputWaiting() override;
  perception::HeardSink HearingSink() override;
  std::shared_ptr<LookAhead::Lane> LookAheadLane() override;
  bool Recording() const override;
  void Record(const Json::Value& line) override;
  void TurnAnswered(const TurnReport& report) override;

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // Runs a Session call with `probe` as the connection to ask about waiting
  // input; then what follows any call (limits, token, acks, timer).
  template <class F>
  void Call(Link* probe, F&& f) REQUIRES(mu_);
  void AfterCall() REQUIRES(mu_);
  void Write(bool text, SharedBytes data) REQUIRES(mu_);
  void OnClientAck(const Json::Value& message) REQUIRES(mu_);
  void SendAckIfDue(TimePoint now) REQUIRES(mu_);
  void Detach(const std::string& why) REQUIRES(mu_);
  void Expire(const std::string& reason) REQUIRES(mu_);
  // The session's place and token are given up; nothing more happens.
  void End() REQUIRES(mu_);
  void Rearm() REQUIRES(mu_);
  // Draining: ends the session if no turn is under way.
  void EndIfDrained() REQUIRES(mu_);
  void SetDetached(bool detached) REQUIRES(mu_);
  void WriteRecordLine(const Json::Value& line) REQUIRES(mu_);
  // Writes the held answer lines the client has acknowledged whole, in order.
  void WriteConfirmedAnswers() REQUIRES(mu_);
  // Writes every held answer line; with `client_gone`, those the client never
  // acknowledged whole are marked cut.
  void WriteHeldAnswers(bool client_gone) REQUIRES(mu_);
  void OnTimerFired();
  void RunTimer(Link* probe);
  bool attached() const REQUIRES(mu_) { return link_raw_ != nullptr; }

  Shared& s_;
  const uint64_t id_;
  const bool resumable_;
  const ApiKeys::Digest key_;
  Strand strand_;

  Mutex mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);         // empty: version 1
  std::string token_digest_ GUARDED_BY(mu_);  // the registry's key
  bool registered_ GUARDED_BY(mu_) = false;   // resumable through the registry
  // The attached connection; not owned (the connection owns this object).
  std::weak_ptr<Link> link_ GUARDED_BY(mu_);
  Link* link_raw_ GUARDED_BY(mu_) = nullptr;
  Link* probe_ GUARDED_BY(mu_) = nullptr;  // the caller's connection, during a call
  bool opened_ GUARDED_BY(mu_) = false;
  bool counting_ GUARDED_BY(mu_) = false;  // the first text (`started`) is out
  bool ended_ GUARDED_BY(mu_) = false;     // the session sent its last frame
  int finish_code_ GUARDED_BY(mu_) = 0;
  bool over_ GUARDED_BY(mu_) = false;      // End ran
  ReplayLog log_ GUARDED_BY(mu_);
  AckSchedule acks_ GUARDED_BY(mu_);
  StreamPosition client_acked_ GUARDED_BY(mu_);
  TimePoint window_end_ GUARDED_BY(mu_){};
  boost::asio::steady_timer timer_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  TimePoint armed_at_ GUARDED_BY(mu_){};
  std::ofstream record_ GUARDED_BY(mu_);
  bool record_failed_ GUARDED_BY(mu_) = false;
  // Version 2: an answer's record line waits until the client acknowledges
  // its last byte (`audio_end` of the downlink), or the session's last line.
  // Sent is not received: a client that is gone without a resume (it gave up
  // on `stop` behind its own backlog, say) had answers written into a
  // connection it no longer read, or into the replay log alone.
  struct HeldAnswer {
    Json::Value line;
    int64_t audio_end;
  };
  std::deque<HeldAnswer> held_answers_ GUARDED_BY(mu_);
  bool expiring_ GUARDED_BY(mu_) = false;  // the client is gone for good
  bool draining_ GUARDED_BY(mu_) = false;
  // Counted in the metrics: among the open sessions (with its scheme), and
  // among the detached ones.
  bool counted_open_ GUARDED_BY(mu_) = false;
  Scheme scheme_ GUARDED_BY(mu_) = Scheme::kWs;
  bool counted_detached_ GUARDED_BY(mu_) = false;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_CONVERSATION_H_
