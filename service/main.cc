// zorvik-service: command line, key and certificate setup, signal handling.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "log.h"
#include "net/server.h"
#include "net/tls_cert.h"

namespace {

using zorvik::Log;
using zorvik::LogLevel;

const char kKeysVariable[] = "ZORVIK_SERVICE_API_KEYS";

void PrintUsage() {
  std::cout
      << "zorvik-service: a local dialog service for the conversation SDK\n"
         "\n"
         "  --host ADDR              listen address (default 127.0.0.1)\n"
         "  --port N                 listen port (default 18443; 0 = any free port)\n"
         "  --port-file FILE         write the port there once listening\n"
         "  --threads N              network threads (default 2)\n"
         "  --api-key-file FILE      accepted API keys, one per line\n"
         "  --api-key KEY            an accepted API key (visible to `ps`: prefer the\n"
         "                           file or " << kKeysVariable << ", comma-separated)\n"
         "  --cert FILE --key FILE   TLS certificate and key (PEM)\n"
         "  --cert-dir DIR           where to keep the self-signed localhost certificate made\n"
         "                           when --cert is not given (default ~/.zorvik-service/tls)\n"
         "  --no-tls                 ws:// only\n"
         "  --web-dir DIR            the playground page's files (default: share/zorvik-service/web\n"
         "                           beside the binary's folder, when it is there)\n"
         "  --no-page                serve no page (the ticket exchange stays)\n"
         "  --allowed-origin ORIGIN  a page origin besides the service's own that may open\n"
         "                           sessions from a browser (repeatable)\n"
         "  --ticket-lifetime-ms N   how long a browser ticket is good (30000)\n"
         "  --max-tickets N          browser tickets outstanding at once (256)\n"
         "  --record-dir DIR         per-session record of what was sent (for tests)\n"
         "  --max-sessions N         (default 1000)\n"
         "  --max-speakers auto|N|none  speakers heard at once: past it new sessions are\n"
         "                           refused (503) and /healthz says not ready; auto\n"
         "                           (default) measures it from the decoding cost\n"
         "  --max-handshakes N       connections not yet upgraded (default 128); past it\n"
         "                           the oldest is closed\n"
         "  --ops-port N             a second listener for /healthz, /metrics and\n"
         "                           POST /admin/drain (plain HTTP; 0 = any free port;\n"
         "                           default none: /metrics and /admin are not served)\n"
         "  --ops-host ADDR          its address (default 127.0.0.1)\n"
         "  --ops-port-file FILE     write its port there once listening\n"
         "  --drain-timeout-ms N     SIGTERM: how long sessions may take to finish their\n"
         "                           turn before they are ended (30000)\n"
         "  --no-speech-timeout-ms N full duplex: answer after N ms without speech (15000)\n"
         "  --max-turn-ms N          longest listening (60000)\n"
         "  --trailing-silence-ms N  silence that ends a sentence (700)\n"
         "  --question-pause-ms N    full duplex: silence that ends a turn after a whole\n"
         "                           question (200; 0 = no early end)\n"
         "  --question-tail-ms N     speech starting within N ms after such a question is\n"
         "                           its tail (\"for me\"), let go with the turn (600)\n"
         "  --audio-gap-ms N         full duplex: no audio at all for N ms after speech\n"
         "                           ends the turn (2000)\n"
         "  --player-stop-wait-ms N  full duplex: wait for player_stopped (3000)\n"
         "  --idle-timeout-ms N      session without messages (120000)\n"
         "  --resume-window-ms N     protocol version 2: how long a session whose connection\n"
         "                           was lost waits for a resume (30000; 0 = version 1 only)\n"
         "  --max-queued-bytes N     kept for one client: unread, or for a detached\n"
         "                           session (4194304)\n"
         "  --event-send-times       every event carries sent_us (steady clock, us)\n"
         "  --recognizers N          at most N speech decoders at once (default: as many as\n"
         "                           --max-decoder-mb allows; 0 = none: turns are answered\n"
         "                           from the picture alone)\n"
         "  --max-decoder-mb N       memory for speech decoders, made as utterances need\n"
         "                           them, one per utterance heard at once (1024)\n"
         "  --decoding-threads N     threads that decode speech (default 0: one per core)\n"
         "  --decoder-wait-ms N      speech that waits longer for a decoding thread goes\n"
         "                           unrecognized (1000)\n"
         "  --word-loop              hear with the questions' grammar and its loop of\n"
         "                           everyday words rather than the word model: more\n"
         "                           questions heard, three to four times the CPU\n"
         "  --answer-threads N       threads that look at pictures and make answers (2)\n"
         "  --log-level LEVEL        debug, info, warning, error (default info)\n";
}

bool ParseInt(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Each session holds a socket, and the record file while it writes one; a
// default soft limit of 1024 descriptors would refuse sessions long before
// --max-sessions. Raised as far as the hard limit allows.
void RaiseOpenFileLimit(size_t max_sessions) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(max_sessions) * 2 + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    Log(LogLevel::kWarning, "open file limit " + std::to_string(limit.rlim_cur) +
                                " is below what " + std::to_string(max_sessions) +
                                " sessions need (" + std::to_string(wanted) + ")");
  }
}

