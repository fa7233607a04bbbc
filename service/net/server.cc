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

#include "log.h"
#include "zorvik/mutex.h"
#include "dialog/protocol.h"
#include "dialog/resume.h"
#include "net/browser/browser_access.h"
#include "net/conversation.h"
#include "net/http_endpoints.h"
#include "net/link.h"
#include "net/server_state.h"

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

const char kHearingFullMessage[] = "the node hears as many speakers as it can";

// One connection's place among those in the handshake, from accept until
// its WebSocket is open or it is gone; moves along with the connection.
class HandshakeSlot {
 public:
  HandshakeSlot() = default;
  HandshakeSlot(Shared* shared, HandshakeList::iterator place) : s_(shared), place_(place) {}
  HandshakeSlot(HandshakeSlot&& other) noexcept
      : s_(std::exchange(other.s_, nullptr)), place_(other.place_) {}
  HandshakeSlot& operator=(HandshakeSlot&& other) noexcept {
    Release();
    s_ = std::exchange(other.s_, nullptr);
    place_ = other.place_;
    return *this;
  }
  ~HandshakeSlot() { Release(); }

  bool held() const { return s_ != nullptr; }

  // `holder` now holds the connection: a shed closes it on its strand
  // (holder->Shed(), which does nothing once the holder has handed the
  // connection on). Called by each holder in turn, on the strand; the
  // executor is taken here because the shed may come from any thread.
  template <class Holder>
  void HeldBy(const std::shared_ptr<Holder>& holder) {
    if (s_ == nullptr) return;
    std::weak_ptr<Holder> weak = holder;
    s_->SetShedder(place_, [weak, executor = holder->executor()] {
      if (auto self = weak.lock()) net::post(executor, [self] { self->Shed(); });
    });
  }

  void Release() {
    if (s_ != nullptr) std::exchange(s_, nullptr)->EndHandshake(place_);
  }

 private:
  Shared* s_ = nullptr;
  HandshakeList::iterator place_;
};

