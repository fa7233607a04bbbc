// Version 2's messages and secrets; see resume.h.
#include "dialog/resume.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zorvik {
namespace {

bool Blank(char ch) { return ch == ' ' || ch == '\t'; }

bool Count(const Json::Value& value, int64_t* out) {
  // The kind is tested first because asInt64 throws on a number that does not fit.
  if (!value.isInt64() || value.asInt64() < 0) return false;
  *out = value.asInt64();
  return true;
}

}  // namespace

bool OffersSubprotocol(const std::string& header, const std::string& name) {
  size_t at = 0;
  // The bound includes the size, so an empty header or a trailing comma still gives one empty
  // element; `end + 1` then passes the size and ends the loop.
  while (at <= header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string::npos) end = header.size();
    size_t begin = at;
    size_t stop = end;
    while (begin < stop && Blank(header[begin])) ++begin;
    while (stop > begin && Blank(header[stop - 1])) --stop;
    if (header.compare(begin, stop - begin, name) == 0 && stop - begin == name.size()) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

std::string NewResumeToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "";
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  // 32 bytes are 256 bits: 42 characters take 252 of them and the last four go into a 43rd.
  token.reserve(43);
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char byte : bytes) {
    // At most 4 bits are left over from the byte before, so no more than 12 are in use; older ones
    // that shift out of the top are already spent.
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      token.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // The four bits left are moved up by two, with zeros below, to fill the last character.
  if (held > 0) token.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  // Unlike a plain memset before return, this clearing is not optimized away.
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return token;
}

std::string TokenDigest(const std::string& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  // The result is the 32 raw bytes, not hex text, so it may hold zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

bool SecretsEqual(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ParsePosition(const Json::Value& message, StreamPosition* out) {
  StreamPosition position;
  if (!Count(message["text"], &position.text) || !Count(message["audio"], &position.audio)) {
    return false;
  }
  *out = position;
  return true;
}

bool ParseResume(const Json::Value& message, ResumeRequest* out) {
  const Json::Value& version = message["protocol"];
  if (!version.isInt() || version.asInt() != kResumeProtocolVersion) return false;
  if (!message["token"].isString()) return false;
  // Everything is checked before the first write, so a refused message leaves `out` unchanged.
  if (!ParsePosition(message, &out->from)) return false;
  out->token = message["token"].asString();
  return true;
}

Json::Value AckMessage(const StreamPosition& position) {
  Json::Value ack(Json::objectValue);
  ack["type"] = "ack";
  ack["text"] = static_cast<Json::Int64>(position.text);
  ack["audio"] = static_cast<Json::Int64>(position.audio);
  return ack;
}

}  // namespace zorvik
