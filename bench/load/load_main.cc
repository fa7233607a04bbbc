// bench_load: N concurrent real-time conversations on the SDK (or, side by
// side, on the Node.js client in bench/node-client) against a
// zorvik-service it starts itself, over ws:// and wss://; prints CPU, memory,
// uplink pace, event delivery latency and whether every answer byte arrived.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "load_run.h"
#include "process.h"

namespace {

using zorvikbench::RunSettings;

// Goes to stdout, and main then returns 0; a bad argument goes to stderr instead and ends with 2.
// The defaults named here are plain text, not read from the settings: those for --client, --node,
// --conversations, --schemes, --seconds and --pcm repeat what main assigns before parsing, so a
// change there has to be made here too.
void PrintUsage() {
  std::cout <<
      "bench_load [options]\n"
      "  --client LIST          sdk, node or both (default sdk): node runs the same\n"
      "                         workload from bench/node-client/client.js\n"
      "  --node FILE            the node executable (default /usr/bin/node)\n"
      "  --conversations LIST   concurrent conversations per run (default 10,100,500,1000)\n"
      "  --schemes LIST         ws, wss or both (default ws,wss)\n"
      "  --seconds S            streaming time of each run (default 15)\n"
      "  --service-threads N    the service's network threads (default 2)\n"
      "  --recognizers N        the service's speech decoders (default: the service's)\n"
      "  --max-speakers V       the service's hearing bound: auto, N or none (default:\n"
      "                         the service's; past it new sessions are refused)\n"
      "  --pacer-threads N      threads that send the microphone audio (default 2)\n"
      "  --connect-threads N    threads that connect and disconnect (default 8)\n"
      "  --chunk-ms MS          audio per send: 20 (default) to 100 ms, the demo's size\n"
      "  --trust service|system wss trust store: the service's certificate alone, or\n"
      "                         with the system's authorities (default system)\n"
      "  --picture FILE         a JPEG every conversation sends once as its camera\n"
      "                         picture (default none: the answers say so)\n"
      "  --picture-every-ms MS  and again every MS of streaming, as a camera sends it\n"
      "                         (the demo: 500; a multiple of --chunk-ms; default once)\n"
      "  --pcm FILE             the spoken question, asked again a pause after each\n"
      "                         answer (default samples/question.pcm)\n"
      "  --questions DIR        instead, every DIR/*.pcm in turn, each asking the intent\n"
      "                         its name says (samples/questions: describe, colours,\n"
      "                         ..., off-topic), so that turns heard right are counted\n"
      "  --service FILE         the zorvik-service binary\n"
      "  --url URL              a service already running (ws://HOST:PORT/..., e.g. a\n"
      "                         balancer): none is started, its CPU and memory are not\n"
      "                         measured; --cut cuts between the clients and it\n"
      "  --record-dirs LIST     with --url: the nodes' --record-dir folders, which the\n"
      "                         answers are checked against\n"
      "                         (the key: the variable ZORVIK_BENCH_API_KEY)\n"
      "  --json                 one JSON line per run instead of the table\n"
      "  --keep                 keep each run's folder (records, service log)\n"
      "  --cut                  cut every conversation's connection once, at a random\n"
      "                         moment, through a proxy; the SDK resumes it\n"
      "  --outage MS            halfway through, cut every connection at once and keep\n"
      "                         the path down for MS (every session detached meanwhile)\n"
      "  --barge-in PERCENT     that share of the conversations speaks over every\n"
      "                         answer (the question again, 1.3 s into it)\n";
}

// Splits at commas and drops empty items, so "10,,100," gives {"10", "100"} and empty text gives
// an empty list. Spaces are kept as part of an item, so " wss" is not equal to "wss" when main
// compares the schemes.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Every conversation holds a socket, and so does every session of the
// service, which inherits this limit.
void RaiseOpenFileLimit() {
  // Raising the soft limit up to the hard one needs no privilege. If either call fails the old
  // limit simply stays, and the runs go ahead with it.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Each run in a child process of its own: the memory figures start from a
// clean heap, and the SDK's threads of one run never meet the next.
Json::Value RunInChild(const RunSettings& settings) {
  // The path is chosen before the fork so that both processes know it: the child writes its
  // figures there, and the parent reads them once the child has ended.
  const std::string out_file = zorviktest::MakeTempDir() + "/figures.json";
  // Text still in the stdio buffers would be copied into the child by fork and printed a second
  // time when the child flushes its own copy.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    Json::FastWriter writer;
    zorviktest::WriteFile(out_file, writer.write(zorvikbench::RunLoad(settings)));
    // _exit skips the stdio flush that a normal exit does, so it is done by hand here. It also
    // skips the exit handlers and static destructors inherited from the parent, which must not run
    // twice.
    std::fflush(nullptr);
    _exit(0);
  }
  Json::Value figures(Json::objectValue);
  int status = 0;
  // The order of the tests matters: after a failed fork `child` is -1, and waitpid(-1) would wait
  // for any child at all. WIFEXITED is false when a signal ended the run, for example a crash, and
  // then the figures file is not read.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    figures["error"] = "the run's process failed";
  } else {
    std::istringstream in(zorviktest::ReadFile(out_file));
    std::string errors;
    // Catches a child that exited without leaving readable JSON. The parser's own message in
    // `errors` is not passed on; the row shows just the fixed text.
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &figures, &errors)) {
      figures["error"] = "the run wrote no figures";
    }
  }
  // The file goes first because rmdir removes only an empty folder. Cutting the path at its last
  // slash gives back the folder that MakeTempDir made.
  std::remove(out_file.c_str());
  rmdir(out_file.substr(0, out_file.rfind('/')).c_str());
  // Set by the parent after the child's figures are read, so that a failed run carries them too:
  // PrintRow names the run by these three fields even when it has nothing but an error to show.
  figures["client"] = settings.client;
  figures["scheme"] = settings.scheme;
  figures["conversations"] = settings.conversations;
  return figures;
}

