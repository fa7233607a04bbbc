// What the end-to-end tests share: a real zorvik-service on a free loopback
// port with a made certificate, the real demo started against it, and
// readers for the service's per-session records.
#ifndef ZORVIK_TESTS_E2E_E2E_SUPPORT_H_
#define ZORVIK_TESTS_E2E_E2E_SUPPORT_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace zorvike2e {

extern const char kKey[];

// A bound on one awaited event of a test (a log line, a connect, a demo's
// end): far above what a sanitizer, emulated or loaded run needs, and under
// every end-to-end program's ctest limit.
constexpr std::chrono::seconds kEventWait{60};
// How long the service may take to start listening, and to stop on SIGTERM.
std::chrono::seconds ServiceStartStop();

std::vector<std::string> ListDir(const std::string& path);
std::vector<Json::Value> ReadJsonLines(const std::string& path);
int Count(const std::string& text, const std::string& part);
// The `answer` lines of one session record.
std::vector<Json::Value> Answers(const std::vector<Json::Value>& record);

// One service per test, on a port of its own, with a made certificate. The
// folder of the test holds service/ (its log), demo/, out/ (stored answers),
// record/ (session records) and tls/.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string ServiceLog() const;
  bool WaitForServiceLog(const std::string& text, std::chrono::milliseconds limit) const;
  std::string Url(const char* scheme) const;
  // The demo with the test key and the sample files, trusting the service's
  // certificate unless `env` says otherwise.
  // `workdir` (under the test's folder, made when missing) keeps demos that
  // run at once apart: each writes its output there.
  std::unique_ptr<zorviktest::Process> StartDemo(std::vector<std::string> extra,
                                                 const std::string& key = kKey,
                                                 std::vector<std::string> env = {},
                                                 const std::string& workdir = "demo");
  zorviktest::ProcessResult RunDemo(std::vector<std::string> extra,
                                    const std::string& key = kKey);

  // The session records of this test (one per session), and the only one.
  std::vector<std::vector<Json::Value>> Records() const;
  std::vector<Json::Value> Record() const;
  // Event types (with state or result) in order; partial transcripts left out.
  static std::vector<std::string> Events(const std::vector<Json::Value>& record);
  // The demo stored every byte the service sent, under the round's id.
  void ExpectStoredAnswer(const Json::Value& answer) const;

  // More service flags for a test's fixture to set before SetUp (later
  // flags win over the fixture's own).
  std::vector<std::string> extra_service_args_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<zorviktest::Process> service_;  // reset by a test that ended it
};

}  // namespace zorvike2e

#endif  // ZORVIK_TESTS_E2E_E2E_SUPPORT_H_
