// Finds where a frame may hold lines of text (letters of like size side by
// side), and cuts each line out as the OCR engine reads best: upright, dark
// letters on a light ground, letters of a set height.
#ifndef ZORVIK_PERCEPTION_TEXT_REGIONS_H_
#define ZORVIK_PERCEPTION_TEXT_REGIONS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.h"

namespace zorvik {
namespace perception {

// An 8-bit grey frame, rows packed; not owned.
struct GrayView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
};

struct TextLine {
  int x = 0, y = 0, width = 0, height = 0;  // the line's box in the frame
  int letter_height = 0;                    // median, in frame pixels
  int letters = 0;
  double angle_degrees = 0;                 // slope of the line; 0 is level
  bool light_on_dark = false;
};

// Letters shorter than this (in frame pixels) are not looked for.
constexpr int kMinLetterHeight = 12;

// Candidate lines, most letters first, at most `max_lines`. Thread-safe.
Status FindTextLines(const GrayView& frame, size_t max_lines, std::vector<TextLine>* lines);

struct LineImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // grey, rows packed
};

// `line` cut out of `frame` with a margin, turned level, dark on light and
// scaled to letters about `letter_height` pixels tall.
Status CutTextLine(const GrayView& frame, const TextLine& line, int letter_height,
                   LineImage* out);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_TEXT_REGIONS_H_
