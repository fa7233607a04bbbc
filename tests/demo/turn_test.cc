// One user turn against the scripted SDK: what goes up (audio, actions,
// video) and in which order, for each mode and each way a turn can end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "demo_harness.h"

namespace zorviktest {
namespace {

// The waits tie the script to the demo's progress: three chunks are the whole of mic.pcm, and two
// silent ones show that the stream goes on after it. States 3 and 2 with events 7 to 8 form the
// answer, and the return to state 1 is what ends the turn.
const char kFullDuplexTurn[] =
    "event 11 state=1 task=t1 dialog=d1 round=r1\n"
    "wait audio 3\n"
    "wait silence 2\n"
    "event 6 round=r1\n"
    "event 11 state=3 round=r1\n"
    "sleep 300\n"
    "event 11 state=2 round=r2\n"
    "event 7 round=r2\n"
    "event 9 bytes=300 fill=1\n"
    "event 9 bytes=200 fill=2\n"
    "event 8 round=r2\n"
    "sleep 300\n"
    "event 11 state=1 round=r2\n";

// Here the dialog starts idle and listens only after action 10, which opens the speech; action 11
// closes it once the file is sent. The answer then ends in state 0 instead of going back to
// listening.
const char kPushToTalkTurn[] =
    "event 11 state=0 task=t1 round=r1\n"
    "wait action 10\n"
    "event 11 state=1 round=r1\n"
    "wait action 11\n"
    "event 11 state=3\n"
    "sleep 200\n"
    "event 11 state=2 round=r2\n"
    "event 7\n"
    "event 9 bytes=100 fill=3\n"
    "event 8\n"
    "sleep 200\n"
    "event 11 state=0\n";

// Sizes of the audio chunks that carry file bytes, and of the silent ones.
std::vector<int> FileChunkSizes(const DemoRun& run) {
  std::vector<int> sizes;
  for (const Json::Value& a : run.Calls("audio")) {
    // PatternBytes yields no zero byte, so a chunk from the file is never flagged as zero, not
    // even a short last one.
    if (!a["zero"].asBool()) sizes.push_back(a["size"].asInt());
  }
  return sizes;
}

size_t SilentChunks(const DemoRun& run) {
  size_t n = 0;
  for (const Json::Value& a : run.Calls("audio")) {
    if (a["zero"].asBool()) {
      // Silence goes up in full chunks of 3200 bytes, unlike the last file chunk, which may be
      // shorter. The check does not stop the count.
      EXPECT_EQ(a["size"].asInt(), 3200);
      ++n;
    }
  }
  return n;
}

// The calls of conversation 0 as "audio", "silence", "action:10", ... in order.
std::vector<std::string> UplinkOrder(const DemoRun& run) {
  std::vector<std::string> order;
  for (const Json::Value& e : run.Conversation()) {
    const std::string call = e["call"].asString();
    if (call == "audio") {
      const std::string kind = e["zero"].asBool() ? "silence" : "audio";
      // Repeated chunks of one kind merge into a single entry, so the result does not depend on
      // how many silent chunks the timing allowed. Three file chunks and four silent ones give
      // "audio", "silence". Actions are not merged, and calls such as events or video frames are
      // passed over without splitting a run.
      if (order.empty() || order.back() != kind) order.push_back(kind);
    } else if (call == "action") {
      order.push_back("action:" + std::to_string(e["action"].asInt()));
    } else if (call == "disconnect" || call == "destroy") {
      order.push_back(call);
    }
  }
  return order;
}

// Ended by itself with every thread torn down; an instance that failed
// (creation, connect, or a failed conversation) makes the status 1.
void ExpectCleanEnd(const DemoRun& run, bool connected, bool failed = false) {
  // `connected` decides whether one disconnect call is expected and `failed` decides the status,
  // as the two are independent. A conversation that breaks after connecting has both set, while a
  // refused connect has only `failed`.
  ASSERT_TRUE(run.result.exited) << run.result.out;
  EXPECT_EQ(run.result.exit_code, failed ? 1 : 0) << run.result.err;
  EXPECT_EQ(run.result.err, failed ? "1 of 1 instances failed\n" : "");
  const auto calls = run.Conversation();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["call"].asString(), "destroy");
  // Covers the whole record, not just conversation 0, so an entry filed under another number is
  // checked too.
  for (const Json::Value& e : run.record) {
    EXPECT_EQ(e["call"].asString().rfind("violation", 0), std::string::npos) << e;
    EXPECT_NE(e["call"].asString(), "script_timeout") << e;
  }
  // Counts the call and not its success, so a disconnect that returns an error still has to appear
  // once.
  EXPECT_EQ(run.Calls("disconnect").size(), connected ? 1u : 0u);
  const auto lines = Lines(run.result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ConversationMultiInstances exit.");
}

struct TurnCase {
  const char* name;
  std::vector<std::string> args;
  std::string script;
  // Runs before the demo starts, so that it can replace the default input files.
  std::function<void(DemoFixture&)> prepare;
  // Gets the fixture as well, for comparing the record with the files in its folder.
  std::function<void(const DemoRun&, const DemoFixture&)> check;
};

// Index of the first entry of conversation 0 that is `call` (and, for events,
// of `type`); the number of entries when there is none.
size_t IndexOf(const DemoRun& run, const std::string& call, int type = -1) {
  const auto calls = run.Conversation();
  for (size_t i = 0; i < calls.size(); ++i) {
    // A negative `type` matches any entry of the call, which suits calls other than events.
    if (calls[i]["call"].asString() == call && (type < 0 || calls[i]["type"].asInt() == type)) {
      return i;
    }
  }
  return calls.size();
}

// The answer's output events reach the demo before it disconnects.
void ExpectAnsweredBeforeDisconnect(const DemoRun& run) {
  // Event 8 closes the answer. IndexOf returns the number of entries when nothing matches, so the
  // check below it fails if no answer came.
  const size_t completed = IndexOf(run, "event", 8);
  ASSERT_LT(completed, run.Conversation().size()) << "no answer delivered";
  EXPECT_LT(completed, IndexOf(run, "disconnect"));
}

std::vector<TurnCase> TurnCases() {
  const auto no_prepare = [](DemoFixture&) {};
  return {
      {"FullDuplex", {}, kFullDuplexTurn, no_prepare,
       [](const DemoRun& run, const DemoFixture& fixture) {
         ExpectCleanEnd(run, true);
         // The default mic.pcm of 7000 bytes: 3200 + 3200 + 600. The last chunk is sent as it is,
         // without padding.
         EXPECT_EQ(FileChunkSizes(run), (std::vector<int>{3200, 3200, 600}));
         const std::string mic = ReadFile(fixture.Path("mic.pcm"));
         const auto audio = run.Calls("audio");
         // Three file chunks and at least the two silent ones that the script waits for. The first
         // three are read next, so this must be an ASSERT.
         ASSERT_GE(audio.size(), 5u);
         // The sums show that each chunk holds the right bytes of the file in the right order,
         // which the sizes alone could not tell.
         EXPECT_EQ(audio[0]["sum"].asUInt(), Fnv1a(mic.substr(0, 3200)));
         EXPECT_EQ(audio[1]["sum"].asUInt(), Fnv1a(mic.substr(3200, 3200)));
         EXPECT_EQ(audio[2]["sum"].asUInt(), Fnv1a(mic.substr(6400)));
         EXPECT_EQ(audio[0]["encoder"].asInt(), 0);
         EXPECT_GE(SilentChunks(run), 2u);
         // Silence must be over before the answer: a silent chunk after action 2 would start a new
         // "silence" entry and break the match. Actions 2 and 3 report the player's start and
         // stop.
         EXPECT_EQ(UplinkOrder(run),
                   (std::vector<std::string>{"audio", "silence", "action:2", "action:3",
                                             "disconnect", "destroy"}));
         // Nothing goes up before the dialog listens and the pause is over.
         const auto events = run.Calls("event");
         ASSERT_FALSE(events.empty());
         // The first script event is the switch to listening, and the pause after it is five
         // seconds. 4990 ms leaves 10 ms for the difference between the two time stamps.
         EXPECT_GE(audio[0]["t"].asInt64() - events[0]["t"].asInt64(), 4990);
         EXPECT_EQ(CountOf(run.result.out, "Send asr file finish.\n"), 1u);
         EXPECT_NE(run.result.out.find("connect success: double-1.0\n"), std::string::npos);
         EXPECT_NE(run.result.out.find("disconnect success\n"), std::string::npos);
         EXPECT_NE(run.result.out.find("ThreadFunc exit.\n"), std::string::npos);
       }},
      {"PushToTalk", {"--mode", "push_to_talk"}, kPushToTalkTurn, no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         EXPECT_EQ(FileChunkSizes(run), (std::vector<int>{3200, 3200, 600}));
         // Push-to-talk marks the end of speech with action 11, so no silence follows the file.
         EXPECT_EQ(SilentChunks(run), 0u);
         const auto order = UplinkOrder(run);
         ASSERT_GE(order.size(), 3u);
         // Only the first three entries and the last are fixed here. The audio must lie between
         // the two speech actions.
         EXPECT_EQ(order[0], "action:10");
         EXPECT_EQ(order[1], "audio");
         EXPECT_EQ(order[2], "action:11");
         EXPECT_EQ(order.back(), "destroy");
         for (const Json::Value& a : run.Calls("action")) {
           // Actions carry no payload: a null pointer together with size 0.
           EXPECT_TRUE(a["data_null"].asBool());
           EXPECT_EQ(a["size"].asInt(), 0);
         }
       }},
      {"PushToTalkShortName", {"--mode", "push2talk"}, kPushToTalkTurn, no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         // The short name "push2talk" must select the same mode as "push_to_talk".
         EXPECT_EQ(UplinkOrder(run)[0], "action:10");
         EXPECT_EQ(SilentChunks(run), 0u);
       }},
      // Another letter case is not push-to-talk: streamed like full duplex.
      {"MixedCaseModeIsFullDuplex", {"--mode", "Push2Talk"}, kFullDuplexTurn, no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         EXPECT_GE(SilentChunks(run), 2u);
         for (const Json::Value& a : run.Calls("action")) {
           // Only the player actions 2 and 3 may appear, because 10 and 11 belong to push-to-talk.
           EXPECT_LT(a["action"].asInt(), 10) << "no speech action expected";
         }
       }},
      {"RefusedStartEndsWithoutAudio", {"--mode", "push_to_talk"},
       "action_result 10 20\nevent 11 state=0 task=t1\n", no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         // Action 10 is answered with 20 here. That ends the turn but does not fail the instance,
         // so the status stays 0.
         ExpectCleanEnd(run, true);
         EXPECT_TRUE(run.Calls("audio").empty());
         // A start that was refused is not followed by a stop, so action 11 must be absent.
         EXPECT_EQ(UplinkOrder(run),
                   (std::vector<std::string>{"action:10", "disconnect", "destroy"}));
         EXPECT_EQ(run.result.out.find("Send asr file finish."), std::string::npos);
         EXPECT_NE(run.result.out.find("ThreadFunc exit.\n"), std::string::npos);
       }},
      {"SentenceEndCutsTheFileShort", {},
       "event 11 state=1 task=t1\nwait audio 2\nevent 6\nwait silence 1\nevent 11 state=3\n"
       "sleep 300\nevent 11 state=1\n",
       [](DemoFixture& f) { f.Write("mic.pcm", PatternBytes(16000, 4)); },
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         const auto sizes = FileChunkSizes(run);
         // The file makes five chunks of 3200, and the sentence ends after the second. A third may
         // already be on its way when event 6 arrives, hence two or three.
         EXPECT_GE(sizes.size(), 2u);
         EXPECT_LE(sizes.size(), 3u) << "the rest of the file must not be sent";
         EXPECT_GE(SilentChunks(run), 1u);
         // The rest of the file gives way to silence instead of ending the stream, and the script
         // waits for one such chunk.
         EXPECT_EQ(UplinkOrder(run)[1], "silence");
       }},
      // The whole answer between two silence chunks: the dialog is back to
      // listening before the audio thread looks again, and the turn still ends.
      {"AnswerWithinOnePauseStillEndsTheTurn", {},
       "event 11 state=1 task=t1 round=r1\nwait audio 3\nwait silence 1\nevent 6\n"
       "event 11 state=3\nevent 11 state=2 round=r2\nevent 7\nevent 9 bytes=10 fill=1\n"
       "event 8\nevent 11 state=1 round=r2\n",
       no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         // The script has no sleep after the silent chunk, so the states 3, 2 and 1 pass in quick
         // succession. A demo that looked only at the current state would see listening both times
         // and never end the turn.
         ExpectCleanEnd(run, true);
         EXPECT_LE(SilentChunks(run), 3u) << "silence must stop once the answer is over";
       }},
      {"MissingMicFileSendsOnlySilence", {"--mic_file", "absent.pcm"},
       "event 11 state=1 task=t1\nwait silence 2\nevent 11 state=3\nsleep 300\n"
       "event 11 state=0\n",
       no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         // The absent file replaces the default one because the later --mic_file wins. The turn
         // still runs to its end on silence alone.
         EXPECT_TRUE(FileChunkSizes(run).empty());
         EXPECT_GE(SilentChunks(run), 2u);
         // The finish line belongs to a file that was opened: the empty file of the next case
         // prints it, a missing one does not.
         EXPECT_EQ(run.result.out.find("Send asr file finish."), std::string::npos);
       }},
      {"EmptyMicFile", {},
       "event 11 state=1 task=t1\nwait silence 1\nevent 11 state=3\nsleep 300\n"
       "event 11 state=0\n",
       [](DemoFixture& f) { f.Write("mic.pcm", ""); },
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         EXPECT_TRUE(FileChunkSizes(run).empty());
         // An empty file counts as sent at once, and silence follows directly.
         EXPECT_EQ(CountOf(run.result.out, "Send asr file finish.\n"), 1u);
       }},
      // The dialog goes back to listening without an answer (the sound was not
      // speech): silence goes on while it listens, and the turn ends only
      // after the answer that follows.
      {"BounceBackToListeningKeepsTheTurnOpen", {},
       "event 11 state=1 task=t1 round=r1\nwait audio 3\nwait silence 1\n"
       "event 11 state=3\nevent 11 state=1 round=r1\nwait silence 4\nevent 6\n"
       "event 11 state=3\nsleep 200\nevent 11 state=2 round=r1\nevent 7\n"
       "event 9 bytes=10 fill=1\nevent 8\nsleep 200\nevent 11 state=1 round=r2\n",
       no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         EXPECT_GE(SilentChunks(run), 4u);
         // If the first return to state 1 ended the turn, the disconnect would come before event
         // 8.
         ExpectAnsweredBeforeDisconnect(run);
       }},
      // The same in push-to-talk: a bounce between the start and the stop
      // action does not end the wait that follows the stop.
      {"PushToTalkBounceBeforeTheStop", {"--mode", "push_to_talk"},
       "event 11 state=0 task=t1 round=r1\nwait action 10\nevent 11 state=1 round=r1\n"
       "wait audio 1\nevent 11 state=3\nevent 11 state=1 round=r1\nwait action 11\n"
       "wait frames 3\nevent 11 state=3\nsleep 200\nevent 11 state=2\nevent 7\n"
       "event 9 bytes=10 fill=1\nevent 8\nsleep 200\nevent 11 state=0\n",
       no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         ExpectCleanEnd(run, true);
         ExpectAnsweredBeforeDisconnect(run);
       }},
      {"FailedConversationEndsTheInstance", {},
       "event 11 state=3 task=t1\nsleep 100\nevent 0 response={\"code\":7}\n", no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         // The connection was made, so a disconnect is still due even though the conversation
         // failed. No audio goes up because the dialog was in state 3 and never listened.
         ExpectCleanEnd(run, true, true);
         EXPECT_TRUE(run.Calls("audio").empty());
         EXPECT_NE(run.result.out.find("ThreadFunc exit.\n"), std::string::npos);
       }},
      {"FailedConnectPrintsOnlyItsLine", {}, "connect_result 14\n", no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         // Without a connection there is no disconnect call, but the conversation was created and
         // must still be destroyed.
         ExpectCleanEnd(run, false, true);
         EXPECT_NE(run.result.out.find("connect failed: 14 with double-1.0\n"),
                   std::string::npos);
         EXPECT_EQ(run.result.out.find("ThreadFunc exit."), std::string::npos);
         EXPECT_EQ(run.result.out.find("disconnect"), std::string::npos);
         EXPECT_TRUE(run.Calls("audio").empty());
       }},
      {"FailedCreationPrintsOnlyTheExitLine", {}, "create_result null\n", no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         // ExpectCleanEnd does not fit here: it wants a destroy call, and nothing was created that
         // could be destroyed.
         ASSERT_TRUE(run.result.exited);
         EXPECT_EQ(run.result.exit_code, 1);
         EXPECT_EQ(run.result.err, "1 of 1 instances failed\n");
         EXPECT_EQ(run.result.out, "ThreadFunc exit.\nConversationMultiInstances exit.\n");
         EXPECT_EQ(run.record.size(), 1u) << "only the refused creation";
       }},
      // A failed disconnect alone does not fail the instance.
      {"FailedDisconnectStillTearsDown", {},
       "disconnect_result 22\nevent 11 state=0 task=t1\n", no_prepare,
       [](const DemoRun& run, const DemoFixture&) {
         // The instance counts as successful, with one disconnect call in the record and the
         // destruction after it.
         ExpectCleanEnd(run, true);
         EXPECT_NE(run.result.out.find("disconnect failed: 22\n"), std::string::npos);
         EXPECT_NE(run.result.out.find("ThreadFunc exit.\n"), std::string::npos);
       }},
  };
}

class TurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnTest, Plays) {
  const TurnCase& c = GetParam();
  DemoFixture fixture;
  // Must come before Run, which starts the demo that reads these files.
  c.prepare(fixture);
  const DemoRun run = fixture.Run(DemoFixture::Required(c.args), c.script);
  c.check(run, fixture);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnTest, ::testing::ValuesIn(TurnCases()),
                         [](const ::testing::TestParamInfo<TurnCase>& p) {
                           return p.param.name;
                         });

// Video: the connect command once at the first switch to listening, then
// the whole file as an image update until the turn is over.
TEST(Video, ConnectCommandOnceThenWholeFileFramesUntilTheTurnEnds) {
  DemoFixture fixture;
  // 3001 is one more than a multiple of three, so the Base64 text of 4004 characters ends in
  // padding, which must be sent too.
  const std::string picture = PatternBytes(3001, 9);
  fixture.Write("pic.jpg", picture);
  // The longer script switches to listening three times in all, yet only one connect command is
  // accepted below.
  const DemoRun run = fixture.Run(
      DemoFixture::Required(),
      std::string(kFullDuplexTurn) + "sleep 200\nevent 11 state=3\nevent 11 state=1\n");
  ExpectCleanEnd(run, true);

  const auto commands = run.Calls("response_data");
  ASSERT_EQ(commands.size(), 1u);
  // Ties the recorded text to the constant, whose length is then checked on its own.
  EXPECT_EQ(commands[0]["text"].asString(), kVideoConnectText);
  EXPECT_EQ(std::string(kVideoConnectText).size(), 112u);

  const std::string base64 = Base64(picture);
  // Members are in alphabetical order, as in the init document. The fixed text around the picture
  // adds 102 characters, so a frame is 4106 long here.
  const std::string frame = "{\"parameters\":{\"images\":[{\"height\":720,\"type\":\"base64\","
                            "\"value\":\"" + base64 + "\",\"width\":480}]},\"type\":\"update_info\"}";
  EXPECT_EQ(frame.size(), base64.size() + 102);
  const auto frames = run.Calls("update_message");
  ASSERT_GE(frames.size(), 5u) << "a frame every 500 ms over a turn of over 5 s";
  // Each frame repeats the whole picture; nothing is split or left out after the first.
  for (const Json::Value& f : frames) EXPECT_EQ(f["text"].asString(), frame);
  // One line is printed for each frame sent, so the two counts must agree.
  EXPECT_EQ(CountOf(run.result.out, "base64_content has " + std::to_string(base64.size()) +
                                        "bytes\n"),
            frames.size());

  // Order: the command right after the first listening event, frames after it,
  // none after the disconnect.
  const auto calls = run.Conversation();
  // Index 0 can stand for "none yet" because the creation is recorded before any frame, so no
  // frame has that index.
  size_t command_at = 0, first_frame_at = 0, disconnect_at = 0, last_frame_at = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string call = calls[i]["call"].asString();
    if (call == "response_data") command_at = i;
    if (call == "update_message") {
      if (first_frame_at == 0) first_frame_at = i;
      last_frame_at = i;
    }
    if (call == "disconnect") disconnect_at = i;
  }
  // The entry just before the command must be an event, so no other call may come between them.
  EXPECT_EQ(calls[command_at - 1]["call"].asString(), "event");
  EXPECT_LT(command_at, first_frame_at);
  EXPECT_LT(last_frame_at, disconnect_at);
}

