// The same load from bench/node-client/client.js, a single-event-loop
// client in a Node.js child process: it is steered through its phases
// (ready, connected, streamed) so that its CPU and memory are read over the
// same window as the SDK's, and its JSON is read back as a LoadResult.
#ifndef ZORVIK_BENCH_LOAD_NODE_LOAD_H_
#define ZORVIK_BENCH_LOAD_NODE_LOAD_H_

#include <memory>
#include <string>

#include "conversation_load.h"
#include "process.h"

namespace zorvikbench {

struct NodeLoadOptions {
  std::string node_binary;  // the node executable
  std::string client_dir;   // holds client.js and its node_modules
  std::string work_dir;     // the child's folder: its output and the question
  std::string ca_file;      // wss: the trust bundle; empty for ws
  std::string pcm_file;     // the question as given to bench_load
  std::string picture_file;
  double seconds = 15;
  int connect_concurrency = 8;
};

class NodeLoad : public LoadClient {
 public:
  NodeLoad(LoadOptions load, NodeLoadOptions node);
  ~NodeLoad() override;  // kills the child when it still runs

  bool Prepare(std::string* error) override;
  bool ConnectAll() override;
  void Stream(double seconds, const std::function<void()>& sample) override;
  void FinishAll() override;
  const LoadResult& result() const override { return result_; }
  std::string error() const override { return error_; }
  pid_t pid() const override { return process_ ? process_->pid() : -1; }

 private:
  // Waits until the child reports `phase`; sets error_ when it does not.
  bool AwaitPhase(const std::string& phase, double limit_seconds,
                  const std::function<void()>& meanwhile = nullptr);
  void Go();  // lets the child go on past its current phase
  void ReadResult(const std::string& json);

  LoadOptions load_;
  NodeLoadOptions node_;
  std::unique_ptr<zorviktest::Process> process_;
  LoadResult result_;
  std::string error_;
};

}  // namespace zorvikbench

#endif  // ZORVIK_BENCH_LOAD_NODE_LOAD_H_
