// Colour names and brightness; see colours.h.
#include "perception/colours.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zorvik {
namespace perception {
namespace {

// Hue in 24 bins of 15 degrees, times 4 value bands, for chromatic pixels;
// achromatic pixels go to 4 value bands of their own.
constexpr int kHueBins = 24;
// Each band is a quarter of the value range. NameOfAchromatic and NameOfHue give the band numbers
// their meaning, so another count changes which pixels are gray or brown.
constexpr int kValueBands = 4;
// Enough pixels for stable shares at any frame size.
constexpr size_t kMaxSamples = 40000;

// Indexes kNameWords and the counts in SummarizeColours, so both lists keep one order; kNames
// stays last as their length.
enum Name { kBlack, kGray, kWhite, kRed, kOrange, kBrown, kYellow, kGreen, kCyan, kBlue,
            kPurple, kPink, kNames };
const char* const kNameWords[kNames] = {"black", "gray",  "white", "red",    "orange", "brown",
                                        "yellow", "green", "cyan",  "blue", "purple", "pink"};

struct Histogram {
  std::array<std::array<uint32_t, kValueBands>, kHueBins> chromatic{};
  std::array<uint32_t, kValueBands> achromatic{};
  uint64_t count = 0;
  double luma_sum = 0;
};

// A value of 0.6 gives 2; the bound is for 1.0, which would give 4, one past the last band.
int Band(double v) { return std::min(kValueBands - 1, static_cast<int>(v * kValueBands)); }

void Add(Histogram* h, uint8_t r8, uint8_t g8, uint8_t b8) {
  const double r = r8 / 255.0, g = g8 / 255.0, b = b8 / 255.0;
  const double max = std::max({r, g, b}), min = std::min({r, g, b});
  const double delta = max - min;
  const double s = max > 0 ? delta / max : 0;
  // Summed before the achromatic pixels return, so the mean brightness covers every sampled pixel.
  h->luma_sum += 0.299 * r + 0.587 * g + 0.114 * b;
  ++h->count;
  // Weakly saturated or very dark pixels have no reliable hue.
  if (s < 0.2 || delta < 0.1 || max < 0.18) {
    ++h->achromatic[Band(max)];
    return;
  }
  // The test above leaves delta at 0.1 or more, so the divisions below are defined.
  double hue;
  if (max == r) {
    // Adding 6 keeps hues just below red positive: r 1, g 0, b 0.5 gives 5.5, so 330 degrees and
    // not -30.
    hue = 60 * std::fmod((g - b) / delta + 6, 6.0);
  } else if (max == g) {
    hue = 60 * ((b - r) / delta + 2);
  } else {
    hue = 60 * ((r - g) / delta + 4);
  }
  const int bin = std::min(kHueBins - 1, static_cast<int>(hue / (360.0 / kHueBins)));
  ++h->chromatic[bin][Band(max)];
}

Name NameOfAchromatic(int band) {
  return band == 0 ? kBlack : band == kValueBands - 1 ? kWhite : kGray;
}

// Gets bin centres (7.5, 22.5, ...), so a whole bin takes one name: the limit of 70 falls after
// the centre 67.5, and yellow really runs from 45 to 75 degrees.
Name NameOfHue(double hue_centre, int band) {
  if (hue_centre < 15 || hue_centre >= 345) return kRed;
  // Brown is dark orange: the same hues with a value below 0.5.
  if (hue_centre < 45) return band < 2 ? kBrown : kOrange;
  if (hue_centre < 70) return kYellow;
  if (hue_centre < 165) return kGreen;
  if (hue_centre < 200) return kCyan;
  if (hue_centre < 260) return kBlue;
  if (hue_centre < 290) return kPurple;
  return kPink;
}

}  // namespace

ColourSummary SummarizeColours(const RgbImage& image) {
  ColourSummary summary;
  if (!image.valid()) return summary;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  // Rounds down, so the samples can exceed kMaxSamples but stay below twice that: 640 x 480 has
  // 307200 pixels, a step of 7 and 43886 samples.
  const size_t step = std::max<size_t>(1, pixels / kMaxSamples);
  Histogram h;
  for (size_t i = 0; i < pixels; i += step) {
    const uint8_t* p = &image.pixels[3 * i];
    Add(&h, p[0], p[1], p[2]);
  }
  std::array<uint64_t, kNames> counts{};
  for (int band = 0; band < kValueBands; ++band) {
    counts[NameOfAchromatic(band)] += h.achromatic[band];
    for (int bin = 0; bin < kHueBins; ++bin) {
      const double centre = (bin + 0.5) * (360.0 / kHueBins);
      counts[NameOfHue(centre, band)] += h.chromatic[bin][band];
    }
  }
  for (int n = 0; n < kNames; ++n) {
    const double share = static_cast<double>(counts[n]) / h.count;
    if (share >= kMinColourShare) summary.colours.push_back({kNameWords[n], share});
  }
  std::sort(summary.colours.begin(), summary.colours.end(),
            [](const ColourShare& a, const ColourShare& b) { return a.share > b.share; });
  // Only after the sort does this drop the smallest shares. The shares kept need not add up to 1.
  if (summary.colours.size() > kMaxColours) summary.colours.resize(kMaxColours);
  summary.luma = h.luma_sum / h.count;
  summary.brightness = summary.luma < 0.25   ? Brightness::kDark
                       : summary.luma < 0.45 ? Brightness::kDim
                       : summary.luma < 0.65 ? Brightness::kMedium
                                             : Brightness::kBright;
  return summary;
}

const char* BrightnessName(Brightness brightness) {
  switch (brightness) {
    case Brightness::kDark: return "dark";
    case Brightness::kDim: return "dim";
    case Brightness::kMedium: return "medium";
    case Brightness::kBright: return "bright";
  }
  // Reached only by a value outside the enum.
  return "medium";
}

}  // namespace perception
}  // namespace zorvik
