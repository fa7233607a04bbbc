// What the listener, every connection and every conversation share; outlives
// all of them. Only net/ sees it.
#ifndef ZORVIK_SERVICE_SERVER_STATE_H_
#define ZORVIK_SERVICE_SERVER_STATE_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "answer/look_ahead.h"
#include "dialog/resume.h"
#include "log.h"
#include "net/browser/browser_access.h"
#include "net/http_endpoints.h"
#include "net/server_config.h"
#include "ops/process_stats.h"
#include "ops/service_metrics.h"
#include "zorvik/mutex.h"

namespace zorvik {

class Conversation;

// A connection in its handshake, in the order of accept.
struct HandshakeEntry {
  // Closes the connection, on its own strand; set by whichever object holds
  // the connection at the time.
  std::function<void()> shed;
  bool shed_asked = false;
};
using HandshakeList = std::list<HandshakeEntry>;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Ends the session because the service stops; safe from any thread.
  virtual void Shutdown() = 0;
  // Ends the session once the turn it is in is over (answer included), with
  // `failed` 1009 and a going-away close; at once between turns.
  virtual void Drain() = 0;
};

struct Shared {
  explicit Shared(ServerConfig c)
      : config(std::move(c)),
        sessions_done(&mu),
        answer_pool(static_cast<size_t>(std::max(1, config.answer_threads))),
        // One answer thread is kept free of looks ahead for the answers.
        look_ahead(static_cast<size_t>(std::max(1, config.answer_threads - 1)),
                   [this](std::function<void()> job) { boost::asio::post(answer_pool, std::move(job)); },
                   config.looker.get()) {
    config.session.decoders = config.decoders.get();
    if (config.decoders) {
      HearingCapacityConfig hearing_config = config.hearing;
      hearing_config.threads = config.decoders->threads();
      hearing = std::make_unique<HearingCapacity>(hearing_config);
    }
  }
  // Their sinks post to conversations on `ioc`: no decoding thread may
  // outlive it.
  ~Shared() {
    if (config.decoders) config.decoders->Stop();
  }

