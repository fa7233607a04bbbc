// Random ids (version-4 UUIDs) and SHA-256 digests for the service.
#ifndef ZORVIK_SERVICE_IDS_H_
#define ZORVIK_SERVICE_IDS_H_

#include <memory>
#include <string>

namespace zorvik {

// A random version-4 UUID in canonical lower-case text.
std::string NewUuid();

// Incremental SHA-256; Hex() gives the digest of everything added so far.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, size_t size);
  std::string Hex() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(const std::string& data);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_IDS_H_
