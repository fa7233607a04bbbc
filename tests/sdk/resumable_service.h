// A session for the test peer that speaks protocol version 2 as the service
// does: it answers start with a resume token, counts both streams, acks the
// client's uplink, keeps every downlink frame, and answers a resume with its
// uplink position and what the client lacks. Tests script the dialog in a
// hook and cut the connection where they want.
#ifndef ZORVIK_TESTS_SDK_RESUMABLE_SERVICE_H_
#define ZORVIK_TESTS_SDK_RESUMABLE_SERVICE_H_

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_peer.h"

namespace convsdk_test {

struct Position {
  uint64_t text = 0;
  uint64_t audio = 0;
};

struct ResumableOptions {
  int window_ms = 5000;
  uint64_t ack_every = 1;   // counted uplink frames per ack; 0: never acks
  bool refuse_resume = false;
  std::chrono::milliseconds resume_delay{0};  // before answering a resume
};

class ResumableService {
 public:
  // Runs for `start` (after `started`) and for every counted uplink frame,
  // on the receiving connection's thread.
  using Hook = std::function<void(ResumableService& service, PeerConnection& connection,
                                  const PeerMessage& message)>;

  ResumableService(ResumableOptions options, Hook hook);

  // The script to give to TestPeer; the service must outlive the peer.
  PeerScript Script();

  // From the hook: a counted downlink frame, kept, and sent on `connection`
  // while it carries the session.
  void Send(PeerConnection& connection, const std::string& text);
  void SendBinary(PeerConnection& connection, const std::string& bytes);
  // From the hook: the session lets go of its connection (the caller then
  // drops it); frames sent meanwhile are only kept. The last `forget` uplink
  // audio bytes count as never received, so the client must send them again.
  void Detach(uint64_t forget = 0);

  // For the test.
  std::string UplinkAudio() const;                 // every byte received, in order
  std::vector<std::string> UplinkTexts() const;    // the counted texts, in order
  std::vector<Position> ResumePositions() const;   // the client's, one per resume
  Position LastClientAck() const;
  int BadClientAcks() const;                       // acks that went backwards or too far
  Position Downlink() const;                       // what the service counted so far

 private:
  struct Frame {
    bool binary;
    std::string data;
  };

  void OnMessage(PeerConnection& connection, const PeerMessage& message);
  void Resume(PeerConnection& connection, const Json::Value& request);
  void Emit(PeerConnection& connection, bool binary, const std::string& data);

  const ResumableOptions options_;
  const Hook hook_;

  mutable std::mutex mu_;
  PeerConnection* attached_ = nullptr;
  bool version2_ = false;
  std::vector<Frame> downlink_;
  Position downlink_position_;
  std::string uplink_audio_;
  std::vector<std::string> uplink_texts_;
  uint64_t unacked_ = 0;
  std::vector<Position> resume_positions_;
  Position last_client_ack_;
  int bad_client_acks_ = 0;
};

constexpr char kResumeToken[] = "tok-8Qm2vX1Zb7RkLw0yT5nH3cJ6pD9sF4gA2eU7iO1qW8r";

}  // namespace convsdk_test

#endif  // ZORVIK_TESTS_SDK_RESUMABLE_SERVICE_H_
