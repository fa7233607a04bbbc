// The ticket book; see tickets.h.
#include "net/browser/tickets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace zorvik {
namespace {

// Issues random single-use tickets that stand for an API key's digest for a limited time. Issue
// files each entry under the SHA-256 of the ticket's text and Redeem looks it up the same way, so
// the book never holds a usable ticket. The mutex mu_ covers every access to the entries, and
// callers pass in the current time.
constexpr size_t kTicketBytes = 32;

// Regroups bytes into 6-bit characters without padding: 32 bytes are 256 bits, which make 42 full
// characters and a 43rd from the last 4 bits.
std::string Base64Url(const uint8_t* data, size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // Leftover bits move to the top of their group: 4 bits are shifted left by 2.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

std::string DigestOf(const std::string& ticket) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(ticket.data(), ticket.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

TicketBook::TicketBook(std::chrono::milliseconds lifetime, size_t max_outstanding)
    : lifetime_(lifetime), max_outstanding_(max_outstanding) {}

Status TicketBook::Issue(const ApiKeys::Digest& key, Clock::time_point now, std::string* ticket) {
  uint8_t random[kTicketBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Status::Error(Status::kInternal, "no random bytes for a ticket");
  }
  std::string text = Base64Url(random, sizeof random);
  MutexLock lock(&mu_);
  // Must precede the count, or tickets that were never used would fill the book for good.
  DropExpired(now);
  if (entries_.size() >= max_outstanding_) {
    return Status::Error(Status::kUnavailable, "too many tickets outstanding; try again shortly");
  }
  entries_[DigestOf(text)] = Entry{key, now + lifetime_};
  *ticket = std::move(text);
  return Status::Ok();
}

bool TicketBook::Redeem(const std::string& ticket, Clock::time_point now, ApiKeys::Digest* key) {
  // 43 is the text length that kTicketBytes gives; the two have to change together.
  if (ticket.size() != 43) return false;
  const std::string digest = DigestOf(ticket);
  MutexLock lock(&mu_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return false;
  // Copied because erasing the entry invalidates the iterator.
  const Entry entry = it->second;
  entries_.erase(it);
  // Tested after the erase, so a late try also removes the entry. The moment of expiry itself
  // counts as expired.
  if (now >= entry.expires) return false;
  *key = entry.key;
  return true;
}

size_t TicketBook::Outstanding(Clock::time_point now) {
  MutexLock lock(&mu_);
  DropExpired(now);
  return entries_.size();
}

// Takes no lock: Issue and Outstanding already hold mu_, and locking it again would hang or worse.
void TicketBook::DropExpired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace zorvik