// The column widths repeat those of PrintRow's main format, and the two must change together or
// the table goes out of line. The first two headings are blank; the client and the scheme stand
// below them.
void PrintHeader() {
  std::printf(
      "%-4s %-4s %5s %6s %8s | %9s %9s %6s | %8s %8s | %6s %6s %8s | %7s %7s %7s | %7s %5s %5s %5s | "
      "%6s %6s %6s\n",
      "", "", "N", "conn", "conn_s", "cli_ms/cs", "svc_ms/cs", "cores", "cli_KiB", "svc_KiB",
      "pace_m", "pace50", "uplink", "p50_ms", "p99_ms", "max_ms", "answers", "cut", "bad", "lost",
      "recog", "reject", "unrec");
}

// Prints one run as a table row, followed by indented detail lines for the parts that it measured.
// A key absent from a const Json::Value reads as null, and null reads as 0, false or empty, so a
// part that the run did not report is skipped without a separate test. asCString is stricter: the
// fields read with it have to be strings.
void PrintRow(const Json::Value& f) {
  // A failed run may have no other figures than its three labels, so the row ends here instead of
  // showing zeros that look measured.
  if (f.isMember("error")) {
    std::printf("%-4s %-4s %5d  error: %s\n", f["client"].asCString(), f["scheme"].asCString(), f["conversations"].asInt(),
                f["error"].asCString());
    return;
  }
  // The base of the "uplink" column, which is bytes received over bytes sent: 640000 of 640000
  // prints 1.0000. With nothing sent the column shows 0 instead of dividing by zero.
  const double sent = f["uplink_bytes_sent"].asDouble();
  // The "bad" column adds up the answers that differ, are missing or are unknown: 1, 2 and 0 print
  // as 3. The arguments follow the order of PrintHeader's headings, and their types must match the
  // format, hence the cast for %llu.
  std::printf(
      "%-4s %-4s %5d %6d %8.2f | %9.3f %9.3f %6.2f | %8.1f %8.1f | %6.3f %6.3f %8.4f | %7.2f %7.2f "
      "%7.1f | %7d %5d %5d %5llu | %6d %6d %6d\n",
      f["client"].asCString(), f["scheme"].asCString(), f["conversations"].asInt(),
      f["connected"].asInt(),
      f["connect_s"].asDouble(), f["client_cpu_ms_per_conv_s"].asDouble(),
      f["service_cpu_ms_per_conv_s"].asDouble(), f["cores_used"].asDouble(),
      f["client_kib_per_conv"].asDouble(), f["service_kib_per_conv"].asDouble(),
      f["uplink_pace_min"].asDouble(), f["uplink_pace_p50"].asDouble(),
      sent > 0 ? f["uplink_bytes_received"].asDouble() / sent : 0.0,
      f["latency_p50_ms"].asDouble(), f["latency_p99_ms"].asDouble(),
      f["latency_max_ms"].asDouble(), f["answers_matched"].asInt(), f["answers_cut"].asInt(),
      f["answers_differing"].asInt() + f["answers_missing"].asInt() +
          f["answers_unknown"].asInt(),
      static_cast<unsigned long long>(f["lost_bytes"].asUInt64()), f["turns_recognized"].asInt(),
      f["turns_rejected"].asInt(), f["turns_not-recognized"].asInt());
  const Json::Value& turn = f["turn_latency"];
  if (turn["samples"].asUInt64() > 0) {
    std::printf("     end of speech to first answer byte (%llu turns): p50 %.0f ms, p99 %.0f ms, "
                "max %.0f ms; by stage p50/p99 ms:",
                static_cast<unsigned long long>(turn["samples"].asUInt64()),
                turn["p50_ms"].asDouble(), turn["p99_ms"].asDouble(), turn["max_ms"].asDouble());
    for (const Json::Value& stage : turn["stages"]) {
      std::printf(" %s %.0f/%.0f", stage["stage"].asCString(), stage["p50_ms"].asDouble(),
                  stage["p99_ms"].asDouble());
    }
    std::printf("\n");
  }
  const Json::Value& hearing = f["hearing"];
  if (hearing["questions"].asInt() > 0) {
    // The share is a fraction and is shown as a percentage: 0.925 prints as 92.5 %.
    std::printf("     heard right %d of %d questions of known intent (%.1f %%)",
                hearing["heard_right"].asInt(), hearing["intent_known"].asInt(),
                100.0 * hearing["heard_right_share"].asDouble());
    if (!hearing["not_heard"].empty()) {
      std::printf("; not heard:");
      // The member names are the reasons and the values are their counts.
      for (const std::string& why : hearing["not_heard"].getMemberNames()) {
        std::printf(" %s %d", why.c_str(), hearing["not_heard"][why].asInt());
      }
    }
    const Json::Value& wait = hearing["decoder_wait"];
    if (wait["samples"].asUInt64() > 0) {
      std::printf("; decoder wait p50 %.0f ms, p99 %.0f ms, max %.0f ms",
                  wait["p50_ms"].asDouble(), wait["p99_ms"].asDouble(), wait["max_ms"].asDouble());
    }
    std::printf("\n     from the end of speech p50/p99 ms:");
    for (const char* stage : {"speech_end_to_transcript", "speech_end_to_first_sent",
                              "voice_to_voice"}) {
      const Json::Value& spread = hearing[stage];
      // A stage without samples is left out, since its 0/0 would read as an instant one.
      if (spread["samples"].asUInt64() == 0) continue;
      // The heading already says "from the end of speech", so the 14 characters of
      // "speech_end_to_" are skipped by moving the pointer: "speech_end_to_transcript" prints as
      // "transcript", while "voice_to_voice" does not match and prints whole.
      std::printf(" %s %.0f/%.0f", stage + (std::strncmp(stage, "speech_end_to_", 14) == 0 ? 14 : 0),
                  spread["p50_ms"].asDouble(), spread["p99_ms"].asDouble());
    }
    std::printf("\n");
    const Json::Value& by_intent = hearing["by_intent"];
    // The legend explains the columns of the rows below, in their order, and is printed only when
    // there is at least one row.
    if (!by_intent.empty()) {
      std::printf("     by intent asked: turns, voice to voice p50/max ms, answer text after the "
                  "turn's end p50/max ms, picture facts ready at the turn's end / answers "
                  "that used a picture (the answer looked itself)\n");
    }
    for (const std::string& intent : by_intent.getMemberNames()) {
      const Json::Value& one = by_intent[intent];
      const Json::Value& v2v = one["voice_to_voice"];
      const Json::Value& text = one["text_after_turn_end"];
      // The last three numbers are the turns whose picture facts were ready, the answers that used
      // a picture and, in brackets, those where the answer looked itself: "3/5 (2)".
      std::printf("       %-15s %4llu  %6.0f/%6.0f  %7.1f/%7.1f  %d/%d (%d)\n", intent.c_str(),
                  static_cast<unsigned long long>(v2v["samples"].asUInt64()),
                  v2v["p50_ms"].asDouble(), v2v["max_ms"].asDouble(), text["p50_ms"].asDouble(),
                  text["max_ms"].asDouble(), one["picture_ready"].asInt(),
                  one["used_picture"].asInt(), one["looked_by_answer"].asInt());
    }
  }
  if (f["barge_in_percent"].asInt() > 0) {
    std::printf("     barge-in by %d %% of the conversations: interrupts accepted %d, refused %d; "
                "answers cut %d (no byte added at the client); speech heard when stopped "
                "p50 %.0f ms, max %.0f ms\n",
                f["barge_in_percent"].asInt(), f["interrupts_accepted"].asInt(),
                f["interrupts_denied"].asInt(), f["answers_cut_by_barge_in"].asInt(),
                f["interrupt_speech_p50_ms"].asDouble(), f["interrupt_speech_max_ms"].asDouble());
  }
  if (f["cut"].asBool()) {
    std::printf(
        "     cuts %d (connections %d): disconnected %d, resumed %d, failed %d; cut to "
        "connected p50 %.1f ms, p99 %.1f ms, max %.1f ms; uplinks whole %d of %d; service "
        "peak %ld KiB\n",
        f["proxy_cuts"].asInt(), f["proxy_connections"].asInt(), f["disconnects"].asInt(),
        f["reconnects"].asInt(), f["failed_events"].asInt(), f["resume_p50_ms"].asDouble(),
        f["resume_p99_ms"].asDouble(), f["resume_max_ms"].asDouble(), f["uplinks_matched"].asInt(),
        f["uplinks_sent"].asInt(), static_cast<long>(f["service_peak_kib"].asInt64()));
  }
  // Tests for the key and not for its value, so the line appears whenever the run reported an
  // outage at all.
  if (f.isMember("outage_ms")) {
    std::printf("     outage %d ms: service %ld KiB before, %ld KiB at most while detached "
                "(%.1f KiB per detached session)\n",
                f["outage_ms"].asInt(), static_cast<long>(f["service_before_outage_kib"].asInt64()),
                static_cast<long>(f["service_outage_peak_kib"].asInt64()),
                f["detached_kib_per_conv"].asDouble());
  }
  // stdout is fully buffered when it is piped or sent to a file. Flushing here shows each row as
  // its run ends, which matters when a single run can stream for up to 600 seconds.
  std::fflush(stdout);
}

}  // namespace

