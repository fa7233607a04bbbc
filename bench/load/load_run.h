// One measured run: a fresh service, N conversations over ws:// or wss://,
// real-time streaming for a while, and the figures of it.
#ifndef ZORVIK_BENCH_LOAD_LOAD_RUN_H_
#define ZORVIK_BENCH_LOAD_LOAD_RUN_H_

#include <json/json.h>

#include <string>
#include <vector>

namespace zorvikbench {

struct RunSettings {
  // The client that runs the conversations: "sdk" (in this process) or
  // "node" (bench/node-client/client.js in a child process).
  std::string client = "sdk";
  std::string node_binary;      // the node executable
  std::string node_client_dir;  // bench/node-client
  std::string service_binary;
  std::string pcm_file;      // the question: 16 kHz 16-bit mono PCM
  // Instead: every *.pcm in it, asked in turn, each of the intent its name
  // says (samples/questions/: describe.pcm, off-topic.pcm, ...).
  std::string questions_dir;
  std::string scheme = "ws";  // ws or wss
  int conversations = 10;
  double seconds = 20;
  int service_threads = 2;
  int recognizers = -1;  // the service's speech decoders; below 0: its default
  std::string max_speakers;  // the service's --max-speakers; empty: its default
  int pacer_threads = 2;
  int connect_threads = 8;
  int chunk_ms = 20;
  bool trust_system_store = true;  // wss: the system's CAs plus the service's
  bool keep_dir = false;
  // Every conversation's connection is cut once, at a random moment of the
  // streaming, by a proxy between the clients and the service; the SDK
  // resumes it.
  bool cut = false;
  // Instead: halfway through the streaming every connection is cut at once
  // and the path stays down for this long (new connections refused), so
  // that every session is detached at the same time. 0: no outage.
  int outage_ms = 0;
  std::string picture_file;  // a JPEG each conversation sends once; none when empty
  int picture_every_ms = 0;  // and again at this pace (0: once)
  // This share of the conversations (percent) speaks over every answer.
  int barge_in_percent = 0;
  // A service already running (e.g. a balancer in front of nodes), as
  // ws://HOST:PORT/...: no service is started, and the service's CPU and
  // memory are not measured. Its nodes' record folders (--record-dir) hold
  // what the answers are checked against.
  std::string url;
  std::vector<std::string> record_dirs;
  // The key the clients use; empty: the bench's own (that of the service it
  // starts).
  std::string api_key;
};

// Runs it (the SDK's client in this process, the node client in a child)
// and returns the figures as a JSON object (see
// load_main.cc for the members); "error" is set when the run could not be made.
Json::Value RunLoad(const RunSettings& settings);

}  // namespace zorvikbench

#endif  // ZORVIK_BENCH_LOAD_LOAD_RUN_H_
