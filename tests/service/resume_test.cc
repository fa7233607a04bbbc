// Protocol version 2 against a real service on loopback: negotiation, acks
// both ways, a connection cut in the middle of an answer and resumed, the
// refusals, a takeover, the window and the shutdown with detached sessions.
// Clients are small synchronous Beast clients that keep their positions.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/ids.h"
#include "dialog/protocol.h"
#include "dialog/resume.h"
#include "log.h"
#include "net/server.h"
#include "v2_test_client.h"
#include "test_server.h"
#include "ws_test_client.h"

namespace zorvik {
namespace {

namespace beast = boost::beast;
using wstest::StartServer;
using wstest::Client;
using wstest::V2Client;

// The server accepts both keys. A client with the second one therefore gets its connection, and
// only its resume of the first key's session can be refused.
const char kKey[] = "resume-test-key-42";
const char kOtherKey[] = "resume-test-other-key";

std::string Auth(const char* key) { return std::string("Bearer ") + key; }

std::string TempDir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/zorvik-resume-test-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

// Each call makes a directory of its own, so every server's first session is found in a fresh
// session-1.jsonl. A window of 0 turns resuming off.
ServerConfig V2Config(int window_ms = 30000) {
  ServerConfig config = wstest::LoopbackConfig(kKey);
  EXPECT_TRUE(config.keys.Add(kOtherKey).ok());
  config.resume_window_ms = window_ms;
  config.record_dir = TempDir();
  return config;
}

// With a rate_limit of 0 the field is left out of the message altogether. The last three braces
// close downstream, params and the message itself.
std::string Start(const std::string& mode, int protocol, int rate_limit = 0) {
  return R"({"type":"start","protocol":)" + std::to_string(protocol) +
         R"(,"params":{"mode":")" + mode +
         R"(","downstream":{"audio_format":"pcm","sample_rate":16000)" +
         (rate_limit > 0 ? ",\"transmit_rate_limit\":" + std::to_string(rate_limit) : "") +
         "}}}";
}

std::string Action(const char* id, const char* action) {
  return std::string(R"({"type":"action","request_id":")") + id + R"(","action":")" + action +
         "\"}";
}

std::vector<Json::Value> ReadRecord(const std::string& path) {
  std::vector<Json::Value> lines;
  // A file that does not exist yet gives no lines and no failure, so AwaitRecord can poll from
  // before it is there. Each line found must parse as a JSON object.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonObject(line, &value)) << line;
    lines.push_back(value);
  }
  return lines;
}

int CountEvents(const std::vector<Json::Value>& lines, const char* event) {
  int n = 0;
  for (const Json::Value& line : lines) n += line["event"] == event ? 1 : 0;
  return n;
}

// Waits (bounded, far above what a sanitizer or emulated run needs) until
// the record holds a line of `event`.
std::vector<Json::Value> AwaitRecord(const std::string& path, const char* event) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The record is read before the clock is checked, so it is looked at least once. On a timeout
    // the failure is noted and the result is empty, which callers that go on to use the lines must
    // check for.
    std::vector<Json::Value> lines = ReadRecord(path);
    if (CountEvents(lines, event) > 0) return lines;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no " << event << " line in " << path;
  return {};
}

// A started push-to-talk session, its first idle read.
void StartPushToTalk(V2Client& client, int rate_limit = 0) {
  ASSERT_EQ(client.Connect(), 101);
  client.Text(Start("push_to_talk", 2, rate_limit));
  ASSERT_EQ(client.Next()["type"], "started");
  ASSERT_EQ(client.Next()["state"], 0);
}

// A started push-to-talk session whose answer goes out as fast as it can,
// and one turn of 100 ms of audio, both its actions accepted.
void StartTurnAtFullSpeed(V2Client& client) {
  StartPushToTalk(client, 1000000);
  client.Text(Action("1", "start_speech"));
  client.Audio(std::string(3200, '\x05'));
  client.Text(Action("2", "stop_speech"));
  // Reading both results, past whatever state messages lie between, makes sure that the service
  // has taken in the whole turn before a caller cuts the connection.
  EXPECT_EQ(client.NextOf("action_result")["result"], "accept");
  EXPECT_EQ(client.NextOf("action_result")["result"], "accept");
}