std::string PeerOf(tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// ---------------------------------------------------------------------------
// WebSocket connection: one connection's life. Its frames go to the
// conversation it is attached to (a resume switches it to another); what the
// conversation sends comes back through the Link calls. Everything here runs
// on the stream's strand.
// ---------------------------------------------------------------------------

template <class Stream>
class WsSession : public Link, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // `id` comes from Shared::ReserveSession; `resumable`: the client offered
  // version 2 and the service speaks it; `weighed`: the upgrade was weighed
  // against what the node can hear (false when it said it brings a resume).
  WsSession(Shared& shared, Stream&& stream, uint64_t id, HandshakeSlot slot, const char* scheme,
            std::string peer, bool resumable, bool weighed, const UpgradeVerdict& access)
      : s_(shared),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        id_(id),
        handshake_(std::move(slot)),
        scheme_(scheme),
        peer_(std::move(peer)),
        resumable_(resumable),
        weighed_(weighed),
        key_(access.key),
        refusal_code_(access.accepted ? 0 : access.code),
        refusal_(access.accepted ? "" : access.message) {}

  // On the strand, with the upgrade request already read.
  void Run(http::request<http::string_body> req) {
    handshake_.HeldBy(this->shared_from_this());
    conversation_ = std::make_shared<Conversation>(s_, id_, resumable_, key_);
    s_.RegisterSession(id_, conversation_);
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket timeouts take over
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = Ms(s_.config.handshake_timeout_ms);
    timeout.idle_timeout = Ms(s_.config.ws_idle_timeout_ms);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(kMaxTextFrame);
    ws_.set_option(websocket::stream_base::decorator(
        [resumable = resumable_](websocket::response_type& res) {
          res.set(http::field::server, "zorvik-service");
          if (resumable) res.set(http::field::sec_websocket_protocol, kResumeSubprotocol);
        }));
    // Once both close frames are through, the conversation is over: only the
    // TCP teardown is left, which waits on the client's side of the socket.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && closing_) conversation_->OnLinkClosed(this);
    });
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
  }

  auto executor() const { return executor_; }

  // Shed before its WebSocket opened: OnAccept hears of it.
  void Shed() {
    if (!handshake_.held() || done_) return;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Link
  void Write(bool text, SharedBytes data) override {
    net::post(executor_, [self = this->shared_from_this(), text, data = std::move(data)]() mutable {
      self->Queue(text, std::move(data));
    });
  }

  void Finish(int ws_code) override {
    net::post(executor_, [self = this->shared_from_this(), ws_code] { self->DoFinish(ws_code); });
  }

  void Drop() override {
    net::post(executor_, [self = this->shared_from_this()] {
      self->dropped_ = true;
      self->Done("");
    });
  }

  void Post(std::function<void()> fn) override {
    net::post(executor_, [self = this->shared_from_this(), fn = std::move(fn)] { fn(); });
  }

  bool InputWaiting() override {
    error_code ec;
    const size_t unread = beast::get_lowest_layer(ws_).socket().available(ec);
    return (!ec && unread > 0) || buffer_.size() > 0;
  }

 private:
  void DoFinish(int ws_code) {
    if (done_) return;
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

  void OnAccept(error_code ec) {
    handshake_.Release();
    if (ec) {
      zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) +
                                       ": WebSocket handshake failed: " + ec.message());
      conversation_->Abandon();
      done_ = true;
      return;
    }
    conversation_->Open(this->shared_from_this(), scheme_, peer_);
    if (refusal_code_ != 0) {
      zorvik::Log(LogLevel::kInfo, "refused an upgrade from " + peer_ + ": " + refusal_);
      conversation_->Refuse(refusal_code_, refusal_);
    }
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
  }

  void OnRead(error_code ec, std::size_t) {
    if (ec) {
      std::string why;
      if (ec == websocket::error::closed) {
        if (!finishing_) why = "closed by the client without stop";
      } else if (ec == websocket::error::message_too_big) {
        why = "a frame over " + std::to_string(kMaxTextFrame) + " bytes: closed 1009";
      } else if (ec == beast::error::timeout) {
        why = "nothing from the client for " + std::to_string(s_.config.ws_idle_timeout_ms / 1000) +
              " s: dropped";
      } else if (ec != net::error::operation_aborted && !done_ && !finishing_) {
        // After `stopped` or `failed` a client may just hang up.
        why = "connection lost: " + ec.message();
      }
      return Done(why);
    }
    if (!done_) {
      // A flat buffer holds the message in one piece: audio is read in place.
      const auto* bytes = static_cast<const char*>(buffer_.data().data());
      const size_t size = buffer_.size();
      s_.metrics.Received(size);
      if (!ws_.got_text()) {
        conversation_->OnBinary(this, reinterpret_cast<const uint8_t*>(bytes), size);
      } else {
        std::string text(bytes, size);
        if (!first_frame_seen_ && resumable_ && IsResume(text)) {
          ResumeWith(text);
        } else if (!first_frame_seen_ && s_.draining) {
          conversation_->RefuseFirstFrame(kFailShuttingDown, "the service is draining");
        } else if (!first_frame_seen_ && !weighed_ && !AdmitNewSpeaker()) {
          conversation_->RefuseFirstFrame(kFailBusy, kHearingFullMessage);
        } else {
          conversation_->OnText(this, text);
        }
      }
      first_frame_seen_ = true;
    }
    buffer_.consume(buffer_.size());
    if (!done_) DoRead();
  }

  // An upgrade that said it brings a resume and then starts a session is
  // weighed now, as the upgrade of a new session is.
  bool AdmitNewSpeaker() {
    if (!s_.HearingAdmits()) {
      s_.metrics.Refused(Refusal::kHearingFull);
      zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) + ": refused, from " + peer_ +
                                       ": " + kHearingFullMessage);
      return false;
    }
    if (s_.hearing) s_.hearing->Admitted(HearingCapacity::Clock::now());
    return true;
  }

  static bool IsResume(const std::string& text) {
    Json::Value message;
    return ParseJsonObject(text, &message) && message["type"].isString() &&
           message["type"].asString() == "resume";
  }

  // The first frame asks to resume a session: attach to it, or refuse.
  void ResumeWith(const std::string& text) {
    Json::Value message;
    ResumeRequest request;
    ParseJsonObject(text, &message);
    if (!ParseResume(message, &request)) {
      return conversation_->OnText(this, text);  // not a resume it can read: 1004
    }
    std::shared_ptr<Conversation> target = s_.FindResumable(TokenDigest(request.token));
    if (target && target->Resume(this->shared_from_this(), request, key_)) {
      s_.metrics.Resume(ResumeResult::kResumed);
      zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) + ": resumed a session from " +
                                       peer_);
      conversation_->Abandon();
      conversation_ = std::move(target);
      return;
    }
    zorvik::Log(LogLevel::kInfo, "session " + std::to_string(id_) + ": resume refused");
    s_.metrics.Resume(ResumeResult::kRefused);
    conversation_->RefuseResume();
  }

  void Queue(bool text, SharedBytes data) {
    if (closing_ || done_) return;
    queued_bytes_ += data->size();
    // A resume may queue the whole replay log (itself bounded by the limit)
    // at once, with live frames behind it.
    const size_t limit = s_.config.max_queued_bytes * (resumable_ ? 2 : 1);
    if (queued_bytes_ > limit) {
      return Done("the client does not read: dropped with " + std::to_string(queued_bytes_) +
                  " bytes queued");
    }
    queue_.push_back({text, std::move(data)});
    if (!writing_) DoWrite();
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(queue_.front().text);
    ws_.async_write(net::buffer(*queue_.front().data),
                    beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
  }

  void OnWrite(error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      std::string why;
      if (ec != net::error::operation_aborted && !done_) why = "write failed: " + ec.message();
      return Done(why);
    }
    queued_bytes_ -= queue_.front().data->size();
    s_.metrics.Sent(queue_.front().data->size());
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
    // The close handshake ends when the client closes its socket too; one
    // that answers the close and keeps the socket would hold the session
    // (and a drain) until the handshake timeout. The close wait bounds it.
    close_timer_.expires_after(Ms(s_.config.close_wait_ms));
    close_timer_.async_wait(
        beast::bind_front_handler(&WsSession::OnCloseTimeout, this->shared_from_this()));
  }

  void OnClose(error_code) { Done(""); }

  void OnCloseTimeout(error_code ec) {
    if (ec || done_) return;
    Done("the client kept its socket after the close: closed");
  }

  // The end of the connection, however it came: the socket is closed so that
  // a read or write still pending ends now. The conversation hears of it
  // (and, under version 2, may wait for a resume) unless it let this
  // connection go first.
  void Done(const std::string& why) {
    if (done_) return;
    done_ = true;
    close_timer_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (!dropped_) conversation_->OnLinkLost(this, why);
  }

  struct Out {
    bool text;
    SharedBytes data;
  };

  Shared& s_;
  websocket::stream<Stream> ws_;
  // The strand, kept apart so that other threads can post to it without
  // touching the stream.
  const typename websocket::stream<Stream>::executor_type executor_;
  beast::flat_buffer buffer_;
  net::steady_timer close_timer_;
  const uint64_t id_;
  HandshakeSlot handshake_;
  const std::string scheme_;
  const std::string peer_;
  const bool resumable_;
  const bool weighed_;  // only the first frame asks
  const ApiKeys::Digest key_;
  // Not 0: the upgrade was refused, to be told once the WebSocket is open.
  const int refusal_code_;
  const std::string refusal_;
  std::shared_ptr<Conversation> conversation_;
  std::deque<Out> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool finishing_ = false;
  bool closing_ = false;
  bool done_ = false;
  bool dropped_ = false;
  bool first_frame_seen_ = false;
  int close_code_ = kCloseNormal;
};

