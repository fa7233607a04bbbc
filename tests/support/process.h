// Runs a program as a child process for tests: output captured in files,
// signals on request, and a bounded wait.
#ifndef ZORVIK_TESTS_SUPPORT_PROCESS_H_
#define ZORVIK_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zorviktest {

struct ProcessResult {
  bool exited = false;   // ended by itself; exit_code is valid
  int exit_code = -1;
  int term_signal = 0;   // the signal that ended it, if any
  bool timed_out = false;  // killed by Wait after its time limit
  std::string out;
  std::string err;
};

class Process {
 public:
  // `env` entries ("NAME=value") are added to, or replace, the test's own
  // environment; the child runs in `workdir`.
  Process(std::vector<std::string> argv, std::vector<std::string> env, std::string workdir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Start();
  // True once standard output holds `text` (at least `count` times); false
  // after `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, size_t count = 1);
  // What the child has written to standard error so far.
  std::string ErrorOutput() const;
  void Signal(int signo);
  // Waits for the end; past `limit` the child is killed and timed_out set.
  ProcessResult Wait(std::chrono::milliseconds limit);
  // The child's process id once started (e.g. to read /proc); -1 before.
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::string workdir_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
};

// A fresh, empty folder under the system's temporary folder.
std::string MakeTempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool PathExists(const std::string& path);

}  // namespace zorviktest

#endif  // ZORVIK_TESTS_SUPPORT_PROCESS_H_
