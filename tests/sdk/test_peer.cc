// A small WebSocket service inside the SDK's tests: listens on 127.0.0.1 port
// 0 (ws or wss), plays a script per received message and records everything.
// Blocking Beast calls, one thread per connection: simple to follow, and a
// script that sleeps or hangs behaves like a slow or dead service.
#include "test_peer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <map>

namespace convsdk_test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Gives tests a scripted WebSocket server that runs on its own threads. The Impl constructor binds
// a port and starts the accept thread, which starts one thread per connection. That thread checks
// the upgrade request, answers or refuses it, then alternates between reading a message, recording
// it and running the script on it. Test code reads the recorded state through the TestPeer
// methods, which share a mutex and a condition variable with the connection threads. Destruction
// shuts the sockets down to wake blocked threads, then joins them. Event and MakeCertificate stand
// apart and prepare messages and TLS files.
Json::Value PeerMessage::Json() const {
  Json::Value root;
  if (binary) return root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  // A failed parse may leave part of the message in root, so a fresh null value is returned
  // instead.
  if (!reader->parse(data.data(), data.data() + data.size(), &root, &error)) return Json::Value();
  return root;
}

std::string PeerMessage::Type() const {
  const Json::Value root = Json();
  // The isObject test comes first because JsonCpp does not allow a lookup by key on an array,
  // number or string.
  return root.isObject() && root["type"].isString() ? root["type"].asString() : std::string();
}

