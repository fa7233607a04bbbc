// A zorvik-service child on a free loopback port, with its own certificate,
// record folder and key, for one load run.
#ifndef ZORVIK_BENCH_LOAD_SERVICE_PROCESS_H_
#define ZORVIK_BENCH_LOAD_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "process.h"

namespace zorvikbench {

class ServiceProcess {
 public:
  struct Options {
    std::string binary;
    std::string api_key;
    std::string dir;  // holds tls/, record/, the port file and the service's output
    int max_sessions = 1000;
    int threads = 2;
    int recognizers = -1;  // speech decoders; below 0: the service's default
    std::string max_speakers;  // --max-speakers; empty: the service's default
  };

  explicit ServiceProcess(Options options);
  ~ServiceProcess();  // Stop()

  // Starts it and waits (bounded) until it listens; false with `error` set.
  bool Start(std::string* error);
  // SIGTERM, then a bounded wait; true when it exited 0.
  bool Stop();

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int port() const { return port_; }
  std::string cert_file() const { return options_.dir + "/tls/cert.pem"; }
  std::string record_dir() const { return options_.dir + "/record"; }
  std::string log_file() const { return options_.dir + "/.stderr"; }

 private:
  Options options_;
  std::unique_ptr<zorviktest::Process> process_;
  int port_ = 0;
};

}  // namespace zorvikbench

#endif  // ZORVIK_BENCH_LOAD_SERVICE_PROCESS_H_
