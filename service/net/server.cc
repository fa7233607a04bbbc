// The listener and the per-connection sessions on Boost.Beast; the only file
// of the service that sees Asio or Beast (with boost_src.cc).
#include "net/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answer/answer.h"
#include "log.h"
#include "zorvik/mutex.h"
#include "dialog/protocol.h"

namespace zorvik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Ends the session because the service stops; safe from any thread.
  virtual void Shutdown() = 0;
};

// What the listener and every connection share; outlives all of them.
struct Shared {
  explicit Shared(ServerConfig c)
      : config(std::move(c)),
        sessions_done(&mu),
        answer_pool(static_cast<size_t>(std::max(1, config.answer_threads))) {
    config.session.recognizers = config.recognizers.get();
  }

  ServerConfig config;
  std::atomic<bool> shutting_down{false};
  // Starts accepting again after a pause at max_handshakes; set before Start.
  std::function<void()> resume_accept;
  Mutex mu;
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Every session from the moment its upgrade is accepted, so that the check
  // against max_sessions and the count are one step under one lock.
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mu);
  CondVar sessions_done;  // the map became empty
  size_t handshakes GUARDED_BY(mu) = 0;  // connections not yet a WebSocket
  bool accept_paused GUARDED_BY(mu) = false;
  std::unique_ptr<ssl::context> tls;  // null: ws:// only
  // Destroyed before the members above: handlers that die with it unregister.
  net::io_context ioc;
  net::thread_pool answer_pool;

  size_t SessionCount() {
    MutexLock lock(&mu);
    return sessions.size();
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

  // False at max_handshakes: the listener then stops accepting (new
  // connections wait in the kernel's backlog) until one ends its handshake.
  bool BeginHandshake() {
    MutexLock lock(&mu);
    if (handshakes >= config.max_handshakes) {
      accept_paused = true;
      return false;
    }
    ++handshakes;
    return true;
  }

  void EndHandshake() {
    bool resume = false;
    {
      MutexLock lock(&mu);
      --handshakes;
      resume = accept_paused;
      accept_paused = false;
    }
    if (resume && !shutting_down && resume_accept) resume_accept();
  }

  size_t HandshakeCount() {
    MutexLock lock(&mu);
    return handshakes;
  }
};

