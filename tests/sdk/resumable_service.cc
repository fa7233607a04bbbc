// A version-2 session for the test peer: token, counting, acks, resume.
#include "resumable_service.h"

#include <thread>
#include <utility>

#include "service_scripts.h"

namespace convsdk_test {

namespace {

// Plays the service's side of a session that outlives the connections carrying it. OnMessage
// counts each uplink frame, runs the test's hook and then acks; the hook answers through Send and
// SendBinary, which record a frame before it goes out. Detach clears attached_, and Resume points
// it at the new connection and replays what the client lacks. mu_ guards what connection threads
// and the test share, and it is released while the hook runs, because the hook calls back into
// methods that lock it.
std::string PositionMessage(const char* type, const Position& position) {
  Json::Value root(Json::objectValue);
  root["type"] = type;
  root["text"] = Json::UInt64(position.text);
  root["audio"] = Json::UInt64(position.audio);
  // Compared as a string because `type` is a pointer. Unlike an ack, `resumed` also carries the
  // protocol and the ids.
  if (std::string(type) == "resumed") {
    root["protocol"] = 2;
    root["task_id"] = "T1";
    root["dialog_id"] = "D1";
    root["round_id"] = "R1";
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

}  // namespace

ResumableService::ResumableService(ResumableOptions options, Hook hook)
    : options_(options), hook_(std::move(hook)) {}

PeerScript ResumableService::Script() {
  return [this](PeerConnection& connection, const PeerMessage& message) {
    OnMessage(connection, message);
  };
}

void ResumableService::OnMessage(PeerConnection& connection, const PeerMessage& message) {
  const std::string type = message.Type();
  const Json::Value root = message.Json();
  if (type == "start") {
    const bool version2 = root["protocol"] == 2;
    Json::Value started = Fields({{"protocol", version2 ? 2 : 1}});
    if (version2) {
      started["resume_token"] = kResumeToken;
      started["resume_window_ms"] = options_.window_ms;
    }
    {
      // Has to happen before the hook runs: Emit only stores frames for a connection that is not
      // attached.
      std::lock_guard<std::mutex> lock(mu_);
      version2_ = version2;
      attached_ = &connection;
    }
    // Sent directly and not through Emit, so `started` is in neither the downlink nor its
    // position.
    connection.SendText(Event("started", started, ""));
    hook_(*this, connection, message);
    return;
  }
  if (type == "resume") return Resume(connection, root);
  if (type == "ack") {
    std::lock_guard<std::mutex> lock(mu_);
    const Position ack{root["text"].asUInt64(), root["audio"].asUInt64()};
    // Each stream is checked alone: after an ack for 6400 bytes with 9600 sent, both 3200 and
    // 12800 count as bad.
    if (ack.text < last_client_ack_.text || ack.audio < last_client_ack_.audio ||
        ack.text > downlink_position_.text || ack.audio > downlink_position_.audio) {
      ++bad_client_acks_;
    }
    last_client_ack_ = ack;
    return;
  }
  std::string ack;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (&connection != attached_) return;  // a connection the session let go of
    if (message.binary) {
      uplink_audio_ += message.data;
    } else {
      uplink_texts_.push_back(message.data);
    }
    // Texts and audio frames count alike: with ack_every 2, the second and fourth frame are acked,
    // whatever their kind.
    if (version2_ && options_.ack_every > 0 && ++unacked_ >= options_.ack_every) {
      unacked_ = 0;
      ack = PositionMessage("ack", Position{uplink_texts_.size(), uplink_audio_.size()});
    }
  }
  hook_(*this, connection, message);
  bool attached;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The hook may have called Detach, which can forget audio this ack already covers. Sending it
    // would let the client drop bytes it must send again.
    attached = &connection == attached_;
  }
  if (!ack.empty() && attached) connection.SendText(ack);
}

void ResumableService::Resume(PeerConnection& connection, const Json::Value& request) {
  if (options_.resume_delay.count() > 0) std::this_thread::sleep_for(options_.resume_delay);
  std::unique_lock<std::mutex> lock(mu_);
  const Position client{request["text"].asUInt64(), request["audio"].asUInt64()};
  if (options_.refuse_resume || request["token"] != kResumeToken ||
      client.text > downlink_position_.text || client.audio > downlink_position_.audio) {
    lock.unlock();
    connection.SendText("{\"type\":\"failed\",\"code\":1010,\"message\":\"resume refused\"}");
    connection.Close(1008);
    return;
  }
  resume_positions_.push_back(client);
  // The lock is held through the replay, so a frame emitted on another thread cannot slip in
  // between the old ones.
  attached_ = &connection;
  unacked_ = 0;
  connection.SendText(
      PositionMessage("resumed", Position{uplink_texts_.size(), uplink_audio_.size()}));
  // Everything after the client's position, from the middle of a frame if
  // it falls there.
  Position at;
  for (const Frame& frame : downlink_) {
    if (!frame.binary) {
      // With client.text 5 the first five texts are skipped and the sixth is sent.
      if (at.text++ >= client.text) connection.SendText(frame.data);
      continue;
    }
    const uint64_t start = at.audio;
    at.audio += frame.data.size();
    if (at.audio <= client.audio) continue;
    // With 3200-byte frames and client.audio 5000, the first is skipped and the second goes out
    // from its byte 1800.
    connection.SendBinary(start >= client.audio ? frame.data
                                                : frame.data.substr(client.audio - start));
  }
}

void ResumableService::Send(PeerConnection& connection, const std::string& text) {
  Emit(connection, false, text);
}

void ResumableService::SendBinary(PeerConnection& connection, const std::string& bytes) {
  Emit(connection, true, bytes);
}

void ResumableService::Emit(PeerConnection& connection, bool binary, const std::string& data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the check for attachment, so that frames made while the client is away are
    // there for Resume.
    downlink_.push_back(Frame{binary, data});
    if (binary) {
      downlink_position_.audio += data.size();
    } else {
      ++downlink_position_.text;
    }
    if (&connection != attached_) return;
  }
  if (binary) {
    connection.SendBinary(data);
  } else {
    connection.SendText(data);
  }
}

void ResumableService::Detach(uint64_t forget) {
  std::lock_guard<std::mutex> lock(mu_);
  attached_ = nullptr;
  // Bounded by what is there, since the unsigned subtraction would wrap: 1000 off 16000 leaves
  // 15000, and more than 16000 leaves 0.
  uplink_audio_.resize(uplink_audio_.size() - std::min<uint64_t>(forget, uplink_audio_.size()));
}

std::string ResumableService::UplinkAudio() const {
  // Returns a copy made under the lock, as a connection thread may be appending.
  std::lock_guard<std::mutex> lock(mu_);
  return uplink_audio_;
}

std::vector<std::string> ResumableService::UplinkTexts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uplink_texts_;
}

std::vector<Position> ResumableService::ResumePositions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resume_positions_;
}

Position ResumableService::LastClientAck() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_client_ack_;
}

int ResumableService::BadClientAcks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bad_client_acks_;
}

Position ResumableService::Downlink() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downlink_position_;
}

}  // namespace convsdk_test
