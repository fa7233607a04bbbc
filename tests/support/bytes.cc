// Byte helpers for tests.
#include "bytes.h"

#include <openssl/evp.h>

namespace zorviktest {

// Encodes bytes as base64 through OpenSSL and hashes them with 32-bit FNV-1a.
std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 input bytes need 9, resized
  // to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

uint32_t Fnv1a(const std::string& bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace zorviktest