// One connection's place among those in the handshake, from accept until
// its WebSocket is open or it is gone; moves along with the connection.
class HandshakeSlot {
 public:
  HandshakeSlot() = default;
  explicit HandshakeSlot(Shared* shared) : s_(shared) {}
  HandshakeSlot(HandshakeSlot&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  HandshakeSlot& operator=(HandshakeSlot&& other) noexcept {
    Release();
    s_ = std::exchange(other.s_, nullptr);
    return *this;
  }
  ~HandshakeSlot() { Release(); }

  void Release() {
    if (s_ != nullptr) std::exchange(s_, nullptr)->EndHandshake();
  }

 private:
  Shared* s_ = nullptr;
};

std::string PeerOf(tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// ---------------------------------------------------------------------------
// WebSocket session: one conversation. Everything runs on the stream's strand.
// ---------------------------------------------------------------------------

template <class Stream>
class WsSession : public SessionBase,
                  public SessionHost,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // `id` comes from Shared::ReserveSession.
  WsSession(Shared& shared, Stream&& stream, uint64_t id, HandshakeSlot slot, const char* scheme,
            std::string peer)
      : s_(shared),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        id_(id),
        handshake_(std::move(slot)),
        scheme_(scheme),
        peer_(std::move(peer)) {}

  ~WsSession() override { s_.ReleaseSession(id_); }

  // On the strand, with the upgrade request already read.
  void Run(http::request<http::string_body> req) {
    s_.RegisterSession(id_, this->shared_from_this());
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket timeouts take over
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = Ms(s_.config.handshake_timeout_ms);
    timeout.idle_timeout = Ms(s_.config.ws_idle_timeout_ms);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(kMaxTextFrame);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zorvik-service"); }));
    // Once both close frames are through, the conversation is over: only the
    // TCP teardown is left, which waits on the client's side of the socket.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && closing_) s_.ReleaseSession(id_);
    });
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
  }

  void Shutdown() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->session_ && !self->done_) {
        self->Guarded([&] {
          self->session_->Fail(kFailShuttingDown, "the service is shutting down", kCloseGoingAway);
        });
      }
    });
  }

  // SessionHost
  void SendText(std::string text) override { Queue(true, std::move(text)); }
  void SendBinary(std::string bytes) override { Queue(false, std::move(bytes)); }

  void Finish(int ws_code) override {
    finishing_ = true;
    close_code_ = ws_code;
    if (ws_code == kCloseNormal) {
      // After `stopped` the client starts the close; close ourselves if it does not.
      close_timer_.expires_after(Ms(s_.config.close_wait_ms));
      close_timer_.async_wait(
          beast::bind_front_handler(&WsSession::OnCloseWait, this->shared_from_this()));
    } else if (!writing_) {
      DoClose();
    }
  }

  void MakeAnswer(uint64_t ticket, const TurnFacts& facts,
                  const DownstreamAudio& audio) override {
    auto self = this->shared_from_this();
    net::post(s_.answer_pool, [self, ticket, facts, audio] {
      std::vector<WireChunk> chunks;
      std::string text;
      Status status;
      try {
        text = ComposeAnswerText(facts, self->s_.config.looker.get());
        status = MakeAnswerAudio(text, audio, &chunks);
      } catch (const std::exception& e) {
        status = Status::Internal(e.what());
      }
      net::post(self->executor_, [self, ticket, status, text = std::move(text),
                                  chunks = std::move(chunks)]() mutable {
        if (self->done_ || !self->session_) return;
        self->Guarded([&] {
          self->session_->OnAnswerReady(ticket, status, std::move(text), std::move(chunks),
                                        Clock::now());
        });
      });
    });
  }

  void Log(const std::string& line) override {
    zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) + ": " + line);
  }

  bool Recording() const override { return !s_.config.record_dir.empty() && !record_failed_; }

  void Record(const Json::Value& line) override {
    if (!record_.is_open()) {
      const std::string path =
          s_.config.record_dir + "/session-" + std::to_string(id_) + ".jsonl";
      record_.open(path, std::ios::out | std::ios::app);
      if (!record_) {
        record_failed_ = true;
        Log("cannot write the record " + path);
        return;
      }
    }
    record_ << WriteJson(line) << '\n';
    record_.flush();
  }

 private:
  // Runs a call into the session; nothing it throws escapes the handler.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      zorvik::Log(LogLevel::kError,
                  "session " + std::to_string(id_) + ": internal error: " + e.what());
      Abort();
      return;
    }
    Rearm();
  }

  void OnAccept(error_code ec) {
    handshake_.Release();
    if (ec) {
      zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) +
                                       ": WebSocket handshake failed: " + ec.message());
      return Done();
    }
    session_ = std::make_unique<Session>(s_.config.session, this);
    Log("open (" + scheme_ + ") from " + peer_);
    Guarded([&] {
      session_->OnOpen(Clock::now());
      if (s_.shutting_down) {
        session_->Fail(kFailShuttingDown, "the service is shutting down", kCloseGoingAway);
      }
    });
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
  }

  void OnRead(error_code ec, std::size_t) {
    if (ec) {
      if (ec == websocket::error::closed) {
        if (!finishing_) Log("closed by the client without stop");
      } else if (ec == websocket::error::message_too_big) {
        Log("a frame over " + std::to_string(kMaxTextFrame) + " bytes: closed 1009");
      } else if (ec == beast::error::timeout) {
        Log("nothing from the client for " + std::to_string(s_.config.ws_idle_timeout_ms / 1000) +
            " s: dropped");
      } else if (ec != net::error::operation_aborted && !done_ && !finishing_) {
        // After `stopped` or `failed` a client may just hang up.
        Log("connection lost: " + ec.message());
      }
      return Done();
    }
    if (!done_) {
      // A flat buffer holds the message in one piece: audio is read in place.
      const auto* bytes = static_cast<const char*>(buffer_.data().data());
      const size_t size = buffer_.size();
      const bool text = ws_.got_text();
      Guarded([&] {
        if (text) {
          session_->OnText(std::string(bytes, size), Clock::now());
        } else {
          session_->OnBinary(reinterpret_cast<const uint8_t*>(bytes), size, Clock::now());
        }
      });
    }
    buffer_.consume(buffer_.size());
    if (!done_) DoRead();
  }

  void Queue(bool text, std::string data) {
    if (closing_ || done_) return;
    queued_bytes_ += data.size();
    if (queued_bytes_ > s_.config.max_queued_bytes) {
      Log("the client does not read: dropped with " + std::to_string(queued_bytes_) +
          " bytes queued");
      return Abort();
    }
    queue_.push_back({text, std::move(data)});
    if (!writing_) DoWrite();
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(queue_.front().text);
    ws_.async_write(net::buffer(queue_.front().data),
                    beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
  }

  void OnWrite(error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      if (ec != net::error::operation_aborted && !done_) Log("write failed: " + ec.message());
      return Done();
    }
    queued_bytes_ -= queue_.front().data.size();
    queue_.pop_front();
    if (!queue_.empty()) return DoWrite();
    if (finishing_ && close_code_ != kCloseNormal) DoClose();
  }

  void OnCloseWait(error_code ec) {
    if (ec || done_) return;
    if (writing_) {
      // Still sending `stopped` to a slow reader: the close follows the write.
      close_code_ = kCloseGoingAway;
      return;
    }
    DoClose();
  }

  void DoClose() {
    if (closing_ || done_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(static_cast<uint16_t>(close_code_)),
                    beast::bind_front_handler(&WsSession::OnClose, this->shared_from_this()));
  }

  void OnClose(error_code) { Done(); }

  // Drops the connection at once (a client that does not read, a bug).
  void Abort() { Done(); }

  // The end of the connection, however it came: the socket is closed so that
  // a read or write still pending ends now and the session can go.
  void Done() {
    if (done_) return;
    done_ = true;
    // The place is free now, not when the last handler lets go of this object
    // (an answer still being made off the strand holds it): shutdown waits
    // for connections, not for workers.
    s_.ReleaseSession(id_);
    timer_.cancel();
    close_timer_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (session_) {
      Guarded([&] { session_->OnConnectionLost(); });
      Log("closed");
    }
  }

  void Rearm() {
    if (done_ || !session_) return;
    const std::optional<TimePoint> at = session_->NextDeadline();
    if (!at) {
      if (armed_) timer_.cancel();
      armed_ = false;
      return;
    }
    if (armed_ && armed_at_ == *at) return;
    armed_ = true;
    armed_at_ = *at;
    timer_.expires_at(*at);
    timer_.async_wait(beast::bind_front_handler(&WsSession::OnTimer, this->shared_from_this()));
  }

  void OnTimer(error_code ec) {
    if (ec == net::error::operation_aborted || done_) return;
    armed_ = false;
    // Behind whatever is queued on the strand already (a frame read while
    // the threads were busy), so the session decides with what has come.
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->done_) return;
      self->Guarded([&] { self->session_->OnTimer(Clock::now()); });
    });
  }

  bool InputWaiting() override {
    error_code ec;
    const size_t unread = beast::get_lowest_layer(ws_).socket().available(ec);
    return (!ec && unread > 0) || buffer_.size() > 0;
  }

  struct Out {
    bool text;
    std::string data;
  };

  Shared& s_;
  websocket::stream<Stream> ws_;
  // The strand, kept apart so that other threads can post to it without
  // touching the stream.
  const typename websocket::stream<Stream>::executor_type executor_;
  beast::flat_buffer buffer_;
  net::steady_timer timer_;
  net::steady_timer close_timer_;
  const uint64_t id_;
  HandshakeSlot handshake_;
  const std::string scheme_;
  const std::string peer_;
  std::unique_ptr<Session> session_;
  std::deque<Out> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool finishing_ = false;
  bool closing_ = false;
  bool done_ = false;
  int close_code_ = kCloseNormal;
  bool armed_ = false;
  TimePoint armed_at_{};
  std::ofstream record_;
  bool record_failed_ = false;
};

