// Text reading through tesseract; see text_reader.h. The only file that
// includes its headers.
#include "perception/text_reader.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "perception/instance_pool.h"
#include "perception/text_regions.h"

namespace zorvik {
namespace perception {
namespace {

// Frames carry no resolution; without one the engine guesses and warns.
constexpr int kAssumedDpi = 150;
// Lines read one by one, at most; the ones with most letters first.
constexpr size_t kMaxLines = 12;
// As many lines as this make a page: the engine's own layout reads it whole.
constexpr size_t kPageLines = 6;
// Letters are cut out at this height, which the engine reads best.
constexpr int kCutLetterHeight = 40;

using Api = tesseract::TessBaseAPI;

Status MakeEngine(const std::string& tessdata_dir, std::unique_ptr<Api>* out) {
  auto api = std::make_unique<Api>();
  if (api->Init(tessdata_dir.empty() ? nullptr : tessdata_dir.c_str(), "eng",
                tesseract::OEM_LSTM_ONLY) != 0) {
    return Status::Error(Status::kNotFound, "no English OCR data" +
                                                (tessdata_dir.empty() ? "" : " in " + tessdata_dir));
  }
  api->SetVariable("debug_file", "/dev/null");
  *out = std::move(api);
  return Status::Ok();
}

bool HasAlnum(const char* word) {
  for (const char* p = word; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// Lays out and reads the picture in `mode`; keeps the confident words.
Status ReadWith(Api* api, tesseract::PageSegMode mode, const GrayView& gray,
                std::vector<std::string>* words) {
  api->SetPageSegMode(mode);
  api->SetImage(gray.pixels, gray.width, gray.height, 1, gray.width);
  api->SetSourceResolution(kAssumedDpi);
  if (api->Recognize(nullptr) != 0) {
    api->Clear();
    return Status::Internal("text recognition failed");
  }
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
      if (word == nullptr) continue;
      // Only what the engine knows is stated: a word of its English word
      // list or a number. Anything else is a misread as often as a name,
      // and a misread is read as surely as a real word.
      const bool known = it->WordIsFromDictionary() || it->WordIsNumeric();
      if (known && it->Confidence(tesseract::RIL_WORD) >= kMinWordConfidence &&
          HasAlnum(word.get()) && words->size() < kMaxWords) {
        words->push_back(word.get());
      }
    } while (it->Next(tesseract::RIL_WORD));
  }
  api->Clear();
  return Status::Ok();
}

// Each line on its own, in reading order: top to bottom, then left to right.
Status ReadLines(Api* api, const GrayView& frame, std::vector<TextLine> lines,
                 std::vector<std::string>* words) {
  std::sort(lines.begin(), lines.end(), [](const TextLine& a, const TextLine& b) {
    const int ay = a.y + a.height / 2, by = b.y + b.height / 2;
    if (std::abs(ay - by) > std::min(a.height, b.height) / 2) return ay < by;
    return a.x < b.x;
  });
  for (const TextLine& line : lines) {
    LineImage cut;
    if (!CutTextLine(frame, line, kCutLetterHeight, &cut).ok()) continue;
    Status status = ReadWith(api, tesseract::PSM_SINGLE_LINE,
                             GrayView{cut.pixels.data(), cut.width, cut.height}, words);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace

struct TextReader::Impl {
  Impl(const std::string& dir, int limit)
      : pool([dir](std::unique_ptr<Api>* out) { return MakeEngine(dir, out); }, limit) {}
  InstancePool<Api> pool;
};

TextReader::TextReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextReader::~TextReader() = default;

Status TextReader::Create(const std::string& tessdata_dir, int max_parallel,
                          std::unique_ptr<TextReader>* out) {
  if (max_parallel < 1) return Status::InvalidArgument("max_parallel must be at least 1");
  auto impl = std::make_unique<Impl>(tessdata_dir, max_parallel);
  InstancePool<Api>::Lease first;
  Status status = impl->pool.Acquire(&first);
  if (!status.ok()) return status;
  first.Reset();
  out->reset(new TextReader(std::move(impl)));
  return Status::Ok();
}

Status TextReader::Read(const RgbImage& image, std::vector<std::string>* words) {
  words->clear();
  if (!image.valid()) return Status::InvalidArgument("not a valid image");
  InstancePool<Api>::Lease lease;
  Status status = impl_->pool.Acquire(&lease);
  if (!status.ok()) return status;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> gray(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &image.pixels[3 * i];
    gray[i] = static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
  }
  const GrayView frame{gray.data(), image.width, image.height};
  std::vector<TextLine> lines;
  status = FindTextLines(frame, kMaxLines, &lines);
  if (!status.ok()) return status;
  if (lines.empty()) return Status::Ok();
  // A page's worth of lines: the engine's own layout of the whole picture
  // reads it in one pass, small print and columns included.
  if (lines.size() >= kPageLines) {
    status = ReadWith(lease.get(), tesseract::PSM_AUTO, frame, words);
    if (!status.ok() || !words->empty()) return status;
  }
  return ReadLines(lease.get(), frame, std::move(lines), words);
}

}  // namespace perception
}  // namespace zorvik
