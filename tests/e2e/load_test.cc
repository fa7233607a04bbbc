// Fifty demo instances in one run against one service, each asking the
// sample question (about 2 s of speech): every turn completes and every
// stored answer is, byte for byte, what the service recorded sending
// (length and SHA-256).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "process.h"

namespace {

using zorvike2e::Count;

constexpr int kInstances = 50;

// The answers a client could receive. On a loaded machine the SDK may give
// up waiting for `stopped` and close the connection before the service has
// read the `stop`: the service then keeps the session for a resume, and its
// dialog goes on (a "no speech" answer after 15 s) with nobody attached.
std::vector<Json::Value> AnswersWhileAttached(const std::vector<Json::Value>& record) {
  std::vector<Json::Value> answers;
  bool attached = true;
  for (const Json::Value& line : record) {
    if (line["event"] == "detached") attached = false;
    if (line["event"] == "resumed") attached = true;
    if (line["event"] == "answer" && attached) answers.push_back(line);
  }
  return answers;
}

class LoadTest : public zorvike2e::ServiceFixture {
 protected:
  // Fifty demos on a loaded machine can fall behind their 100 ms pace; a
  // longer silence window keeps a late chunk from ending a turn in the middle
  // of the question (what this test checks is the answer bytes, not when a
  // turn ends).
  LoadTest() { extra_service_args_ = {"--trailing-silence-ms", "2000"}; }
};

TEST_F(LoadTest, FiftyInstancesEveryAnswerStoredWhole) {
  const auto start = std::chrono::steady_clock::now();
  const zorviktest::ProcessResult demo =
      StartDemo({"--url", Url("ws"), "--thread_count",
                 std::to_string(kInstances), "--simple_log", "1",
                 "--down_transmit_rate_limit", "200000"})
          ->Wait(std::chrono::seconds(240));
  const long long elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
  ASSERT_FALSE(demo.timed_out) << demo.out.substr(demo.out.size() > 4000 ? demo.out.size() - 4000 : 0);
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_EQ(Count(demo.out, "connect success:"), kInstances);
  EXPECT_EQ(Count(demo.out, "disconnect success"), kInstances);

  const std::vector<std::vector<Json::Value>> records = Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kInstances));
  std::set<std::string> rounds;
  unsigned long long bytes = 0;
  for (const std::vector<Json::Value>& record : records) {
    const std::vector<Json::Value> answers = AnswersWhileAttached(record);
    std::string lines;
    for (const Json::Value& line : record) lines += line.toStyledString();
    ASSERT_EQ(answers.size(), 1u) << lines;
    ExpectStoredAnswer(answers[0]);
    rounds.insert(answers[0]["round_id"].asString());
    bytes += answers[0]["bytes"].asUInt64();
  }
  EXPECT_EQ(rounds.size(), static_cast<size_t>(kInstances));
  std::cout << "[ measured ] " << kInstances << " turns in " << elapsed_ms << " ms, " << bytes
            << " answer bytes stored and compared\n";
}

}  // namespace