TEST(Video, NothingIsSentWhenTheDialogNeverListens) {
  DemoFixture fixture;
  const DemoRun run =
      fixture.Run(DemoFixture::Required(), "event 11 state=0 task=t1\nsleep 6000\n");
  ExpectCleanEnd(run, true);
  EXPECT_TRUE(run.Calls("response_data").empty());
  EXPECT_TRUE(run.Calls("update_message").empty());
  EXPECT_TRUE(run.Calls("audio").empty()) << "not listening: the file is not sent";
  // The file is opened and given up without a chunk, which still prints the finish line.
  EXPECT_EQ(CountOf(run.result.out, "Send asr file finish.\n"), 1u);
}

TEST(Video, EmptyPictureSendsNoUpdate) {
  DemoFixture fixture;
  fixture.Write("pic.jpg", "");
  const DemoRun run = fixture.Run(DemoFixture::Required(), kFullDuplexTurn);
  ExpectCleanEnd(run, true);
  EXPECT_EQ(run.Calls("response_data").size(), 1u);
  // The frame timer keeps running and prints its size line each time, but an empty picture is not
  // sent. The connect command does not depend on the picture and goes out as usual.
  EXPECT_TRUE(run.Calls("update_message").empty());
  EXPECT_GE(CountOf(run.result.out, "base64_content has 0bytes\n"), 5u);
}

