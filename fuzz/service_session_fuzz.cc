// A client's messages into one service session: the input is cut into
// operations (text frame, binary frame, time passing, answer ready), so that
// the start parameters, actions, documents and audio all meet the decoder in
// any order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dialog/session.h"

namespace {

// Discards what the session sends and logs, keeping just the two things the fuzz loop acts on: the
// end of the session and the tickets of requested answers.
class QuietHost : public zorvik::SessionHost {
 public:
  void SendText(std::string) override {}
  void SendBinary(std::string) override {}
  void Finish(int) override { finished = true; }
  void MakeAnswer(uint64_t ticket, const zorvik::TurnFacts&,
                  const zorvik::DownstreamAudio&) override {
    // Not answered here: the ticket waits for a later operation, so other input can arrive before
    // the answer, or the answer may never come.
    pending.push_back(ticket);
  }
  void Log(const std::string&) override {}
  bool Recording() const override { return false; }
  void Record(const Json::Value&) override {}

  bool finished = false;
  std::vector<uint64_t> pending;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietHost host;
  zorvik::Session session(zorvik::SessionConfig(), &host);
  zorvik::TimePoint now;
  session.OnOpen(now);
  size_t at = 0;
  while (at + 3 <= size && !host.finished) {
    const uint8_t op = data[at] % 4;
    // Little-endian length: header bytes 02 2C 01 give op 2 and length 300.
    size_t length = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    // Keeps the piece inside the input; the loop condition ensures at <= size here, so the
    // subtraction cannot wrap.
    if (length > size - at) length = size - at;
    const uint8_t* piece = data + at;
    at += length;
    switch (op) {
      case 0:
        session.OnText(std::string(reinterpret_cast<const char*>(piece), length), now);
        break;
      case 1:
        session.OnBinary(piece, length, now);
        break;
      case 2:
        // Time moves only here, by the clamped length: 300 gives 3 seconds, and those 300 bytes
        // are skipped.
        now += std::chrono::milliseconds(length * 10);
        session.OnTimer(now);
        break;
      default:
        if (!host.pending.empty()) {
          // Zero to three chunks, so an answer without audio occurs too.
          std::vector<zorvik::WireChunk> chunks(length % 4);
          for (auto& chunk : chunks) {
            chunk.bytes.assign(100, '\1');
            chunk.duration_us = 100000;
          }
          // Takes the newest ticket first, so answers can arrive out of order.
          session.OnAnswerPart(host.pending.back(), zorvik::Status::Ok(),
                               zorvik::AnswerPart::Whole("answer", chunks), now);
          host.pending.pop_back();
        }
        break;
    }
  }
  return 0;
}
