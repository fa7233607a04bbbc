// Running several instances, and stopping a run with SIGINT or SIGQUIT.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include "demo_harness.h"

namespace zorviktest {
namespace {

// One short full-duplex turn: listen, hear one chunk, think, answer, idle.
const char kShortTurn[] =
    "event 11 state=1 task=t1 round=r1\n"
    "wait audio 1\n"
    "event 6\n"
    "event 11 state=3\n"
    "sleep 300\n"
    "event 11 state=2\n"
    "sleep 300\n"
    "event 11 state=0\n";

// Listens for ever: the instance ends only when it is told to stop.
const char kListenForEver[] = "event 11 state=1 task=t1 round=r1\n";

void ExpectTornDown(const DemoRun& run, int conv) {
  const auto calls = run.Conversation(conv);
  ASSERT_FALSE(calls.empty()) << conv;
  // Nothing may be called on a conversation after its destruction, and the count below rules out a
  // second one.
  EXPECT_EQ(calls.back()["call"].asString(), "destroy") << conv;
  EXPECT_EQ(run.Calls("destroy", conv).size(), 1u) << conv;
  for (const Json::Value& entry : calls) {
    // rfind with position 0 matches only at the start, so this rejects any call name that begins
    // with "violation".
    EXPECT_EQ(entry["call"].asString().rfind("violation", 0), std::string::npos) << entry;
  }
}

TEST(Runner, ThreeInstancesStartInOrderAndTheLastLineWaitsForAll) {
  DemoFixture fixture;
  // Each instance plays its own copy of the script, so each has its own "wait audio 1" to satisfy.
  const DemoRun run = fixture.Run(DemoFixture::Required({"--thread_count", "3"}), kShortTurn);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exit_code, 0);
  std::vector<int> created;
  // Goes through the whole record instead of one conversation, since the order between instances
  // is what counts here.
  for (const Json::Value& entry : run.record) {
    if (entry["call"].asString() == "create") created.push_back(entry["conv"].asInt());
  }
  EXPECT_EQ(created, (std::vector<int>{0, 1, 2}));
  for (int conv = 0; conv < 3; ++conv) ExpectTornDown(run, conv);
  EXPECT_EQ(CountOf(run.result.out, "ThreadFunc exit.\n"), 3u);
  const auto lines = Lines(run.result.out);
  ASSERT_FALSE(lines.empty());
  // The line must come after the output of all instances, including their three "ThreadFunc exit."
  // lines, and only once for the run.
  EXPECT_EQ(lines.back(), "ConversationMultiInstances exit.");
  EXPECT_EQ(CountOf(run.result.out, "ConversationMultiInstances exit."), 1u);
}

// Instances that cannot connect make the run's status 1, with a count on
// standard error; standard output is as for any run.
TEST(Runner, FailedInstancesAreCountedInTheExitStatus) {
  DemoFixture fixture;
  const DemoRun run =
      fixture.Run(DemoFixture::Required({"--thread_count", "2"}), "connect_result 10\n");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exit_code, 1);
  // Compared whole, so nothing else may be written to standard error.
  EXPECT_EQ(run.result.err, "2 of 2 instances failed\n");
  EXPECT_EQ(CountOf(run.result.out, "connect failed: 10 with double-1.0\n"), 2u);
  EXPECT_EQ(Lines(run.result.out).back(), "ConversationMultiInstances exit.");
}

struct SignalCase {
  const char* name;
  int signo;
  // Number of signals sent, each of which must be answered with `message`.
  int times;
  // Kept as text because it is passed on as the value of --thread_count; the test turns it into a
  // number for its own counts.
  const char* instances;
  std::string message;
};

class StopSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignalTest, EveryInstanceEndsAndTheRunExitsCleanly) {
  const SignalCase& c = GetParam();
  DemoFixture fixture;
  // The fixture owns the process, so the pointer is not deleted here.
  Process* demo =
      fixture.Start(DemoFixture::Required({"--thread_count", c.instances}), kListenForEver);
  // Waits for the first connection only. With two instances the signal can therefore arrive while
  // the second is still starting.
  ASSERT_TRUE(demo->WaitForOutput("connect success", std::chrono::seconds(60)));
  for (int i = 0; i < c.times; ++i) {
    // In InterruptTwice the second signal reaches a demo that is already stopping. It must still
    // be handled and print its message, which is why the wait asks for i + 1 occurrences.
    demo->Signal(c.signo);
    // Handled before the next one is sent: two pending signals would merge.
    ASSERT_TRUE(demo->WaitForOutput(c.message, std::chrono::seconds(60),
                                    static_cast<size_t>(i) + 1));
  }
  const DemoRun run = fixture.Finish();
  // Tells an ordinary exit from death by the signal, which is what SIGINT and SIGQUIT cause when
  // no handler is in place.
  ASSERT_TRUE(run.result.exited) << "signal " << run.result.term_signal;
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(CountOf(run.result.out, c.message), static_cast<size_t>(c.times));
  const int instances = std::atoi(c.instances);
  // Also counts an instance that had not connected when the signal came: it has to start, stop and
  // be destroyed like the others.
  EXPECT_EQ(CountOf(run.result.out, "ThreadFunc exit.\n"), static_cast<size_t>(instances));
  for (int conv = 0; conv < instances; ++conv) ExpectTornDown(run, conv);
  EXPECT_EQ(Lines(run.result.out).back(), "ConversationMultiInstances exit.");

  DIR* dir = opendir(fixture.dir().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    // By default SIGQUIT ends a process with a core dump. The prefix test covers names such as
    // "core" and "core.123".
    EXPECT_NE(std::string(entry->d_name).rfind("core", 0), 0u) << "core file left";
  }
  closedir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalTest,
    ::testing::Values(SignalCase{"Interrupt", SIGINT, 1, "1", "\nget interrupt mesg\n\n"},
                      SignalCase{"Quit", SIGQUIT, 1, "1", "\nget quit mesg\n\n"},
                      SignalCase{"InterruptTwice", SIGINT, 2, "1", "\nget interrupt mesg\n\n"},
                      // The second instance still starts after the signal.
                      SignalCase{"InterruptWhileStarting", SIGINT, 1, "2",
                                 "\nget interrupt mesg\n\n"}),
    [](const ::testing::TestParamInfo<SignalCase>& p) { return p.param.name; });

}  // namespace
}  // namespace zorviktest