// ---------------------------------------------------------------------------
// HTTP: the upgrade request, with the path, key and capacity checks.
// ---------------------------------------------------------------------------

template <class Derived>
class HttpSession {
 public:
  HttpSession(Shared& shared, beast::flat_buffer buffer, HandshakeSlot slot)
      : s_(shared), buffer_(std::move(buffer)), handshake_(std::move(slot)) {}

 protected:
  Derived& derived() { return static_cast<Derived&>(*this); }

  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kMaxUpgradeHeaderBytes);
    parser_->body_limit(4096);
    beast::get_lowest_layer(derived().stream()).expires_after(Ms(s_.config.handshake_timeout_ms));
    http::async_read(derived().stream(), buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnRead, derived().shared_from_this()));
  }

  void OnRead(error_code ec, std::size_t) {
    const std::string peer = PeerOf(beast::get_lowest_layer(derived().stream()).socket());
    if (ec == http::error::header_limit) {
      return Refuse(http::status::request_header_fields_too_large, kFailTooLarge,
                    "upgrade request headers over " + std::to_string(kMaxUpgradeHeaderBytes) +
                        " bytes",
                    peer);
    }
    if (ec) return;  // closed, timed out or not HTTP: nothing to answer
    http::request<http::string_body> req = parser_->release();
    const beast::string_view target = req.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    if (path != kInferencePath) {
      return Refuse(http::status::not_found, kFailProtocol, "no such path", peer);
    }
    if (!websocket::is_upgrade(req)) {
      return Refuse(http::status::upgrade_required, kFailProtocol, "a WebSocket upgrade is needed",
                    peer);
    }
    const ApiKeys::Verdict verdict =
        s_.config.keys.Check(std::string(req[http::field::authorization]));
    if (verdict != ApiKeys::Verdict::kAccepted) {
      const char* why = verdict == ApiKeys::Verdict::kMissing     ? "API key missing"
                        : verdict == ApiKeys::Verdict::kMalformed ? "Authorization malformed"
                                                                  : "API key refused";
      return Refuse(http::status::unauthorized, kFailKeyRefused, why, peer);
    }
    if (s_.shutting_down) {
      return Refuse(http::status::service_unavailable, kFailShuttingDown,
                    "the service is shutting down", peer);
    }
    const uint64_t id = s_.ReserveSession();
    if (id == 0) {
      return Refuse(http::status::service_unavailable, kFailBusy, "too many sessions", peer);
    }
    derived().StartWebSocket(std::move(req), peer, id, std::move(handshake_));
  }

  void Refuse(http::status status, int code, const std::string& message, const std::string& peer) {
    zorvik::Log(LogLevel::kInfo, "refused an upgrade from " + peer + ": " +
                                     std::to_string(static_cast<int>(status)) + " " + message);
    Json::Value body(Json::objectValue);
    body["code"] = code;
    body["message"] = message;
    res_.emplace(status, 11);
    res_->set(http::field::server, "zorvik-service");
    res_->set(http::field::content_type, "application/json");
    if (status == http::status::unauthorized) res_->set(http::field::www_authenticate, "Bearer");
    if (status == http::status::upgrade_required) res_->set(http::field::upgrade, "websocket");
    res_->keep_alive(false);
    res_->body() = WriteJson(body);
    res_->prepare_payload();
    http::async_write(derived().stream(), *res_,
                      beast::bind_front_handler(&HttpSession::OnWrite, derived().shared_from_this()));
  }

  void OnWrite(error_code ec, std::size_t) {
    if (ec) return;
    derived().DoEof();
  }

  // After a refusal the client may still be sending (a header block over the
  // limit): closing with its bytes unread would reset the connection and
  // could lose the answer on its way. So read and drop them for a bounded
  // time and amount first.
  void DoDrain() {
    auto& lowest = beast::get_lowest_layer(derived().stream());
    error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(Ms(kDrainMs));
    drain_.resize(4096);
    lowest.async_read_some(net::buffer(drain_),
                           beast::bind_front_handler(&HttpSession::OnDrain,
                                                     derived().shared_from_this()));
  }

  void OnDrain(error_code ec, std::size_t n) {
    drained_ += n;
    if (ec || drained_ > kMaxDrainBytes) return;  // EOF, time is up, or too much: closed
    auto& lowest = beast::get_lowest_layer(derived().stream());
    lowest.async_read_some(net::buffer(drain_),
                           beast::bind_front_handler(&HttpSession::OnDrain,
                                                     derived().shared_from_this()));
  }

  static constexpr int kDrainMs = 1000;
  static constexpr size_t kMaxDrainBytes = 1 << 20;

  Shared& s_;
  beast::flat_buffer buffer_;
  HandshakeSlot handshake_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::vector<char> drain_;
  size_t drained_ = 0;
};