// ---------------------------------------------------------------------------
// HTTP: the upgrade request, with the path, key and capacity checks.
// ---------------------------------------------------------------------------

template <class Derived>
class HttpSession {
 public:
  HttpSession(Shared& shared, beast::flat_buffer buffer, HandshakeSlot slot, bool ops)
      : s_(shared), buffer_(std::move(buffer)), handshake_(std::move(slot)), ops_(ops) {}

  auto executor() { return derived().stream().get_executor(); }
  void Shed() {
    if (!handshake_.held()) return;  // the stream went on to the WebSocket
    error_code ec;
    beast::get_lowest_layer(derived().stream()).socket().close(ec);
  }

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
                    peer, Refusal::kTooLarge);
    }
    if (ec) return;  // closed, timed out or not HTTP: nothing to answer
    http::request<http::string_body> req = parser_->release();
    const HttpRequestView view = ViewOf(req);
    if (ops_ || view.path != kInferencePath) {
      if (std::optional<HttpReply> reply = ServeOpsRoute(view.method, view.path, ops_, *s_.ops)) {
        return Reply(*reply, req.method() == http::verb::head);
      }
    }
    if (view.path != kInferencePath) {
      HttpReply reply;
      if (s_.browser->Handle(view, &reply)) return Reply(reply, false);
      return Refuse(http::status::not_found, kFailProtocol, "no such path", peer,
                    Refusal::kNotFound);
    }
    if (!websocket::is_upgrade(req)) {
      return Refuse(http::status::upgrade_required, kFailProtocol, "a WebSocket upgrade is needed",
                    peer, Refusal::kNotUpgrade);
    }
    const UpgradeVerdict access = s_.browser->CheckUpgrade(view);
    if (!access.accepted && !access.in_band) {
      return Refuse(static_cast<http::status>(access.http_status), access.code, access.message,
                    peer, access.code == kFailOriginRefused ? Refusal::kOrigin : Refusal::kKey);
    }
    if (s_.shutting_down) {
      return Refuse(http::status::service_unavailable, kFailShuttingDown,
                    "the service is shutting down", peer, Refusal::kShuttingDown);
    }
    const bool resumable =
        access.accepted && s_.config.resume_window_ms > 0 &&
        OffersSubprotocol(std::string(req[http::field::sec_websocket_protocol]),
                          kResumeSubprotocol);
    // Draining, a version 2 upgrade may bring a resume of a session held
    // here: its first frame tells (WsSession::OnRead).
    if (s_.draining && !resumable) {
      return Refuse(http::status::service_unavailable, kFailShuttingDown,
                    "the service is draining", peer, Refusal::kDraining);
    }
    // A resume brings no new speaker: only new sessions are weighed against
    // what the node can hear (the header is the client's word; its first
    // frame is what counts for the resume itself).
    const bool new_session = !(resumable && req[kResumeHeader] == "1");
    if (new_session && !s_.HearingAdmits()) {
      return Refuse(http::status::service_unavailable, kFailBusy, kHearingFullMessage, peer,
                    Refusal::kHearingFull);
    }
    const uint64_t id = s_.ReserveSession();
    if (id == 0) {
      return Refuse(http::status::service_unavailable, kFailBusy, "too many sessions", peer,
                    Refusal::kBusy);
    }
    if (new_session && s_.hearing) s_.hearing->Admitted(HearingCapacity::Clock::now());
    derived().StartWebSocket(std::move(req), peer, id, std::move(handshake_), resumable,
                             new_session, access);
  }

  HttpRequestView ViewOf(const http::request<http::string_body>& req) {
    HttpRequestView view;
    const std::string target(req.target());
    const size_t query = target.find('?');
    view.method = std::string(req.method_string());
    view.path = target.substr(0, query);
    if (query != std::string::npos) view.query = target.substr(query + 1);
    view.authorization = std::string(req[http::field::authorization]);
    view.origin = std::string(req[http::field::origin]);
    view.tls = Derived::kTls;
    error_code ec;
    auto& socket = beast::get_lowest_layer(derived().stream()).socket();
    const net::ip::address peer = socket.remote_endpoint(ec).address();
    view.peer_loopback =
        !ec && (peer.is_loopback() || (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                                       peer.to_v6().to_v4().is_loopback()));
    view.local_port = socket.local_endpoint(ec).port();
    return view;
  }

  // A reply of the plain HTTP routes (health, metrics, the page's files,
  // the ticket exchange); the connection closes after it. Not cached unless
  // the route says otherwise.
  void Reply(const HttpReply& reply, bool head) {
    res_.emplace(static_cast<http::status>(reply.status), 11);
    res_->set(http::field::server, "zorvik-service");
    res_->set(http::field::content_type, reply.content_type);
    res_->set(http::field::cache_control, "no-store");
    for (const auto& header : reply.headers) res_->set(header.first, header.second);
    res_->keep_alive(false);
    res_->body() = reply.body;
    res_->prepare_payload();
    if (head) res_->body().clear();  // Content-Length stays that of the body
    http::async_write(derived().stream(), *res_,
                      beast::bind_front_handler(&HttpSession::OnWrite, derived().shared_from_this()));
  }

  void Refuse(http::status status, int code, const std::string& message, const std::string& peer,
              Refusal why) {
    s_.metrics.Refused(why);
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
  const bool ops_;  // the operations listener: its routes only
};

