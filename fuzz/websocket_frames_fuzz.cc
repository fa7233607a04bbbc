// Arbitrary bytes as the frames of a client's WebSocket connection, read
// with the service's limits and handed to a session as it would be: the
// fixed upgrade request comes first, the fuzzer's bytes follow it.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dialog/protocol.h"
#include "dialog/session.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

const char kUpgrade[] =
    "GET /api-ws/v1/inference HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Authorization: Bearer fuzz\r\n"
    "\r\n";

class QuietHost : public zorvik::SessionHost {
 public:
  void SendText(std::string) override {}
  void SendBinary(std::string) override {}
  void Finish(int) override { finished = true; }
  void MakeAnswer(uint64_t, const zorvik::TurnFacts&, const zorvik::DownstreamAudio&) override {}
  void Log(const std::string&) override {}
  bool Recording() const override { return false; }
  void Record(const Json::Value&) override {}
  bool finished = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context ioc;
  std::string input(kUpgrade);
  input.append(reinterpret_cast<const char*>(data), size);
  beast::test::stream client(ioc);
  beast::test::stream server(ioc, input);
  server.connect(client);
  client.close();  // the server reads the input, then end of stream

  websocket::stream<beast::test::stream&> ws(server);
  ws.read_message_max(zorvik::kMaxTextFrame);
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return 0;

  QuietHost host;
  zorvik::Session session(zorvik::SessionConfig(), &host);
  zorvik::TimePoint now;
  session.OnOpen(now);
  beast::flat_buffer buffer;
  while (!host.finished) {
    ws.read(buffer, ec);
    if (ec) break;
    const auto bytes = buffer.data();
    if (ws.got_text()) {
      session.OnText(std::string(static_cast<const char*>(bytes.data()), bytes.size()), now);
    } else if (bytes.size() <= zorvik::kMaxBinaryFrame) {
      session.OnBinary(static_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    }
    buffer.consume(buffer.size());
  }
  return 0;
}
