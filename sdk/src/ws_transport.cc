// The WebSocket transport over Beast: resolve, TCP, TLS, upgrade, a read
// loop with pause and resume, a write queue with one write in flight,
// keep-alive pings and a bounded close. Everything runs on one strand.
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net_context.h"
#include "zorvik/mutex.h"
#include "transport.h"

namespace convsdk {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr size_t kWriteBufferBytes = 16 * 1024;

// A message waiting in the write queue.
struct Frame {
  bool binary = false;
  SharedText text;
  SharedBytes bytes;
  size_t size() const { return binary ? bytes->size() : text->size(); }
};

bool IsIpAddress(const std::string& host) {
  ErrorCode ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// ---- host name lookup --------------------------------------------------------
//
// getaddrinfo cannot be cancelled, and Asio's resolver runs it as work of
// the io_context: a lookup that hangs (a DNS server that does not answer)
// would hold the network thread's end, and with it the last
// DestroyConversation, for the system's whole DNS timeout. So a host name is
// looked up on a detached thread that owns only a HostLookup; the connection
// takes the answer if it still wants it, and Finish says it no longer does.

std::atomic<int> g_lookups{0};

struct LookupAnswer {
  bool ok = false;
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

// One lookup, shared by its thread and its connection.
struct HostLookup {
  std::mutex mu;
  // Posts the answer to the network thread; called only while `wanted`,
  // which the connection clears (under `mu`) before the io_context can go.
  bool wanted = true;
  std::function<void(LookupAnswer)> deliver;
};

LookupAnswer LookUp(const std::string& host, const std::string& port, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;  // the URL's port is digits
  if (numeric) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  LookupAnswer answer;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (status != 0) {
    answer.error = status == EAI_SYSTEM ? std::generic_category().message(errno)
                                        : ::gai_strerror(status);
    return answer;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > endpoint.capacity()) {
      continue;
    }
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    answer.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  answer.ok = !answer.endpoints.empty();
  if (!answer.ok) answer.error = "no address";
  return answer;
}

// Runs the lookup on a thread of its own; null, or why it cannot.
const char* StartLookup(const std::string& host, const std::string& port,
                        const std::shared_ptr<HostLookup>& lookup) {
  // Lookups that hang each hold a thread until the system gives up on them.
  if (g_lookups.fetch_add(1) >= kMaxHostLookups) {
    g_lookups.fetch_sub(1);
    return "too many host name lookups in progress";
  }
  try {
    std::thread([host, port, lookup] {
      LookupAnswer answer = LookUp(host, port, false);
      {
        std::lock_guard<std::mutex> lock(lookup->mu);
        if (lookup->wanted) lookup->deliver(std::move(answer));
      }
      g_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_lookups.fetch_sub(1);
    return "no thread for the host name lookup";
  }
  return nullptr;
}

// A TLS client context that trusts the system store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured by OpenSSL) and nothing weaker than TLS 1.2.
std::shared_ptr<ssl::context> MakeTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  ErrorCode ec;
  context->set_default_verify_paths(ec);
  context->set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

// One context for all connections: each context parses the whole trust
// store, about 1 MB with the system's authorities, which per connection
// was most of a TLS conversation's memory. It is made again when the trust
// settings in the environment changed or no connection holds it any more.
std::shared_ptr<ssl::context> SharedTlsContext() {
  static std::mutex mutex;
  static auto* cached = new std::weak_ptr<ssl::context>();  // never freed: outlives exit
  static auto* cached_for = new std::string();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const std::string trust = std::string(file != nullptr ? file : "") + '\n' +
                            (dir != nullptr ? dir : "");
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<ssl::context> context = cached->lock();
  if (context && *cached_for == trust) return context;
  context = MakeTlsContext();
  *cached = context;
  *cached_for = trust;
  return context;
}

template <class Ws>
class WsSession final : public Transport, public std::enable_shared_from_this<WsSession<Ws>> {
 public:
  static constexpr bool kTls = std::is_same<Ws, TlsStream>::value;

  WsSession(NetContext* net, TransportConfig config, TransportListener* listener)
      : config_(std::move(config)),
        io_(net->io().get_executor()),
        strand_(net::make_strand(net->io())),
        open_timer_(strand_),
        keepalive_timer_(strand_),
        close_timer_(strand_),
        doorbell_(strand_),
        doorbell_fd_(MakeDoorbell(&doorbell_)),
        listener_(listener) {
    if constexpr (kTls) {
      tls_context_ = SharedTlsContext();
      ws_ = std::make_unique<Ws>(strand_, *tls_context_);
    } else {
      ws_ = std::make_unique<Ws>(strand_);
    }
  }

  ~WsSession() override { AbandonLookup(); }

  void Open(Clock::time_point deadline) override {
    net::post(strand_, [self = this->shared_from_this(), deadline] { self->DoOpen(deadline); });
  }

  using Transport::SendText;

  SendResult SendText(SharedText text) override {
    Frame frame;
    frame.text = std::move(text);
    return Enqueue(std::move(frame));
  }

  SendResult SendBinary(SharedBytes data) override {
    Frame frame;
    frame.binary = true;
    frame.bytes = std::move(data);
    return Enqueue(std::move(frame));
  }

  void ResumeReading() override {
    net::post(strand_, [self = this->shared_from_this()] {
      if (!self->paused_) return;
      self->paused_ = false;
      // The silence while paused was ours; the keep-alive clock starts again.
      self->last_received_ = Clock::now();
      self->DoRead();
    });
  }

  void Close(int close_code, std::chrono::milliseconds limit) override {
    closing_.store(true);
    net::post(strand_, [self = this->shared_from_this(), close_code, limit] {
      self->DoCloseRequest(close_code, limit);
    });
  }

  void Shutdown() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    net::post(strand_, [self = this->shared_from_this(), done] {
      self->listener_ = nullptr;
      self->Finish(TransportFailure::kClosedByUs, "shut down");
      done->set_value();
    });
    finished.wait();
  }

 private:
  // ---- open ---------------------------------------------------------------

  void DoOpen(Clock::time_point deadline) {
    if (finished_) return;
    if (doorbell_fd_ >= 0) OnDoorbell({});  // takes what was sent before, then waits
    open_timer_.expires_at(deadline);
    open_timer_.async_wait(beast::bind_front_handler(&WsSession::OnOpenTimer,
                                                     this->shared_from_this()));
    // An address needs no lookup, and looking it up never waits.
    if (IsIpAddress(config_.url.host)) {
      return OnResolve(LookUp(config_.url.host, config_.url.port, true));
    }
    lookup_ = std::make_shared<HostLookup>();
    lookup_->deliver = [weak = std::weak_ptr<WsSession>(this->shared_from_this()),
                        io = io_](LookupAnswer answer) {
      net::post(io, [weak, answer = std::move(answer)]() mutable {
        if (auto self = weak.lock()) {
          net::dispatch(self->strand_, [self, answer = std::move(answer)]() mutable {
            self->OnResolve(std::move(answer));
          });
        }
      });
    };
    if (const char* failed = StartLookup(config_.url.host, config_.url.port, lookup_)) {
      lookup_.reset();
      Finish(TransportFailure::kResolve, failed);
    }
  }

  void OnOpenTimer(ErrorCode ec) {
    if (ec || opened_ || finished_) return;
    timed_out_ = true;
    if (lookup_) return Finish(TransportFailure::kTimeout, "host lookup timed out");
    CloseSocket();  // the step in progress ends with an error, reported as a timeout
  }

  void OnResolve(LookupAnswer answer) {
    lookup_.reset();
    if (finished_) return;
    if (!answer.ok) return Finish(TransportFailure::kResolve, answer.error);
    beast::get_lowest_layer(*ws_).async_connect(
        answer.endpoints,
        beast::bind_front_handler(&WsSession::OnConnect, this->shared_from_this()));
  }

  // The connection wants no answer from its lookup any more.
  void AbandonLookup() {
    if (!lookup_) return;
    {
      std::lock_guard<std::mutex> lock(lookup_->mu);
      lookup_->wanted = false;
    }
    lookup_.reset();
  }

  void OnConnect(ErrorCode ec, tcp::endpoint /*endpoint*/) {
    if (ec) return OpenStepFailed(TransportFailure::kTcpConnect, ec);
    if (finished_) return;
    ErrorCode ignored;
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      auto& tls = ws_->next_layer();
      // SNI names a host, never an address (RFC 6066).
      if (!IsIpAddress(config_.url.host) &&
          !SSL_set_tlsext_host_name(tls.native_handle(), config_.url.host.c_str())) {
        return OpenStepFailed(TransportFailure::kTls,
                              ErrorCode(static_cast<int>(::ERR_get_error()),
                                        net::error::get_ssl_category()));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(config_.url.host));
      tls.async_handshake(ssl::stream_base::client,
                          beast::bind_front_handler(&WsSession::OnTlsHandshake,
                                                    this->shared_from_this()));
    } else {
      DoUpgrade();
    }
  }

  void OnTlsHandshake(ErrorCode ec) {
    if (ec) return OpenStepFailed(TransportFailure::kTls, ec);
    if (finished_) return;
    DoUpgrade();
  }

  void DoUpgrade() {
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    // The key lives in the request header only: never in the target, never logged.
    ws_->set_option(websocket::stream_base::decorator(
        [key = config_.api_key, agent = config_.user_agent, subprotocol = config_.subprotocol,
         cookie = config_.cookie, resume = config_.resume](websocket::request_type& request) {
          if (!key.empty()) request.set(http::field::authorization, "Bearer " + key);
          request.set(http::field::user_agent, agent);
          if (!subprotocol.empty()) request.set(http::field::sec_websocket_protocol, subprotocol);
          if (!cookie.empty()) request.set(http::field::cookie, cookie);
          if (resume) request.set(kResumeHeader, "1");
        }));
    ws_->read_message_max(config_.max_text_bytes);
    ws_->auto_fragment(false);
    // A client masks what it sends, through this buffer: at Beast's 4 KiB a
    // camera picture left in 16 writes (and, over TLS, 16 records); at a
    // TLS record's largest payload, in 4.
    ws_->write_buffer_bytes(kWriteBufferBytes);
    ws_->async_handshake(upgrade_response_, config_.url.HostHeader(), config_.url.target,
                         beast::bind_front_handler(&WsSession::OnUpgrade,
                                                   this->shared_from_this()));
  }

  void OnUpgrade(ErrorCode ec) {
    if (ec == websocket::error::upgrade_declined && !timed_out_) {
      http_status_ = static_cast<int>(upgrade_response_.result_int());
      return OpenStepFailed(TransportFailure::kUpgradeRefused, ec);
    }
    if (ec) {
      // A broken answer is the peer's fault; a dropped connection is not.
      const ErrorCode http_error = http::error::end_of_stream;
      const bool bad_answer = ec.category() == ErrorCode(websocket::error::no_sec_accept).category() ||
                              ec.category() == http_error.category();
      return OpenStepFailed(bad_answer ? TransportFailure::kUpgradeFailed : TransportFailure::kIo,
                            ec);
    }
    if (finished_) return;
    opened_ = true;
    open_timer_.cancel();
    last_received_ = Clock::now();
    ws_->control_callback([this](websocket::frame_type, beast::string_view) {
      last_received_ = Clock::now();  // a pong (or ping) is a sign of life too
    });
    TransportError opened;
    // Only the one offered counts: anything else means none was taken.
    const auto answered = upgrade_response_[http::field::sec_websocket_protocol];
    if (!config_.subprotocol.empty() && answered == config_.subprotocol) {
      opened.subprotocol = config_.subprotocol;
    }
    // Bounded by the answer's header limit (Beast's 8 KiB).
    const auto cookies = upgrade_response_.equal_range(http::field::set_cookie);
    for (auto field = cookies.first; field != cookies.second; ++field) {
      opened.set_cookies.emplace_back(field->value());
    }
    upgrade_response_ = {};
    if (listener_ != nullptr) listener_->OnOpened(opened);
    DoRead();
    DoWrite();
    ArmKeepAlive();
  }

  void OpenStepFailed(TransportFailure failure, ErrorCode ec) {
    Finish(timed_out_ ? TransportFailure::kTimeout : failure, ec.message());
  }

  // ---- read ---------------------------------------------------------------

  void DoRead() {
    if (reading_ || paused_ || finished_ || !opened_) return;
    reading_ = true;
    ws_->async_read(read_buffer_,
                    beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
  }

  void OnRead(ErrorCode ec, std::size_t /*bytes*/) {
    reading_ = false;
    if (finished_) return;
    if (ec) {
      if (close_started_) return;  // OnClose reports the end
      if (ec == websocket::error::closed) {
        return Finish(TransportFailure::kClosedByPeer,
                      "closed by the peer, code " + std::to_string(ws_->reason().code));
      }
      if (ec == websocket::error::message_too_big) {
        return Finish(TransportFailure::kTooLarge, ec.message());
      }
      return Finish(TransportFailure::kIo, ec.message());
    }
    last_received_ = Clock::now();
    const bool text = ws_->got_text();
    const size_t size = read_buffer_.size();
    if (!text && size > config_.max_binary_bytes) {
      read_buffer_.consume(size);
      return StartClose(websocket::close_code::too_big, TransportFailure::kTooLarge);
    }
    // A flat buffer holds the message in one piece.
    const auto* bytes = static_cast<const char*>(read_buffer_.data().data());
    bool more = true;
    if (text) {
      std::string message(bytes, size);
      read_buffer_.consume(size);
      if (listener_ != nullptr) more = listener_->OnText(std::move(message));
    } else {
      std::vector<uint8_t> message(bytes, bytes + size);
      read_buffer_.consume(size);
      if (listener_ != nullptr) more = listener_->OnBinary(std::move(message));
    }
    // Backpressure: while the consumer is behind, the socket is not read and
    // TCP's window makes the peer wait.
    if (!more) paused_ = true;
    DoRead();
  }

  // ---- write --------------------------------------------------------------

  SendResult Enqueue(Frame frame) {
    if (closing_.load()) return SendResult::kClosed;
    const size_t size = frame.size();
    const size_t before = queued_bytes_.fetch_add(size);
    if (before + size > config_.max_queued_bytes) {
      queued_bytes_.fetch_sub(size);
      return SendResult::kQueueFull;
    }
    // Frames gather in the inbox until the strand takes them: one post
    // carries every frame sent meanwhile, so a network thread that falls
    // behind is woken once, not once per chunk, and what it takes it can
    // join into one message.
    bool first = false;
    {
      zorvik::MutexLock lock(&inbox_mu_);
      first = inbox_.empty();
      inbox_.push_back(std::move(frame));
    }
    if (first) {
      if (doorbell_fd_ >= 0) {
        ::eventfd_write(doorbell_fd_, 1);
      } else {
        net::post(strand_, [self = this->shared_from_this()] { self->TakeInbox(); });
      }
    }
    return SendResult::kQueued;
  }

  // The inbox's doorbell: an eventfd the network thread waits on as on a
  // socket. A post from the sender's thread wakes the network thread while
  // the sender still holds the io_context's lock, and the two then meet on
  // it (a futex sleep and wake, two more thread switches, per chunk sent);
  // ringing holds no lock. -1 when there is none: then sends post.
  static int MakeDoorbell(net::posix::stream_descriptor* doorbell) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    ErrorCode ec;
    doorbell->assign(fd, ec);
    if (ec) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void OnDoorbell(ErrorCode ec) {
    if (ec || finished_) return;
    eventfd_t rings = 0;
    ::eventfd_read(doorbell_fd_, &rings);  // reset before taking: a later ring wakes again
    TakeInbox();
    if (finished_) return;
    doorbell_.async_wait(net::posix::stream_descriptor::wait_read,
                         beast::bind_front_handler(&WsSession::OnDoorbell,
                                                   this->shared_from_this()));
  }

  void TakeInbox() {
    std::vector<Frame> taken;
    {
      zorvik::MutexLock lock(&inbox_mu_);
      taken.swap(inbox_);
    }
    if (finished_ || close_requested_) {
      size_t dropped = 0;
      for (const Frame& frame : taken) dropped += frame.size();
      queued_bytes_.fetch_sub(dropped);
      return;
    }
    for (Frame& frame : taken) write_queue_.push_back(std::move(frame));
    DoWrite();
  }

  // Drops the queued frames but those being written, whose write still
  // completes; their bytes leave the count with them.
  void DropQueuedFrames() {
    const auto first = write_queue_.begin() + static_cast<std::ptrdiff_t>(frames_in_flight_);
    if (first >= write_queue_.end()) return;
    size_t dropped = 0;
    for (auto frame = first; frame != write_queue_.end(); ++frame) dropped += frame->size();
    write_queue_.erase(first, write_queue_.end());
    queued_bytes_.fetch_sub(dropped);
  }

  void DoWrite() {
    if (writing_ || !opened_ || finished_ || close_started_ || write_queue_.empty()) return;
    writing_ = true;
    const Frame& frame = write_queue_.front();
    ws_->binary(frame.binary);
    write_buffers_.clear();
    if (!frame.binary) {
      write_buffers_.push_back(net::buffer(*frame.text));
    } else {
      write_buffers_.push_back(net::buffer(*frame.bytes));
      if (config_.join_binary) GatherQueuedBinary();
    }
    frames_in_flight_ = write_buffers_.size();
    ws_->async_write(write_buffers_,
                     beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
  }

  // The binary frames waiting behind the first go out with it as one
  // message, up to the size limit, written from where they are (no copy).
  // When the network thread keeps up nothing waits and nothing is joined;
  // when it falls behind, this spares a message (a system call and a TLS
  // record here, a read at the service) per chunk.
  void GatherQueuedBinary() {
    size_t total = write_queue_.front().bytes->size();
    for (size_t i = 1; i < write_queue_.size() && write_queue_[i].binary; ++i) {
      const size_t next = write_queue_[i].bytes->size();
      if (total + next > config_.max_binary_bytes) break;
      total += next;
      write_buffers_.push_back(net::buffer(*write_queue_[i].bytes));
    }
  }

  void OnWrite(ErrorCode ec, std::size_t /*bytes*/) {
    writing_ = false;
    size_t written = 0;
    for (size_t i = 0; i < frames_in_flight_; ++i) {
      written += write_queue_.front().size();
      write_queue_.pop_front();
    }
    frames_in_flight_ = 0;
    queued_bytes_.fetch_sub(written);
    if (finished_) return;
    if (ec) {
      if (close_started_) return;
      return Finish(TransportFailure::kIo, ec.message());
    }
    if (close_requested_ && write_queue_.empty()) return DoClose();
    DoWrite();
  }

  // ---- keep-alive ---------------------------------------------------------

  void ArmKeepAlive() {
    keepalive_timer_.expires_after(config_.keepalive_interval);
    keepalive_timer_.async_wait(beast::bind_front_handler(&WsSession::OnKeepAlive,
                                                          this->shared_from_this()));
  }

  void OnKeepAlive(ErrorCode ec) {
    if (ec || finished_ || close_started_) return;
    const Clock::time_point now = Clock::now();
    if (paused_) last_received_ = now;  // not reading: the silence is ours
    if (now - last_received_ >= config_.keepalive_timeout) {
      return Finish(TransportFailure::kKeepAlive, "nothing received for the keep-alive time");
    }
    if (!pinging_) {
      pinging_ = true;
      ws_->async_ping({}, beast::bind_front_handler(&WsSession::OnPing,
                                                    this->shared_from_this()));
    }
    ArmKeepAlive();
  }

  void OnPing(ErrorCode ec) {
    pinging_ = false;
    if (ec && !finished_ && !close_started_ && ec != net::error::operation_aborted) {
      Finish(TransportFailure::kIo, ec.message());
    }
  }

  // ---- close --------------------------------------------------------------

  void DoCloseRequest(int close_code, std::chrono::milliseconds limit) {
    closing_.store(true);
    if (finished_ || close_requested_) return;
    if (!opened_) return Finish(TransportFailure::kClosedByUs, "closed before open");
    close_code_ = static_cast<uint16_t>(close_code);
    close_requested_ = true;
    close_timer_.expires_after(limit);
    close_timer_.async_wait(beast::bind_front_handler(&WsSession::OnCloseTimer,
                                                      this->shared_from_this()));
    if (!writing_ && write_queue_.empty()) DoClose();
  }

  // Closes at once with `code`, dropping what is queued; the end is
  // reported as `failure`.
  void StartClose(websocket::close_code code, TransportFailure failure) {
    close_failure_ = failure;
    closing_.store(true);
    DropQueuedFrames();
    if (!close_requested_) {
      close_requested_ = true;
      close_code_ = static_cast<uint16_t>(code);
      close_timer_.expires_after(std::chrono::seconds(2));
      close_timer_.async_wait(beast::bind_front_handler(&WsSession::OnCloseTimer,
                                                        this->shared_from_this()));
    }
    if (!writing_) DoClose();
  }

  void DoClose() {
    if (close_started_ || finished_) return;
    close_started_ = true;
    keepalive_timer_.cancel();
    ws_->async_close(websocket::close_reason(close_code_),
                     beast::bind_front_handler(&WsSession::OnClose, this->shared_from_this()));
  }

  void OnClose(ErrorCode ec) {
    Finish(close_failure_, ec ? "close handshake: " + ec.message() : "closed");
  }

  void OnCloseTimer(ErrorCode ec) {
    if (ec || finished_) return;
    Finish(close_failure_, "close handshake timed out");
  }

  // ---- end ----------------------------------------------------------------

  void CloseSocket() {
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The one place where the connection ends: everything is cancelled and
  // the listener hears of it once.
  void Finish(TransportFailure failure, const std::string& detail) {
    if (finished_) return;
    finished_ = true;
    closing_.store(true);
    AbandonLookup();
    DropQueuedFrames();
    open_timer_.cancel();
    keepalive_timer_.cancel();
    close_timer_.cancel();
    ErrorCode ignored;
    doorbell_.cancel(ignored);  // kept open: a sender may still ring it
    CloseSocket();
    if (listener_ == nullptr) return;
    TransportError error{failure, http_status_, detail, "", {}};
    if (opened_) {
      listener_->OnClosed(error);
    } else {
      listener_->OnOpened(error);
    }
  }

  const TransportConfig config_;
  const net::io_context::executor_type io_;
  net::strand<net::io_context::executor_type> strand_;
  std::shared_ptr<ssl::context> tls_context_;  // before ws_: the stream uses it
  std::unique_ptr<Ws> ws_;
  net::steady_timer open_timer_;
  net::steady_timer keepalive_timer_;
  net::steady_timer close_timer_;
  net::posix::stream_descriptor doorbell_;  // closed with the session, never before
  const int doorbell_fd_;
  websocket::response_type upgrade_response_;
  beast::flat_buffer read_buffer_;
  std::deque<Frame> write_queue_;
  std::vector<net::const_buffer> write_buffers_;  // the message being written
  size_t frames_in_flight_ = 0;                   // front frames of write_queue_ in it
  zorvik::Mutex inbox_mu_;
  std::vector<Frame> inbox_ GUARDED_BY(inbox_mu_);  // sent, not yet on the strand
  std::atomic<size_t> queued_bytes_{0};  // also read by Enqueue on callers' threads
  std::atomic<bool> closing_{false};      // Close was called or the end began: no more sends

  // Strand-only state.
  std::shared_ptr<HostLookup> lookup_;  // while a host name is looked up
  TransportListener* listener_;
  Clock::time_point last_received_;
  int http_status_ = 0;
  uint16_t close_code_ = 1000;
  TransportFailure close_failure_ = TransportFailure::kClosedByUs;
  bool timed_out_ = false;
  bool opened_ = false;
  bool finished_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  bool close_requested_ = false;
  bool close_started_ = false;
};

}  // namespace

const char* TransportFailureName(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::kNone:
      return "none";
    case TransportFailure::kResolve:
      return "host not resolved";
    case TransportFailure::kTcpConnect:
      return "TCP connect failed";
    case TransportFailure::kTls:
      return "TLS failed";
    case TransportFailure::kUpgradeRefused:
      return "upgrade refused";
    case TransportFailure::kUpgradeFailed:
      return "upgrade failed";
    case TransportFailure::kTimeout:
      return "timed out";
    case TransportFailure::kClosedByPeer:
      return "closed by the peer";
    case TransportFailure::kIo:
      return "connection lost";
    case TransportFailure::kKeepAlive:
      return "keep-alive timed out";
    case TransportFailure::kTooLarge:
      return "message too large";
    case TransportFailure::kClosedByUs:
      return "closed";
    case TransportFailure::kNotResumed:
      return "not resumed";
  }
  return "unknown";
}

int HostLookupsInProgress() { return g_lookups.load(); }

std::shared_ptr<Transport> MakeWebSocketTransport(NetContext* net, TransportConfig config,
                                                  TransportListener* listener) {
  if (config.url.secure) {
    return std::make_shared<WsSession<TlsStream>>(net, std::move(config), listener);
  }
  return std::make_shared<WsSession<PlainStream>>(net, std::move(config), listener);
}

}  // namespace convsdk