class PlainHttpSession : public HttpSession<PlainHttpSession>,
                         public std::enable_shared_from_this<PlainHttpSession> {
 public:
  PlainHttpSession(Shared& shared, beast::tcp_stream&& stream, beast::flat_buffer buffer,
                   HandshakeSlot slot)
      : HttpSession(shared, std::move(buffer), std::move(slot)), stream_(std::move(stream)) {}

  void Run() { DoRead(); }
  beast::tcp_stream& stream() { return stream_; }

  void StartWebSocket(http::request<http::string_body> req, const std::string& peer, uint64_t id,
                      HandshakeSlot slot) {
    std::make_shared<WsSession<beast::tcp_stream>>(s_, std::move(stream_), id, std::move(slot),
                                                   "ws", peer)
        ->Run(std::move(req));
  }

  void DoEof() { DoDrain(); }

 private:
  beast::tcp_stream stream_;
};

class SslHttpSession : public HttpSession<SslHttpSession>,
                       public std::enable_shared_from_this<SslHttpSession> {
 public:
  SslHttpSession(Shared& shared, beast::tcp_stream&& stream, beast::flat_buffer buffer,
                 HandshakeSlot slot)
      : HttpSession(shared, std::move(buffer), std::move(slot)),
        stream_(std::move(stream), *shared.tls) {}

  void Run() {
    beast::get_lowest_layer(stream_).expires_after(Ms(s_.config.handshake_timeout_ms));
    // The bytes read to tell TLS apart are the start of the handshake.
    stream_.async_handshake(
        ssl::stream_base::server, buffer_.data(),
        beast::bind_front_handler(&SslHttpSession::OnHandshake, shared_from_this()));
  }

  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

  void StartWebSocket(http::request<http::string_body> req, const std::string& peer, uint64_t id,
                      HandshakeSlot slot) {
    std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(
        s_, std::move(stream_), id, std::move(slot), "wss", peer)
        ->Run(std::move(req));
  }

  // close_notify first; whatever the client still sends then is dropped.
  void DoEof() {
    beast::get_lowest_layer(stream_).expires_after(Ms(s_.config.close_wait_ms));
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->DoDrain(); });
  }

 private:
  void OnHandshake(error_code ec, std::size_t used) {
    if (ec) {
      // Typically a client that does not trust the certificate.
      zorvik::Log(LogLevel::kInfo, "TLS handshake from " +
                                       PeerOf(beast::get_lowest_layer(stream_).socket()) +
                                       " failed: " + ec.message());
      return;
    }
    buffer_.consume(used);
    DoRead();
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
};

