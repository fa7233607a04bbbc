// The target server (Asio, on a thread of its own) and the blocking client
// used around the fault proxy in its tests.
#include "fault_proxy_test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <thread>
#include <utility>

#include "zorvik/mutex.h"

namespace zorviktest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Gives the tests both ends of the wire and a record of what each end saw. The target keeps one
// PeerRecord per accepted connection under mu_ and signals changed_ on each update, which lets
// WaitFor test its predicate again on the caller's thread. Sessions belong to the thread that runs
// io_, so Send and the destructor reach them by posting. The client uses a plain blocking
// descriptor with poll for its time limit. Both ends translate errors into StreamEnd, which is how
// a test tells a clean end from a reset.
StreamEnd EndOf(const error_code& ec) {
  if (ec == asio::error::eof) return StreamEnd::kEof;
  if (ec == asio::error::connection_reset) return StreamEnd::kReset;
  return StreamEnd::kOtherError;
}

}  // namespace

class TargetServer::Impl {
 public:
  explicit Impl(bool echo) : echo_(echo) {}

  // Closing the acceptor and the sessions aborts their pending operations. With no work left
  // io_.run returns and the join completes, so no handler is still using the raw server pointer
  // when the members go away.
  ~Impl() {
    if (thread_.joinable()) {
      asio::post(io_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        for (auto& session : sessions_) session->Close();
      });
      thread_.join();
    }
  }

  bool Start() {
    error_code ec;
    // Port 0 lets the kernel choose a free port, which is read back below once the acceptor is
    // listening.
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol(), ec);
    if (!ec) acceptor_.bind(local, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    port_ = acceptor_.local_endpoint(ec).port();
    // Must come before the thread starts, because io_.run returns at once when there is nothing
    // pending.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  int port() const { return port_; }

  void Send(size_t peer, std::string bytes) {
    asio::post(io_, [this, peer, bytes = std::move(bytes)]() mutable {
      // Bytes for a peer that has not been accepted yet are dropped silently, so callers wait for
      // the peer first.
      if (peer < sessions_.size()) sessions_[peer]->Write(std::move(bytes));
    });
  }

  std::vector<PeerRecord> Peers() const EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    return records_;
  }

  // `done` runs with mu_ held, so it should look only at the vector it is given; calling Peers
  // from it would lock mu_ again.
  bool WaitFor(const std::function<bool(const std::vector<PeerRecord>&)>& done,
               std::chrono::milliseconds limit) const EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    zorvik::MutexLock lock(&mu_);
    while (!done(records_)) {
      // One last look after the wait gives up, so a change that lands right at the deadline still
      // counts.
      if (!changed_.WaitUntil(deadline)) return done(records_);
    }
    return true;
  }

 private:
  // One accepted connection: reads until its end, writes one queued chunk at
  // a time, closes once the stream ended and its writes are out.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Impl* server, size_t index, tcp::socket socket)
        : server_(server), index_(index), socket_(std::move(socket)) {}

    void Read() {
      socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                         const error_code& ec, size_t n) {
        if (ec) {
          // Comes from our own Close, not from the peer, so it is not recorded as an end.
          if (ec == asio::error::operation_aborted) return;
          self->server_->Ended(self->index_, EndOf(ec));
          self->ended_ = true;
          // If a write is under way, WriteNext closes the socket once the queue is empty.
          if (!self->writing_) self->Close();
          return;
        }
        std::string bytes(self->buffer_.data(), n);
        // Recorded before the echo is queued, so a test that has read the echo also finds the
        // bytes in the record.
        self->server_->Received(self->index_, bytes);
        if (self->server_->echo_) self->Write(std::move(bytes));
        self->Read();
      });
    }

    void Write(std::string bytes) {
      if (!socket_.is_open()) return;
      // Writes on one socket must not overlap, so further chunks wait here. Adding to the back of
      // a deque leaves the front string in place, and the write under way points into that string.
      queue_.push_back(std::move(bytes));
      if (!writing_) WriteNext();
    }

    void Close() {
      error_code ignored;
      socket_.close(ignored);
    }

   private:
    void WriteNext() {
      if (queue_.empty()) {
        if (ended_) Close();
        return;
      }
      writing_ = true;
      asio::async_write(socket_, asio::buffer(queue_.front()),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->writing_ = false;
                          self->queue_.pop_front();
                          if (ec) {
                            self->queue_.clear();
                            self->Close();
                            return;
                          }
                          self->WriteNext();
                        });
    }

    Impl* server_;
    size_t index_;
    tcp::socket socket_;
    std::array<char, 8192> buffer_{};
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool ended_ = false;
  };

  void Accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      // The index is taken before the push, and records_ grows in step with sessions_, so one
      // index serves both.
      auto session = std::make_shared<Session>(this, sessions_.size(), std::move(socket));
      sessions_.push_back(session);
      {
        // The record has to exist before Read starts, since Received and Ended index into records_
        // without a check.
        zorvik::MutexLock lock(&mu_);
        records_.emplace_back();
        changed_.SignalAll();
      }
      session->Read();
      Accept();
    });
  }

  void Received(size_t index, const std::string& bytes) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    records_[index].received += bytes;
    changed_.SignalAll();
  }

  void Ended(size_t index, StreamEnd end) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    records_[index].end = end;
    changed_.SignalAll();
  }

  const bool echo_;
  // Declared before the acceptor and the sessions, so it outlives the sockets that depend on it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> port_{0};
  std::vector<std::shared_ptr<Session>> sessions_;  // the server's thread only

  mutable zorvik::Mutex mu_;
  mutable zorvik::CondVar changed_{&mu_};
  std::vector<PeerRecord> records_ GUARDED_BY(mu_);
};

