// Named colours and brightness of a frame, from an HSV histogram.
#ifndef ZORVIK_PERCEPTION_COLOURS_H_
#define ZORVIK_PERCEPTION_COLOURS_H_

#include <string>
#include <vector>

#include "perception/image.h"

namespace zorvik {
namespace perception {

struct ColourShare {
  std::string name;  // "green", "white", ... (plain words espeak-ng says well)
  double share = 0;  // of the frame's pixels, 0..1
};

enum class Brightness { kDark, kDim, kMedium, kBright };

struct ColourSummary {
  // The colour names that cover at least kMinColourShare, largest first,
  // at most kMaxColours of them.
  std::vector<ColourShare> colours;
  double luma = 0;  // mean, 0..1
  Brightness brightness = Brightness::kMedium;
};

constexpr double kMinColourShare = 0.12;
constexpr size_t kMaxColours = 3;

// Needs a valid image (see RgbImage::valid); an invalid one gives an empty
// summary.
ColourSummary SummarizeColours(const RgbImage& image);

const char* BrightnessName(Brightness brightness);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_COLOURS_H_