// A peer that floods output events: the demo reports every one, in order,
// and holds the flood back instead of starting a thread per event.
TEST(ActionThreads, AFloodOfOutputEventsIsReportedInOrderWithBoundedThreads) {
  // 150 pairs of events make 300 actions. With a thread for each, the count would go far beyond
  // the limit checked below.
  constexpr int kOutputs = 150;
  std::string script = "event 11 state=0 task=t1\n";
  for (int i = 0; i < kOutputs; ++i) script += "event 7\nevent 8\n";
  DemoFixture fixture;
  const DemoRun run = fixture.Run(DemoFixture::Required(), script);
  ExpectCleanEnd(run, true);

  const auto actions = run.Calls("action");
  ASSERT_EQ(actions.size(), 2u * kOutputs);
  for (size_t i = 0; i < actions.size(); ++i) {
    // Start and stop must alternate as the events did: even positions hold 2 and odd ones 3. Two
    // actions that overtook each other would show up here with their index.
    EXPECT_EQ(actions[i]["action"].asInt(), i % 2 == 0 ? 2 : 3) << i;
  }
  // Main, worker, audio uplink, the double's delivery thread, two pending
  // action threads and one or two that are just ending.
  int most_threads = 0;
  for (const Json::Value& e : run.Calls("event")) {
    most_threads = std::max(most_threads, e["threads"].asInt());
  }
  std::cout << "[ measured ] at most " << most_threads << " threads during the flood\n";
  // A missing "threads" member would read as 0 and pass the upper limit unnoticed, so at least one
  // real count is required.
  EXPECT_GT(most_threads, 0);
  // The threads listed above come to eight at most; the limit allows one more.
  EXPECT_LE(most_threads, 9);
  EXPECT_EQ(CountOf(run.result.out, "conversation set kPlayerStopped ->\n"),
            static_cast<size_t>(kOutputs));
}

}  // namespace
}  // namespace zorviktest
