// A zorvik-service child for one load run; see service_process.h.
#include "service_process.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zorvikbench {

// Runs the service as a child process from Start to Stop, with its files under `options_.dir`.
// Start lets the service choose its port and learns it by polling for the port file, so port() is
// of use only after Start returned true. The destructor calls Stop, so a child still held is ended
// with its owner.
ServiceProcess::ServiceProcess(Options options) : options_(std::move(options)) {}

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Start(std::string* error) {
  const std::string port_file = options_.dir + "/port";
  // Send times on every event let the client measure delivery latency; the
  // record gives the answers' digests and the uplink's pace.
  std::vector<std::string> argv = {options_.binary, "--port", "0", "--port-file", port_file,
                                   "--cert-dir", options_.dir + "/tls", "--record-dir",
                                   record_dir(), "--threads", std::to_string(options_.threads),
                                   "--max-sessions", std::to_string(options_.max_sessions),
                                   "--event-send-times"};
  // 0 is passed on as a real count; only a negative value leaves the flag out.
  if (options_.recognizers >= 0) {
    argv.push_back("--recognizers");
    argv.push_back(std::to_string(options_.recognizers));
  }
  if (!options_.max_speakers.empty()) {
    argv.push_back("--max-speakers");
    argv.push_back(options_.max_speakers);
  }
  process_ = std::make_unique<zorviktest::Process>(
      argv, std::vector<std::string>{"ZORVIK_SERVICE_API_KEYS=" + options_.api_key},
      options_.dir);
  if (!process_->Start()) {
    *error = "cannot start " + options_.binary;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!zorviktest::PathExists(port_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::atoi(zorviktest::ReadFile(port_file).c_str());
  // atoi gives 0 for text that is no number, so an empty port file fails here too. The child stays
  // in `process_` until Stop.
  if (port_ <= 0) {
    *error = "the service did not listen: " + zorviktest::ReadFile(log_file());
    return false;
  }
  return true;
}

bool ServiceProcess::Stop() {
  // With no child held this reports success, so a repeated Stop, such as the destructor's, does
  // nothing.
  if (!process_) return true;
  process_->Signal(SIGTERM);
  const zorviktest::ProcessResult result = process_->Wait(std::chrono::seconds(20));
  process_.reset();
  return result.exited && result.exit_code == 0;
}

}  // namespace zorvikbench
