// API key set and header check; see api_keys.h.
#include "net/api_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace zorvik {
namespace {

// Loads API keys as SHA-256 digests and checks Authorization headers against them. AddList and
// AddFile both end in Add, which validates and hashes; Check puts the presented key through the
// same two steps, so the digests are comparable. Nothing here locks digests_, so loading has to be
// finished before several threads call Check.
bool ValidKey(const std::string& key) {
  if (key.size() < 8 || key.size() > 256) return false;
  for (char ch : key) {
    if (ch <= 0x20 || ch >= 0x7F) return false;
  }
  return true;
}

std::array<uint8_t, 32> DigestOf(const std::string& key) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

Status ApiKeys::Add(const std::string& key) {
  // The message never repeats the key.
  if (!ValidKey(key)) {
    return Status::InvalidArgument("an API key must be 8..256 printable characters, no blanks");
  }
  // A key added twice is stored twice, and size() counts both.
  digests_.push_back(DigestOf(key));
  return Status::Ok();
}

Status ApiKeys::AddList(const std::string& list) {
  std::string normalized = list;
  // With commas turned into blanks the stream splits on either, and empty items vanish:
  // "abcdefgh,, 12345678" gives two keys.
  for (char& ch : normalized) {
    if (ch == ',') ch = ' ';
  }
  std::istringstream in(normalized);
  std::string key;
  while (in >> key) {
    Status status = Add(key);
    // Stops at the first bad key; those before it stay added.
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status ApiKeys::AddFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Status::Error(Status::kNotFound, "cannot read the key file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts skipped lines too, so that the error message gives the line's real place in the file.
    ++number;
    // Also removes the carriage return that Windows line ends leave behind.
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    Status status = Add(line);
    if (!status.ok()) {
      return Status::InvalidArgument(path + ":" + std::to_string(number) + ": " +
                                     status.message());
    }
  }
  return Status::Ok();
}

ApiKeys::Verdict ApiKeys::Check(const std::string& authorization, Digest* accepted) const {
  const std::string value = Trim(authorization);
  if (value.empty()) return Verdict::kMissing;
  // The scheme is case-insensitive (RFC 7235); the key is not.
  static const char kScheme[] = "bearer ";
  constexpr size_t kSchemeSize = sizeof(kScheme) - 1;
  // The value is trimmed already, so "Bearer" with nothing after it has 6 characters, not more
  // than 7, and is malformed rather than refused.
  if (value.size() <= kSchemeSize) return Verdict::kMalformed;
  for (size_t i = 0; i < kSchemeSize; ++i) {
    const char ch = value[i];
    const char lower = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (lower != kScheme[i]) return Verdict::kMalformed;
  }
  const std::string key = Trim(value.substr(kSchemeSize));
  // A key that Add would have turned down cannot be in the set, so it is refused without hashing.
  if (!ValidKey(key)) return Verdict::kRefused;
  const Digest digest = DigestOf(key);
  // Every stored digest is compared in full, in constant time.
  bool match = false;
  for (const Digest& known : digests_) {
    // The |= evaluates the comparison even after a match, where || would skip it and let the time
    // taken depend on the key's position.
    match |= CRYPTO_memcmp(known.data(), digest.data(), digest.size()) == 0;
  }
  if (!match) return Verdict::kRefused;
  if (accepted != nullptr) *accepted = digest;
  return Verdict::kAccepted;
}

}  // namespace zorvik
