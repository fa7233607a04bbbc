// Runs zorvikDemo as a process against the SDK test double and reads back
// what it printed and which SDK calls it made.
#ifndef ZORVIK_TESTS_DEMO_DEMO_HARNESS_H_
#define ZORVIK_TESTS_DEMO_DEMO_HARNESS_H_

#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "process.h"

namespace zorviktest {

// The video connect command, byte for byte.
extern const char kVideoConnectText[];

struct DemoRun {
  std::string dir;  // the demo's working folder
  ProcessResult result;
  std::vector<Json::Value> record;  // every entry of the double's record

  // Entries of one call kind ("audio", "action", ...) of conversation `conv`.
  std::vector<Json::Value> Calls(const std::string& call, int conv = 0) const;
  // Entries of conversation `conv`, in order.
  std::vector<Json::Value> Conversation(int conv = 0) const;
};

// Lines of the demo's standard output, without their line ends.
std::vector<std::string> Lines(const std::string& text);
size_t CountOf(const std::string& haystack, const std::string& needle);

// `size` bytes that differ from chunk to chunk and are never all zero.
std::string PatternBytes(size_t size, int seed);
// Bytes the test double sends for `event 9 bytes=size fill=fill`.
std::string DoubleAudio(size_t size, int fill);

class DemoFixture {
 public:
  DemoFixture();
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

  // Runs the demo in dir() with `args`, the test double playing `script`.
  DemoRun Run(const std::vector<std::string>& args, const std::string& script,
              std::chrono::seconds limit = std::chrono::seconds(90)) const;
  // Starts it without waiting; the caller signals and waits.
  Process* Start(const std::vector<std::string>& args, const std::string& script);
  DemoRun Finish(std::chrono::seconds limit = std::chrono::seconds(90));

  // The key and input files that make a command line complete: mic.pcm and
  // pic.jpg in dir(), written with default content by the constructor.
  static std::vector<std::string> Required(std::vector<std::string> more = {});
  static const char kApiKey[];

 private:
  std::vector<std::string> Env(const std::string& script) const;
  DemoRun Collect(ProcessResult result) const;

  std::string dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace zorviktest

#endif  // ZORVIK_TESTS_DEMO_DEMO_HARNESS_H_
