/*
 * Gives each test a temporary folder, a running service process and helpers to read back what the
 * processes leave there. SetUp starts the service and learns its port, StartDemo points demo
 * processes at the shared out/ folder, and TearDown signals the service and judges its exit and
 * its log. Nothing is exchanged in memory: port, log, session records and stored audio all travel
 * as files under dir_, so paths here must agree with the flags given to both programs. Records
 * feeds the parsed session files to Record, while Answers and Events pick out parts of one record.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "dialog/ids.h"

namespace zorvike2e {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zorviktest::Process;
using zorviktest::ProcessResult;
using zorviktest::ReadFile;

// How long the service may take to start listening, and to stop on SIGTERM
// (it finishes loading its speech decoders first: eight of them under a
// sanitizer, with other tests running, take well over ten seconds).
// Emulated builds load them many times slower.
#ifndef ZORVIK_E2E_SERVICE_START_STOP_S
#define ZORVIK_E2E_SERVICE_START_STOP_S 90
#endif
constexpr seconds kServiceStartStop(ZORVIK_E2E_SERVICE_START_STOP_S);
#ifndef ZORVIK_E2E_RECOGNIZERS
// A string rather than a number, because it goes into the argument list as it stands.
#define ZORVIK_E2E_RECOGNIZERS "2"
#endif

const char kKey[] = "e2e-service-key-0123456789";

seconds ServiceStartStop() { return kServiceStartStop; }

// Names come in readdir order, which is not sorted. A folder that cannot be opened gives the same
// empty list as an empty one.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// A line that does not parse is dropped without an error, so the result can be shorter than the
// file.
std::vector<Json::Value> ReadJsonLines(const std::string& path) {
  std::vector<Json::Value> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    std::istringstream one(line);
    if (Json::parseFromStream(builder, one, &value, &errors)) lines.push_back(value);
  }
  return lines;
}

// Overlapping matches count, since the search resumes one character after the last hit: "aa" in
// "aaaa" gives 3.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<Json::Value> Answers(const std::vector<Json::Value>& record) {
  std::vector<Json::Value> answers;
  for (const Json::Value& line : record) {
    if (line["event"] == "answer") answers.push_back(line);
  }
  return answers;
}

void ServiceFixture::SetUp() {
  dir_ = zorviktest::MakeTempDir();
  ASSERT_FALSE(dir_.empty());
  // The service runs inside service/, so that folder must exist before the process starts.
  for (const char* sub : {"/service", "/demo", "/out"}) {
    ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0755), 0);
  }
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the number comes back
  // through the port file.
  std::vector<std::string> argv = {ZORVIK_SERVICE_BIN,
                                         "--port", "0",
                                         "--port-file", dir_ + "/port",
                                         "--cert-dir", dir_ + "/tls",
                                         "--record-dir", dir_ + "/record",
                                         "--player-stop-wait-ms", "1500",
                                         "--threads", "2",
                                         "--recognizers", ZORVIK_E2E_RECOGNIZERS,
                                         // Sanitized and emulated decoding runs slower than
                                         // speech, beside other tests that do not yield to
                                         // it: these tests are not about the bound, the
                                         // decoders' priority, nor how many speakers that
                                         // lets a node hear.
                                         "--decoder-wait-ms", "60000",
                                         "--decoding-nice", "0",
                                         "--max-speakers", "none"};
  argv.insert(argv.end(), extra_service_args_.begin(), extra_service_args_.end());
  service_ = std::make_unique<Process>(
      argv, std::vector<std::string>{std::string("ZORVIK_SERVICE_API_KEYS=") + kKey},
      dir_ + "/service");
  ASSERT_TRUE(service_->Start());
  const auto deadline = std::chrono::steady_clock::now() + kServiceStartStop;
  while (!zorviktest::PathExists(dir_ + "/port") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // atoi gives 0 for text that is not a number, so the check below also catches an unusable port
  // file and prints the log.
  port_ = std::atoi(ReadFile(dir_ + "/port").c_str());
  ASSERT_GT(port_, 0) << ServiceLog();
}

// Runs even when SetUp stopped at a failed assertion, so service_ may be null because it was never
// created.
void ServiceFixture::TearDown() {
  if (!service_) return;  // a test that ended the service checked it
  // SIGTERM ends the service cleanly and in bounded time.
  service_->Signal(SIGTERM);
  const ProcessResult result = service_->Wait(kServiceStartStop);
  // Three separate checks tell a hang, a death by signal and a nonzero status apart.
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("shutting down"), std::string::npos);
  // No key, accepted or refused, in any log line.
  EXPECT_EQ(log.find(kKey), std::string::npos);
  // Only this literal is searched for, so a test that sends a bad key is covered here only if the
  // key contains it.
  EXPECT_EQ(log.find("wrong-key"), std::string::npos);
}

std::string ServiceFixture::ServiceLog() const { return ReadFile(dir_ + "/service/.stderr"); }

// Searches the whole log from its beginning, so text logged before the call counts at once. The
// log is checked before the deadline, so even a zero limit gets one look.
bool ServiceFixture::WaitForServiceLog(const std::string& text, milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ServiceLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

std::string ServiceFixture::Url(const char* scheme) const {
  // Both choices are string literals, so the pointer stays valid after the temporary string is
  // gone.
  const char* host = std::string(scheme) == "wss" ? "localhost" : "127.0.0.1";
  return std::string(scheme) + "://" + host + ":" + std::to_string(port_) +
         "/api-ws/v1/inference";
}

std::unique_ptr<Process> ServiceFixture::StartDemo(std::vector<std::string> extra,
                                                   const std::string& key,
                                                   std::vector<std::string> env,
                                                   const std::string& workdir) {
  std::vector<std::string> argv = {ZORVIK_DEMO_BIN,
                                   "--apikey", key,
                                   "--mic_file", ZORVIK_SAMPLES_DIR "/question.pcm",
                                   "--jpeg_file", ZORVIK_SAMPLES_DIR "/picture.jpg",
                                   "--output_path", dir_ + "/out"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Applies only to an empty env: a caller that passes any variable must add SSL_CERT_FILE itself
  // if the demo needs it.
  if (env.empty()) env.push_back("SSL_CERT_FILE=" + dir_ + "/tls/cert.pem");
  // The result is ignored because the folder usually exists already, as SetUp makes demo/.
  mkdir((dir_ + "/" + workdir).c_str(), 0755);
  auto demo = std::make_unique<Process>(argv, env, dir_ + "/" + workdir);
  // ASSERT_TRUE needs a void function, so a failed start is recorded here and the process object
  // is still returned.
  EXPECT_TRUE(demo->Start());
  return demo;
}

ProcessResult ServiceFixture::RunDemo(std::vector<std::string> extra, const std::string& key) {
  return StartDemo(std::move(extra), key)->Wait(seconds(90));
}

// Follows ListDir's order, so the position of a record says nothing about when its session began.
std::vector<std::vector<Json::Value>> ServiceFixture::Records() const {
  std::vector<std::vector<Json::Value>> records;
  for (const std::string& file : ListDir(dir_ + "/record")) {
    records.push_back(ReadJsonLines(dir_ + "/record/" + file));
  }
  return records;
}

std::vector<Json::Value> ServiceFixture::Record() const {
  std::vector<std::vector<Json::Value>> records = Records();
  EXPECT_EQ(records.size(), 1u);
  if (records.size() != 1) return {};
  return records[0];
}

std::vector<std::string> ServiceFixture::Events(const std::vector<Json::Value>& record) {
  std::vector<std::string> events;
  for (const Json::Value& line : record) {
    std::string e = line["event"].asString();
    if (e == "answer") continue;
    // Partial transcripts come as often as the speech gives new words.
    if (e == "transcript" && !line["final"].asBool()) continue;
    // Suffixes are added in a fixed order: an event "x" with state 2 and result "ok" becomes
    // "x:2:ok".
    if (line.isMember("state")) e += ":" + std::to_string(line["state"].asInt());
    if (line.isMember("result")) e += ":" + line["result"].asString();
    events.push_back(e);
  }
  return events;
}

// A missing file ends only this function; the calling test goes on with the failure recorded.
void ServiceFixture::ExpectStoredAnswer(const Json::Value& answer) const {
  const std::string path = dir_ + "/out/" + answer["task_id"].asString() + "/" +
                           answer["round_id"].asString() + ".pcm";
  ASSERT_TRUE(zorviktest::PathExists(path)) << path;
  const std::string stored = ReadFile(path);
  // A floor on the size, so an empty or tiny answer fails even when it matches its record.
  EXPECT_GT(stored.size(), 1000u);
  EXPECT_EQ(stored.size(), answer["bytes"].asUInt64());
  EXPECT_EQ(zorvik::Sha256Hex(stored), answer["sha256"].asString());
}

}  // namespace zorvike2e
