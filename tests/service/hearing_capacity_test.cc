// The node's hearing bound: how many new sessions it takes on the prior,
// how the measured cost and speech move it, and that sessions age into
// what they really speak.
#include "ops/hearing_capacity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace zorvik {
namespace {

using Clock = HearingCapacity::Clock;
using std::chrono::milliseconds;

// Sessions admitted one after another at `at` until one is refused.
int AdmitAll(HearingCapacity& hearing, Clock::time_point at) {
  int admitted = 0;
  while (hearing.Admits(at) && admitted < 10000) {
    hearing.Admitted(at);
    ++admitted;
  }
  return admitted;
}

TEST(HearingCapacityTest, NewSessionsCountAtThePriorShare) {
  struct Case {
    const char* name;
    int threads;
    double max_speakers;
    int admitted;  // in a burst, before any speech
  };
  const Case cases[] = {
      // 0.7 of 2 cores at 0.08 core-s per speech-s: 17.5 speakers; each
      // new session a whole speaker and 0.005 cores of other work.
      {"measured, on the prior cost", 2, 0, 16},
      {"fixed", 2, 3, 3},
      {"one speaker", 1, 1, 1},
      {"no bound", 1, -1, 10000},
  };
  for (const Case& c : cases) {
    HearingCapacityConfig config;
    config.threads = c.threads;
    config.max_speakers = c.max_speakers;
    HearingCapacity hearing(config);
    EXPECT_EQ(AdmitAll(hearing, Clock::now()), c.admitted) << c.name;
  }
}

TEST(HearingCapacityTest, TheMeasuredCostReplacesThePrior) {
  HearingCapacityConfig config;
  config.threads = 2;
  HearingCapacity hearing(config);
  const Clock::time_point t0 = Clock::now();
  hearing.Update({0, 0, 0}, t0);
  // Decoding costs 0.25 core-s per second of speech, three times the prior.
  double speech = 0;
  for (int s = 1; s <= 120; ++s) {
    speech += 2.0;
    hearing.Update({speech, speech, speech * 0.25}, t0 + std::chrono::seconds(s));
  }
  const HearingCapacity::Figures f = hearing.figures(t0 + std::chrono::seconds(120));
  EXPECT_NEAR(f.cost, 0.25, 0.01);
  EXPECT_NEAR(f.capacity, 0.7 * 2 / 0.25, 0.1);
  EXPECT_NEAR(f.speaking, 2.0, 0.05);  // two seconds of speech a second
}

TEST(HearingCapacityTest, TheRestOfTheMachinesWorkLeavesLessToHearWith) {
  HearingCapacityConfig config;
  config.threads = 2;
  HearingCapacity hearing(config);
  const Clock::time_point t0 = Clock::now();
  hearing.Update({0, 0, 0, 1000}, t0);
  // 4.75 speakers cost 0.38 cores; the service is busy a core besides.
  double speech = 0, busy = 1000;
  Clock::time_point t = t0;
  for (int s = 1; s <= 120; ++s) {
    speech += 4.75;
    busy += 1.0 + 4.75 * 0.08;
    t = t0 + std::chrono::seconds(s);
    hearing.Update({speech, speech, speech * 0.08, busy}, t);
  }
  const HearingCapacity::Figures f = hearing.figures(t);
  EXPECT_NEAR(f.other_cores, 1.0, 0.02);
  EXPECT_NEAR(f.capacity, (1.4 - 1.0) / 0.08, 0.3);
  // Room for them on the 1.4 cores alone (17.5 speakers), not beside the core.
  EXPECT_FALSE(hearing.Admits(t));
}

TEST(HearingCapacityTest, FullThenRoomAgainAsSessionsShowWhatTheySpeak) {
  HearingCapacityConfig config;
  config.threads = 1;
  config.max_speakers = 3;
  HearingCapacity hearing(config);
  const Clock::time_point t0 = Clock::now();
  hearing.Update({0, 0, 0}, t0);
  ASSERT_EQ(AdmitAll(hearing, t0), 3);
  // The three speak a third of the time, less than the prior: once their
  // own speech is in the figures, the node takes more.
  double speech = 0;
  Clock::time_point t = t0;
  for (int s = 1; s <= 40; ++s) {
    speech += 1.0;
    t = t0 + std::chrono::seconds(s);
    hearing.Update({speech, speech, speech * 0.05}, t);
  }
  EXPECT_NEAR(hearing.figures(t).speaking, 1.0, 0.1);
  EXPECT_EQ(hearing.figures(t).new_sessions, 0u);
  EXPECT_EQ(AdmitAll(hearing, t), 2);  // 1 + 3 > 3
  // They all talk at once for a while: nobody new until they stop.
  for (int s = 41; s <= 80; ++s) {
    speech += 3.5;
    t = t0 + std::chrono::seconds(s);
    hearing.Update({speech, speech, speech * 0.05}, t);
  }
  EXPECT_FALSE(hearing.Admits(t + std::chrono::seconds(20)));
}

}  // namespace
}  // namespace zorvik
