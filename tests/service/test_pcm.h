// Little PCM fixtures for the service's tests: tones and silence as bytes.
#ifndef ZORVIK_TESTS_SERVICE_TEST_PCM_H_
#define ZORVIK_TESTS_SERVICE_TEST_PCM_H_

#include <cmath>
#include <cstdint>
#include <string>

namespace zorvik_test {

// `ms` of a 440 Hz tone at `amplitude` (0 = silence), 16-bit little endian.
inline std::string Tone(int ms, int amplitude, int rate = 16000) {
  std::string out;
  const int n = rate * ms / 1000;
  for (int i = 0; i < n; ++i) {
    const double v = amplitude * std::sin(2 * 3.14159265358979 * 440.0 * i / rate);
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v)));
    out.push_back(static_cast<char>(s & 0xFF));
    out.push_back(static_cast<char>(s >> 8));
  }
  return out;
}

inline std::string Silence(int ms, int rate = 16000) { return Tone(ms, 0, rate); }

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_SERVICE_TEST_PCM_H_
