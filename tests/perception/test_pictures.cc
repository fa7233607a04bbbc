// Test pictures; see test_pictures.h. Text is drawn with OpenCV, encoding is
// TurboJPEG's, as the service's frames are.
#include "test_pictures.h"

#include <turbojpeg.h>

#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zorvik {
namespace testing {

using perception::RgbImage;

// Builds RGB images in memory as packed rows, and moves pictures to and from JPEG. Solid frames
// are split frames whose left part takes the full width, and text is painted onto a solid frame.
// Encoding and loading report failure through an empty result, so callers must check for one.
RgbImage SolidPicture(int width, int height, Colour colour) {
  return SplitPicture(width, height, colour, colour, 1.0);
}

RgbImage SplitPicture(int width, int height, Colour left, Colour right, double left_share) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 3);
  // Rounded down: 640 at a share of 0.5 gives 320, so columns 0 to 319 are left.
  const int split = static_cast<int>(width * left_share);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour c = x < split ? left : right;
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return image;
}

RgbImage TextPicture(const std::vector<std::string>& lines, int width, int height,
                     Colour background) {
  RgbImage image = SolidPicture(width, height, background);
  // Shares the image's buffer, so putText below draws directly into the returned picture.
  cv::Mat mat(height, width, CV_8UC3, image.pixels.data());
  const int font = cv::FONT_HERSHEY_DUPLEX;
  const double scale = 1.6;
  const int thickness = 3;
  const int line_height = 60;
  // The middle of the first line's slot. For two lines at height 480 the middles are 210 and 270,
  // even about 240.
  int y = height / 2 - static_cast<int>(lines.size()) * line_height / 2 + line_height / 2;
  for (const std::string& line : lines) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(line, font, scale, thickness, &baseline);
    cv::putText(mat, line, cv::Point((width - size.width) / 2, y + size.height / 2), font, scale,
                cv::Scalar(20, 20, 20), thickness, cv::LINE_AA);
    y += line_height;
  }
  return image;
}

std::vector<uint8_t> EncodeJpeg(const RgbImage& image, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> out;
  // The null pointer lets TurboJPEG allocate the output, which is why tjFree releases it after the
  // copy. A pitch of 0 means rows without padding.
  if (tjCompress2(tj, image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &jpeg, &size,
                  TJSAMP_420, quality, 0) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

std::vector<uint8_t> ReadFixtureBytes(const std::string& name) {
  std::ifstream in(std::string(ZORVIK_PERCEPTION_FIXTURES) + "/" + name, std::ios::binary);
  // A file that cannot be opened yields no characters, hence an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

RgbImage LoadFixture(const std::string& name) {
  const std::vector<uint8_t> bytes = ReadFixtureBytes(name);
  RgbImage image;
  if (!perception::DecodeJpeg(bytes.data(), bytes.size(), &image).ok()) return RgbImage();
  return image;
}

}  // namespace testing
}  // namespace zorvik