class PlainHttpSession : public HttpSession<PlainHttpSession>,
                         public std::enable_shared_from_this<PlainHttpSession> {
 public:
  PlainHttpSession(Shared& shared, beast::tcp_stream&& stream, beast::flat_buffer buffer,
                   HandshakeSlot slot, bool ops)
      : HttpSession(shared, std::move(buffer), std::move(slot), ops), stream_(std::move(stream)) {}

  static constexpr bool kTls = false;
  void Run() {
    handshake_.HeldBy(shared_from_this());
    DoRead();
  }
  beast::tcp_stream& stream() { return stream_; }

  void StartWebSocket(http::request<http::string_body> req, const std::string& peer, uint64_t id,
                      HandshakeSlot slot, bool resumable, bool weighed,
                      const UpgradeVerdict& access) {
    std::make_shared<WsSession<beast::tcp_stream>>(s_, std::move(stream_), id, std::move(slot),
                                                   "ws", peer, resumable, weighed, access)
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
                 HandshakeSlot slot, bool ops)
      : HttpSession(shared, std::move(buffer), std::move(slot), ops),
        stream_(std::move(stream), *shared.tls) {}

  static constexpr bool kTls = true;
  void Run() {
    handshake_.HeldBy(shared_from_this());
    beast::get_lowest_layer(stream_).expires_after(Ms(s_.config.handshake_timeout_ms));
    // The bytes read to tell TLS apart are the start of the handshake.
    stream_.async_handshake(
        ssl::stream_base::server, buffer_.data(),
        beast::bind_front_handler(&SslHttpSession::OnHandshake, shared_from_this()));
  }

  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

  void StartWebSocket(http::request<http::string_body> req, const std::string& peer, uint64_t id,
                      HandshakeSlot slot, bool resumable, bool weighed,
                      const UpgradeVerdict& access) {
    std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(
        s_, std::move(stream_), id, std::move(slot), "wss", peer, resumable, weighed, access)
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
  DetectSession(Shared& shared, tcp::socket&& socket, HandshakeSlot slot, bool ops)
      : s_(shared), stream_(std::move(socket)), handshake_(std::move(slot)), ops_(ops) {}

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&DetectSession::OnRun, shared_from_this()));
  }

  auto executor() { return stream_.get_executor(); }
  void Shed() {
    if (!handshake_.held()) return;  // the stream went on to an HTTP session
    error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void OnRun() {
    handshake_.HeldBy(shared_from_this());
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
                                       std::move(handshake_), ops_)
          ->Run();
    } else {
      std::make_shared<PlainHttpSession>(s_, std::move(stream_), std::move(buffer_),
                                         std::move(handshake_), ops_)
          ->Run();
    }
  }

  Shared& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  HandshakeSlot handshake_;
  const bool ops_;
};