std::string Event(const std::string& type, const Json::Value& extra,
                  const std::string& round_id) {
  // A null or non-object extra starts from an empty object. The fixed fields are set afterwards,
  // so they win over the same keys in extra.
  Json::Value root = extra.isObject() ? extra : Json::Value(Json::objectValue);
  root["type"] = type;
  root["task_id"] = "T1";
  root["dialog_id"] = "D1";
  root["round_id"] = round_id;
  Json::StreamWriterBuilder writer;
  // Empty indentation makes JsonCpp write the whole message on one line.
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

// Holds the listener, the threads and the recorded state. mu_ guards what the threads share, and
// cv_ is notified after changes that a waiter may look for.
class TestPeer::Impl {
 public:
  Impl(PeerOptions options, PeerScript script)
      : options_(std::move(options)), script_(std::move(script)), acceptor_(io_) {
    subprotocol_ = options_.subprotocol;
    if (options_.tls) {
      tls_.use_certificate_chain_file(options_.cert_file);
      tls_.use_private_key_file(options_.key_file, ssl::context::pem);
    }
    // Port 0 lets the system pick a free port; it is read back below once the socket is bound.
    // These calls throw on failure, so a peer that cannot listen is not constructed.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, because the loop uses the listening acceptor at once.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: set the flag, wake the threads, join the accept thread, then join the
  // connection threads.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_, so a thread in Sleep cannot miss it between testing the flag and starting
      // to wait.
      stopping_ = true;
      // Wakes blocking accept and reads; the threads close their own sockets.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& entry : open_sockets_) ::shutdown(entry.second, SHUT_RDWR);
    }
    cv_.notify_all();
    // The accept thread is the one that adds to threads_, so after this join the list is final.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    // Joined without mu_, because a connection thread locks mu_ once more before it ends.
    for (std::thread& thread : threads) thread.join();
  }

  uint16_t port() const { return port_; }

  void Record(PeerMessage message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(std::move(message));
    }
    cv_.notify_all();
  }

  std::vector<PeerMessage> Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  bool WaitUntil(const std::function<bool(const std::vector<PeerMessage>&)>& done,
                 std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    // `done` runs with mu_ held, so it must judge by its argument alone. Calling Received() or
    // another locking method of the same peer from it would deadlock.
    return cv_.wait_for(lock, limit, [&] { return done(received_); });
  }

  bool WaitForConnectionEnd(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The count covers the peer's whole life and is not reset, so after the first ended connection
    // this returns true at once.
    return cv_.wait_for(lock, limit, [&] { return ended_connections_ > 0; });
  }

  int ClientCloseCode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return client_close_code_;
  }

  std::string LastAuthorization() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_authorization_;
  }

  std::vector<std::string> UpgradeCookies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return upgrade_cookies_;
  }

  std::vector<std::string> OfferedSubprotocols() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offered_subprotocols_;
  }

  int Accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 0 and rise by one per accepted connection, so the next id is also the count.
    return next_id_;
  }

  void SetRefusal(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = status;
  }

  void SetSubprotocol(const std::string& subprotocol) {
    std::lock_guard<std::mutex> lock(mu_);
    subprotocol_ = subprotocol;
  }

  // Waits until `limit` passed or the peer is being destroyed.
  void Sleep(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // cv_ is also notified for messages and ended connections; the predicate makes those wake-ups
    // go back to waiting.
    cv_.wait_for(lock, limit, [&] { return stopping_; });
  }

 private:
  template <class Ws>
  class Connection final : public PeerConnection {
   public:
    Connection(Impl* peer, Ws* ws) : peer_(peer), ws_(ws) {}

    void SendText(const std::string& text) override {
      if (done_) return;
      ErrorCode ec;
      ws_->text(true);
      ws_->write(net::buffer(text), ec);
      if (ec) done_ = true;
    }
    void SendBinary(const std::string& bytes) override {
      if (done_) return;
      ErrorCode ec;
      ws_->binary(true);
      ws_->write(net::buffer(bytes), ec);
      if (ec) done_ = true;
    }
    void Close(uint16_t code) override {
      if (done_) return;
      ErrorCode ec;
      // The blocking close also waits for the client's close frame, so a client that does not
      // reply holds this thread until the socket is shut down.
      ws_->close(websocket::close_reason(code), ec);
      done_ = true;
    }
    void Drop() override {
      ErrorCode ec;
      // Shuts down the TCP socket beneath WebSocket and TLS, so the client sees the stream end
      // with no close frame.
      beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ec);
      done_ = true;
    }
    void Hang(std::chrono::milliseconds limit) override { peer_->Sleep(limit); }
    const std::string& target() const override { return target_; }
    const std::string& authorization() const override { return authorization_; }

    bool done_ = false;
    std::string target_;
    std::string authorization_;

   private:
    Impl* const peer_;
    Ws* const ws_;
  };

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      ErrorCode ec;
      acceptor_.accept(socket, ec);
      // Held from the stopping_ test until the socket is registered. The destructor takes the same
      // lock, so a new socket is either in open_sockets_ when it shuts them down or is dropped
      // here.
      std::lock_guard<std::mutex> lock(mu_);
      if (ec || stopping_) return;
      const int id = next_id_++;
      open_sockets_[id] = socket.native_handle();
      threads_.emplace_back([this, id, s = std::move(socket)]() mutable {
        Serve(std::move(s));
        {
          std::lock_guard<std::mutex> inner(mu_);
          open_sockets_.erase(id);
          ++ended_connections_;
        }
        cv_.notify_all();
      });
    }
  }

  void Serve(tcp::socket socket) {
    bool silent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Read before the TLS handshake, so a silent refusal leaves even the client's TLS hello
      // unanswered.
      silent = refusal_ == kRefuseSilently;
    }
    if (options_.silent || silent) {
      Sleep(std::chrono::minutes(5));
      return;
    }
    if (options_.tls) {
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
      ErrorCode ec;
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      // A failed handshake skips the upgrade, so nothing is recorded from its headers, yet the
      // connection still counts as accepted and ended.
      if (!ec) ServeWebSocket(ws);
      ErrorCode ignored;
      beast::get_lowest_layer(ws).close(ignored);
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ServeWebSocket(ws);
      ErrorCode ignored;
      beast::get_lowest_layer(ws).close(ignored);
    }
  }

  template <class Ws>
  void ServeWebSocket(Ws& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    ErrorCode ec;
    // The request is read as plain HTTP first, so the headers can be recorded and a refusal sent
    // before any WebSocket handshake.
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    Connection<Ws> connection(this, &ws);
    connection.target_ = std::string(request.target());
    connection.authorization_ = std::string(request[http::field::authorization]);
    const std::string offered(request[http::field::sec_websocket_protocol]);
    int status = options_.refuse_status;
    std::string subprotocol;
    {
      // Headers are stored before the checks below, so refused upgrades are recorded too. The
      // settings are copied here so that no network call runs under mu_.
      std::lock_guard<std::mutex> lock(mu_);
      last_authorization_ = connection.authorization_;
      offered_subprotocols_.push_back(offered);
      upgrade_cookies_.emplace_back(request[http::field::cookie]);
      // The status from the options wins over SetRefusal. The key is checked next and the path
      // last, so a wrong key on a wrong path gets 401, not 404.
      if (status == 0) status = refusal_;
      subprotocol = subprotocol_;
    }
    // Catches a silent refusal that was set after Serve had looked at refusal_.
    if (status == kRefuseSilently) return;
    if (status == 0 && !options_.required_key.empty() &&
        connection.authorization_ != "Bearer " + options_.required_key) {
      status = 401;
    }
    if (status == 0 && connection.target_ != "/api-ws/v1/inference") status = 404;
    if (status != 0) {
      http::response<http::string_body> response{static_cast<http::status>(status),
                                                 request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = "{\"code\":1001,\"message\":\"refused\"}";
      response.prepare_payload();
      http::write(ws.next_layer(), response, ec);
      return;
    }
    // 4 << 20 is 4194304 bytes (4 MiB); a longer message makes the read fail and ends the
    // connection.
    ws.read_message_max(4 << 20);
    const bool take = !subprotocol.empty() && offered.find(subprotocol) != std::string::npos;
    // Must be set before accept, which runs the decorator on the 101 response. Cookies use insert
    // because set would replace the previous Set-Cookie header and keep just the last one.
    ws.set_option(websocket::stream_base::decorator(
        [take, subprotocol, cookies = options_.set_cookies](websocket::response_type& response) {
          if (take) response.set(http::field::sec_websocket_protocol, subprotocol);
          for (const std::string& cookie : cookies) response.insert(http::field::set_cookie, cookie);
        }));
    // Takes the request already read above; the overload without it would wait for a second one.
    ws.accept(request, ec);
    if (ec) return;
    while (!connection.done_) {
      beast::flat_buffer message_buffer;
      ws.read(message_buffer, ec);
      if (ec) {
        // Reached when the client's close frame arrives. A lost connection gives another error and
        // leaves the code unchanged.
        if (ec == websocket::error::closed) {
          std::lock_guard<std::mutex> lock(mu_);
          client_close_code_ = ws.reason().code;
        }
        cv_.notify_all();
        return;
      }
      PeerMessage message;
      message.binary = ws.got_binary();
      message.data = beast::buffers_to_string(message_buffer.data());
      // Recorded before the script runs, so a test can see the message while the script still
      // sleeps or hangs. The next read waits until the script returns.
      Record(message);
      script_(connection, message);
    }
  }

  const PeerOptions options_;
  // Called from several connection threads without mu_, so a script that keeps state across
  // connections must do its own locking.
  const PeerScript script_;
  // Never run: the blocking calls need it just to construct their sockets.
  net::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int next_id_ = 0;
  // Connection id to native socket handle, so that the destructor can wake blocked reads.
  std::map<int, int> open_sockets_;
  std::vector<std::thread> threads_;
  std::vector<PeerMessage> received_;
  int client_close_code_ = 0;
  int ended_connections_ = 0;
  std::string last_authorization_;
  std::vector<std::string> offered_subprotocols_;
  std::vector<std::string> upgrade_cookies_;
  // 0 accepts, kRefuseSilently says nothing, and other values are sent as the HTTP status.
  int refusal_ = 0;
  std::string subprotocol_;
};

