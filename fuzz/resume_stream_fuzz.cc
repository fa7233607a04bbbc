// Version 2's service side: downlink frames kept for a resume, the client's
// acks and resumes (as JSON, or as raw positions), and the uplink ack
// schedule, in any order. Whatever a resume is served must be exactly the
// rest of the stream: the last texts and the last audio bytes sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialog/protocol.h"
#include "dialog/replay_log.h"
#include "dialog/resume.h"

namespace {

using zorvik::ReplayLog;
using zorvik::StreamPosition;

struct Model {
  std::vector<std::string> texts;
  std::string audio;
};

int64_t ReadNumber(const uint8_t* data, size_t size) {
  int64_t n = 0;
  for (size_t i = 0; i < size && i < 4; ++i) n = (n << 8) | data[i];
  return n;
}

void CheckReplay(const ReplayLog& log, const Model& model, const StreamPosition& from) {
  std::vector<ReplayLog::Frame> frames;
  if (!log.Replay(from, &frames)) return;
  std::vector<std::string> texts;
  std::string audio;
  for (const ReplayLog::Frame& frame : frames) {
    if (frame.offset > frame.data->size()) abort();
    if (frame.text) {
      if (frame.offset != 0) abort();
      texts.push_back(*frame.data);
    } else {
      audio += frame.data->substr(frame.offset);
    }
  }
  if (from.text + static_cast<int64_t>(texts.size()) != static_cast<int64_t>(model.texts.size())) {
    abort();
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] != model.texts[static_cast<size_t>(from.text) + i]) abort();
  }
  if (model.audio.compare(static_cast<size_t>(from.audio), std::string::npos, audio) != 0) abort();
}

void OnMessage(ReplayLog& log, const Model& model, const std::string& text) {
  Json::Value message;
  if (!zorvik::ParseJsonObject(text, &message) || !message["type"].isString()) return;
  const std::string type = message["type"].asString();
  if (type == "ack") {
    StreamPosition ack;
    if (zorvik::ParsePosition(message, &ack)) log.Acknowledge(ack);
  } else if (type == "resume") {
    zorvik::ResumeRequest request;
    if (zorvik::ParseResume(message, &request)) CheckReplay(log, model, request.from);
  } else if (type == "start") {
    zorvik::SessionParams params;
    zorvik::ParseSessionParams(message["params"], &params);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReplayLog log(1 << 16);
  zorvik::AckSchedule acks;
  Model model;
  zorvik::AckSchedule::TimePoint now{};
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at] % 6;
    size_t length = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    if (length > size - at) length = size - at;
    const std::string piece(reinterpret_cast<const char*>(data + at), length);
    at += length;
    switch (op) {
      case 0:
        model.texts.push_back(piece);
        log.Append(true, std::make_shared<const std::string>(piece));
        break;
      case 1:
        model.audio += piece;
        log.Append(false, std::make_shared<const std::string>(piece));
        break;
      case 2:
        OnMessage(log, model, piece);
        break;
      case 3: {
        // A raw position: four bytes of text count, the rest audio.
        const StreamPosition from{ReadNumber(data + at - length, length < 4 ? length : 4),
                                  length > 4 ? ReadNumber(data + at - length + 4, length - 4) : 0};
        CheckReplay(log, model, from);
        if (length % 2 == 0) log.Acknowledge(from);
        break;
      }
      case 4:
        zorvik::OffersSubprotocol(piece, zorvik::kResumeSubprotocol);
        break;
      default:
        now += std::chrono::milliseconds(length);
        acks.Received(length % 2 == 0, length, now);
        if (acks.Due(now)) {
          const StreamPosition taken = acks.Take();
          if (taken.text != acks.received().text || acks.Due(now)) abort();
        }
        break;
    }
    // What is kept never exceeds what was sent, and the ends stay in order.
    if (log.acked().text > log.sent().text || log.acked().audio > log.sent().audio) abort();
    if (log.sent().audio != static_cast<int64_t>(model.audio.size())) abort();
  }
  // The end of the stream is always a point a resume can take.
  CheckReplay(log, model, log.sent());
  std::vector<ReplayLog::Frame> frames;
  if (!log.Replay(log.sent(), &frames) || !frames.empty()) abort();
  return 0;
}
