// The load from the Node.js client in a child process; see node_load.h.
#include "node_load.h"

#include <json/json.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace zorvikbench {
namespace {

using Clock = std::chrono::steady_clock;

// JsonCpp reads a missing member as null, which converts to an empty string or 0. A time the child
// left out thus arrives as 0, and TurnLatency skips that answer.
ReceivedAnswer AnswerFrom(const Json::Value& value) {
  ReceivedAnswer answer;
  answer.task_id = value["task_id"].asString();
  answer.round_id = value["round_id"].asString();
  answer.bytes = value["bytes"].asUInt64();
  answer.sha256 = value["sha256"].asString();
  answer.speech_end_us = value["speech_end_us"].asInt64();
  answer.first_byte_us = value["first_byte_us"].asInt64();
  return answer;
}

// Still running (a child that ended stays a zombie until it is waited for).
bool Running(pid_t pid) {
  // The state letter follows the process name, which stands in parentheses and may itself contain
  // one, so the search is for the last. In "42 (node) S" it is at 8 and the state at 10. A process
  // that is gone gives no such text and counts as ended.
  const std::string stat = zorviktest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The line of the child's error output that says what went wrong: the
// one naming an error, else the last.
std::string ErrorLine(const std::string& err) {
  std::istringstream in(err);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    // The first such line wins, as stack traces print further lines after it.
    if (line.find("Error") != std::string::npos) return line;
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
  }
  return last;
}

}  // namespace

// The child works in phases: it prints "phase NAME" on its error output, and Go lets it move on.
// The calls belong in the order Prepare, ConnectAll, Stream, FinishAll. The first failure stays in
// error_ and turns later phases into no-ops.
NodeLoad::NodeLoad(LoadOptions load, NodeLoadOptions node)
    : load_(std::move(load)), node_(std::move(node)) {}

NodeLoad::~NodeLoad() {
  // Still set when FinishAll was not reached, for example after a failed Prepare; the child gets
  // no more time.
  if (process_) process_->Wait(std::chrono::milliseconds(0));
}

bool NodeLoad::Prepare(std::string* error) {
  std::vector<std::string> argv = {
      node_.node_binary, node_.client_dir + "/client.js", "--phases",
      "--url", load_.url,
      "--pcm", node_.pcm_file,
      "--conversations", std::to_string(load_.conversations),
      "--seconds", std::to_string(node_.seconds),
      "--chunk-ms", std::to_string(load_.chunk_ms),
      "--task-prefix", load_.task_prefix,
      "--connect-concurrency", std::to_string(node_.connect_concurrency)};
  if (!node_.ca_file.empty()) {
    argv.push_back("--ca");
    argv.push_back(node_.ca_file);
  }
  if (!node_.picture_file.empty()) {
    argv.push_back("--picture");
    argv.push_back(node_.picture_file);
  }
  // The key goes in the environment, out of the process list.
  process_ = std::make_unique<zorviktest::Process>(
      argv, std::vector<std::string>{"ZORVIK_API_KEY=" + load_.api_key}, node_.work_dir);
  if (!process_->Start()) {
    *error = "cannot start " + node_.node_binary;
    return false;
  }
  if (!AwaitPhase("ready", 30)) {
    *error = error_ + " (scripts/install-bench-node.sh installs its packages)";
    return false;
  }
  return true;
}

