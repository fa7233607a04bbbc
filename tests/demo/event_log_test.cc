// What the demo prints for each event, in both console styles.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "demo_harness.h"

namespace zorviktest {
namespace {

// Thirteen events, of which eleven print a type name: event 9 carries audio, and one of 16 and 25
// is the sound level while the other prints as Unknown. "wait audio 3" holds the script until the
// demo has sent the three chunks of mic.pcm. The 600 ms sleep between events 9 and 8 sets the
// least duration that the throughput line may show.
const char kEvents[] =
    "event 11 state=1 task=t1 dialog=d1 round=r1 response={\"k\":\"v\"}\n"
    "event 10 round=r5\n"
    "event 1\n"
    "event 5\n"
    "event 12\n"
    "event 16\n"
    "event 25\n"
    "log 2 hello sdk\n"
    "wait audio 3\n"
    "event 6\n"
    "event 11 state=3\n"
    "sleep 200\n"
    "event 7 round=r2\n"
    "event 9 bytes=300 fill=1\n"
    "sleep 600\n"
    "event 8\n"
    "sleep 200\n"
    "event 11 state=0\n";

// In script order and with repeats: DialogStateChanged stands three times, once for each event 11.
// An event added to the script needs its entry here at the same place.
const std::vector<std::string> kPrintedTypes = {
    "DialogStateChanged", "ConversationConnected", "SentenceBegin",
    "InterruptAccepted",  "ConnectionDisconnected", "Unknown",
    "SentenceEnd",        "DialogStateChanged",    "DataOutputStarted",
    "DataOutputCompleted", "DialogStateChanged"};

// Checks " --- Recv N bytes during D ms, and R bytes/sec ---" for R = N*1000/D.
void ExpectThroughputLine(const std::string& out, uint64_t bytes) {
  std::smatch m;
  // ASSERT leaves only this helper, not the calling test, but it keeps the reads of `m` below from
  // running without a match.
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(" --- Recv (\\d+)bytes during (\\d+)ms, and (\\d+)bytes/sec ---\n")))
      << out;
  EXPECT_EQ(std::stoull(m[1]), bytes);
  const uint64_t duration = std::stoull(m[2]);
  EXPECT_GE(duration, 600u) << "the output lasted at least the scripted pause";
  // Whole-number division, as in 300 bytes over 650 ms giving 461. The zero case is needed because
  // the EXPECT_GE above does not stop the function, and a duration of 0 would otherwise divide by
  // zero.
  EXPECT_EQ(std::stoull(m[3]), duration == 0 ? 0 : bytes * 1000 / duration);
}

TEST(EventLog, DetailedBlocksForEveryEventButAudioAndSoundLevel) {
  DemoFixture fixture;
  const DemoRun run = fixture.Run(DemoFixture::Required({"--message", "1"}), kEvents);
  ASSERT_TRUE(run.result.exited);
  const std::string& out = run.result.out;
  EXPECT_NE(out.find("trigger onMessage -->>\n"
                     "  task id: t1\n"
                     "  dialog id: d1\n"
                     "  round id: r1\n"
                     "  messge type: DialogStateChanged\n"
                     "  dialog state(0:idle,1:listening,2:responding,3:thinking): 1\n"
                     "  response: {\"k\":\"v\"}\n"),
            std::string::npos)
      << out;
  // Event 12 has no ids in the script, so its block must show empty fields and not the t1, d1 and
  // r1 of the first event.
  EXPECT_NE(out.find("trigger onMessage -->>\n"
                     "  task id: \n"
                     "  dialog id: \n"
                     "  round id: \n"
                     "  messge type: ConnectionDisconnected\n"
                     "  dialog state(0:idle,1:listening,2:responding,3:thinking): 4\n"
                     "  response: \n"),
            std::string::npos);
  // Together with the two searches below, this shows that the two events without a type name print
  // no block either.
  EXPECT_EQ(CountOf(out, "trigger onMessage -->>\n"), kPrintedTypes.size());
  EXPECT_EQ(out.find("SoundLevel"), std::string::npos);
  EXPECT_EQ(out.find("messge type: Binary"), std::string::npos);
  EXPECT_EQ(CountOf(out, " --- Recv 300bytes --- \n"), 1u);
  // Comes from the "log 2" step of the script and appears only because --message is 1;
  // NoLogCallbackWithoutMessageFlag plays the same script without the flag.
  EXPECT_EQ(CountOf(out, " ==>> [2] hello sdk\n"), 1u);
  ExpectThroughputLine(out, 300);
  EXPECT_EQ(CountOf(out, "conversation set kDataOutputStarted ->\n"), 1u);
  EXPECT_EQ(CountOf(out, "conversation set kPlayerStopped ->\n"), 1u);
  // A lost connection alone does not end the instance: the file still went up.
  EXPECT_EQ(run.Calls("audio").size() >= 3, true);
  // Player started is reported before player stopped.
  const auto actions = run.Calls("action");
  // Events 7 and 8 lead to one action each. This has to be an ASSERT, as both elements are read
  // next.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["action"].asInt(), 2);
  EXPECT_EQ(actions[1]["action"].asInt(), 3);
}

TEST(EventLog, SimpleLogPrintsTypeNamesAndKeepsTheThroughput) {
  DemoFixture fixture;
  const DemoRun run =
      fixture.Run(DemoFixture::Required({"--simple_log", "1", "--message", "1"}), kEvents);
  ASSERT_TRUE(run.result.exited);
  const std::string& out = run.result.out;
  const std::set<std::string> names(kPrintedTypes.begin(), kPrintedTypes.end());
  std::vector<std::string> printed;
  // Keeps only lines that are exactly a type name, so log and throughput lines fall away.
  // Comparing the whole vector then checks order and repeats as well as presence.
  for (const std::string& line : Lines(out)) {
    if (names.count(line)) printed.push_back(line);
  }
  EXPECT_EQ(printed, kPrintedTypes);
  EXPECT_EQ(out.find("trigger onMessage"), std::string::npos);
  // The throughput line stays in this style but cannot match: its byte counts are followed by "
  // during" and "/sec", never by " --- ".
  EXPECT_EQ(out.find("bytes --- "), std::string::npos) << "no chunk lines";
  EXPECT_EQ(CountOf(out, " ==>> [2] hello sdk\n"), 1u);
  ExpectThroughputLine(out, 300);
}

TEST(EventLog, NoLogCallbackWithoutMessageFlag) {
  DemoFixture fixture;
  const DemoRun run = fixture.Run(DemoFixture::Required(), kEvents);
  EXPECT_EQ(run.result.out.find(" ==>> "), std::string::npos);
}

}  // namespace
}  // namespace zorviktest
