/*
 * Ties each command-line option of the service to the setting it changes. An entry joins a name,
 * help text and limits with a lambda that points into the caller's ServiceOptions. Building the
 * table changes no setting; that happens later, when Parse calls an entry's set. Plain values go
 * through the factories, while entries that may refuse a value for their own reasons are written
 * out as Flag, because the factories' wrappers always report success. The log level is not kept in
 * the options: its entry calls SetLogLevel directly.
 */
#include "cli/service_flags.h"

#include "log.h"

namespace zorvik::cli {
namespace {

// A key list's refusal, said as the flag's error.
std::string Said(const Status& status) { return status.ok() ? std::string() : status.message(); }

}  // namespace

// The lambdas keep o or references into *o, so o must not be null, and a later copy of the options
// is not what they write to. The default shown for a flag is only text. When the flag is absent
// its setter never runs and the field keeps its initial value, so a changed default must be
// changed in both places: drain_timeout_ms starts at 30000 in ServiceOptions, and its entry here
// says 30000 too.
std::vector<Flag> ServiceFlags(ServiceOptions* o) {
  // s is itself a reference, so a lambda that captures it with [&s] refers to the ServerConfig
  // inside *o, not to a local of this function, and still works after the return. Were s a copy,
  // the lambdas would be left with a dangling reference.
  ServerConfig& s = o->server;
  // This is a part of s, not a second configuration. The same capture rule holds for it.
  SessionConfig& sc = o->server.session;
  // The order here is the order in --help and in the Markdown table. Entries written as Flag{...}
  // fill the fields by position (name, arg, default_text, help, number, min, max, set), so a field
  // added to Flag in the middle shifts them. The limits also guard the casts in the setters: 65535
  // is the largest port a uint16_t holds, 1L << 20 fits an int, and no minimum is below 0, so a
  // cast to size_t cannot wrap. Check the cast before widening a range.
  std::vector<Flag> flags = {
      Text("--host", "ADDR", "`127.0.0.1`", "listen address",
           [&s](const std::string& v) { s.host = v; }),
      Number("--port", "`18443`", 0, 65535, "listen port; `0` takes any free port",
             [&s](long n) { s.port = static_cast<uint16_t>(n); }),
      Text("--port-file", "FILE", "",
           "the bound port is written there once listening (tests)",
           [o](const std::string& v) { o->port_file = v; }),
      Number("--threads", "`2`", 1, 64,
             "network threads; every session runs on a strand of this pool",
             [&s](long n) { s.threads = static_cast<int>(n); }),
      Flag{"--api-key-file", "FILE", "", "accepted keys, one a line; `#` starts a comment",
           false, 0, 0,
           [&s](const std::string& v, long) { return Said(s.keys.AddFile(v)); }},
      Flag{"--api-key", "KEY", "",
           "one accepted key (shows in `ps`: prefer the file or the variable "
           "`ZORVIK_SERVICE_API_KEYS`, comma-separated)",
           false, 0, 0,
           [&s](const std::string& v, long) { return Said(s.keys.Add(v)); }},
      Text("--cert", "FILE", "", "a TLS certificate to use (PEM), with `--key`",
           [&s](const std::string& v) { s.cert_file = v; }),
      Text("--key", "FILE", "", "its private key (PEM)",
           [&s](const std::string& v) { s.key_file = v; }),
      Text("--cert-dir", "DIR", "`~/.zorvik-service/tls`",
           "where the self-signed localhost certificate is made and kept when `--cert` is "
           "not given",
           [o](const std::string& v) { o->cert_dir = v; }),
      Switch("--no-tls", "`ws://` only", [o] { o->no_tls = true; }),
      Text("--web-dir", "DIR",
           "`../share/zorvik-service/web` from the binary's folder, when there",
           "the playground page's files; the service refuses to start when one is missing "
           "there",
           [&s](const std::string& v) { s.browser.web_dir = v; }),
      Switch("--no-page", "serve no page; the ticket exchange stays",
             [o] { o->no_page = true; }),
      Text("--allowed-origin", "ORIGIN", "",
           "a page origin (`https://host[:port]`) besides the service's own that may open "
           "sessions from a browser; repeatable",
           [&s](const std::string& v) { s.browser.allowed_origins.push_back(v); }),
      Number("--ticket-lifetime-ms", "`30000`", 100, 3600000,
             "how long a browser's ticket is good",
             [&s](long n) { s.browser.ticket_lifetime_ms = static_cast<int>(n); }),
      Number("--max-tickets", "`256`", 1, 100000,
             "browser tickets issued and not yet used or expired, at most",
             [&s](long n) { s.browser.max_tickets = static_cast<size_t>(n); }),
      Text("--record-dir", "DIR", "", "a per-session record of what was sent",
           [&s](const std::string& v) { s.record_dir = v; }),
      Number("--max-sessions", "`1000`", 1, 100000,
             "more are refused with 503 / code 1007; the count is exact, also when upgrades "
             "race",
             [&s](long n) { s.max_sessions = static_cast<size_t>(n); }),
      Flag{"--max-speakers", "auto|N|none", "`auto`",
           "speakers the node hears at once: a new session that would take it past is "
           "refused with 503 / code 1007 and `/healthz` says `not ready`; `auto` measures it "
           "from the decoding cost, `none` sets no bound; without decoders there is none",
           false, 0, 0,
           [&s](const std::string& v, long) {
             // This entry has number set to false, since it also takes words. Parse therefore
             // checks no range and passes 0 as the unnamed long, and the text is turned into a
             // number here. For example, "auto" stores 0, "none" stores -1, "8" stores 8.0, and
             // "0" or "Auto" is refused.
             long n = 0;
             if (v == "auto") {
               // 0 is the stored form of auto. The minimum of 1 given to ParseNumber below keeps a
               // typed 0 from being taken for it.
               s.hearing.max_speakers = 0;
             } else if (v == "none") {
               // -1 is the stored form of none. A typed "-1" is refused, so only the word leads
               // here.
               s.hearing.max_speakers = -1;
             } else if (ParseNumber(v, 1, 100000, &n)) {
               // The field is a double. Whole numbers up to 100000 convert to it exactly.
               s.hearing.max_speakers = static_cast<double>(n);
             } else {
               // Parse puts the program and flag names in front, giving "PROGRAM: --max-speakers:
               // auto, none, or 1 to 100000", and stops with kError. max_speakers keeps the value
               // it had.
               return std::string("auto, none, or 1 to 100000");
             }
             // An empty string means the value was accepted. It is spelled as a std::string
             // because the lambda's return type is deduced, and a bare "" would disagree with the
             // return above.
             return std::string();
           }},
      Number("--max-handshakes", "`128`", 1, 100000,
             "connections between accept and the open WebSocket (TLS and the upgrade "
             "request); past it, the one that has been in its handshake longest is closed to "
             "make room",
             [&s](long n) { s.max_handshakes = static_cast<size_t>(n); }),
      Number("--ops-port", "none", 0, 65535,
             "a second listener, plain HTTP, for `/healthz`, `/metrics` and `POST "
             "/admin/drain`; `0` takes any free port. Without it `/metrics` and "
             "`/admin/drain` are not served at all",
             [&s](long n) { s.ops_port = static_cast<int>(n); }),
      Text("--ops-host", "ADDR", "`127.0.0.1`",
           "the address of that listener: keep it off the public address",
           [&s](const std::string& v) { s.ops_host = v; }),
      Text("--ops-port-file", "FILE", "",
           "its bound port is written there once listening (tests)",
           [o](const std::string& v) { o->ops_port_file = v; }),
      Number("--drain-timeout-ms", "`30000`", 0, 3600000,
             "on SIGTERM (or `POST /admin/drain`): how long sessions may take to finish the "
             "turn they are in before the service ends them and exits",
             [o](long n) { o->drain_timeout_ms = static_cast<int>(n); }),
      Number("--no-speech-timeout-ms", "`15000`", 100, 3600000,
             "full duplex: a turn with no speech ends after this",
             [&sc](long n) { sc.no_speech_timeout_ms = static_cast<int>(n); }),
      Number("--max-turn-ms", "`60000`", 100, 3600000, "the longest listening, in any mode",
             [&sc](long n) { sc.max_turn_ms = static_cast<int>(n); }),
      Number("--trailing-silence-ms", "`700`", 100, 10000,
             "silence that ends a sentence when no whole question was heard",
             [&sc](long n) { sc.endpointer.trailing_silence_ms = static_cast<int>(n); }),
      Flag{"--question-pause-ms", "N", "`200`",
           "full duplex: silence that ends the turn after a whole question; `0` turns the "
           "early end off (else 20 to 10000)",
           true, 0, 10000,
           [&sc](const std::string&, long n) {
             // Parse has already held n to 0 to 10000, and this closes the gap that one range
             // cannot express: 0 passes, 15 is refused, 20 passes. It comes before the assignment
             // so that a refused value changes nothing.
             if (n > 0 && n < 20) return std::string("0, or 20 to 10000");
             sc.turn_end.question_pause_ms = static_cast<int>(n);
             return std::string();
           }},
      Number("--question-tail-ms", "`600`", 0, 10000,
             "speech that starts within this long after such a question is its tail (\"for "
             "me\", \"in this picture\"): let go with the turn, not heard as a turn or a "
             "barge-in",
             [&sc](long n) { sc.turn_end.tail_window_ms = static_cast<int>(n); }),
      Number("--audio-gap-ms", "`2000`", 100, 60000,
             "full duplex: after speech began, this long with no audio arriving at all ends "
             "the turn",
             [&sc](long n) { sc.audio_gap_ms = static_cast<int>(n); }),
      Number("--player-stop-wait-ms", "`3000`", 0, 600000,
             "full duplex: wait for `player_stopped` before listening again",
             [&sc](long n) { sc.player_stop_wait_ms = static_cast<int>(n); }),
      Number("--idle-timeout-ms", "`120000`", 1000, 3600000,
             "a session with no message at all ends with `failed` 1006",
             [&sc](long n) { sc.idle_timeout_ms = static_cast<int>(n); }),
      Number("--resume-window-ms", "`30000`", 0, 3600000,
             "protocol version 2: how long a session whose connection was lost is kept for a "
             "resume; `0`: version 1 only (the subprotocol `zorvik.v2` is not taken)",
             [&s](long n) { s.resume_window_ms = static_cast<int>(n); }),
      Number("--max-queued-bytes", "`4194304`", 65536, 1L << 30,
             "what may wait for one client: frames queued for a client that does not read "
             "(past it the connection is dropped), and, under version 2, downlink frames it "
             "has not acknowledged (past it the session ends, `expired`)",
             [&s](long n) { s.max_queued_bytes = static_cast<size_t>(n); }),
      Flag{"--log-level", "LEVEL", "`info`", "`debug`, `info`, `warning` or `error`", false, 0,
           0,
           [](const std::string& v, long) {
             // The names must match exactly, in lower case. The level changes at once, while the
             // rest of argv is still to be read, and it stays changed if a later option turns out
             // to be wrong.
             if (v == "debug") {
               SetLogLevel(LogLevel::kDebug);
             } else if (v == "info") {
               SetLogLevel(LogLevel::kInfo);
             } else if (v == "warning") {
               SetLogLevel(LogLevel::kWarning);
             } else if (v == "error") {
               SetLogLevel(LogLevel::kError);
             } else {
               // Repeats what was typed: "--log-level loud" ends in "--log-level: unknown log
               // level loud". No SetLogLevel call was made on this path, so the level stays as it
               // was.
               return std::string("unknown log level " + v);
             }
             return std::string();
           }},
      Switch("--event-send-times",
             "every event carries `sent_us`, its send time on the monotonic clock",
             [&sc] { sc.stamp_send_times = true; }),
      Number("--max-decoder-mb", "`1024`", 1, 1L << 20,
             "memory for speech decoders. They are made as utterances need them, one per "
             "utterance heard at once, and shared by all sessions: a session holds one only "
             "while its user speaks. The log says how many decoders the bound allows (about "
             "6 MB each with the word model, 18 MB with `--word-loop`)",
             [o](long n) { o->max_decoder_mb = static_cast<int>(n); }),
      Number("--recognizers", "no cap", 0, 4096,
             "at most N decoders, below the memory bound; `0`: no recognition, every turn is "
             "answered from the picture alone",
             [o](long n) { o->recognizers = static_cast<int>(n); }),
      Number("--decoding-threads", "`0`", 0, 256,
             "threads that decode speech, off the network threads and below them in "
             "priority (`--decoding-nice`); `0`: one per core the service may run on",
             [o](long n) { o->decoding.threads = static_cast<int>(n); }),
      Number("--decoding-nice", "`19`", 0, 19,
             "the decoding threads' nice value: above 0 they take only the time the "
             "network threads, the answers and the rest of the machine leave; `0` where "
             "other work on the machine must not hold the decoding up (a test run beside "
             "others)",
             [o](long n) { o->decoding.nice = static_cast<int>(n); }),
      Number("--decoder-wait-ms", "`1000`", 1, 60000,
             "speech whose audio waits longer than this for a decoding thread goes "
             "unrecognized (`behind`) instead of late",
             [o](long n) { o->decoding.max_wait_ms = static_cast<int>(n); }),
      Number("--answer-threads", "`2`", 1, 64,
             "threads that look at pictures and make the answers, off the network threads; "
             "new pictures are looked at ahead of the questions on N − 1 of them (at least "
             "one)",
             [&s](long n) { s.answer_threads = static_cast<int>(n); }),
      Switch("--word-loop",
             "hear with the questions' grammar and its loop of everyday words instead of the "
             "word model: more of the questions right in noise, three to five times the CPU "
             "per speaker, and near misses taken for questions",
             [o] { o->word_loop = true; }),
  };
  // No entry looks at another's field, so options that belong together, such as --cert and --key,
  // are merely stored here, in whatever order they come. When a flag that assigns a field is
  // repeated, the last value wins; --allowed-origin adds to its list instead.
  return flags;
}

}  // namespace zorvik::cli