// Fills one RunSettings from defaults and options, checks it as a whole, then makes one run for
// each combination of scheme, count and client, each through RunInChild. Returns 0 when every run
// was good, 1 when some run was not, and 2 for arguments it refuses.
int main(int argc, char** argv) {
  RunSettings base;
  base.service_binary = ZORVIK_SERVICE_BIN;
  // The key comes from the environment alone; no option takes it. When the variable is unset, the
  // default in RunSettings stays.
  if (const char* key = std::getenv("ZORVIK_BENCH_API_KEY")) base.api_key = key;
  base.pcm_file = ZORVIK_SAMPLES_DIR "/question.pcm";
  base.node_binary = "/usr/bin/node";
  base.node_client_dir = ZORVIK_NODE_CLIENT_DIR;
  std::vector<std::string> clients = {"sdk"};
  base.seconds = 15;
  // Kept as text, like the value of --conversations, and turned into a number only when its run is
  // about to start.
  std::vector<std::string> counts = {"10", "100", "500", "1000"};
  std::vector<std::string> schemes = {"ws", "wss"};
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last matches none of the branches below and ends in
    // the final else, reported as a bad argument. This also keeps the ++i in those branches within
    // argv.
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--keep") {
      base.keep_dir = true;
    } else if (arg == "--cut") {
      base.cut = true;
    } else if (arg == "--barge-in" && has_value) {
      base.barge_in_percent = std::atoi(argv[++i]);
    } else if (arg == "--outage" && has_value) {
      base.outage_ms = std::atoi(argv[++i]);
    } else if (arg == "--conversations" && has_value) {
      counts = SplitList(argv[++i]);
    } else if (arg == "--client" && has_value) {
      clients = SplitList(argv[++i]);
    } else if (arg == "--node" && has_value) {
      base.node_binary = argv[++i];
    } else if (arg == "--schemes" && has_value) {
      schemes = SplitList(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      base.seconds = std::atof(argv[++i]);
    } else if (arg == "--service-threads" && has_value) {
      base.service_threads = std::atoi(argv[++i]);
    } else if (arg == "--recognizers" && has_value) {
      base.recognizers = std::atoi(argv[++i]);
    } else if (arg == "--max-speakers" && has_value) {
      base.max_speakers = argv[++i];
    } else if (arg == "--pacer-threads" && has_value) {
      base.pacer_threads = std::atoi(argv[++i]);
    } else if (arg == "--connect-threads" && has_value) {
      base.connect_threads = std::atoi(argv[++i]);
    } else if (arg == "--chunk-ms" && has_value) {
      base.chunk_ms = std::atoi(argv[++i]);
    } else if (arg == "--trust" && has_value) {
      base.trust_system_store = std::string(argv[++i]) != "service";
    } else if (arg == "--picture" && has_value) {
      base.picture_file = argv[++i];
    } else if (arg == "--picture-every-ms" && has_value) {
      base.picture_every_ms = std::atoi(argv[++i]);
    } else if (arg == "--pcm" && has_value) {
      base.pcm_file = argv[++i];
    } else if (arg == "--questions" && has_value) {
      base.questions_dir = argv[++i];
    } else if (arg == "--service" && has_value) {
      base.service_binary = argv[++i];
    } else if (arg == "--url" && has_value) {
      base.url = argv[++i];
    } else if (arg == "--record-dirs" && has_value) {
      base.record_dirs = SplitList(argv[++i]);
    } else {
      std::cerr << "bench_load: bad argument " << arg << " (see --help)\n";
      return 2;
    }
  }
  // Must come before the picture check, which takes a remainder by chunk_ms: past this point it is
  // at least 10, so never zero. At 32 bytes per millisecond the allowed chunks are 320 to 3200
  // bytes of audio.
  if (base.chunk_ms < 10 || base.chunk_ms > 100 || base.chunk_ms % 10 != 0) {
    std::cerr << "bench_load: --chunk-ms must be 10, 20, ... 100\n";
    return 2;
  }
  // 0 means that the picture is sent once. Otherwise the interval has to be a whole number of
  // chunks: with 20 ms chunks 500 passes, being 25 of them, and 510 is refused.
  if (base.picture_every_ms < 0 ||
      (base.picture_every_ms > 0 && base.picture_every_ms % base.chunk_ms != 0)) {
    std::cerr << "bench_load: --picture-every-ms must be a multiple of --chunk-ms\n";
    return 2;
  }
  if (base.barge_in_percent < 0 || base.barge_in_percent > 100) {
    std::cerr << "bench_load: --barge-in must be 0 to 100\n";
    return 2;
  }
  if (base.seconds < 1 || base.seconds > 600) {
    std::cerr << "bench_load: --seconds must be 1 to 600\n";
    return 2;
  }
  // One "node" in the list is enough to rule out the options below for the whole command,
  // "sdk,node" included, because the runs of both clients start from the same base settings.
  bool with_node = false;
  for (const std::string& client : clients) {
    if (client != "sdk" && client != "node") {
      std::cerr << "bench_load: --client takes sdk, node or sdk,node\n";
      return 2;
    }
    with_node = with_node || client == "node";
  }
  // The node client speaks version 1 and never speaks over an answer.
  if (with_node && !base.questions_dir.empty()) {
    std::cerr << "bench_load: --questions needs the SDK's client; the node client asks one "
                 "question (use --pcm)\n";
    return 2;
  }
  if (with_node && base.picture_every_ms > 0) {
    std::cerr << "bench_load: --picture-every-ms needs the SDK's client; the node client sends "
                 "its picture once\n";
    return 2;
  }
  if (with_node && (base.cut || base.outage_ms > 0 || base.barge_in_percent > 0)) {
    std::cerr << "bench_load: --cut, --outage and --barge-in need the SDK's client; the node "
                 "client does not resume or barge in (use --client sdk)\n";
    return 2;
  }
  // Once, before the first fork, is enough: a child process inherits the limit.
  RaiseOpenFileLimit();
  // With --json neither these lines nor the table are printed, so stdout holds one JSON object per
  // line and can be read by a program.
  if (!json) {
    std::printf("%.0f s of real-time streaming per run, %d ms chunks; CPU in ms per "
                "conversation-second; memory in KiB per conversation\n",
                base.seconds, base.chunk_ms);
    PrintHeader();
  }
  bool all_good = true;
  // The client is the innermost loop, so the rows of sdk and node for the same scheme and count
  // stand next to each other. The defaults make 2 schemes x 4 counts x 1 client = 8 runs, one
  // after the other.
  for (const std::string& scheme : schemes) {
    for (const std::string& count : counts) {
      for (const std::string& client : clients) {
        // A fresh copy for each run, so that base stays as the options left it.
        RunSettings settings = base;
        settings.client = client;
        settings.scheme = scheme;
        settings.conversations = std::atoi(count.c_str());
        // Checked as each run comes up, not ahead of the loops: with "10,abc" the runs of 10 are
        // made first, then "abc" turns into 0 and ends the command with 2.
        if (settings.conversations < 1 || settings.conversations > 5000 ||
            (scheme != "ws" && scheme != "wss")) {
          std::cerr << "bench_load: bad run " << scheme << " " << count << "\n";
          return 2;
        }
        const Json::Value figures = RunInChild(settings);
        if (json) {
          std::cout << Json::FastWriter().write(figures) << std::flush;
        } else {
          PrintRow(figures);
        }
        // A bad run does not stop the ones after it; it only settles the exit code. Good means no
        // error, no lost byte, no differing answer and every conversation connected. Missing and
        // unknown answers show in the "bad" column but are not tested here by themselves.
        all_good = all_good && !figures.isMember("error") &&
                   figures["lost_bytes"].asUInt64() == 0 &&
                   figures["answers_differing"].asInt() == 0 && figures["all_connected"].asBool();
      }
    }
  }
  return all_good ? 0 : 1;
}