// tls_ is copied in the initializer list, before the body moves options away.
TestPeer::TestPeer(PeerOptions options, PeerScript script)
    : tls_(options.tls) {
  impl_ = std::make_unique<Impl>(std::move(options), std::move(script));
  port_ = impl_->port();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestPeer::~TestPeer() = default;

std::string TestPeer::Url(const std::string& path) const {
  // Uses the name localhost, so a client that checks the wss certificate needs that name in it.
  return std::string(tls_ ? "wss" : "ws") + "://localhost:" + std::to_string(port_) + path;
}

std::vector<PeerMessage> TestPeer::Received() const { return impl_->Received(); }

bool TestPeer::WaitUntil(const std::function<bool(const std::vector<PeerMessage>&)>& done,
                         std::chrono::milliseconds limit) const {
  return impl_->WaitUntil(done, limit);
}

int TestPeer::ClientCloseCode() const { return impl_->ClientCloseCode(); }

bool TestPeer::WaitForConnectionEnd(std::chrono::milliseconds limit) const {
  return impl_->WaitForConnectionEnd(limit);
}

std::string TestPeer::LastAuthorization() const { return impl_->LastAuthorization(); }

std::vector<std::string> TestPeer::UpgradeCookies() const { return impl_->UpgradeCookies(); }

std::vector<std::string> TestPeer::OfferedSubprotocols() const {
  return impl_->OfferedSubprotocols();
}

int TestPeer::Accepted() const { return impl_->Accepted(); }

void TestPeer::SetRefusal(int status) { impl_->SetRefusal(status); }

void TestPeer::SetSubprotocol(const std::string& subprotocol) {
  impl_->SetSubprotocol(subprotocol);
}

// `names` must not be empty, since its first entry becomes the common name.
bool MakeCertificate(const std::string& dir, const std::string& stem,
                     const std::vector<std::string>& names, std::string* cert_file,
                     std::string* key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (name == "127.0.0.1" ? "IP:" : "DNS:") + name;
  }
  if (ok) {
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand() & 0x7fffffff));
    // Valid from an hour ago until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is its own issuer and subject. The "hash" extension below is computed from
    // its public key, so the key has to be set before.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, std::string> extensions[] = {
        {NID_subject_alt_name, alt_names},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_subject_key_identifier, "hash"},
    };
    for (const auto& extension : extensions) {
      X509_EXTENSION* made =
          X509V3_EXT_conf_nid(nullptr, &context, extension.first, extension.second.c_str());
      ok = ok && made != nullptr && X509_add_ext(cert, made, -1) == 1;
      X509_EXTENSION_free(made);
    }
    // Signed last, because the signature covers the fields and extensions set above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  *cert_file = dir + "/" + stem + "-cert.pem";
  *key_file = dir + "/" + stem + "-key.pem";
  if (ok) {
    std::FILE* out = std::fopen(cert_file->c_str(), "w");
    ok = out != nullptr && PEM_write_X509(out, cert) == 1;
    if (out != nullptr) std::fclose(out);
  }
  if (ok) {
    std::FILE* out = std::fopen(key_file->c_str(), "w");
    // No cipher is given, so the key file can be loaded without a passphrase.
    ok = out != nullptr &&
         PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out != nullptr) std::fclose(out);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace convsdk_test
