// Child processes for tests.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Runs a child through posix_spawn with its output sent to two files in the working folder, not
// pipes, so a child that writes a lot does not stall waiting for a reader. Start sets pid_;
// Signal, Wait and the destructor act only while it is positive, and Wait puts it back to -1 once
// done. WaitForOutput and ErrorOutput read the files while the child may still be running.
extern char** environ;

namespace zorviktest {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorvik-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, null-terminated
  // copy. On failure the result is an empty string.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  return made ? std::string(made) : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, std::string workdir)
    : argv_(std::move(argv)), env_(std::move(env)), workdir_(std::move(workdir)) {
  out_path_ = workdir_ + "/.stdout";
  err_path_ = workdir_ + "/.stderr";
}

Process::~Process() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the blocking waitpid that follows ends and leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Process::Start() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // Keyed by the name before '=', so a later entry wins: "A=2" here replaces an inherited "A=1"
  // instead of standing beside it.
  for (const std::string& entry : env_) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> env_strings;
  for (const auto& kv : vars) env_strings.push_back(kv.second);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not grow from here on.
  for (std::string& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& s : argv_) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so a relative workdir_ must be entered only after the
  // output paths under it are opened.
  posix_spawn_file_actions_addchdir_np(&actions, workdir_.c_str());
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

std::string Process::ErrorOutput() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                            size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = ReadFile(out_path_);
    size_t seen = 0;
    // Stepping by one counts overlapping matches: "aa" is seen twice in "aaa".
    for (size_t at = out.find(text); at != std::string::npos && seen < count;
         at = out.find(text, at + 1)) {
      ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Process::Signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

ProcessResult Process::Wait(std::chrono::milliseconds limit) {
  ProcessResult result;
  if (pid_ <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    result.timed_out = true;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    // A child may exit by itself between the last poll and the kill; timed_out then still wins,
    // though exit_code is filled in.
    result.exited = !result.timed_out;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  result.out = ReadFile(out_path_);
  result.err = ReadFile(err_path_);
  return result;
}

}  // namespace zorviktest
