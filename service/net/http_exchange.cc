// JSON error replies and query lookup; see http_exchange.h.
#include "net/http_exchange.h"

#include <json/json.h>

#include "dialog/protocol.h"

namespace zorvik {

// `status` is the HTTP status, while `code` goes into the JSON body for the client to read.
HttpReply JsonError(int status, int code, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["code"] = code;
  body["message"] = message;
  HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.body = WriteJson(body);
  return reply;
}

// Returns the first match as it stands, without percent-decoding. A missing name and an empty
// value both give "".
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const size_t eq = query.find('=', at);
    // `eq < end` rejects an `=` that belongs to a later pair. For `ticket` in `a=1&ticket=xy`, at
    // is 4, eq 10 and end 13, which gives `xy`.
    if (eq != std::string::npos && eq < end && query.compare(at, eq - at, name) == 0 &&
        eq - at == name.size()) {
      return query.substr(eq + 1, end - eq - 1);
    }
    at = end + 1;
  }
  return "";
}

}  // namespace zorvik
