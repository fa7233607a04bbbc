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

#include "cli/service_flags.h"
#include "log.h"
#include "net/server.h"
#include "net/tls_cert.h"

namespace {

using zorvik::Log;
using zorvik::LogLevel;

// Brings the service up from its options, then holds main in a signal wait until it is told to
// stop. Keys, certificate and page are settled first, since a mistake there should end the process
// before anything heavy loads. The stop signals are blocked before the perception libraries and
// the server start, so that main can take them itself. SIGTERM drains for a limited time before
// the shutdown, while SIGINT goes to the shutdown directly. Speech recognition and looking are
// optional: when one fails to load, a warning is logged and the start goes on.
const char kKeysVariable[] = "ZORVIK_SERVICE_API_KEYS";

// Each session holds a socket, and the record file while it writes one; a
// default soft limit of 1024 descriptors would refuse sessions long before
// --max-sessions. Raised as far as the hard limit allows.
void RaiseOpenFileLimit(size_t max_sessions) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Two descriptors a session and 64 to spare: 1000 sessions ask for 2064.
  const rlim_t wanted = static_cast<rlim_t>(max_sessions) * 2 + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    // rlim_cur must show the limit really in force, because the test and the warning below read
    // it; so a failed raise puts the old value back.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    Log(LogLevel::kWarning, "open file limit " + std::to_string(limit.rlim_cur) +
                                " is below what " + std::to_string(max_sessions) +
                                " sessions need (" + std::to_string(wanted) + ")");
  }
}

// Without HOME, the user id in the path keeps the folders of different users apart.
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
  // readlink adds no terminating zero, so the returned length marks the end.
  std::string dir(exe, static_cast<size_t>(n));
  // The first cut takes off the program's name and the second its folder: /usr/sbin/zorvik-service
  // becomes /usr/sbin, then /usr.
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/')) + "/share/zorvik-service/web";
  struct stat st {};
  // A folder without index.html counts as not installed; the empty result then makes main announce
  // no page.
  if (stat((dir + "/index.html").c_str(), &st) != 0) return "";
  return dir;
}

// Listening and looking. A part that cannot load leaves the service
// answering without it, and the log says what it cannot answer.
void LoadPerception(int recognizers, int max_decoder_mb, bool word_loop,
                    const zorvik::perception::DecodingOptions& decoding,
                    zorvik::ServerConfig* config) {
  namespace zp = zorvik::perception;
  // Zero skips recognition without a warning. A negative number still enters, and reaches the pool
  // as 0.
  if (recognizers != 0) {
    zp::RecognizerOptions options;
    options.pool_size = std::max(recognizers, 0);
    options.max_decoder_mb = max_decoder_mb;
    options.word_model = !word_loop;
    std::unique_ptr<zp::RecognizerPool> pool;
    zorvik::Status status = zp::RecognizerPool::Create(options, &pool);
    std::string bound;
    if (status.ok()) {
      // The numbers are read now because the pool is moved into the DecodingPool below, and the
      // log line needs them after that.
      const zp::RecognizerPool::Stats stats = pool->stats();
      bound = std::to_string(stats.max_decoders) + " decoder(s) (" +
              std::to_string(max_decoder_mb) + " MB at about " +
              std::to_string((stats.bytes_per_decoder + (1 << 19)) >> 20) +
              " MB each: that many utterances heard at once, made as they come)";
    }
    std::unique_ptr<zp::DecodingPool> decoders;
    // Runs only if the pool was made, so `status` keeps the first failure and one warning serves
    // both steps.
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
    // config->looker stays unset on this path, while decoders set above remain in use.
    return;
  }
  // unavailable() is a set of bits, each tested by itself; a looker that lacks faces or text is
  // still handed over.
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
  // Port 0 stands for no listener, as with the operations port when it is off, so no file is
  // written for it.
  if (path.empty() || port == 0) return;
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, which flushes it, before the rename; otherwise the new
    // name could show an empty file.
    std::ofstream out(tmp);
    out << port << "\n";
  }
  // The temporary name is in the same folder, so the rename stays on one file system and replaces
  // an older file in one step.
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// Exit codes: 2 for bad options or keys, 1 when the certificate or the listener fails, 0 after
// help or an ordered stop.
int main(int argc, char** argv) {
  zorvik::cli::ServiceOptions o;
  const std::vector<zorvik::cli::Flag> flags = zorvik::cli::ServiceFlags(&o);
  switch (zorvik::cli::Parse(flags, "zorvik-service", argc, argv, std::cerr)) {
    case zorvik::cli::Parsed::kOk:
      break;
    case zorvik::cli::Parsed::kHelp:
      zorvik::cli::PrintHelp(
          flags, "zorvik-service: a local dialog service for the conversation SDK", std::cout);
      return 0;
    case zorvik::cli::Parsed::kMarkdown:
      zorvik::cli::PrintMarkdown(flags, std::cout);
      return 0;
    case zorvik::cli::Parsed::kError:
      return 2;
  }

  // Read after the flags, into the same key set, so the count below covers both sources.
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

  // This wins over certificate files given as well: both paths are cleared, and an empty cert_file
  // is what reads as "no TLS" further down.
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
  // mkdir makes the last folder of the path only, and leaves one that exists as it is.
  if (!o.server.record_dir.empty()) mkdir(o.server.record_dir.c_str(), 0755);
  // A connection still in its handshake holds a descriptor too, so those are added to the
  // sessions.
  RaiseOpenFileLimit(o.server.max_sessions + o.server.max_handshakes);

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask, so none of them is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE; by default the signal would
  // end the whole process.
  signal(SIGPIPE, SIG_IGN);
  // After the mask: the vision and OCR libraries may start threads of their
  // own while they load, and those must not take SIGTERM either.
  LoadPerception(o.recognizers, o.max_decoder_mb, o.word_loop, o.decoding, &o.server);

  // POST /admin/drain takes the path of SIGTERM.
  o.server.on_drain_requested = [] { kill(getpid(), SIGTERM); };

  zorvik::Status status;
  // These copies are taken before o.server is moved into the server, since the log lines below
  // still need them.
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
  // Written after Start, so a script that waits for the file finds the server started.
  WritePortFile(o.port_file, port);
  WritePortFile(o.ops_port_file, server->ops_port());

  int signo = 0;
  // A SIGINT or SIGTERM that arrived while the parts were loading has stayed pending and is taken
  // here at once.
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
      // Waiting in steps of 100 ms lets SIGINT be noticed between them. The zero timeout makes
      // sigtimedwait look without waiting; a further SIGTERM is taken and changes nothing.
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
  // Reached on every path out of the wait, whether or not the drain finished.
  server->Shutdown();
  server.reset();
  Log(LogLevel::kInfo, "stopped");
  // Lines still queued are written unless standard error is stalled.
  zorvik::FlushLog(std::chrono::seconds(1));
  return 0;
}
