// JPEG frame checks through TurboJPEG; see frame_check.h.
#include "media/frame_check.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

namespace zorvik {
namespace {

// Decodes base64 and JPEG camera frames and gives each new picture's main colour a plain name.
// Base64 input passes DecodeBase64 and then joins raw input in AddJpegBytes, which only counts a
// repeat of the last good frame and sends anything else to InspectJpeg. That decodes a reduced
// picture, whose pixels DominantColour sorts into families with Classify. The stored frame is
// replaced only after a decode succeeds.
struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Colours are judged on a 1/8 scale picture: the entropy data is still decoded
// in full (so damage is found), but the IDCT and the histogram are cheap.
constexpr int kScaleDenom = 8;

// Colour families, each named with an optional "dark " or "light " shade.
enum Family { kBlack, kWhite, kGray, kRed, kOrange, kBrown, kYellow, kOlive, kGreen, kCyan,
              kBlue, kPurple, kPink, kFamilies };
// Indexed by Family, so the order must match the enum; kFamilies comes last there and serves as
// the count.
const char* const kFamilyNames[kFamilies] = {"black",  "white", "gray",  "red",    "orange",
                                             "brown",  "yellow", "olive", "green", "cyan",
                                             "blue",   "purple", "pink"};

// The family of a colour and its shade (-1 dark, 0 plain, +1 light).
Family Classify(Rgb c, int* shade) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double max = std::max({r, g, b}), min = std::min({r, g, b});
  const double v = max, delta = max - min;
  const double s = max > 0 ? delta / max : 0;
  *shade = 0;
  if (v < 0.15) return kBlack;
  // The delta test catches dim pixels whose saturation is inflated by a small maximum: (45, 40,
  // 35) has s 0.22 but delta 0.04, so it is gray. Past this point delta is at least 0.08, so the
  // hue divisions below are well defined.
  if (s < 0.18 || delta < 0.08) {
    if (v > 0.85) return kWhite;
    *shade = v < 0.45 ? -1 : v > 0.7 ? 1 : 0;
    return kGray;
  }
  double h;
  if (max == r) {
    // Adding 6 before the fmod keeps the hue from going negative when blue exceeds green: (255, 0,
    // 51) gives 5.8 * 60 = 348, which the wrap-around test below takes as red.
    h = 60 * std::fmod((g - b) / delta + 6, 6.0);
  } else if (max == g) {
    h = 60 * ((b - r) / delta + 2);
  } else {
    h = 60 * ((r - g) / delta + 4);
  }
  Family family;
  if (h < 15 || h >= 345) {
    family = kRed;
  } else if (h < 45) {
    family = v < 0.6 ? kBrown : kOrange;
  } else if (h < 70) {
    family = v < 0.5 ? kOlive : kYellow;
  } else if (h < 165) {
    family = kGreen;
  } else if (h < 200) {
    family = kCyan;
  } else if (h < 255) {
    family = kBlue;
  } else if (h < 290) {
    family = kPurple;
  } else {
    family = kPink;
  }
  // Brown and olive are already the dark forms of orange and yellow, so they take no shade; shade
  // is still 0 here.
  if (family == kBrown || family == kOlive) return family;
  if (v < 0.45) *shade = -1;
  // Pale but bright colours are light: (255, 180, 180) has s 0.29 and v 1, so it becomes "light
  // red".
  if (s < 0.4 && v > 0.7) *shade = 1;
  return family;
}

std::string NameOf(Family family, int shade) {
  const std::string name = kFamilyNames[family];
  return shade < 0 ? "dark " + name : shade > 0 ? "light " + name : name;
}

// The colour family most pixels belong to, named by its pixels' mean colour.
// (The fullest cell of a plain RGB histogram would call a dim, many-coloured
// picture black.)
Rgb DominantColour(const std::vector<uint8_t>& rgb, size_t pixels, std::string* name) {
  struct Sum {
    uint64_t r = 0, g = 0, b = 0, n = 0;
  };
  std::array<Sum, kFamilies> sums{};
  for (size_t i = 0; i < pixels; ++i) {
    const Rgb c{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    int shade = 0;
    Sum& sum = sums[Classify(c, &shade)];
    sum.r += c.r;
    sum.g += c.g;
    sum.b += c.b;
    ++sum.n;
  }
  // On a tie max_element keeps the first, so the family earlier in the enum wins.
  const auto best = std::max_element(sums.begin(), sums.end(),
                                     [](const Sum& a, const Sum& b) { return a.n < b.n; });
  Rgb mean;
  if (best->n > 0) {
    mean.r = static_cast<uint8_t>(best->r / best->n);
    mean.g = static_cast<uint8_t>(best->g / best->n);
    mean.b = static_cast<uint8_t>(best->b / best->n);
  }
  const auto family = static_cast<Family>(best - sums.begin());
  int shade = 0;
  // The mean can stray over a family border; the family is what was counted.
  *name = Classify(mean, &shade) == family ? NameOf(family, shade) : kFamilyNames[family];
  return mean;
}

}  // namespace

std::string ColourName(Rgb c) {
  int shade = 0;
  const Family family = Classify(c, &shade);
  return NameOf(family, shade);
}

bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  // EVP_DecodeBlock wants whole quanta; put back padding the sender dropped.
  std::string padded = text;
  // Four characters carry three bytes, so a single one left over holds just 6 bits and cannot make
  // a byte.
  if (padded.size() % 4 == 1) return false;
  while (padded.size() % 4 != 0) padded.push_back('=');
  size_t pad = 0;
  // At most two '=' are set aside as padding; a third, or one further in, stays in the range
  // checked below and is refused.
  if (padded[padded.size() - 1] == '=') ++pad;
  if (padded[padded.size() - 2] == '=') ++pad;
  for (size_t i = 0; i < padded.size() - pad; ++i) {
    const char ch = padded[i];
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
    if (!ok) return false;  // also refuses blanks, which EVP_DecodeBlock would skip
  }
  out->resize(padded.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&(*out)[0]),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" returns 3, and taking off pad 2 leaves
  // the one real byte.
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

Status InspectJpeg(const uint8_t* data, size_t size, FrameInfo* info) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
    return Status::InvalidArgument("not a JPEG");
  }
  if (size > 0x7FFFFFFF) return Status::InvalidArgument("frame too large");
  TjHandle tj(tjInitDecompress());
  if (!tj) return Status::Internal("cannot start the JPEG decoder");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, static_cast<unsigned long>(size), &width, &height,
                          &subsamp, &colorspace) != 0) {
    return Status::InvalidArgument(std::string("bad JPEG header: ") + tjGetErrorStr2(tj.get()));
  }
  // Checked from the header alone, before the pixel buffer is allocated. The product is taken in
  // 64 bits because two large int sides could overflow int.
  if (width <= 0 || height <= 0 ||
      static_cast<int64_t>(width) * height > FrameCheck::kMaxPixels) {
    return Status::InvalidArgument("JPEG size out of range");
  }
  const tjscalingfactor scale{1, kScaleDenom};
  // TJSCALED rounds up, so 641 pixels become 81 and a side of 1 stays 1: the scaled picture always
  // has pixels.
  const int sw = TJSCALED(width, scale), sh = TJSCALED(height, scale);
  std::vector<uint8_t> rgb(static_cast<size_t>(sw) * sh * 3);
  // The pitch of 0 means rows packed without gaps, which DominantColour relies on when it walks
  // the buffer as one run of pixels. TJFLAG_STOPONWARNING makes damaged data fail here instead of
  // yielding a partly decoded picture.
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size), rgb.data(), sw, 0, sh,
                    TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
    return Status::InvalidArgument(std::string("bad JPEG data: ") + tjGetErrorStr2(tj.get()));
  }
  // Filled only after both decoder calls succeed, so a failed frame leaves the caller's info
  // untouched.
  info->width = width;
  info->height = height;
  info->dominant = DominantColour(rgb, static_cast<size_t>(sw) * sh, &info->colour_name);
  return Status::Ok();
}