bool NodeLoad::AwaitPhase(const std::string& phase, double limit_seconds,
                          const std::function<void()>& meanwhile) {
  // Includes the newline, so a line still being written does not match.
  const std::string line = "phase " + phase + "\n";
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(limit_seconds * 1000));
  Clock::time_point next_sample = Clock::now();
  while (Clock::now() < deadline) {
    const std::string err = process_->ErrorOutput();
    // Tested before the child's state, so a phase it announced just before ending still counts.
    if (err.find(line) != std::string::npos) return true;
    // An error in the output ends the wait at once instead of using up the limit.
    if (!Running(process_->pid()) || err.find("Error") != std::string::npos) {
      break;
    }
    // Called on the waiting thread, at the first pass and then at most once per 200 ms; a slow
    // callback delays the polling.
    if (meanwhile && Clock::now() >= next_sample) {
      meanwhile();
      next_sample = Clock::now() + std::chrono::milliseconds(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Keeps an earlier error, which is nearer the cause.
  if (error_.empty()) {
    error_ = "the node client did not reach " + phase + ": " +
             ErrorLine(process_->ErrorOutput());
  }
  return false;
}

// Send it only after the child has announced a phase: the default action of SIGUSR2 ends a process
// that has no handler yet. Node.js reserves SIGUSR1 for its debugger.
void NodeLoad::Go() { process_->Signal(SIGUSR2); }

bool NodeLoad::ConnectAll() {
  if (!error_.empty()) return false;
  Go();
  // Connecting is bounded by the client's 10 s per connection.
  const double limit = 30.0 + 10.0 * load_.conversations / std::max(1, node_.connect_concurrency);
  // For 100 conversations, 8 at a time, the limit is 30 + 125 = 155 s.
  return AwaitPhase("connected", limit);
}

void NodeLoad::Stream(double seconds, const std::function<void()>& sample) {
  if (!error_.empty()) return;
  Go();
  // The result is not returned; a failure shows in error_.
  AwaitPhase("streamed", seconds + 30, sample);
}

void NodeLoad::FinishAll() {
  // Nothing to do before Prepare or on a second call.
  if (!process_) return;
  if (error_.empty()) Go();
  // Each conversation waits up to 10 s for `stopped`.
  const zorviktest::ProcessResult ended =
      process_->Wait(error_.empty() ? std::chrono::seconds(30) : std::chrono::seconds(0));
  process_.reset();
  if (!error_.empty()) return;
  if (!ended.exited || ended.exit_code != 0) {
    error_ = "the node client failed: " + ErrorLine(ended.err);
    return;
  }
  ReadResult(ended.out);
}

// Expects the child's standard output to be one JSON object. Members it lacks read as zero or
// empty, and result fields not listed here keep their defaults.
void NodeLoad::ReadResult(const std::string& json) {
  Json::Value value;
  std::string errors;
  std::istringstream in(json);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors) ||
      !value.isObject()) {
    error_ = "the node client wrote no result: " + errors;
    return;
  }
  LoadResult& r = result_;
  r.connected = value["connected"].asInt();
  for (const std::string& why : value["connect_failures"].getMemberNames()) {
    r.connect_failures[why] = value["connect_failures"][why].asInt();
  }
  r.connect_seconds = value["connect_seconds"].asDouble();
  r.stream_seconds = value["stream_seconds"].asDouble();
  r.audio_chunks_sent = value["audio_chunks_sent"].asUInt64();
  r.audio_bytes_sent = value["audio_bytes_sent"].asUInt64();
  r.audio_sends_refused = value["audio_sends_refused"].asUInt64();
  r.events = value["events"].asUInt64();
  for (const Json::Value& us : value["latencies_us"]) r.latencies_us.push_back(us.asInt64());
  for (const Json::Value& answer : value["answers"]) r.answers.push_back(AnswerFrom(answer));
  r.answers_cut = value["answers_cut"].asInt();
  r.failed_events = value["failed_events"].asInt();
  r.completed = value["completed"].asInt();
  r.disconnects = value["disconnects"].asInt();
  r.reconnects = value["reconnects"].asInt();
  r.interrupts_accepted = value["interrupts_accepted"].asInt();
  r.interrupts_denied = value["interrupts_denied"].asInt();
  for (const Json::Value& us : value["resume_us"]) r.resume_us.push_back(us.asInt64());
  for (const Json::Value& uplink : value["uplinks"]) {
    r.uplinks.push_back(
        {uplink["task_id"].asString(), uplink["bytes"].asUInt64(), uplink["sha256"].asString()});
  }
}

}  // namespace zorvikbench
