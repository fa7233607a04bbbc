// A protocol version 2 test client over the plain one: it keeps its
// receive position of the downlink, with every answer byte, and what it sent
// of the uplink, across its connections.
#ifndef ZORVIK_TESTS_SERVICE_V2_TEST_CLIENT_H_
#define ZORVIK_TESTS_SERVICE_V2_TEST_CLIENT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog/resume.h"
#include "ws_test_client.h"

namespace zorvik {
namespace wstest {

class V2Client {
 public:
  // `authorization`: the header sent when Connect is given none.
  V2Client(uint16_t port, std::string authorization)
      : port_(port), authorization_(std::move(authorization)) {}

  int Connect(const std::string& authorization = "") {
    client_ = std::make_unique<Client>(port_);
    return client_->Connect(authorization.empty() ? authorization_ : authorization,
                            kInferencePath, kResumeSubprotocol);
  }

  void Text(const std::string& text) {
    client_->Text(text);
    if (started_) sent_texts_.push_back(text);
  }
  void Audio(const std::string& bytes) {
    client_->Binary(bytes);
    sent_audio_ += bytes;
  }

  // Reads one frame: answer audio is kept, an `ack` goes to acks(), and a
  // text frame to `*text` (null for a binary frame or an ack). False once
  // the connection is closed.
  bool Step(Json::Value* text) {
    *text = Json::Value();
    beast::flat_buffer buffer;
    beast::error_code ec;
    client_->ws().read(buffer, ec);
    if (ec) return false;
    const std::string data = beast::buffers_to_string(buffer.data());
    if (!client_->ws().got_text()) {
      audio_ += data;
      return true;
    }
    Json::Value value;
    EXPECT_TRUE(ParseJsonObject(data, &value)) << data;
    const std::string type = value["type"].asString();
    if (type == "ack") {
      acks_.push_back(value);
      return true;
    }
    if (type == "started") {
      started_ = true;
      token_ = value["resume_token"].asString();
    } else if (type != "resumed" && started_) {
      ++texts_;
    }
    *text = value;
    return true;
  }

  // The next text frame but `ack`; null once the connection is closed.
  Json::Value Next() {
    Json::Value value;
    while (Step(&value)) {
      if (!value.isNull()) return value;
    }
    return Json::Value();
  }

  Json::Value NextOf(const std::string& type) {
    for (int i = 0; i < 1000; ++i) {
      Json::Value v = Next();
      if (v.isNull() || v["type"] == type) return v;
    }
    return Json::Value();
  }

  // Drops the TCP connection: no close frame, nothing more read.
  void Cut() {
    beast::error_code ec;
    client_->ws().next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    client_->ws().next_layer().close(ec);
  }

  // Not part of the counted uplink.
  void Ack(int64_t text, int64_t audio) {
    client_->Text(R"({"type":"ack","text":)" + std::to_string(text) + R"(,"audio":)" +
                  std::to_string(audio) + "}");
  }

  void SendResume(const std::string& token, int64_t text, int64_t audio) {
    client_->Text(R"({"type":"resume","protocol":2,"token":")" + token + R"(","text":)" +
                  std::to_string(text) + R"(,"audio":)" + std::to_string(audio) + "}");
  }

  // Resumes at this client's position and sends again what the service did
  // not get; the service's `resumed`.
  Json::Value Resume(int64_t drop_audio = 0) {
    audio_.resize(audio_.size() - static_cast<size_t>(drop_audio));
    SendResume(token_, texts_, static_cast<int64_t>(audio_.size()));
    const Json::Value resumed = Next();
    if (resumed["type"] != "resumed") return resumed;
    for (size_t i = resumed["text"].asUInt64(); i < sent_texts_.size(); ++i) {
      client_->Text(sent_texts_[i]);
    }
    const size_t got = resumed["audio"].asUInt64();
    if (got < sent_audio_.size()) client_->Binary(sent_audio_.substr(got));
    return resumed;
  }

  Client& client() { return *client_; }
  const std::string& token() const { return token_; }
  int64_t texts() const { return texts_; }
  const std::string& audio() const { return audio_; }
  const std::string& sent_audio() const { return sent_audio_; }
  const std::vector<Json::Value>& acks() const { return acks_; }

 private:
  const uint16_t port_;
  const std::string authorization_;
  std::unique_ptr<Client> client_;
  bool started_ = false;
  std::string token_;
  int64_t texts_ = 0;
  std::string audio_;
  std::vector<std::string> sent_texts_;
  std::string sent_audio_;
  std::vector<Json::Value> acks_;
};

}  // namespace wstest
}  // namespace zorvik

#endif  // ZORVIK_TESTS_SERVICE_V2_TEST_CLIENT_H_
