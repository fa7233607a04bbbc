// The API keys the service accepts, and the check of a request's
// Authorization header against them. Keys are held only as SHA-256 digests
// and never appear in a message.
#ifndef ZORVIK_SERVICE_API_KEYS_H_
#define ZORVIK_SERVICE_API_KEYS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {

class ApiKeys {
 public:
  enum class Verdict { kAccepted, kMissing, kMalformed, kRefused };
  using Digest = std::array<uint8_t, 32>;

  // A key is 8..256 printable ASCII characters without blanks.
  Status Add(const std::string& key);
  // Comma- or blank-separated keys, e.g. from an environment variable.
  Status AddList(const std::string& list);
  // One key per line; blank lines and lines starting with '#' are skipped.
  Status AddFile(const std::string& path);

  size_t size() const { return digests_.size(); }

  // `authorization` is the header's value ("Bearer KEY"); empty when absent.
  // Thread-safe once the keys are loaded. On acceptance `digest` (when
  // given) gets the key's SHA-256, which is what a session may keep of it.
  Verdict Check(const std::string& authorization, Digest* digest = nullptr) const;

 private:
  std::vector<Digest> digests_;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_API_KEYS_H_