std::string DefaultCertDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.zorvik-service/tls";
  return "/tmp/zorvik-service-" + std::to_string(getuid()) + "/tls";
}

// The installed page: ../share/zorvik-service/web from the binary's folder
// (/usr/sbin -> /usr/share), or none when it is not there.
std::string DefaultWebDir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/')) + "/share/zorvik-service/web";
  struct stat st {};
  if (stat((dir + "/index.html").c_str(), &st) != 0) return "";
  return dir;
}

struct Options {
  zorvik::ServerConfig server;
  std::string port_file;
  std::string ops_port_file;
  int drain_timeout_ms = 30000;
  std::string cert_dir;
  bool no_tls = false;
  bool no_page = false;
  int recognizers = -1;  // -1: as many as max_decoder_mb allows
  int max_decoder_mb = 1024;
  bool word_loop = false;
  zorvik::perception::DecodingOptions decoding;
};

// Listening and looking. A part that cannot load leaves the service
// answering without it, and the log says what it cannot answer.
void LoadPerception(int recognizers, int max_decoder_mb, bool word_loop,
                    const zorvik::perception::DecodingOptions& decoding,
                    zorvik::ServerConfig* config) {
  namespace zp = zorvik::perception;
  if (recognizers != 0) {
    zp::RecognizerOptions options;
    options.pool_size = std::max(recognizers, 0);
    options.max_decoder_mb = max_decoder_mb;
    options.word_model = !word_loop;
    std::unique_ptr<zp::RecognizerPool> pool;
    zorvik::Status status = zp::RecognizerPool::Create(options, &pool);
    std::string bound;
    if (status.ok()) {
      const zp::RecognizerPool::Stats stats = pool->stats();
      bound = std::to_string(stats.max_decoders) + " decoder(s) (" +
              std::to_string(max_decoder_mb) + " MB at about " +
              std::to_string((stats.bytes_per_decoder + (1 << 19)) >> 20) +
              " MB each: that many utterances heard at once, made as they come)";
    }
    std::unique_ptr<zp::DecodingPool> decoders;
    if (status.ok()) status = zp::DecodingPool::Create(std::move(pool), decoding, &decoders);
    if (status.ok()) {
      Log(LogLevel::kInfo, std::string("speech recognition (") +
                               (word_loop ? "the grammar with its word loop" : "the word model") +
                               "): up to " + bound + ", " +
                               std::to_string(decoders->threads()) +
                               " decoding thread(s); speech that waits over " +
                               std::to_string(decoders->max_wait_ms()) +
                               " ms for one goes unrecognized");
      config->decoders = std::move(decoders);
    } else {
      Log(LogLevel::kWarning, "no speech recognition (" + status.message() +
                                  "): every turn is answered from the picture alone");
    }
  }
  std::unique_ptr<zp::Looker> looker;
  zorvik::Status status = zp::Looker::Create(zp::LookerOptions(), &looker);
  if (!status.ok()) {
    Log(LogLevel::kWarning, "looking at colours only: " + status.message());
    return;
  }
  if (looker->unavailable() & zp::kLookFaces) {
    Log(LogLevel::kWarning, "this build cannot look for faces");
  }
  if (looker->unavailable() & zp::kLookText) {
    Log(LogLevel::kWarning, "this build cannot read text");
  }
  config->looker = std::move(looker);
}