  ServerConfig config;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> draining{false};
  ServiceMetrics metrics;
  OpsState* ops = nullptr;  // the server's; set before Start
  // Starts accepting again after a pause (see MayAccept); set before Start.
  std::function<void()> resume_accept;
  Mutex mu;
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Every session from the moment its upgrade is accepted, so that the check
  // against max_sessions and the count are one step under one lock. A
  // detached session keeps its place.
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mu);
  CondVar sessions_done;  // the map became empty
  size_t handshakes GUARDED_BY(mu) = 0;  // connections not yet a WebSocket
  size_t shedding GUARDED_BY(mu) = 0;    // of them, asked to close
  HandshakeList handshake_list GUARDED_BY(mu);
  bool accept_paused GUARDED_BY(mu) = false;
  // Sessions a resume may reach, by their token's digest (the token itself
  // is kept nowhere else but in its session).
  std::unordered_map<std::string, std::shared_ptr<Conversation>> resumable GUARDED_BY(mu);
  std::unique_ptr<boost::asio::ssl::context> tls;  // null: ws:// only
  std::unique_ptr<BrowserAccess> browser;  // the page, tickets, origins
  // What the node can hear; null without decoders (nothing to be full of).
  std::unique_ptr<HearingCapacity> hearing;
  std::atomic<bool> hearing_full{false};
  // Destroyed before the members above: handlers that die with it unregister.
  boost::asio::io_context ioc;
  boost::asio::thread_pool answer_pool;
  LookAhead look_ahead;  // on answer_pool

  size_t SessionCount() {
    MutexLock lock(&mu);
    return sessions.size();
  }

  // The hearing figures brought up to date.
  HearingCapacity::Figures HearingFigures() {
    const auto now = HearingCapacity::Clock::now();
    const perception::DecodingTotals t = config.decoders->totals();
    // Every upgrade and health check comes here: the process's CPU in one
    // call, not the scrape's /proc reads.
    hearing->Update(HearingReading{t.offered_s, t.decoded_s, t.cpu_s, ProcessCpuSeconds()}, now);
    return hearing->figures(now);
  }

  // Whether one more session can be heard here; the log says when that
  // changes.
  bool HearingAdmits() {
    if (!hearing) return true;
    const HearingCapacity::Figures f = HearingFigures();
    const bool admits = hearing->Admits(HearingCapacity::Clock::now());
    if (hearing_full.exchange(!admits) == admits) {
      Log(LogLevel::kInfo,
          std::string(admits ? "hearing has room again" : "hearing full: new sessions refused") +
              " (" + std::to_string(f.demand) + " speakers at once expected of a capacity of " +
              std::to_string(f.capacity) + ", " + std::to_string(f.cost) +
              " CPU s per second of speech)");
    }
    return admits;
  }

  // A session id with its place taken, or 0 when max_sessions are open.
  uint64_t ReserveSession() {
    MutexLock lock(&mu);
    if (sessions.size() >= config.max_sessions) return 0;
    const uint64_t id = next_id++;
    sessions[id];
    return id;
  }

  void RegisterSession(uint64_t id, std::weak_ptr<SessionBase> session) {
    MutexLock lock(&mu);
    sessions[id] = std::move(session);
  }

  void ReleaseSession(uint64_t id) {
    MutexLock lock(&mu);
    sessions.erase(id);
    if (sessions.empty()) sessions_done.SignalAll();
  }

  void AddResumable(const std::string& token_digest, std::shared_ptr<Conversation> conversation) {
    MutexLock lock(&mu);
    resumable[token_digest] = std::move(conversation);
  }

  void DropResumable(const std::string& token_digest) {
    std::shared_ptr<Conversation> gone;  // let go outside the lock
    MutexLock lock(&mu);
    auto it = resumable.find(token_digest);
    if (it == resumable.end()) return;
    gone = std::move(it->second);
    resumable.erase(it);
  }

  std::shared_ptr<Conversation> FindResumable(const std::string& token_digest) {
    MutexLock lock(&mu);
    auto it = resumable.find(token_digest);
    return it == resumable.end() ? nullptr : it->second;
  }

  // A connection was accepted: it takes a place among those in the
  // handshake. Past max_handshakes the one that has been in its handshake
  // longest is shed (closed), so that connections which never finish (silent,
  // half-sent, trickling) can never keep a new client out.
  HandshakeList::iterator AdmitHandshake() {
    std::function<void()> shed;
    HandshakeList::iterator place;
    {
      MutexLock lock(&mu);
      place = handshake_list.insert(handshake_list.end(), HandshakeEntry{});
      ++handshakes;
      if (handshakes - shedding > config.max_handshakes) {
        for (HandshakeEntry& oldest : handshake_list) {
          if (oldest.shed_asked) continue;
          oldest.shed_asked = true;
          ++shedding;
          shed = oldest.shed;  // empty until its holder has set it
          break;
        }
        metrics.Refused(Refusal::kHandshakeShed);
      }
    }
    if (shed) shed();
    return place;
  }

  // The holder of `place` tells how to close it; at once when it was shed
  // meanwhile.
  void SetShedder(HandshakeList::iterator place, std::function<void()> shed) {
    {
      MutexLock lock(&mu);
      if (!place->shed_asked) {
        place->shed = std::move(shed);
        return;
      }
    }
    shed();
  }

  // False while as many shed connections are still closing as may be in
  // the handshake: accepting pauses (new connections wait in the kernel's
  // backlog) until EndHandshake. Keeps the sockets held bounded by twice
  // max_handshakes.
  bool MayAccept() {
    MutexLock lock(&mu);
    if (handshakes >= 2 * config.max_handshakes) {
      accept_paused = true;
      return false;
    }
    return true;
  }

  void EndHandshake(HandshakeList::iterator place) {
    bool resume = false;
    {
      MutexLock lock(&mu);
      if (place->shed_asked) --shedding;
      handshake_list.erase(place);
      --handshakes;
      resume = accept_paused;
      accept_paused = false;
    }
    if (resume && !shutting_down && resume_accept) resume_accept();
  }

  // Connections in the handshake, less those shed and closing.
  size_t HandshakeCount() {
    MutexLock lock(&mu);
    return handshakes - shedding;
  }
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_SERVER_STATE_H_