// ---------------------------------------------------------------------------
// Listener
// ---------------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `ops`: the operations listener, which serves only the plain HTTP routes.
  Listener(Shared& shared, bool ops)
      : s_(shared),
        acceptor_(net::make_strand(shared.ioc)),
        retry_timer_(acceptor_.get_executor()),
        ops_(ops) {}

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

  // After a pause (Shared::MayAccept); from any thread.
  void Resume() {
    net::post(acceptor_.get_executor(),
              beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
  }

 private:
  void DoAccept() {
    if (!acceptor_.is_open() || accepting_) return;
    // Paused: the handshake that ends next calls Resume.
    if (!s_.MayAccept()) return;
    accepting_ = true;
    acceptor_.async_accept(net::make_strand(s_.ioc),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    accepting_ = false;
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
    HandshakeSlot slot(&s_, s_.AdmitHandshake());
    std::make_shared<DetectSession>(s_, std::move(socket), std::move(slot), ops_)->Run();
    DoAccept();
  }

  Shared& s_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  bool accepting_ = false;  // an accept is in progress
  uint16_t port_ = 0;
  const bool ops_;
};

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

class ServerImpl : public Server, private OpsState {
 public:
  explicit ServerImpl(ServerConfig config) : s_(std::move(config)) { s_.ops = this; }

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
    Status browser = BrowserAccess::Create(s_.config.browser, s_.config.host, &s_.config.keys,
                                           &s_.browser);
    if (!browser.ok()) return browser;
    error_code ec;
    const net::ip::address address = net::ip::make_address(s_.config.host, ec);
    if (ec) return Status::InvalidArgument("bad listen address " + s_.config.host);
    listener_ = std::make_shared<Listener>(s_, false);
    if (s_.config.ops_port >= 0) {
      const net::ip::address ops_address = net::ip::make_address(s_.config.ops_host, ec);
      if (ec || s_.config.ops_port > 65535) {
        return Status::InvalidArgument("bad operations address " + s_.config.ops_host + ":" +
                                       std::to_string(s_.config.ops_port));
      }
      ops_listener_ = std::make_shared<Listener>(s_, true);
      Status ops_status = ops_listener_->Open(
          tcp::endpoint(ops_address, static_cast<uint16_t>(s_.config.ops_port)));
      if (!ops_status.ok()) return ops_status;
    }
    s_.resume_accept = [weak = std::weak_ptr<Listener>(listener_),
                        weak_ops = std::weak_ptr<Listener>(ops_listener_)] {
      if (auto listener = weak.lock()) listener->Resume();
      if (auto listener = weak_ops.lock()) listener->Resume();
    };
    return listener_->Open(tcp::endpoint(address, s_.config.port));
  }

  uint16_t port() const override { return listener_->port(); }
  uint16_t ops_port() const override { return ops_listener_ ? ops_listener_->port() : 0; }

  void Start() override {
    started_ = true;
    listener_->Start();
    if (ops_listener_) ops_listener_->Start();
    const int n = std::max(1, s_.config.threads);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { RunLoop(); });
  }

  void Shutdown() override {
    if (shut_down_.exchange(true)) return;
    s_.shutting_down = true;
    if (listener_) listener_->Close();
    if (ops_listener_) ops_listener_->Close();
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
    // Sessions still kept for a resume hold timers of the loop: they go first.
    std::unordered_map<std::string, std::shared_ptr<Conversation>> left;
    {
      MutexLock lock(&s_.mu);
      left.swap(s_.resumable);
    }
    left.clear();
  }

  void Drain() override { BeginDrain(); }

  // True for the call that began it.
  bool BeginDrain() {
    if (s_.draining.exchange(true)) return false;
    zorvik::Log(LogLevel::kInfo, "draining: no new sessions; each ends after its turn");
    for (auto& session : LiveSessions()) session->Drain();
    return true;
  }

  bool WaitUntilDrained(std::chrono::milliseconds limit) override {
    const auto give_up = Clock::now() + limit;
    MutexLock lock(&s_.mu);
    while (!s_.sessions.empty()) {
      if (!s_.sessions_done.WaitUntil(give_up)) return s_.sessions.empty();
    }
    return true;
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

  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    MutexLock lock(&s_.mu);
    for (auto& entry : s_.sessions) {
      if (auto session = entry.second.lock()) live.push_back(std::move(session));
    }
    return live;
  }

  // OpsState, on a connection's strand.
  Health health() const override {
    if (s_.draining || s_.shutting_down) return Health::kDraining;
    if (!started_ || s_.SessionCount() >= s_.config.max_sessions) return Health::kNotReady;
    if (!s_.HearingAdmits()) return Health::kNotReady;
    return Health::kReady;
  }

  std::string RenderMetrics() const override {
    ServiceMetrics::Now now;
    now.handshakes = s_.HandshakeCount();
    now.max_sessions = s_.config.max_sessions;
    now.draining = s_.draining;
    if (s_.hearing) {
      const HearingCapacity::Figures f = s_.HearingFigures();
      now.hearing = true;
      now.hearing_capacity = f.capacity;
      now.hearing_demand = f.demand;
      now.hearing_speaking = f.speaking;
      now.hearing_cost = f.cost;
      now.hearing_full = s_.hearing_full;
    }
    return s_.metrics.Render(now);
  }

  void RequestDrain() override {
    if (BeginDrain() && s_.config.on_drain_requested) s_.config.on_drain_requested();
  }

  mutable Shared s_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Listener> ops_listener_;  // null without --ops-port
  std::atomic<bool> started_{false};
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
