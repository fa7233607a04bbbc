// The browser routes and upgrade checks; see browser_access.h.
#include "net/browser/browser_access.h"

#include <json/json.h>

#include "dialog/protocol.h"
#include "log_text.h"

namespace zorvik {

// Answers the browser's plain HTTP requests and decides its WebSocket upgrades. A page trades an
// API key for a ticket in ExchangeTicket and brings that ticket to CheckUpgrade, which redeems it
// for the key's digest; an upgrade with the key itself yields the same digest. Both paths share
// the origin policy and the ticket book. The key set is borrowed and must outlive this object.
BrowserAccess::BrowserAccess(const BrowserOptions& options, const ApiKeys* keys)
    : keys_(keys),
      tickets_(std::chrono::milliseconds(options.ticket_lifetime_ms), options.max_tickets) {}

Status BrowserAccess::Create(const BrowserOptions& options, const std::string& listen_host,
                             const ApiKeys* keys, std::unique_ptr<BrowserAccess>* out) {
  // Filled privately and handed over at the end, so `out` is untouched when the origins or files
  // fail.
  std::unique_ptr<BrowserAccess> access(new BrowserAccess(options, keys));
  Status status = OriginPolicy::Create(listen_host, options.allowed_origins, &access->origins_);
  if (!status.ok()) return status;
  // Without a folder files_ stays empty, and Serve then returns false for every path.
  if (!options.web_dir.empty()) {
    status = PlaygroundFiles::Load(options.web_dir, &access->files_);
    if (!status.ok()) return status;
  }
  *out = std::move(access);
  return Status::Ok();
}

bool BrowserAccess::Handle(const HttpRequestView& request, HttpReply* reply) {
  // Matched before the method is looked at, so a GET here gets the 405 with its Allow header and
  // not the caller's 404.
  if (request.path == kTicketPath) {
    *reply = ExchangeTicket(request);
    return true;
  }
  if (request.method != "GET") return false;
  return files_.Serve(request.path, reply);
}

HttpReply BrowserAccess::ExchangeTicket(const HttpRequestView& request) {
  if (request.method != "POST") {
    HttpReply reply = JsonError(405, kFailProtocol, "tickets are asked for with POST");
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  // The key travels in this request: over plain HTTP only where it cannot
  // leave the machine.
  if (!request.tls && !request.peer_loopback) {
    return JsonError(403, kFailTicketRefused,
                     "tickets are issued over https only (plain http on loopback only)");
  }
  // Clients other than browsers usually send no Origin; they skip this test but still need a valid
  // key below.
  if (!request.origin.empty() &&
      !origins_.Allowed(request.origin, request.tls, request.local_port)) {
    return JsonError(403, kFailOriginRefused,
                     "this page's origin " + Printable(request.origin, 100) +
                         " may not use the service");
  }
  ApiKeys::Digest key{};
  // Only kAccepted leaves the switch, so past it `key` holds the digest that the ticket will stand
  // for.
  switch (keys_->Check(request.authorization, &key)) {
    case ApiKeys::Verdict::kAccepted:
      break;
    case ApiKeys::Verdict::kMissing:
      return JsonError(401, kFailKeyRefused, "API key missing");
    case ApiKeys::Verdict::kMalformed:
      return JsonError(401, kFailKeyRefused, "Authorization malformed");
    case ApiKeys::Verdict::kRefused:
      return JsonError(401, kFailKeyRefused, "API key refused");
  }
  std::string ticket;
  const Status status = tickets_.Issue(key, TicketBook::Clock::now(), &ticket);
  // A full book and a failure to get random bytes are both answered with 503.
  if (!status.ok()) return JsonError(503, kFailBusy, status.message());
  Json::Value body(Json::objectValue);
  body["ticket"] = ticket;
  // A duration, not a time of day, so the browser's clock need not agree with the server's.
  body["expires_in_ms"] = static_cast<Json::Int64>(tickets_.lifetime().count());
  HttpReply reply;
  reply.content_type = "application/json";
  // The body holds a credential, which no cache may keep.
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.body = WriteJson(body);
  return reply;
}

UpgradeVerdict BrowserAccess::CheckUpgrade(const HttpRequestView& request) {
  UpgradeVerdict verdict;
  const std::string ticket = QueryValue(request.query, "ticket");
  const bool with_ticket = !ticket.empty();
  // Used up first, so that a refused try cannot be repeated with it.
  const bool ticket_good =
      with_ticket && tickets_.Redeem(ticket, TicketBook::Clock::now(), &verdict.key);
  // Set before the origin test, so that an origin refusal also reaches a ticket's page over the
  // open socket; without a ticket it is a plain 403.
  verdict.in_band = with_ticket;
  // Redeem may have filled verdict.key by now, so the key means something only when `accepted` is
  // true.
  if (!request.origin.empty() &&
      !origins_.Allowed(request.origin, request.tls, request.local_port)) {
    verdict.http_status = 403;
    verdict.code = kFailOriginRefused;
    verdict.message = "this page's origin " + Printable(request.origin, 100) +
                      " may not use the service";
    return verdict;
  }
  if (with_ticket) {
    // Returns without looking at the Authorization header: a bad ticket is not made up for by a
    // good key.
    if (!ticket_good) {
      verdict.http_status = 401;
      verdict.code = kFailTicketRefused;
      verdict.message = "ticket refused: it was used already, has expired or was never issued";
      return verdict;
    }
    verdict.accepted = true;
    return verdict;
  }
  verdict.in_band = false;
  switch (keys_->Check(request.authorization, &verdict.key)) {
    case ApiKeys::Verdict::kAccepted:
      verdict.accepted = true;
      return verdict;
    case ApiKeys::Verdict::kMissing:
      verdict.message = "API key missing";
      break;
    case ApiKeys::Verdict::kMalformed:
      verdict.message = "Authorization malformed";
      break;
    case ApiKeys::Verdict::kRefused:
      verdict.message = "API key refused";
      break;
  }
  // The three refusals share status and code; only the message tells them apart.
  verdict.http_status = 401;
  verdict.code = kFailKeyRefused;
  return verdict;
}

}  // namespace zorvik
