// Pictures made for the perception tests and benchmark: solid colours,
// printed text, and the face photo fixtures.
#ifndef ZORVIK_TESTS_PERCEPTION_TEST_PICTURES_H_
#define ZORVIK_TESTS_PERCEPTION_TEST_PICTURES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "perception/image.h"

namespace zorvik {
namespace testing {

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
};

perception::RgbImage SolidPicture(int width, int height, Colour colour);

// Left part in `left`, the rest in `right`; `left_share` of the width.
perception::RgbImage SplitPicture(int width, int height, Colour left, Colour right,
                                  double left_share);

// Dark lines of large sans-serif capitals, centred on `background`.
perception::RgbImage TextPicture(const std::vector<std::string>& lines, int width, int height,
                                 Colour background);

std::vector<uint8_t> EncodeJpeg(const perception::RgbImage& image, int quality = 90);

// A JPEG from tests/perception/data, decoded; an empty image if missing.
perception::RgbImage LoadFixture(const std::string& name);
std::vector<uint8_t> ReadFixtureBytes(const std::string& name);

}  // namespace testing
}  // namespace zorvik

#endif  // ZORVIK_TESTS_PERCEPTION_TEST_PICTURES_H_