TargetServer::TargetServer(bool echo) : impl_(std::make_unique<Impl>(echo)) {}
TargetServer::~TargetServer() = default;
bool TargetServer::Start() { return impl_->Start(); }
int TargetServer::port() const { return impl_->port(); }
void TargetServer::Send(size_t peer, std::string bytes) { impl_->Send(peer, std::move(bytes)); }
std::vector<PeerRecord> TargetServer::Peers() const { return impl_->Peers(); }
bool TargetServer::WaitFor(const std::function<bool(const std::vector<PeerRecord>&)>& done,
                           std::chrono::milliseconds limit) const {
  return impl_->WaitFor(done, limit);
}

TestClient::~TestClient() { Close(); }

bool TestClient::Connect(int port) {
  // Lets one client be used for several tries without leaking the earlier descriptor.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return true;
}

// True means that the kernel took all the bytes, not that the peer has read them.
bool TestClient::SendAll(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, sending on a connection the proxy has reset would raise SIGPIPE and
    // kill the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void TestClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

// Returns once it has `bytes`, the stream ends or the limit passes. On a timeout it keeps what
// came so far and leaves `end` as ReadResult sets it.
TestClient::ReadResult TestClient::Read(size_t bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ReadResult result;
  char buffer[8192];
  while (result.data.size() < bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond truncates to 0 and stops here. A negative value must not
    // reach poll, which would take it as no time limit.
    if (left.count() <= 0) break;
    pollfd ready{fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    // Never takes more than was asked for, so later bytes stay in the kernel for the next Read.
    size_t want = std::min(sizeof(buffer), bytes - result.data.size());
    ssize_t n = ::recv(fd_, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      result.end = StreamEnd::kEof;
      break;
    }
    if (n < 0) {
      result.end = errno == ECONNRESET ? StreamEnd::kReset : StreamEnd::kOtherError;
      break;
    }
    result.data.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

TestClient::ReadResult TestClient::ReadToEnd(std::chrono::milliseconds limit) {
  // The largest size_t is never reached, so only the end of the stream or the limit stops the
  // read.
  return Read(static_cast<size_t>(-1), limit);
}

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

// Binding to port 0 makes the kernel pick a free port. The acceptor closes on return, which leaves
// the number without a listener.
int UnusedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // With seed 'a' the bytes start 'a', 'h', 'o'. The i / 251 term shifts the sequence at every
    // 251st byte: index 251 gives 1758 % 53 = 9 instead of 8. Without it the pattern would repeat
    // every 53 bytes, and the loss of such a run could go unnoticed.
    bytes[i] = static_cast<char>(seed + static_cast<char>((i * 7 + i / 251) % 53));
  }
  return bytes;
}

}  // namespace zorviktest
