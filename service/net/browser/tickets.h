// Short-lived, single-use tickets that stand for an API key on a browser's
// WebSocket upgrade (a browser cannot set the Authorization header there).
// A ticket is 32 bytes from OpenSSL's CSPRNG, base64url (43 characters); the
// book keeps only its SHA-256, with the digest of the key it was issued for.
#ifndef ZORVIK_SERVICE_TICKETS_H_
#define ZORVIK_SERVICE_TICKETS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "net/api_keys.h"
#include "status.h"
#include "zorvik/mutex.h"

namespace zorvik {

// Thread-safe.
class TicketBook {
 public:
  using Clock = std::chrono::steady_clock;

  // A ticket is good for `lifetime` after it was issued; at most
  // `max_outstanding` unredeemed, unexpired tickets exist at once.
  TicketBook(std::chrono::milliseconds lifetime, size_t max_outstanding);

  // A new ticket for the key of `key`; kUnavailable when the book is full.
  Status Issue(const ApiKeys::Digest& key, Clock::time_point now, std::string* ticket);

  // Takes the ticket out of the book: true (with its key's digest) when it
  // was issued here, not yet redeemed and not expired. A ticket is redeemed
  // once; every later try is refused.
  bool Redeem(const std::string& ticket, Clock::time_point now, ApiKeys::Digest* key);

  std::chrono::milliseconds lifetime() const { return lifetime_; }
  size_t Outstanding(Clock::time_point now);

 private:
  struct Entry {
    ApiKeys::Digest key;
    Clock::time_point expires;
  };
  void DropExpired(Clock::time_point now) REQUIRES(mu_);

  const std::chrono::milliseconds lifetime_;
  const size_t max_outstanding_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);  // by SHA-256 of the ticket
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TICKETS_H_
