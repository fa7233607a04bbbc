// Byte helpers for tests: base64 and a quick checksum.
#ifndef ZORVIK_TESTS_SUPPORT_BYTES_H_
#define ZORVIK_TESTS_SUPPORT_BYTES_H_

#include <cstdint>
#include <string>

namespace zorviktest {

// Standard base64 with padding and no line breaks.
std::string Base64(const std::string& bytes);
// 32-bit FNV-1a, as the SDK test double records audio chunks.
uint32_t Fnv1a(const std::string& bytes);

}  // namespace zorviktest

#endif  // ZORVIK_TESTS_SUPPORT_BYTES_H_
