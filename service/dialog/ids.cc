// UUIDs from the kernel's random source and SHA-256 through OpenSSL.
#include "dialog/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>

namespace zorvik {

std::string NewUuid() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    // getrandom may return fewer bytes than asked for, so the loop continues after those already
    // in place.
    const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Refills the whole buffer, including any bytes already read.
  if (got < sizeof(b)) RAND_bytes(b, sizeof(b));  // getrandom failing is near impossible
  // Marks the UUID as version 4 in the high four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to the standard variant, 10: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  // If no context could be made, Add does nothing and Hex returns an empty string.
  if (impl_->ctx != nullptr) EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Add(const void* data, size_t size) {
  if (impl_->ctx != nullptr && size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::Hex() const {
  if (impl_->ctx == nullptr) return "";
  // Finalizing ends a context, so the digest is taken from a copy. More data can be added after
  // Hex, and Hex can be called again.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string hex;
  if (EVP_MD_CTX_copy_ex(copy, impl_->ctx) == 1 &&
      EVP_DigestFinal_ex(copy, digest, &size) == 1) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
      hex.push_back(kDigits[digest[i] >> 4]);
      hex.push_back(kDigits[digest[i] & 0x0F]);
    }
  }
  EVP_MD_CTX_free(copy);
  return hex;
}

std::string Sha256Hex(const std::string& data) {
  Sha256 sha;
  sha.Add(data.data(), data.size());
  return sha.Hex();
}

}  // namespace zorvik
