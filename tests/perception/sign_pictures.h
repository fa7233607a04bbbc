// Signs drawn for the text reading tests and benchmark: words on coloured
// panels over textured scenes, tilted, blurred and noisy; and pictures with
// no text at all. Drawn in code, the same pixels on every run.
#ifndef ZORVIK_TESTS_PERCEPTION_SIGN_PICTURES_H_
#define ZORVIK_TESTS_PERCEPTION_SIGN_PICTURES_H_

#include <string>
#include <vector>

#include "perception/image.h"
#include "test_pictures.h"

namespace zorvik {
namespace testing {

enum class PanelShape { kNone, kRectangle, kRounded, kCircle, kOctagon };
enum class SignFont { kSimplex, kDuplex, kTriplex, kComplex };  // OpenCV's Hershey faces

struct SignCase {
  const char* name;
  std::vector<std::string> lines;  // words of each line, as printed
  Colour ink, panel, scene;
  PanelShape shape;
  SignFont font;
  double scale;  // Hershey scale: 1.0 is letters about 22 px tall
  int thickness;
  double tilt_degrees = 0;
  double blur_sigma = 0;   // Gaussian, pixels
  double noise_sigma = 0;  // per channel, 0..255
  double centre_x = 0.5, centre_y = 0.5;  // the panel's place in the frame
};

// The set, one to a few words each; every sign is legible to a person.
const std::vector<SignCase>& SignSet();

// Signs that carry numbers: a digit or a few after a word, close or a wide
// gap away, and numbers alone (a single glyph among them). Kept apart from
// SignSet() so that its figures stay comparable.
const std::vector<SignCase>& NumberSignSet();

// The words of a case, one per printed word.
std::vector<std::string> SignWords(const SignCase& sign);

perception::RgbImage DrawSign(const SignCase& sign, int width = 640, int height = 480);

struct NoTextPicture {
  std::string name;
  perception::RgbImage image;
};

// Plain and two-colour frames, a gradient, textured scenes, blank panels
// and the robin photo (a lake): nothing in them to read.
std::vector<NoTextPicture> NoTextSet(int width = 640, int height = 480);

}  // namespace testing
}  // namespace zorvik

#endif  // ZORVIK_TESTS_PERCEPTION_SIGN_PICTURES_H_
