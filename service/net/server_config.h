// What a Server is made with: where it listens, its keys and certificate,
// its bounds, and the parts every session shares.
#ifndef ZORVIK_SERVICE_SERVER_CONFIG_H_
#define ZORVIK_SERVICE_SERVER_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dialog/session.h"
#include "net/api_keys.h"
#include "net/browser/browser_access.h"
#include "ops/hearing_capacity.h"
#include "perception/decoding_pool.h"
#include "perception/looker.h"

namespace zorvik {

struct ServerConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 18443;  // 0: any free port (see Server::port)
  int threads = 2;
  // Threads that look at frames and make answers (off the network threads).
  int answer_threads = 2;
  // Shared by every session; either may be null (no recognition: turns are
  // answered from the picture's colours; no looker: colours only). The
  // server stops the decoding threads before it goes.
  std::shared_ptr<perception::DecodingPool> decoders;
  std::shared_ptr<perception::Looker> looker;
  // With a certificate, TLS clients are told apart by their first bytes, so
  // one port serves both ws:// and wss://. Empty: ws:// only.
  std::string cert_file;
  std::string key_file;
  ApiKeys keys;
  // The playground page, browser tickets and allowed origins.
  BrowserOptions browser;
  SessionConfig session;
  // When set, each session writes DIR/session-N.jsonl: the events it sent
  // and, per round, the SHA-256 and length of the answer audio as sent.
  std::string record_dir;
  // Open sessions; more upgrades are refused with 503.
  size_t max_sessions = 1000;
  // With decoders: new sessions past what the node can hear are refused
  // (503) and /healthz says not ready; `threads` comes from the decoders.
  HearingCapacityConfig hearing;
  // Connections between accept and the open WebSocket (TLS and the upgrade
  // request). Past it, the one that has been in its handshake longest is
  // closed to make room, so connections that never finish cannot lock new
  // clients out.
  size_t max_handshakes = 128;
  int handshake_timeout_ms = 10000;  // TCP to open WebSocket
  int ws_idle_timeout_ms = 30000;    // nothing at all from the client, pongs included
  int close_wait_ms = 2000;          // after `stopped`, for the client's close
  // A client that does not read is dropped; a detached session (version 2)
  // that would keep more for its client ends.
  size_t max_queued_bytes = 4 << 20;
  // Protocol version 2: how long a session whose connection was lost waits
  // for a resume. 0: version 1 only (the subprotocol is not taken).
  int resume_window_ms = 30000;
  // A second listener for /healthz, /metrics and /admin/drain only (plain
  // HTTP), to keep them off the public address. Below 0: none, and /metrics
  // and /admin are not served at all; 0: any free port (see ops_port).
  std::string ops_host = "127.0.0.1";
  int ops_port = -1;
  // POST /admin/drain: called once the drain has begun (the service's main
  // then waits for it to end, as after SIGTERM). May be empty.
  std::function<void()> on_drain_requested;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_SERVER_CONFIG_H_