// Written whole under another name, then renamed: a reader sees all or
// nothing.
void WritePortFile(const std::string& path, uint16_t port) {
  if (path.empty() || port == 0) return;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << port << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

// 0 on success, 2 on a usage error, 1 to exit quietly (help).
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      return 1;
    }
    if (arg == "--no-tls") {
      o->no_tls = true;
      continue;
    }
    if (arg == "--no-page") {
      o->no_page = true;
      continue;
    }
    if (arg == "--event-send-times") {
      o->server.session.stamp_send_times = true;
      continue;
    }
    if (arg == "--word-loop") {
      o->word_loop = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "zorvik-service: " << arg << " needs a value (see --help)\n";
      return 2;
    }
    const char* value = argv[++i];
    long n = 0;
    auto number = [&](long min, long max) {
      if (ParseInt(value, min, max, &n)) return true;
      std::cerr << "zorvik-service: bad value for " << arg << "\n";
      return false;
    };
    zorvik::SessionConfig& sc = o->server.session;
    if (arg == "--host") {
      o->server.host = value;
    } else if (arg == "--port") {
      if (!number(0, 65535)) return 2;
      o->server.port = static_cast<uint16_t>(n);
    } else if (arg == "--port-file") {
      o->port_file = value;
    } else if (arg == "--threads") {
      if (!number(1, 64)) return 2;
      o->server.threads = static_cast<int>(n);
    } else if (arg == "--api-key") {
      zorvik::Status status = o->server.keys.Add(value);
      if (!status.ok()) {
        std::cerr << "zorvik-service: --api-key: " << status.message() << "\n";
        return 2;
      }
    } else if (arg == "--api-key-file") {
      zorvik::Status status = o->server.keys.AddFile(value);
      if (!status.ok()) {
        std::cerr << "zorvik-service: " << status.message() << "\n";
        return 2;
      }
    } else if (arg == "--cert") {
      o->server.cert_file = value;
    } else if (arg == "--key") {
      o->server.key_file = value;
    } else if (arg == "--cert-dir") {
      o->cert_dir = value;
    } else if (arg == "--web-dir") {
      o->server.browser.web_dir = value;
    } else if (arg == "--allowed-origin") {
      o->server.browser.allowed_origins.push_back(value);
    } else if (arg == "--ticket-lifetime-ms") {
      if (!number(100, 3600000)) return 2;
      o->server.browser.ticket_lifetime_ms = static_cast<int>(n);
    } else if (arg == "--max-tickets") {
      if (!number(1, 100000)) return 2;
      o->server.browser.max_tickets = static_cast<size_t>(n);
    } else if (arg == "--record-dir") {
      o->server.record_dir = value;
    } else if (arg == "--max-sessions") {
      if (!number(1, 100000)) return 2;
      o->server.max_sessions = static_cast<size_t>(n);
    } else if (arg == "--max-speakers") {
      if (std::strcmp(value, "auto") == 0) {
        o->server.hearing.max_speakers = 0;
      } else if (std::strcmp(value, "none") == 0) {
        o->server.hearing.max_speakers = -1;
      } else {
        if (!number(1, 100000)) return 2;
        o->server.hearing.max_speakers = static_cast<double>(n);
      }
    } else if (arg == "--max-handshakes") {
      if (!number(1, 100000)) return 2;
      o->server.max_handshakes = static_cast<size_t>(n);
    } else if (arg == "--ops-port") {
      if (!number(0, 65535)) return 2;
      o->server.ops_port = static_cast<int>(n);
    } else if (arg == "--ops-host") {
      o->server.ops_host = value;
    } else if (arg == "--ops-port-file") {
      o->ops_port_file = value;
    } else if (arg == "--drain-timeout-ms") {
      if (!number(0, 3600000)) return 2;
      o->drain_timeout_ms = static_cast<int>(n);
    } else if (arg == "--no-speech-timeout-ms") {
      if (!number(100, 3600000)) return 2;
      sc.no_speech_timeout_ms = static_cast<int>(n);
    } else if (arg == "--max-turn-ms") {
      if (!number(100, 3600000)) return 2;
      sc.max_turn_ms = static_cast<int>(n);
    } else if (arg == "--trailing-silence-ms") {
      if (!number(100, 10000)) return 2;
      sc.endpointer.trailing_silence_ms = static_cast<int>(n);
    } else if (arg == "--question-pause-ms") {
      if (!number(0, 10000)) return 2;
      if (n > 0 && n < 20) {
        std::cerr << "zorvik-service: bad value for " << arg << " (0, or 20 to 10000)\n";
        return 2;
      }
      sc.turn_end.question_pause_ms = static_cast<int>(n);
    } else if (arg == "--question-tail-ms") {
      if (!number(0, 10000)) return 2;
      sc.turn_end.tail_window_ms = static_cast<int>(n);
    } else if (arg == "--audio-gap-ms") {
      if (!number(100, 60000)) return 2;
      sc.audio_gap_ms = static_cast<int>(n);
    } else if (arg == "--player-stop-wait-ms") {
      if (!number(0, 600000)) return 2;
      sc.player_stop_wait_ms = static_cast<int>(n);
    } else if (arg == "--idle-timeout-ms") {
      if (!number(1000, 3600000)) return 2;
      sc.idle_timeout_ms = static_cast<int>(n);
    } else if (arg == "--resume-window-ms") {
      if (!number(0, 3600000)) return 2;
      o->server.resume_window_ms = static_cast<int>(n);
    } else if (arg == "--max-queued-bytes") {
      if (!number(65536, 1L << 30)) return 2;
      o->server.max_queued_bytes = static_cast<size_t>(n);
    } else if (arg == "--recognizers") {
      if (!number(0, 4096)) return 2;
      o->recognizers = static_cast<int>(n);
    } else if (arg == "--max-decoder-mb") {
      if (!number(1, 1L << 20)) return 2;
      o->max_decoder_mb = static_cast<int>(n);
    } else if (arg == "--decoding-threads") {
      if (!number(0, 256)) return 2;
      o->decoding.threads = static_cast<int>(n);
    } else if (arg == "--decoder-wait-ms") {
      if (!number(1, 60000)) return 2;
      o->decoding.max_wait_ms = static_cast<int>(n);
    } else if (arg == "--answer-threads") {
      if (!number(1, 64)) return 2;
      o->server.answer_threads = static_cast<int>(n);
    } else if (arg == "--log-level") {
      const std::string level = value;
      if (level == "debug") {
        zorvik::SetLogLevel(LogLevel::kDebug);
      } else if (level == "info") {
        zorvik::SetLogLevel(LogLevel::kInfo);
      } else if (level == "warning") {
        zorvik::SetLogLevel(LogLevel::kWarning);
      } else if (level == "error") {
        zorvik::SetLogLevel(LogLevel::kError);
      } else {
        std::cerr << "zorvik-service: unknown log level " << level << "\n";
        return 2;
      }
    } else {
      std::cerr << "zorvik-service: unknown option " << arg << " (see --help)\n";
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  if (const char* env = std::getenv(kKeysVariable)) {
    zorvik::Status status = o.server.keys.AddList(env);
    if (!status.ok()) {
      std::cerr << "zorvik-service: " << kKeysVariable << ": " << status.message() << "\n";
      return 2;
    }
  }
  if (o.server.keys.size() == 0) {
    std::cerr << "zorvik-service: no API key accepted: give --api-key-file, --api-key or "
              << kKeysVariable << "\n";
    return 2;
  }

  if (o.no_tls) {
    o.server.cert_file.clear();
    o.server.key_file.clear();
  } else if (o.server.cert_file.empty() != o.server.key_file.empty()) {
    std::cerr << "zorvik-service: --cert and --key go together\n";
    return 2;
  } else if (o.server.cert_file.empty()) {
    const std::string dir = o.cert_dir.empty() ? DefaultCertDir() : o.cert_dir;
    bool made = false;
    zorvik::Status status =
        zorvik::EnsureLocalhostCertificate(dir, &o.server.cert_file, &o.server.key_file, &made);
    if (!status.ok()) {
      std::cerr << "zorvik-service: certificate: " << status.message() << "\n";
      return 1;
    }
    Log(LogLevel::kInfo, std::string(made ? "made" : "using") + " the localhost certificate " +
                             o.server.cert_file + " (trust it with SSL_CERT_FILE=" +
                             o.server.cert_file + ")");
  }
  if (o.no_page) {
    o.server.browser.web_dir.clear();
  } else if (o.server.browser.web_dir.empty()) {
    o.server.browser.web_dir = DefaultWebDir();
  }
  const bool page = !o.server.browser.web_dir.empty();
  if (!o.server.record_dir.empty()) mkdir(o.server.record_dir.c_str(), 0755);
  RaiseOpenFileLimit(o.server.max_sessions + o.server.max_handshakes);

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask, so none of them is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // After the mask: the vision and OCR libraries may start threads of their
  // own while they load, and those must not take SIGTERM either.
  LoadPerception(o.recognizers, o.max_decoder_mb, o.word_loop, o.decoding, &o.server);

  // POST /admin/drain takes the path of SIGTERM.
  o.server.on_drain_requested = [] { kill(getpid(), SIGTERM); };

  zorvik::Status status;
  const size_t key_count = o.server.keys.size();
  const bool tls = !o.server.cert_file.empty();
  const std::string host = o.server.host;
  const std::string ops_host = o.server.ops_host;
  std::unique_ptr<zorvik::Server> server = zorvik::Server::Create(std::move(o.server), &status);
  if (!server) {
    std::cerr << "zorvik-service: cannot listen: " << status.message() << "\n";
    return 1;
  }
  const uint16_t port = server->port();
  server->Start();
  Log(LogLevel::kInfo, "listening on " + host + ":" + std::to_string(port) + " (ws://" +
                           (tls ? " and wss://" : "") + ", path /api-ws/v1/inference, " +
                           std::to_string(key_count) + " API key(s))");
  if (page) {
    Log(LogLevel::kInfo, std::string("playground page: ") + (tls ? "https" : "http") +
                             "://localhost:" + std::to_string(port) + "/");
  }
  if (server->ops_port() != 0) {
    Log(LogLevel::kInfo, "operations (/healthz, /metrics, /admin/drain) on http://" +
                             ops_host + ":" + std::to_string(server->ops_port()));
  }
  WritePortFile(o.port_file, port);
  WritePortFile(o.ops_port_file, server->ops_port());

  int signo = 0;
  sigwait(&signals, &signo);
  if (signo == SIGTERM) {
    Log(LogLevel::kInfo, "got SIGTERM: draining, at most " +
                             std::to_string(o.drain_timeout_ms) + " ms");
    server->Drain();
    // SIGINT cuts the drain short.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(o.drain_timeout_ms);
    bool drained = false;
    while (!drained && std::chrono::steady_clock::now() < give_up) {
      drained = server->WaitUntilDrained(std::chrono::milliseconds(100));
      const timespec now{0, 0};
      if (!drained && sigtimedwait(&signals, nullptr, &now) == SIGINT) break;
    }
    Log(LogLevel::kInfo, drained ? std::string("drained: shutting down")
                                 : std::to_string(server->ActiveSessions()) +
                                       " session(s) left: shutting down");
  } else {
    Log(LogLevel::kInfo, "got SIGINT: shutting down");
  }
  server->Shutdown();
  server.reset();
  Log(LogLevel::kInfo, "stopped");
  // Lines still queued are written unless standard error is stalled.
  zorvik::FlushLog(std::chrono::seconds(1));
  return 0;
}
