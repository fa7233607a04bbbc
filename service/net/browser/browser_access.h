// What the service offers browsers beside the WebSocket: the playground page,
// the exchange of an API key for a ticket (POST /api-ws/v1/tickets with the
// key in the Authorization header), and the checks of a browser's upgrade:
// its Origin, and the ticket it brings in place of the key
// (/api-ws/v1/inference?ticket=...). No Beast here: net/server.cc hands over
// the request as strings.
#ifndef ZORVIK_SERVICE_BROWSER_ACCESS_H_
#define ZORVIK_SERVICE_BROWSER_ACCESS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/api_keys.h"
#include "net/http_exchange.h"
#include "net/browser/origins.h"
#include "net/browser/playground_files.h"
#include "net/browser/tickets.h"
#include "status.h"

namespace zorvik {

constexpr const char kTicketPath[] = "/api-ws/v1/tickets";

struct BrowserOptions {
  // Where the page's files are; empty: no page (the ticket exchange works).
  std::string web_dir;
  // Origins allowed besides the service's own (origins.h).
  std::vector<std::string> allowed_origins;
  int ticket_lifetime_ms = 30000;
  size_t max_tickets = 256;  // outstanding at once
};

// The outcome of an upgrade's access checks.
struct UpgradeVerdict {
  bool accepted = false;
  ApiKeys::Digest key{};  // of the key (or the ticket's key) when accepted
  // Refused, to be told after the WebSocket is open (`failed` with `code`,
  // then close 1008), because a browser cannot read a refused upgrade's
  // status; otherwise refused with `http_status` and a JSON body.
  bool in_band = false;
  int http_status = 0;
  int code = 0;
  std::string message;
};

// Thread-safe once made.
class BrowserAccess {
 public:
  // `listen_host` names the service's own origins (origins.h).
  static Status Create(const BrowserOptions& options, const std::string& listen_host,
                       const ApiKeys* keys, std::unique_ptr<BrowserAccess>* out);

  // The page's files and the ticket exchange; false when the path is none
  // of theirs (the caller answers 404).
  bool Handle(const HttpRequestView& request, HttpReply* reply);

  // Checks an upgrade to the inference path: the Origin when there is one,
  // then the ticket of the query, or else the Authorization header. A
  // ticket is used up by the try, whatever the verdict.
  UpgradeVerdict CheckUpgrade(const HttpRequestView& request);

  bool has_page() const { return files_.loaded(); }
  TicketBook& tickets() { return tickets_; }

 private:
  BrowserAccess(const BrowserOptions& options, const ApiKeys* keys);
  HttpReply ExchangeTicket(const HttpRequestView& request);

  const ApiKeys* keys_;
  PlaygroundFiles files_;
  OriginPolicy origins_;
  TicketBook tickets_;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_BROWSER_ACCESS_H_
