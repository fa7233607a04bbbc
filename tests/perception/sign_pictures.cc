// The sign set; see sign_pictures.h. Drawn with OpenCV's Hershey fonts;
// randomness comes from cv::RNG seeded by the case's name, so a case looks
// the same on every run and machine.
#include "sign_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

namespace zorvik {
namespace testing {
namespace {

using perception::RgbImage;

// Turns a table row into a picture with lettering, and builds matching pictures that have none.
// DrawSign paints a patchy scene, draws the sign upright on a separate layer with a coverage mask,
// turns both together, blends them over the scene, then blurs and adds grain. NoTextSet reuses the
// same scene, panel and noise helpers without words. One generator per case feeds the scene first
// and the noise after it, so changing the number or order of random draws changes the pixels.
// Channels stay in red, green, blue order throughout.
constexpr Colour kWhite{245, 245, 240}, kBlack{20, 20, 24}, kRed{200, 30, 35},
    kGreen{20, 130, 60}, kBlue{25, 70, 160}, kYellow{245, 200, 30}, kOrange{235, 120, 25},
    kBrown{110, 75, 45}, kCream{240, 230, 200}, kGrey{180, 180, 175}, kSky{120, 160, 200},
    kLeaf{70, 110, 60}, kBrick{150, 80, 60}, kDarkBlue{20, 35, 90}, kPurple{90, 40, 120},
    kDarkRed{120, 20, 25}, kStone{140, 135, 125}, kDarkGreen{20, 80, 40};

// The seed depends on the name alone: reordering a table leaves each picture as it was, while
// renaming a case gives it a new scene and new grain.
uint64_t Seed(const std::string& name) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
  // give another seed there. The unsigned product wraps modulo 2^64.
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// Drawn on the test's own thread: OpenCV's worker threads (its TBB pool)
// are not instrumented, and the thread sanitizer reports their teardown.
void NoWorkerThreads() {
  static std::once_flag once;
  // The setting is process-wide, so it also reaches other OpenCV calls in the same binary.
  // Concurrent first callers wait in call_once until it is in place.
  std::call_once(once, [] { cv::setNumThreads(0); });
}

// Red goes into channel 0 to match RgbImage's byte order. OpenCV's drawing calls write the
// channels as given, so no swap to BGR is needed.
cv::Scalar ToScalar(Colour c) { return cv::Scalar(c.r, c.g, c.b); }

int HersheyFace(SignFont font) {
  switch (font) {
    case SignFont::kSimplex: return cv::FONT_HERSHEY_SIMPLEX;
    case SignFont::kDuplex: return cv::FONT_HERSHEY_DUPLEX;
    case SignFont::kTriplex: return cv::FONT_HERSHEY_TRIPLEX;
    case SignFont::kComplex: return cv::FONT_HERSHEY_COMPLEX;
  }
  // Reached only for a value outside the enum; a newly added face needs its own case above or it
  // is drawn as simplex.
  return cv::FONT_HERSHEY_SIMPLEX;
}

// A base colour with soft patches of light and shade, as a wall or a street
// behind a sign has.
cv::Mat Scene(Colour base, int width, int height, double amplitude, cv::RNG& rng) {
  // Six rows by eight columns of offsets, drawn separately for each channel. At 640 by 480 each
  // one spreads over about 80 by 80 pixels, which is what makes the patches broad and soft.
  cv::Mat coarse(6, 8, CV_32FC3);
  rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(-amplitude), cv::Scalar::all(amplitude));
  cv::Mat smooth;
  cv::resize(coarse, smooth, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  cv::Mat scene(height, width, CV_32FC3, ToScalar(base));
  scene += smooth;
  cv::Mat out;
  // The sum is kept in floats so that negative offsets survive until here, where values are
  // rounded and clamped to 0..255: a red of 20 with an offset of -30 is stored as 0.
  scene.convertTo(out, CV_8UC3);
  return out;
}

// A view, not a copy: drawing on the result changes the image's own pixels. The image must outlive
// the view, and its pixel vector must not be resized meanwhile.
cv::Mat AsMat(RgbImage* image) {
  return cv::Mat(image->height, image->width, CV_8UC3, image->pixels.data());
}

RgbImage FromMat(const cv::Mat& mat) {
  RgbImage image;
  image.width = mat.cols;
  image.height = mat.rows;
  // Copies the pixels as one run, so the matrix must be continuous and hold three 8-bit channels.
  // A view of part of a larger matrix has gaps between its rows and would come out wrong.
  image.pixels.assign(mat.data, mat.data + mat.total() * 3);
  return image;
}

void AddNoise(cv::Mat* picture, double sigma, cv::RNG& rng) {
  if (sigma <= 0) return;
  // Noise can be negative, so the sum is made in signed 16 bits and clamped only at the end: 250
  // plus 12 becomes 255 instead of wrapping round to 6.
  cv::Mat noise(picture->size(), CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
  cv::Mat wide;
  picture->convertTo(wide, CV_16SC3);
  wide += noise;
  // The target already has this size and type, so convertTo writes into its existing buffer.
  // NoTextSet relies on that when it passes a view of an RgbImage.
  wide.convertTo(*picture, CV_8UC3);
}

// Fills `shape` around `box` into the coverage mask.
void DrawPanel(PanelShape shape, const cv::Rect& box, cv::Mat* mask) {
  const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
  switch (shape) {
    case PanelShape::kNone:
      // The mask stays empty; DrawSign then puts the letters themselves into it.
      break;
    case PanelShape::kRectangle:
      cv::rectangle(*mask, box, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
      break;
    case PanelShape::kRounded: {
      // Two overlapping bars form a cross and four discs fill its corners. A box of 200 by 80
      // gives r = 20, with bars of 160 by 80 and 200 by 40.
      const int r = std::min(box.width, box.height) / 4;
      cv::rectangle(*mask, cv::Rect(box.x + r, box.y, box.width - 2 * r, box.height),
                    cv::Scalar(255), cv::FILLED);
      cv::rectangle(*mask, cv::Rect(box.x, box.y + r, box.width, box.height - 2 * r),
                    cv::Scalar(255), cv::FILLED);
      for (const cv::Point corner : {cv::Point(box.x + r, box.y + r),
                                     cv::Point(box.x + box.width - r, box.y + r),
                                     cv::Point(box.x + r, box.y + box.height - r),
                                     cv::Point(box.x + box.width - r, box.y + box.height - r)}) {
        cv::circle(*mask, corner, r, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
      }
      break;
    }
    case PanelShape::kCircle: {
      // Half the diagonal, so the circle passes through the box's corners and encloses the words:
      // a box of 60 by 80 gives a radius of 50.
      const int r = static_cast<int>(std::hypot(box.width, box.height) / 2);
      cv::circle(*mask, centre, r, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
      break;
    }
    case PanelShape::kOctagon: {
      // Dividing by the cosine of 22.5 degrees goes from the distance of the flat sides to that of
      // the corners. For a 60 by 80 box the sides lie 50 from the centre and the corners about 54.
      const double r = std::hypot(box.width, box.height) / 2 / std::cos(M_PI / 8);
      std::vector<cv::Point> corners;
      for (int i = 0; i < 8; ++i) {
        // Starting half a step round, at 22.5 degrees, puts flat sides at the top, bottom, left
        // and right.
        const double a = M_PI / 8 + i * M_PI / 4;
        corners.emplace_back(centre.x + static_cast<int>(r * std::cos(a)),
                             centre.y + static_cast<int>(r * std::sin(a)));
      }
      cv::fillConvexPoly(*mask, corners, cv::Scalar(255), cv::LINE_AA);
      break;
    }
  }
}

}  // namespace

// Built once, on the first call, and the reference stays good for the rest of the run. Rows are
// positional and may stop early, leaving the remaining fields at their defaults; a row that sets
// only the centre must still spell out zero tilt, blur and noise.
const std::vector<SignCase>& SignSet() {
  using S = PanelShape;
  using F = SignFont;
  // name, lines, ink, panel, scene, shape, font, scale, thickness, tilt, blur, noise, x, y
  static const std::vector<SignCase> kSet = {
      {"stop octagon", {"STOP"}, kWhite, kRed, kSky, S::kOctagon, F::kDuplex, 3.0, 8},
      {"exit on green", {"EXIT"}, kWhite, kGreen, kGrey, S::kRectangle, F::kSimplex, 2.5, 6},
      {"emergency exit", {"EMERGENCY", "EXIT"}, kWhite, kGreen, kStone, S::kRectangle,
       F::kDuplex, 1.6, 4, 0, 0, 0, 0.45, 0.4},
      {"no entry", {"NO ENTRY"}, kWhite, kRed, kBrick, S::kRounded, F::kSimplex, 1.8, 4},
      {"one way", {"ONE WAY"}, kWhite, kBlue, kSky, S::kRectangle, F::kDuplex, 1.7, 4, 0, 0, 0,
       0.55, 0.35},
      {"wet floor", {"WET FLOOR"}, kBlack, kYellow, kGrey, S::kRectangle, F::kDuplex, 1.5, 3},
      {"danger red on white", {"DANGER"}, kRed, kWhite, kLeaf, S::kRectangle, F::kDuplex, 2.2,
       5},
      {"open yellow on navy", {"OPEN"}, kYellow, kDarkBlue, kBrick, S::kRounded, F::kTriplex,
       2.5, 5},
      {"closed white on black", {"CLOSED"}, kWhite, kBlack, kStone, S::kRectangle, F::kComplex,
       2.0, 4},
      {"push tilted", {"PUSH"}, kBlack, kGrey, kBrown, S::kRectangle, F::kSimplex, 2.0, 4, 8},
      {"pull tilted", {"PULL"}, kDarkBlue, kWhite, kLeaf, S::kRectangle, F::kSimplex, 2.0, 4,
       -10},
      {"taxi blurred", {"TAXI"}, kBlack, kYellow, kDarkBlue, S::kRectangle, F::kDuplex, 2.2, 5, 0,
       1.5},
      {"hotel noisy tilted", {"HOTEL"}, kWhite, kBlue, kBrick, S::kRectangle, F::kDuplex, 2.0, 4,
       6, 0, 12},
      {"pharmacy blurred noisy", {"PHARMACY"}, kWhite, kGreen, kStone, S::kRectangle,
       F::kSimplex, 1.4, 3, 0, 1.0, 8},
      {"bus stop tilted", {"BUS STOP"}, kWhite, kDarkRed, kSky, S::kRounded, F::kTriplex, 1.6, 3,
       -5},
      {"keep left circle", {"KEEP", "LEFT"}, kWhite, kBlue, kLeaf, S::kCircle, F::kDuplex, 1.4,
       3},
      {"welcome lower case", {"Welcome"}, kDarkGreen, kCream, kBrick, S::kRounded, F::kTriplex,
       2.0, 3},
      {"fresh coffee tilted", {"Fresh coffee"}, kBrown, kWhite, kOrange, S::kRectangle,
       F::kComplex, 1.5, 3, 4},
      {"platform noisy", {"PLATFORM 4"}, kWhite, kDarkBlue, kGrey, S::kRectangle, F::kSimplex,
       1.5, 3, 0, 0, 10},
      {"library on a wall", {"LIBRARY"}, kBlack, kWhite, kStone, S::kNone, F::kDuplex, 2.0, 4},
      {"parking small", {"PARKING"}, kWhite, kBlue, kLeaf, S::kRectangle, F::kSimplex, 1.0, 2,
       0, 0.8, 0, 0.3, 0.7},
      {"sale large", {"SALE"}, kRed, kYellow, kDarkBlue, S::kRectangle, F::kDuplex, 3.5, 10},
      {"quiet please tilted blurred", {"QUIET PLEASE"}, kWhite, kPurple, kCream, S::kRectangle,
       F::kDuplex, 1.5, 3, 12, 1.2},
      {"fire exit noisy", {"FIRE", "EXIT"}, kWhite, kRed, kGrey, S::kRectangle, F::kDuplex, 1.8,
       4, -7, 1.0, 15},
  };
  return kSet;
}

// The spaced rows differ from the close ones in the drawn gap only: SignWords yields the same two
// words for "PLATFORM    9" as for "PLATFORM 9".
const std::vector<SignCase>& NumberSignSet() {
  using S = PanelShape;
  using F = SignFont;
  // name, lines, ink, panel, scene, shape, font, scale, thickness, tilt, blur, noise, x, y
  static const std::vector<SignCase> kSet = {
      {"platform 9 noisy", {"PLATFORM 9"}, kWhite, kDarkBlue, kGrey, S::kRectangle, F::kSimplex,
       1.5, 3, 0, 0, 10},
      {"platform 9 spaced", {"PLATFORM    9"}, kWhite, kDarkBlue, kGrey, S::kRectangle,
       F::kSimplex, 1.2, 2},
      {"gate 12", {"GATE 12"}, kBlack, kYellow, kStone, S::kRectangle, F::kDuplex, 2.0, 4},
      {"gate 12 spaced", {"GATE   12"}, kWhite, kDarkBlue, kGrey, S::kRectangle, F::kSimplex, 1.5,
       2},
      {"exit 3 thin noisy", {"EXIT 3"}, kWhite, kGreen, kGrey, S::kRectangle, F::kSimplex, 2.0, 2,
       0, 0, 10},
      {"exit 3 tilted", {"EXIT 3"}, kWhite, kGreen, kBrick, S::kRectangle, F::kDuplex, 2.0, 4,
       -6},
      {"bay 1 large", {"BAY 1"}, kWhite, kDarkBlue, kGrey, S::kRectangle, F::kSimplex, 2.8, 2},
      {"room 204 blurred", {"ROOM 204"}, kDarkBlue, kWhite, kLeaf, S::kRounded, F::kTriplex, 1.6,
       3, 0, 1.0},
      {"bus 5 small", {"BUS 5"}, kWhite, kDarkRed, kGrey, S::kRectangle, F::kSimplex, 1.0, 2, 0,
       0.8, 0, 0.35, 0.3},
      {"12 alone", {"12"}, kWhite, kDarkBlue, kGrey, S::kRectangle, F::kSimplex, 2.0, 3},
      {"speed 30 alone", {"30"}, kBlack, kWhite, kBrown, S::kCircle, F::kDuplex, 3.0, 8},
      {"7 alone", {"7"}, kWhite, kBlue, kSky, S::kCircle, F::kDuplex, 4.0, 9},
  };
  return kSet;
}

// Splits on any run of whitespace and keeps reading order, top line first. An empty line adds
// nothing.
std::vector<std::string> SignWords(const SignCase& sign) {
  std::vector<std::string> words;
  for (const std::string& line : sign.lines) {
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
  }
  return words;
}

RgbImage DrawSign(const SignCase& sign, int width, int height) {
  NoWorkerThreads();
  cv::RNG rng(Seed(sign.name));
  cv::Mat picture = Scene(sign.scene, width, height, 30, rng);

  const int face = HersheyFace(sign.font);
  int block_width = 0, cap_height = 0;
  for (const std::string& line : sign.lines) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(line, face, sign.scale, sign.thickness, &baseline);
    block_width = std::max(block_width, size.width);
    cap_height = std::max(cap_height, size.height);
  }
  // Baselines are 1.7 text heights apart. With a height of 40 and two lines the step is 68, the
  // block 68 + 40 = 108 tall and the padding 24, so the box is 156 tall.
  const int line_step = cap_height * 17 / 10;
  const int block_height = line_step * (static_cast<int>(sign.lines.size()) - 1) + cap_height;
  const cv::Point centre(static_cast<int>(width * sign.centre_x),
                         static_cast<int>(height * sign.centre_y));
  const int pad = cap_height * 6 / 10;
  const cv::Rect box(centre.x - block_width / 2 - pad, centre.y - block_height / 2 - pad,
                     block_width + 2 * pad, block_height + 2 * pad);

  // The sign is drawn upright on a layer with its coverage mask, then turned
  // and laid over the scene.
  const bool panel = sign.shape != PanelShape::kNone;
  // With a panel, the layer holds panel colour and letters, and the mask cuts out the panel's
  // shape. Without one, the layer is ink all over and the mask holds the letters. Either way the
  // soft mask edges blend the sign's own colour into the scene.
  cv::Mat layer(height, width, CV_8UC3, ToScalar(panel ? sign.panel : sign.ink));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  DrawPanel(sign.shape, box, &mask);
  // putText takes the baseline, not the top of the letters. For the two-line block above, centred
  // at 240, the baselines fall at 226 and 294, the latter being the block's lower edge.
  int y = centre.y - block_height / 2 + cap_height;
  for (const std::string& line : sign.lines) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(line, face, sign.scale, sign.thickness, &baseline);
    const cv::Point at(centre.x - size.width / 2, y);
    if (panel) {
      cv::putText(layer, line, at, face, sign.scale, ToScalar(sign.ink), sign.thickness,
                  cv::LINE_AA);
    } else {
      cv::putText(mask, line, at, face, sign.scale, cv::Scalar(255), sign.thickness,
                  cv::LINE_AA);
    }
    y += line_step;
  }
  if (sign.tilt_degrees != 0) {
    // Positive angles turn counter-clockwise. Layer and mask must share this matrix, or the
    // letters would slide off their panel.
    const cv::Mat turn = cv::getRotationMatrix2D(centre, sign.tilt_degrees, 1.0);
    // Areas turned in from outside the frame repeat the layer's edge colour but get zero coverage
    // in the mask, so the scene shows there.
    cv::warpAffine(layer, layer, turn, layer.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::warpAffine(mask, mask, turn, mask.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  }
  cv::Mat alpha, alpha3;
  mask.convertTo(alpha, CV_32F, 1.0 / 255);
  cv::cvtColor(alpha, alpha3, cv::COLOR_GRAY2RGB);
  cv::Mat front, back;
  layer.convertTo(front, CV_32FC3);
  picture.convertTo(back, CV_32FC3);
  // Weighted by coverage: a sign value of 245 over a scene value of 125 at 0.2 coverage gives 49 +
  // 100 = 149. The mask was widened to three channels because mul works element by element.
  cv::Mat mixed = front.mul(alpha3) + back.mul(cv::Scalar::all(1.0) - alpha3);
  mixed.convertTo(picture, CV_8UC3);

  // A zero kernel size makes OpenCV derive it from sigma, which must then be positive, hence the
  // check. Blurring comes before the noise so that the grain stays sharp.
  if (sign.blur_sigma > 0) cv::GaussianBlur(picture, picture, cv::Size(0, 0), sign.blur_sigma);
  AddNoise(&picture, sign.noise_sigma, rng);
  return FromMat(picture);
}

std::vector<NoTextPicture> NoTextSet(int width, int height) {
  NoWorkerThreads();
  std::vector<NoTextPicture> set;
  const struct {
    const char* name;
    Colour colour;
  } kPlain[] = {{"white", kWhite}, {"black", kBlack}, {"green", {40, 160, 60}}};
  for (const auto& p : kPlain) set.push_back({p.name, SolidPicture(width, height, p.colour)});

  const struct {
    const char* name;
    Colour left, right;
    double share;
  } kSplit[] = {{"green and white", {40, 160, 60}, kWhite, 0.7},
                {"red and blue", kRed, kBlue, 0.5},
                {"yellow and black", kYellow, kBlack, 0.3}};
  for (const auto& s : kSplit) {
    set.push_back({s.name, SplitPicture(width, height, s.left, s.right, s.share)});
  }

  {
    // Two colours across a slanted edge, with the grain of a camera.
    cv::RNG rng(Seed("slanted two colours"));
    RgbImage slanted = SolidPicture(width, height, kOrange);
    // The polygon and noise go straight into the image through this view, so both must be done
    // before push_back copies it.
    cv::Mat mat = AsMat(&slanted);
    // At 640 wide the slanted edge runs from x = 426 at the top to 213 at the bottom.
    const std::vector<cv::Point> part = {{0, 0}, {width * 2 / 3, 0}, {width / 3, height},
                                         {0, height}};
    cv::fillConvexPoly(mat, part, ToScalar(kBlue), cv::LINE_AA);
    AddNoise(&mat, 6, rng);
    set.push_back({"slanted two colours", slanted});
  }
  {
    cv::RNG rng(Seed("noisy green"));
    RgbImage green = SolidPicture(width, height, {40, 160, 60});
    cv::Mat mat = AsMat(&green);
    AddNoise(&mat, 20, rng);
    set.push_back({"noisy green", green});
  }
  {
    RgbImage gradient = SolidPicture(width, height, kWhite);
    cv::Mat mat = AsMat(&gradient);
    for (int y = 0; y < height; ++y) {
      // Runs from 0 to just under 1. Halfway down, t = 0.5 gives the colour (130, 120, 125).
      const double t = static_cast<double>(y) / height;
      mat.row(y).setTo(cv::Scalar(40 + 180 * t, 60 + 120 * t, 200 - 150 * t));
    }
    set.push_back({"gradient", gradient});
  }
  const struct {
    const char* name;
    Colour base;
  } kScenes[] = {{"stone scene", kStone}, {"leaf scene", kLeaf}, {"brick scene", kBrick}};
  for (const auto& s : kScenes) {
    cv::RNG rng(Seed(s.name));
    set.push_back({s.name, FromMat(Scene(s.base, width, height, 40, rng))});
  }

  // Blank panels: the edges and corners of a sign without its words.
  const struct {
    const char* name;
    PanelShape shape;
    Colour panel, scene;
  } kBlank[] = {{"blank octagon", PanelShape::kOctagon, kRed, kSky},
                {"blank rectangle", PanelShape::kRectangle, kBlue, kGrey},
                {"blank circle", PanelShape::kCircle, kYellow, kLeaf}};
  for (const auto& b : kBlank) {
    cv::RNG rng(Seed(b.name));
    cv::Mat picture = Scene(b.scene, width, height, 30, rng);
    cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
    // The middle half of the width and middle third of the height: at 640 by 480, 320 by 160 with
    // its corner at (160, 160). The circle's radius is then 178, which still fits the frame.
    const cv::Rect box(width / 4, height / 3, width / 2, height / 3);
    DrawPanel(b.shape, box, &mask);
    // Any nonzero coverage takes the full panel colour, so these edges are hard, unlike the
    // blended ones in DrawSign.
    picture.setTo(ToScalar(b.panel), mask);
    set.push_back({b.name, FromMat(picture)});
  }

  RgbImage bird = LoadFixture("robin.jpg");
  // A photo that fails to load is left out without an error, so callers should not count on a
  // fixed number of pictures.
  if (bird.valid()) set.push_back({"robin photo", bird});
  return set;
}

}  // namespace testing
}  // namespace zorvik