Status FrameCheck::AddBase64Jpeg(const std::string& base64) {
  std::string bytes;
  if (!DecodeBase64(base64, &bytes)) {
    // Counted here because these bytes never reach AddJpegBytes, which counts the other failures.
    ++bad_frames_;
    return Status::InvalidArgument("bad base64");
  }
  return AddJpegBytes(std::move(bytes));
}

Status FrameCheck::AddJpeg(const uint8_t* data, size_t size) {
  return AddJpegBytes(std::string(reinterpret_cast<const char*>(data), size));
}

Status FrameCheck::AddJpegBytes(std::string bytes) {
  // A bad frame in between does not replace last_jpeg_, so good A, bad, A again gives two good
  // frames, one bad, and still picture 1.
  if (last_jpeg_ && *last_jpeg_ == bytes) {
    ++good_frames_;
    return Status::Ok();
  }
  FrameInfo info;
  Status status =
      InspectJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &info);
  if (!status.ok()) {
    ++bad_frames_;
    return status;
  }
  last_ = info;
  // Each new picture gets its own string, so a holder of the earlier pointer keeps the earlier
  // bytes. The move must come after InspectJpeg has read them.
  last_jpeg_ = std::make_shared<const std::string>(std::move(bytes));
  ++good_frames_;
  ++picture_number_;
  return status;
}

}  // namespace zorvik