// Tells TLS clients from plain ones by their first bytes.
class DetectSession : public std::enable_shared_from_this<DetectSession> {
 public:
  DetectSession(Shared& shared, tcp::socket&& socket, HandshakeSlot slot)
      : s_(shared), stream_(std::move(socket)), handshake_(std::move(slot)) {}

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&DetectSession::OnRun, shared_from_this()));
  }

 private:
  void OnRun() {
    stream_.expires_after(Ms(s_.config.handshake_timeout_ms));
    beast::async_detect_ssl(stream_, buffer_,
                            beast::bind_front_handler(&DetectSession::OnDetect, shared_from_this()));
  }

  void OnDetect(error_code ec, bool tls) {
    if (ec) return;
    if (tls) {
      if (!s_.tls) {
        zorvik::Log(LogLevel::kInfo, "a TLS client on a ws://-only service: dropped");
        return;
      }
      std::make_shared<SslHttpSession>(s_, std::move(stream_), std::move(buffer_),
                                       std::move(handshake_))
          ->Run();
    } else {
      std::make_shared<PlainHttpSession>(s_, std::move(stream_), std::move(buffer_),
                                         std::move(handshake_))
          ->Run();
    }
  }

  Shared& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  HandshakeSlot handshake_;
};

// ---------------------------------------------------------------------------
// Listener
// ---------------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(Shared& shared)
      : s_(shared), acceptor_(net::make_strand(shared.ioc)), retry_timer_(acceptor_.get_executor()) {}

  Status Open(const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Status::Error(Status::kUnavailable, ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return Status::Ok();
  }

  uint16_t port() const { return port_; }

  void Start() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
  }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
      self->retry_timer_.cancel();
    });
  }

  // After a pause at max_handshakes; from any thread.
  void Resume() {
    net::post(acceptor_.get_executor(),
              beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
  }

 private:
  void DoAccept() {
    if (!acceptor_.is_open()) return;
    // At the limit, wait: the handshake that ends next calls Resume.
    if (!s_.BeginHandshake()) return;
    slot_ = HandshakeSlot(&s_);
    acceptor_.async_accept(net::make_strand(s_.ioc),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    HandshakeSlot slot = std::move(slot_);
    if (!acceptor_.is_open()) return;
    if (ec) {
      // E.g. out of file descriptors: wait a little instead of spinning.
      zorvik::Log(LogLevel::kWarning, "accept failed: " + ec.message());
      retry_timer_.expires_after(Ms(100));
      retry_timer_.async_wait([self = shared_from_this()](error_code wait_ec) {
        if (!wait_ec && self->acceptor_.is_open()) self->DoAccept();
      });
      return;
    }
    // Events go out in small frames back to back; without this, Nagle's
    // algorithm and the peer's delayed ACK hold every second one ~40 ms.
    error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    std::make_shared<DetectSession>(s_, std::move(socket), std::move(slot))->Run();
    DoAccept();
  }

  Shared& s_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  HandshakeSlot slot_;  // of the accept in progress
  uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

class ServerImpl : public Server {
 public:
  explicit ServerImpl(ServerConfig config) : s_(std::move(config)) {}

  ~ServerImpl() override { Shutdown(); }

  Status Init() {
    if (!s_.config.cert_file.empty()) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
      error_code ec;
      ctx->use_certificate_chain_file(s_.config.cert_file, ec);
      if (ec) return Status::InvalidArgument("certificate " + s_.config.cert_file + ": " + ec.message());
      ctx->use_private_key_file(s_.config.key_file, ssl::context::pem, ec);
      if (ec) return Status::InvalidArgument("key " + s_.config.key_file + ": " + ec.message());
      if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        return Status::InvalidArgument("the key does not match the certificate");
      }
      s_.tls = std::move(ctx);
    }
    error_code ec;
    const net::ip::address address = net::ip::make_address(s_.config.host, ec);
    if (ec) return Status::InvalidArgument("bad listen address " + s_.config.host);
    listener_ = std::make_shared<Listener>(s_);
    s_.resume_accept = [weak = std::weak_ptr<Listener>(listener_)] {
      if (auto listener = weak.lock()) listener->Resume();
    };
    return listener_->Open(tcp::endpoint(address, s_.config.port));
  }

  uint16_t port() const override { return listener_->port(); }

  void Start() override {
    listener_->Start();
    const int n = std::max(1, s_.config.threads);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { RunLoop(); });
  }

  void Shutdown() override {
    if (shut_down_.exchange(true)) return;
    s_.shutting_down = true;
    if (listener_) listener_->Close();
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      MutexLock lock(&s_.mu);
      for (auto& entry : s_.sessions) {
        if (auto session = entry.second.lock()) live.push_back(std::move(session));
      }
    }
    for (auto& session : live) session->Shutdown();
    live.clear();
    // Sessions send `failed` 1009 and close; the wait ends when the last one
    // is gone, or after the bound.
    const auto give_up = Clock::now() + Ms(s_.config.close_wait_ms + 1000);
    if (!threads_.empty()) {
      MutexLock lock(&s_.mu);
      while (!s_.sessions.empty() && s_.sessions_done.WaitUntil(give_up)) {
      }
    }
    s_.ioc.stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    s_.answer_pool.stop();
    s_.answer_pool.join();
  }

  size_t ActiveSessions() const override { return s_.SessionCount(); }
  size_t Handshakes() const override { return s_.HandshakeCount(); }

 private:
  void RunLoop() {
    // A handler that throws must not end the thread or the process.
    for (;;) {
      try {
        s_.ioc.run();
        return;
      } catch (const std::exception& e) {
        zorvik::Log(LogLevel::kError, std::string("handler failed: ") + e.what());
      }
    }
  }

  mutable Shared s_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> threads_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

std::unique_ptr<Server> Server::Create(ServerConfig config, Status* status) {
  auto server = std::make_unique<ServerImpl>(std::move(config));
  *status = server->Init();
  if (!status->ok()) return nullptr;
  return server;
}

}  // namespace zorvik
