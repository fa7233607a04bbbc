// Base64 of a file and random UUIDs, for the SDK's users.
#include "conversation_utils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace convsdk {

namespace {

// Reads the whole file; false when it cannot be opened or read, or names a
// folder (which an ifstream opens, with a nonsense size).
bool ReadWholeFile(const std::string& path, std::string* out) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  if (!S_ISREG(info.st_mode)) {
    // A pipe or device: no size to trust, read until its end.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  out->resize(static_cast<size_t>(info.st_size));
  if (info.st_size > 0 && !in.read(&(*out)[0], info.st_size)) {
    // The file changed under us: read what is there.
    in.clear();
    in.seekg(0, std::ios::beg);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return true;
}

}  // namespace

std::string ConversationUtils::Base64EncodeFromFilePath(const std::string& path) {
  std::string bytes;
  try {
    if (!ReadWholeFile(path, &bytes) || bytes.empty()) return std::string();
  } catch (const std::exception&) {
    return std::string();  // too large to hold: nothing may escape the API
  }
  // EVP_EncodeBlock writes 4 characters per 3 bytes and a final NUL.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  if (written < 0) return std::string();
  encoded.resize(static_cast<size_t>(written));
  return encoded;
}

std::string ConversationUtils::RandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1 &&
      getrandom(b, sizeof(b), 0) != static_cast<ssize_t>(sizeof(b))) {
    return std::string();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                b[12], b[13], b[14], b[15]);
  return std::string(text);
}

}  // namespace convsdk
