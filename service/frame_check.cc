// JPEG frame checks through TurboJPEG; see frame_check.h.
#include "frame_check.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace zorvik {
namespace {

// Decides whether a client's bytes are a usable JPEG, and names its dominant colour. Base64 input
// is decoded strictly and then takes the same path as raw bytes. There the picture size is bounded
// before any pixel buffer is made, a reduced picture is decoded, and its pixels are sorted into
// colour bins. A refused frame raises the bad count and leaves the last good frame in place.
struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Colours are judged on a 1/8 scale picture: the entropy data is still decoded
// in full (so damage is found), but the IDCT and the histogram are cheap.
constexpr int kScaleDenom = 8;

Rgb DominantColour(const std::vector<uint8_t>& rgb, size_t pixels) {
  // 3 bits per channel: 512 bins; the fullest bin's mean colour wins.
  struct Bin {
    uint64_t r = 0, g = 0, b = 0, n = 0;
  };
  std::array<Bin, 512> bins{};
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    // The top three bits of each channel form the index: (200, 100, 50) gives 6, 3 and 1, so bin 6
    // * 64 + 3 * 8 + 1 = 409.
    Bin& bin = bins[static_cast<size_t>((r >> 5) << 6 | (g >> 5) << 3 | (b >> 5))];
    bin.r += r;
    bin.g += g;
    bin.b += b;
    ++bin.n;
  }
  // max_element returns the first of equal bins, so a tie goes to the lowest index.
  const Bin& best = *std::max_element(bins.begin(), bins.end(),
                                      [](const Bin& a, const Bin& b) { return a.n < b.n; });
  Rgb out;
  if (best.n == 0) return out;
  out.r = static_cast<uint8_t>(best.r / best.n);
  out.g = static_cast<uint8_t>(best.g / best.n);
  out.b = static_cast<uint8_t>(best.b / best.n);
  return out;
}

}  // namespace

// Works on hue, saturation and value. Dark and greyish colours return first, so delta is at least
// 0.08 where the hue divides by it. For example (200, 100, 50) has v 0.78, s 0.75 and hue 20,
// which is "orange".
std::string ColourName(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double max = std::max({r, g, b}), min = std::min({r, g, b});
  const double v = max, delta = max - min;
  const double s = max > 0 ? delta / max : 0;
  if (v < 0.15) return "black";
  if (s < 0.18 || delta < 0.08) {
    if (v > 0.85) return "white";
    return v < 0.45 ? "dark gray" : v > 0.7 ? "light gray" : "gray";
  }
  double h;
  if (max == r) {
    // Adding 6 keeps the hue from going negative when blue exceeds green: (255, 0, 51) gives 5.8,
    // so 348 degrees, which is "red".
    h = 60 * std::fmod((g - b) / delta + 6, 6.0);
  } else if (max == g) {
    h = 60 * ((b - r) / delta + 2);
  } else {
    h = 60 * ((r - g) / delta + 4);
  }
  std::string name;
  if (h < 15 || h >= 345) {
    name = "red";
  } else if (h < 45) {
    name = v < 0.6 ? "brown" : "orange";
  } else if (h < 70) {
    name = v < 0.5 ? "olive" : "yellow";
  } else if (h < 165) {
    name = "green";
  } else if (h < 200) {
    name = "cyan";
  } else if (h < 255) {
    name = "blue";
  } else if (h < 290) {
    name = "purple";
  } else {
    name = "pink";
  }
  // These two are already the dark forms of orange and yellow, so they take no prefix.
  if (name == "brown" || name == "olive") return name;
  if (v < 0.45) return "dark " + name;
  if (s < 0.4 && v > 0.7) return "light " + name;
  return name;
}

bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  // EVP_DecodeBlock wants whole quanta; put back padding the sender dropped.
  std::string padded = text;
  // One character left over holds 6 bits, too few for a byte, so no padding can complete it.
  if (padded.size() % 4 == 1) return false;
  while (padded.size() % 4 != 0) padded.push_back('=');
  size_t pad = 0;
  if (padded[padded.size() - 1] == '=') ++pad;
  // The text has at least four characters by now, so both reads are in range. An '=' further
  // forward fails the alphabet check below.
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
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" returns 3, and taking off one pad leaves
  // the two bytes "Ma".
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

// `info` is written only after the whole picture has decoded, so a failure leaves it as it was.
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
  // The product is taken in 64 bits because two large ints could overflow; the limit also bounds
  // the buffer allocated below.
  if (width <= 0 || height <= 0 ||
      static_cast<int64_t>(width) * height > FrameCheck::kMaxPixels) {
    return Status::InvalidArgument("JPEG size out of range");
  }
  const tjscalingfactor scale{1, kScaleDenom};
  // TJSCALED rounds up, so a width of 1001 becomes 126 and a tiny picture still has one pixel.
  const int sw = TJSCALED(width, scale), sh = TJSCALED(height, scale);
  std::vector<uint8_t> rgb(static_cast<size_t>(sw) * sh * 3);
  // The flag turns decoder warnings, such as data that ends early, into failures. Pitch 0 means
  // rows without gaps, as DominantColour reads them.
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size), rgb.data(), sw, 0, sh,
                    TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
    return Status::InvalidArgument(std::string("bad JPEG data: ") + tjGetErrorStr2(tj.get()));
  }
  info->width = width;
  info->height = height;
  info->dominant = DominantColour(rgb, static_cast<size_t>(sw) * sh);
  info->colour_name = ColourName(info->dominant);
  return Status::Ok();
}

Status FrameCheck::AddBase64Jpeg(const std::string& base64) {
  std::string bytes;
  // Counted here because AddJpeg is not reached; it counts its own failures, so a refused frame
  // counts once. Empty text decodes to no bytes and is refused there.
  if (!DecodeBase64(base64, &bytes)) {
    ++bad_frames_;
    return Status::InvalidArgument("bad base64");
  }
  return AddJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Status FrameCheck::AddJpeg(const uint8_t* data, size_t size) {
  FrameInfo info;
  Status status = InspectJpeg(data, size, &info);
  if (!status.ok()) {
    ++bad_frames_;
    return status;
  }
  last_ = info;
  ++good_frames_;
  return status;
}

}  // namespace zorvik