TEST(ResumeTest, VersionTwoOnlyWhenOfferedAndOn) {
  struct Case {
    const char* name;
    int window_ms;
    const char* offer;
    int version;
  };
  const Case cases[] = {
      {"offered", 30000, "zorvik.v2", 2},
      {"offered among others", 30000, "chat, zorvik.v2", 2},
      {"not offered", 30000, "", 1},
      {"resuming off", 0, "zorvik.v2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Server> server = StartServer(V2Config(c.window_ms));
    ASSERT_TRUE(server);
    Client client(server->port());
    ASSERT_EQ(client.Connect(Auth(kKey), kInferencePath, c.offer), 101);
    // The version is settled in the upgrade, before any message: the service echoes the
    // subprotocol only when it will speak version 2. With resuming off it does not, even though
    // the client offered it.
    EXPECT_EQ(client.subprotocol(), c.version == 2 ? "zorvik.v2" : "");
    client.Text(Start("push_to_talk", c.version));
    const Json::Value started = client.Next();
    EXPECT_EQ(started["type"], "started");
    EXPECT_EQ(started["protocol"], c.version);
    if (c.version == 2) {
      EXPECT_EQ(started["resume_token"].asString().size(), 43u);
      EXPECT_EQ(started["resume_window_ms"], c.window_ms);
    } else {
      EXPECT_FALSE(started.isMember("resume_token"));
      EXPECT_FALSE(started.isMember("resume_window_ms"));
      // Version 1 has no acks: an ack is an unknown type, ignored.
      client.Text(R"({"type":"ack","text":0,"audio":0})");
      client.Text(Action("1", "start_speech"));
      // The idle state belongs to the start, and state 1 to the action. Nothing comes between
      // them, so the ack drew neither an answer nor an error.
      EXPECT_EQ(client.Next()["state"], 0);
      EXPECT_EQ(client.Next()["state"], 1);
    }

    // The other version on this connection is not spoken.
    Client other(server->port());
    // The same offer settles on the same version, so a start that names the other one must fail.
    // With resuming off, for example, the offer of zorvik.v2 ends in version 1 and a start with
    // protocol 2 is refused.
    ASSERT_EQ(other.Connect(Auth(kKey), kInferencePath, c.offer), 101);
    other.Text(Start("push_to_talk", c.version == 2 ? 1 : 2));
    EXPECT_EQ(other.Next()["code"], kFailVersion);
    server->Shutdown();
  }
}

TEST(ResumeTest, ServiceAcknowledgesTheUplink) {
  std::unique_ptr<Server> server = StartServer(V2Config());
  V2Client client(server->port(), Auth(kKey));
  StartPushToTalk(client);
  client.Text(Action("1", "start_speech"));
  EXPECT_EQ(client.Next()["state"], 1);
  EXPECT_EQ(client.Next()["result"], "accept");
  // Ten frames make 40000 bytes. If no ack went out before, the ninth frame is the one that passes
  // 32 KiB, at 36000.
  for (int i = 0; i < 10; ++i) client.Audio(std::string(4000, '\0'));
  client.Text(Action("2", "stop_speech"));
  EXPECT_EQ(client.NextOf("output_completed")["type"], "output_completed");

  // One ack at 32 KiB at the latest, and at the end the whole uplink; never
  // going back.
  const std::vector<Json::Value>& acks = client.acks();
  // The loop compares neighbours and back() needs an element, so the count is asserted before
  // either is used.
  ASSERT_GE(acks.size(), 2u);
  for (size_t i = 1; i < acks.size(); ++i) {
    EXPECT_GE(acks[i]["text"].asInt64(), acks[i - 1]["text"].asInt64());
    EXPECT_GE(acks[i]["audio"].asInt64(), acks[i - 1]["audio"].asInt64());
  }
  // Two texts are the two actions: the start message is not counted on the uplink, just as started
  // is not on the downlink.
  EXPECT_EQ(acks.back()["text"], 2);
  EXPECT_EQ(acks.back()["audio"], 40000);
  bool early = false;
  for (const Json::Value& ack : acks) {
    // Only an ack from 32768 up to below the full 40000 counts as early; one of 36000 would do.
    // The final ack alone does not.
    early |= ack["audio"].asInt64() >= 32768 && ack["audio"].asInt64() < 40000;
  }
  EXPECT_TRUE(early) << "no ack before the uplink was over";
  server->Shutdown();
}

TEST(ResumeTest, ClientAcksThatGoBackOrAheadAreProtocolErrors) {
  struct Case {
    const char* name;
    const char* second_ack;
  };
  const Case cases[] = {
      {"going back", R"({"type":"ack","text":0,"audio":0})"},
      {"above what was sent", R"({"type":"ack","text":9,"audio":0})"},
      {"not a position", R"({"type":"ack","text":"1","audio":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Server> server = StartServer(V2Config());
    V2Client client(server->port(), Auth(kKey));
    StartPushToTalk(client);
    // A good ack first: it gives the next one something to go back from, and shows that acks as
    // such are accepted on this connection.
    client.Ack(1, 0);
    client.client().Text(c.second_ack);
    // The order matters to a client: the failed message with its code comes first, then nothing
    // more, then the close code can be read.
    EXPECT_EQ(client.NextOf("failed")["code"], kFailProtocol);
    EXPECT_TRUE(client.Next().isNull());
    EXPECT_EQ(client.client().CloseCode(), kClosePolicy);
    server->Shutdown();
  }
}

// The answer is paced to last about two seconds; the connection is cut in
// its middle, with audio sent right before the cut, and resumed at what the
// client holds (whole frames, or the middle of one).
TEST(ResumeTest, AnswerCutMidwayArrivesWholeAfterTheResume) {
  // With 700 the client asks for the stream from 700 bytes before the end of what it received, so
  // at least those bytes are sent again. The replayed_audio check at the end relies on this.
  for (const int64_t drop : {0, 700}) {
    SCOPED_TRACE(drop == 0 ? "at a frame's end" : "inside a frame");
    ServerConfig config = V2Config();
    // The paths are built now because config is moved into the server below.
    const std::string record = config.record_dir + "/session-1.jsonl";
    const std::string log_path = config.record_dir + "/service.log";
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log_fd, 0);
    // The log goes to the file before the server starts, so that the search for the token covers
    // the whole session.
    SetLogOutput(log_fd);
    std::unique_ptr<Server> server = StartServer(std::move(config));
    V2Client client(server->port(), Auth(kKey));
    StartPushToTalk(client, 32000);
    client.Text(Action("1", "start_speech"));
    for (int i = 0; i < 5; ++i) client.Audio(std::string(3200, static_cast<char>(i)));
    client.Text(Action("2", "stop_speech"));
    ASSERT_EQ(client.NextOf("output_started")["type"], "output_started");
    Json::Value text;
    // Only audio may arrive in this loop. A text would mean that the answer was over before the
    // cut, and the test would then prove nothing about resuming.
    while (client.audio().size() < 12000) {
      ASSERT_TRUE(client.Step(&text));
      ASSERT_TRUE(text.isNull()) << "the answer was not cut: " << text;
    }
    // Some of these frames may never reach the service. The position in the resumed message tells
    // the client how much did, and the rest has to be sent again. Their fill bytes, 10 to 12,
    // differ from the 0 to 4 used before, so a lost, doubled or swapped frame changes the hash.
    for (int i = 0; i < 3; ++i) client.Audio(std::string(3200, static_cast<char>(10 + i)));
    client.Cut();
    // Without this wait the resume could reach a session that is still attached and take it over,
    // and the record would not show the loss that is checked below.
    ASSERT_FALSE(AwaitRecord(record, "detached").empty());

    ASSERT_EQ(client.Connect(), 101);
    const Json::Value resumed = client.Resume(drop);
    ASSERT_EQ(resumed["type"], "resumed") << resumed;
    EXPECT_EQ(resumed["protocol"], 2);
    // Both actions arrived before the cut, so the service must report exactly two texts. How much
    // audio it has depends on the cut, hence only an upper bound.
    EXPECT_EQ(resumed["text"], 2);
    EXPECT_LE(resumed["audio"].asUInt64(), client.sent_audio().size());
    EXPECT_FALSE(resumed["round_id"].asString().empty());
    const Json::Value completed = client.NextOf("output_completed");
    ASSERT_FALSE(completed.isNull());
    EXPECT_FALSE(completed.isMember("cut"));
    // The client's audio is put together from two connections, while bytes is the service's count
    // for the whole answer: they agree only if nothing is lost or repeated.
    EXPECT_EQ(client.audio().size(), completed["bytes"].asUInt64());
    EXPECT_EQ(client.Next()["state"], 0);
    client.Text(R"({"type":"stop"})");
    EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
    client.client().ws().close(boost::beast::websocket::close_code::normal);
    server->Shutdown();
    // Lines may still be on their way to the file, so the log is flushed before output returns to
    // stderr and the descriptor is closed.
    EXPECT_TRUE(FlushLog(std::chrono::seconds(30)));
    SetLogOutput(2);
    close(log_fd);

    // The token is a secret: in neither the log nor the record.
    std::ifstream log_in(log_path);
    const std::string log((std::istreambuf_iterator<char>(log_in)), {});
    std::ifstream record_in(record);
    const std::string record_text((std::istreambuf_iterator<char>(record_in)), {});
    // The log must hold something of this session first, otherwise finding no token in it would
    // mean nothing.
    EXPECT_NE(log.find("detached"), std::string::npos) << log;
    EXPECT_EQ(log.find(client.token()), std::string::npos);
    EXPECT_EQ(record_text.find(client.token()), std::string::npos);

    const std::vector<Json::Value> lines = ReadRecord(record);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(CountEvents(lines, "answer"), 1);
    EXPECT_EQ(CountEvents(lines, "detached"), 1);
    EXPECT_EQ(CountEvents(lines, "resumed"), 1);
    for (const Json::Value& line : lines) {
      if (line["event"] == "answer") {
        // Size and hash are compared with what the client pieced together, so a replay from a
        // wrong offset shows even when the length happens to fit.
        EXPECT_EQ(line["bytes"].asUInt64(), client.audio().size());
        EXPECT_EQ(line["sha256"], Sha256Hex(client.audio()));
      }
      if (line["event"] == "resumed") {
        EXPECT_GE(line["replayed_audio"].asInt64(), drop);
      }
    }
    const Json::Value& last = lines.back();
    EXPECT_EQ(last["event"], "stopped");
    // Eight frames of 3200 bytes, 25600 in all, counted once each even though some may have been
    // sent on both connections.
    EXPECT_EQ(last["uplink"]["bytes"].asUInt64(), client.sent_audio().size());
    EXPECT_EQ(last["uplink"]["sha256"], Sha256Hex(client.sent_audio()));
  }
}

// Every refusal is the same failed 1010 and close 1008, and leaves the
// session as it was: the right resume still works afterwards (but for a
// session that ended with its connection).
TEST(ResumeTest, RefusalsAreAllTheSameAndChangeNothing) {
  enum Kind { kWrongToken, kWrongKey, kAboveSent, kBelowAck, kMalformed, kEnded };
  struct Case {
    const char* name;
    Kind kind;
    int code;
  };
  const Case cases[] = {
      {"unknown token", kWrongToken, 1010},
      {"another key", kWrongKey, 1010},
      {"above what was sent", kAboveSent, 1010},
      {"below the client's ack", kBelowAck, 1010},
      {"a token of the wrong kind", kMalformed, kFailProtocol},
      {"a session stopped before the loss", kEnded, 1010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Server> server = StartServer(V2Config());
    V2Client client(server->port(), Auth(kKey));
    StartPushToTalk(client);
    // This ack gives the case below the client's ack its lower bound: the client has acknowledged
    // text 1, and that case asks for text 0.
    client.Ack(1, 0);
    client.Text(Action("1", "start_speech"));
    EXPECT_EQ(client.Next()["state"], 1);
    EXPECT_EQ(client.Next()["result"], "accept");
    // A stop ends the session for good before the connection goes, so there is nothing left to
    // resume even with the right token and position.
    if (c.kind == kEnded) {
      client.Text(R"({"type":"stop"})");
      EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
    }
    client.Cut();

    V2Client intruder(server->port(), Auth(kKey));
    // The upgrade succeeds in every case, also with the other key, so what is refused is the
    // resume and not the connection.
    ASSERT_EQ(intruder.Connect(Auth(c.kind == kWrongKey ? kOtherKey : kKey)), 101);
    std::string token = client.token();
    int64_t text = client.texts();
    // Token and position start out right, and each kind spoils one of them. The other key is
    // already spoiled by the connection, and the ended session by its stop.
    switch (c.kind) {
      case kWrongToken: token = NewResumeToken(); break;
      case kAboveSent: text += 1; break;
      case kBelowAck: text = 0; break;
      default: break;
    }
    // A token that is no string fails as a message, with the protocol error's code, before any
    // session is looked for. Resumes that are well formed get 1010.
    if (c.kind == kMalformed) {
      intruder.client().Text(R"({"type":"resume","protocol":2,"token":7,"text":0,"audio":0})");
    } else {
      intruder.SendResume(token, text, 0);
    }
    const Json::Value failed = intruder.Next();
    EXPECT_EQ(failed["type"], "failed");
    EXPECT_EQ(failed["code"], c.code);
    if (c.code == 1010) {
      EXPECT_EQ(failed["message"], "resume refused");
    }
    EXPECT_TRUE(intruder.Next().isNull());
    EXPECT_EQ(intruder.client().CloseCode(), kClosePolicy);
    if (c.kind == kEnded) {
      server->Shutdown();
      continue;
    }

    ASSERT_EQ(client.Connect(), 101);
    // Stopping the speech is accepted only because the start_speech from before the cut still
    // holds: the refused attempt has neither ended the session nor changed its state.
    EXPECT_EQ(client.Resume()["type"], "resumed");
    client.Text(Action("2", "stop_speech"));
    EXPECT_EQ(client.NextOf("action_result")["result"], "accept");
    server->Shutdown();
  }
}

TEST(ResumeTest, ResumeTakesOverAStillAttachedSession) {
  std::unique_ptr<Server> server = StartServer(V2Config());
  V2Client first(server->port(), Auth(kKey));
  StartPushToTalk(first);
  V2Client second(server->port(), Auth(kKey));
  ASSERT_EQ(second.Connect(), 101);
  // The first connection is still open here, with no cut and no detached session, so the token and
  // position alone move the session over.
  second.SendResume(first.token(), first.texts(), 0);
  const Json::Value resumed = second.Next();
  ASSERT_EQ(resumed["type"], "resumed");
  // The service has counted no uplink text yet, as the first client sent only its start.
  EXPECT_EQ(resumed["text"], 0);
  EXPECT_TRUE(first.Next().isNull()) << "the old connection is closed";
  second.Text(Action("1", "start_speech"));
  EXPECT_EQ(second.Next()["state"], 1);
  EXPECT_EQ(second.Next()["result"], "accept");
  server->Shutdown();
}

// Past its window, or past what it may keep, a detached session ends with
// `expired` and its token is refused.
TEST(ResumeTest, DetachedSessionExpires) {
  struct Case {
    const char* name;
    int window_ms;
    size_t max_queued;
  };
  // Each case leaves the other limit far away: 300 ms against a queue bound of 4 MiB, then 16384
  // bytes against a window of 30 s. So it is clear which one ended the session.
  const Case cases[] = {
      {"window over", 300, 4 << 20},
      {"too much kept", 30000, 16384},  // the answer is about 39 KB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config = V2Config(c.window_ms);
    config.max_queued_bytes = c.max_queued;
    const std::string record = config.record_dir + "/session-1.jsonl";
    std::unique_ptr<Server> server = StartServer(std::move(config));
    V2Client client(server->port(), Auth(kKey));
    StartTurnAtFullSpeed(client);
    client.Cut();

    const std::vector<Json::Value> lines = AwaitRecord(record, "expired");
    ASSERT_FALSE(lines.empty());
    // Expired must be the last line of the record, and it still carries the size and hash of the
    // uplink received before the loss.
    const Json::Value& last = lines.back();
    EXPECT_EQ(last["event"], "expired");
    EXPECT_EQ(last["uplink"]["bytes"], 3200);
    EXPECT_EQ(last["uplink"]["sha256"], Sha256Hex(std::string(3200, '\x05')));
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The record's line can be there before the session has left the server's count, so the count
    // is polled, with a bound, and not read once.
    while (server->ActiveSessions() > 0 && std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server->ActiveSessions(), 0u);

    ASSERT_EQ(client.Connect(), 101);
    EXPECT_EQ(client.Resume()["code"], 1010);
    server->Shutdown();
  }
}

// A client gone without a resume has only the answers it acknowledged
// whole: the record says so of the others, whether they were made after it
// left or written into the connection it no longer read.
TEST(ResumeTest, AnswersTheClientNeverAcknowledgedAreRecordedCut) {
  enum class Leaves { kBeforeTheAnswer, kAfterReadingIt, kAfterAcknowledgingIt };
  struct Case {
    const char* name;
    Leaves leaves;
    bool expires;  // else the service shuts down while it is detached
    bool cut;
  };
  const Case cases[] = {
      {"gone before the answer, shutdown", Leaves::kBeforeTheAnswer, false, true},
      {"gone after reading it, no ack, expiry", Leaves::kAfterReadingIt, true, true},
      {"gone after reading it, no ack, shutdown", Leaves::kAfterReadingIt, false, true},
      {"gone after acknowledging it, expiry", Leaves::kAfterAcknowledgingIt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that end by shutdown get a window of 60 s, so that it cannot run out first and turn
    // the end into an expiry.
    ServerConfig config = V2Config(c.expires ? 300 : 60000);
    const std::string record = config.record_dir + "/session-1.jsonl";
    std::unique_ptr<Server> server = StartServer(std::move(config));
    V2Client client(server->port(), Auth(kKey));
    StartTurnAtFullSpeed(client);
    if (c.leaves != Leaves::kBeforeTheAnswer) {
      const Json::Value completed = client.NextOf("output_completed");
      ASSERT_FALSE(completed.isNull());
      // The client holds the complete answer here. In the cases without an ack it is still
      // recorded as cut, because the service goes by acks and not by what it wrote.
      ASSERT_EQ(completed["bytes"].asUInt64(), client.audio().size());
    }
    if (c.leaves == Leaves::kAfterAcknowledgingIt) {
      client.Ack(client.texts(), static_cast<int64_t>(client.audio().size()));
      // Answered after the ack was read.
      client.Text(Action("3", "stop_speech"));
      // No speech is running, so a refusal is right. What counts is that a result came back at
      // all.
      EXPECT_EQ(client.NextOf("action_result")["result"], "refuse");
    }
    client.Cut();
    if (c.expires) {
      EXPECT_FALSE(AwaitRecord(record, "expired").empty());
    } else {
      // The answer goes out (into the replay log) while nobody is attached.
      EXPECT_FALSE(AwaitRecord(record, "detached").empty());
      // The shutdown must not come before the answer is finished, or the record would show a
      // shorter one for a different reason.
      EXPECT_FALSE(AwaitRecord(record, "output_completed").empty());
    }
    server->Shutdown();

    const std::vector<Json::Value> lines = ReadRecord(record);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], c.expires ? "expired" : "failed");
    ASSERT_EQ(CountEvents(lines, "answer"), 1);
    for (const Json::Value& line : lines) {
      if (line["event"] != "answer") continue;
      // A line without the field reads as false here, so an answer that is not cut may simply
      // leave it out.
      EXPECT_EQ(line["cut"].asBool(), c.cut) << line;
      EXPECT_GT(line["bytes"].asUInt64(), 0u);
      // A client that left before the answer has no full copy to compare with, so for it only a
      // size above zero is checked.
      if (c.leaves != Leaves::kBeforeTheAnswer) {
        EXPECT_EQ(line["bytes"].asUInt64(), client.audio().size());
        EXPECT_EQ(line["sha256"], Sha256Hex(client.audio()));
      }
    }
  }
}

// A session that ends while detached (here its idle time runs out) gives
// its last frames on a resume, then closes.
TEST(ResumeTest, SessionEndedWhileDetachedGivesItsLastFrames) {
  ServerConfig config = V2Config();
  // The session times out after 1 s and the sleep lasts 1.5 s, well inside the 30 s window: it has
  // ended on its own but can still be resumed.
  config.session.idle_timeout_ms = 1000;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  V2Client client(server->port(), Auth(kKey));
  StartPushToTalk(client);
  client.Cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(client.Connect(), 101);
  // The resume itself succeeds even though the session is over. The reason for its end follows as
  // the replayed message, and only then does the connection close.
  EXPECT_EQ(client.Resume()["type"], "resumed");
  EXPECT_EQ(client.Next()["code"], kFailTimedOut);
  EXPECT_TRUE(client.Next().isNull());
  EXPECT_EQ(client.client().CloseCode(), kClosePolicy);
  server->Shutdown();
}

// Detached sessions hold their places, and end at once at shutdown.
TEST(ResumeTest, DetachedSessionsHoldPlacesAndEndAtShutdown) {
  ServerConfig config = V2Config(60000);
  config.max_sessions = 3;
  const std::string records = config.record_dir;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  std::vector<std::unique_ptr<V2Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<V2Client>(server->port(), Auth(kKey)));
    StartPushToTalk(*clients.back());
    clients.back()->Cut();
  }
  // All three must be detached before the next connection is tried, so that the places counted are
  // those of sessions without a client.
  for (int i = 1; i <= 3; ++i) {
    AwaitRecord(records + "/session-" + std::to_string(i) + ".jsonl", "detached");
  }
  std::string body;
  // A fourth client is turned away in the HTTP upgrade, before there is any WebSocket, because
  // detached sessions count towards max_sessions.
  EXPECT_EQ(wstest::RawUpgrade(server->port(), Auth(kKey), kInferencePath, &body), 503);
  EXPECT_EQ(server->ActiveSessions(), 3u);

  const auto begin = std::chrono::steady_clock::now();
  server->Shutdown();
  // The bound of 30 s is half the window, so a shutdown that waited for the sessions to expire
  // would fail here, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30))
      << "waited for the window";
  EXPECT_EQ(server->ActiveSessions(), 0u);
  for (int i = 1; i <= 3; ++i) {
    const std::vector<Json::Value> lines =
        ReadRecord(records + "/session-" + std::to_string(i) + ".jsonl");
    ASSERT_FALSE(lines.empty());
    // The shutdown is written as a failure with its own code, not as expired, so the record tells
    // the two ends of a detached session apart.
    EXPECT_EQ(lines.back()["event"], "failed");
    EXPECT_EQ(lines.back()["code"], kFailShuttingDown);
  }
}

}  // namespace
}  // namespace zorvik
