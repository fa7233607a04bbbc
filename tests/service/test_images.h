// JPEG fixtures made on the fly for the service's tests.
#ifndef ZORVIK_TESTS_SERVICE_TEST_IMAGES_H_
#define ZORVIK_TESTS_SERVICE_TEST_IMAGES_H_

#include <cstdint>
#include <string>

#include "bytes.h"

namespace zorvik_test {

// A width x height JPEG whose top `share` (0..1) of rows is colour `a` and
// the rest colour `b`.
std::string MakeJpeg(int width, int height, uint32_t a_rgb, uint32_t b_rgb = 0,
                     double share = 1.0, int quality = 85);

// Base64 comes from the shared test helpers.
using zorviktest::Base64;

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_SERVICE_TEST_IMAGES_H_
