// A quick look at an application's JSON document; see json_check.h.
#include "json_check.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace convsdk {

namespace {

// Beyond these the strict reader decides: they bound this check's own
// work, and keep it well inside what that reader takes.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxKeysChecked = 64;  // per object, for repeated keys
constexpr int kMaxNumberDigits = 15;    // a double holds them exactly

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes is zero, or below 0x20.
inline bool HasZero(uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
inline bool HasBelowSpace(uint64_t v) { return ((v - kOnes * 0x20) & ~v & kHighs) != 0; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Checker {
 public:
  Checker(const char* text, size_t size) : at_(text), end_(text + size) {}

  bool Document() {
    SkipBlanks();
    if (at_ == end_ || *at_ != '{' || !Object(0)) return false;
    SkipBlanks();
    return at_ == end_;
  }

 private:
  void SkipBlanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool Value(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(nullptr);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '{'
    SkipBlanks();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    std::vector<std::string_view> keys;
    for (;;) {
      std::string_view key;
      if (at_ == end_ || *at_ != '"' || !String(&key)) return false;
      // A key with an escape may equal another written differently.
      if (key.find('\\') != std::string_view::npos || keys.size() == kMaxKeysChecked) return false;
      for (const std::string_view& seen : keys) {
        if (seen == key) return false;
      }
      keys.push_back(key);
      SkipBlanks();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      SkipBlanks();
      if (!Value(depth)) return false;
      SkipBlanks();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      SkipBlanks();
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    SkipBlanks();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      SkipBlanks();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      SkipBlanks();
    }
  }

  // A string's body is most of a picture's document: eight bytes at a time
  // while none of them is a quote, a backslash or a control character.
  bool String(std::string_view* body) {
    const char* begin = ++at_;  // after '"'
    for (;;) {
      while (end_ - at_ >= 8) {
        uint64_t word;
        std::memcpy(&word, at_, 8);
        if (HasZero(word ^ (kOnes * '"')) || HasZero(word ^ (kOnes * '\\')) ||
            HasBelowSpace(word)) {
          break;
        }
        at_ += 8;
      }
      if (at_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        if (body != nullptr) *body = std::string_view(begin, static_cast<size_t>(at_ - begin));
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\' && !Escape()) return false;
      if (c != '\\') ++at_;
    }
  }

  bool Escape() {
    ++at_;  // '\'
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++at_;
        return true;
      case 'u': {
        if (end_ - at_ < 5) return false;
        for (int i = 1; i <= 4; ++i) {
          if (!IsHex(at_[i])) return false;
        }
        // Surrogates come in pairs, which the strict reader checks.
        const char first = at_[1];
        const char second = at_[2];
        if ((first == 'd' || first == 'D') &&
            ((second >= '8' && second <= '9') || (second >= 'a' && second <= 'f') ||
             (second >= 'A' && second <= 'F'))) {
          return false;
        }
        at_ += 5;
        return true;
      }
      default:
        return false;
    }
  }

  bool Word(const char* word) {
    const size_t length = std::strlen(word);
    if (static_cast<size_t>(end_ - at_) < length || std::memcmp(at_, word, length) != 0) {
      return false;
    }
    at_ += length;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?, few digits; anything else (exponents,
  // long numbers) is left to the strict reader.
  bool Number() {
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    int digits = 0;
    if (*at_ == '0') {
      ++at_;
      ++digits;
    } else {
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
        ++at_;
        ++digits;
      }
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
        ++at_;
        ++digits;
      }
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E' || (*at_ >= '0' && *at_ <= '9'))) {
      return false;
    }
    return digits <= kMaxNumberDigits;
  }

  const char* at_;
  const char* const end_;
};

}  // namespace

bool IsPlainJsonObject(const char* text, size_t size) {
  if (text == nullptr) return false;
  return Checker(text, size).Document();
}

}  // namespace convsdk
