// Text reading over the drawn sign set, signs with numbers and pictures
// without text: words read, words invented or misread, and time per frame
// by kind of picture. Each frame
// goes through JPEG (quality 85) first, as a camera frame does.
//
//   bench_text [--runs N] [--save DIR]   N timed reads per frame (3); DIR
//                                         receives every frame as a JPEG
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "perception/image.h"
#include "perception/text_reader.h"
#include "sign_pictures.h"
#include "test_pictures.h"

namespace {

namespace zp = zorvik::perception;
namespace zt = zorvik::testing;
using Clock = std::chrono::steady_clock;

// Case and punctuation aside: "Exit." reads as EXIT.
std::string Normal(const std::string& word) {
  // Both sides of the comparison in Match pass through here. Hyphens and apostrophes vanish as
  // well, so "K-9" becomes K9, and a word made only of punctuation becomes an empty string.
  std::string out;
  for (char c : word) {
    // The cast matters: isalnum and toupper are undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Used for the two word columns of the printed table; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An empty `expected` means that the picture holds no text, and main then counts every word read
// from it as invented.
struct Frame {
  std::string name;
  // Groups the timings and picks the score in main. "plain" and "photo" share their branches
  // there, which look at `expected` instead.
  std::string kind;  // "sign", "number", "page", "plain", "photo"
  std::vector<std::string> expected;
  zp::RgbImage image;
};

// What ReadFrame gathers for one frame over all its runs.
struct Result {
  std::vector<std::string> words;
  double ms = 0;  // median of the runs
};

// Takes a copy because sorting reorders it. An even count averages the two middle values: {4, 1,
// 3, 2} gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

// Reads `frame` `runs` times; the words of the first read.
bool ReadFrame(zp::TextReader* reader, const zp::RgbImage& image, int runs, Result* out) {
  // The first failed read ends the function with false and leaves `ms` unset, so the caller must
  // not use the result then.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    // A new vector for each run keeps a read from starting with the words of the one before.
    std::vector<std::string> words;
    // Only the Read call lies between the two clock readings; the copy of the words comes after.
    const auto t0 = Clock::now();
    const zorvik::Status status = reader->Read(image, &words);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!status.ok()) {
      std::fprintf(stderr, "read failed: %s\n", status.message().c_str());
      return false;
    }
    if (i == 0) out->words = words;
  }
  out->ms = Median(times);
  return true;
}

// Expected words matched one for one; the rest of what was read is extra.
void Match(const std::vector<std::string>& expected, const std::vector<std::string>& read,
           int* found, std::vector<std::string>* extra) {
  // A working copy that shrinks with each match, so repeated words count as often as they are
  // expected. With THE expected twice and read three times, two are found and the third is extra.
  std::vector<std::string> left;
  for (const std::string& w : expected) left.push_back(Normal(w));
  *found = 0;
  for (const std::string& w : read) {
    auto it = std::find(left.begin(), left.end(), Normal(w));
    if (it != left.end()) {
      left.erase(it);
      ++*found;
    } else {
      // Appended without clearing, so the caller passes an empty vector for each frame.
      extra->push_back(w);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string save_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number; the lower bound of 1 ensures that ReadFrame
      // has a read to take words and a time from.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
      save_dir = argv[++i];
    } else {
      // An option given last without its value also ends up here.
      std::fprintf(stderr, "usage: %s [--runs N] [--save DIR]\n", argv[0]);
      return 2;
    }
  }

  std::unique_ptr<zp::TextReader> reader;
  // One reader serves all the frames and is created outside the timed span, so its set-up does not
  // show in the times.
  const zorvik::Status status = zp::TextReader::Create("", 1, &reader);
  if (!status.ok()) {
    std::fprintf(stderr, "text reader: %s\n", status.message().c_str());
    return 1;
  }

  std::vector<Frame> frames;
  for (const zt::SignCase& sign : zt::SignSet()) {
    // Words and picture come from the same SignCase, so the expected text follows any change to
    // the set.
    frames.push_back({sign.name, "sign", zt::SignWords(sign), zt::DrawSign(sign)});
  }
  for (const zt::SignCase& sign : zt::NumberSignSet()) {
    frames.push_back({sign.name, "number", zt::SignWords(sign), zt::DrawSign(sign)});
  }
  // THE stands twice among the expected words because the drawn lines hold it twice and Match
  // pairs words one for one.
  frames.push_back({"page of text", "page",
                    {"THE", "QUICK", "BROWN", "FOX", "JUMPS", "OVER", "THE", "LAZY", "DOG"},
                    zt::TextPicture({"THE QUICK BROWN", "FOX JUMPS OVER", "THE LAZY DOG"}, 640,
                                    480, {235, 235, 225})});
  // Small print, a page's worth of lines.
  const zt::SignCase notice = {
      "notice", {"PLEASE KEEP THIS DOOR", "CLOSED AT ALL TIMES", "FIRE DOOR", "DO NOT OBSTRUCT",
                 "NO SMOKING", "THANK YOU"},
      {20, 20, 24}, {245, 245, 240}, {140, 135, 125}, zt::PanelShape::kRectangle,
      zt::SignFont::kSimplex, 0.75, 2};
  frames.push_back({"small print notice", "page", zt::SignWords(notice), zt::DrawSign(notice)});
  // The reference is not const so that the picture can be moved into the frame instead of copied.
  for (zt::NoTextPicture& p : zt::NoTextSet()) {
    // The robin photo is timed with the photos, but with no expected words it is scored as a
    // picture without text.
    frames.push_back({p.name, p.name == "robin photo" ? "photo" : "plain", {}, std::move(p.image)});
  }
  const zp::RgbImage footballer = zt::LoadFixture("footballer.jpg");
  // An invalid fixture is left out and the run goes on, whereas a sample below that does not
  // decode ends it with status 1.
  if (footballer.valid()) frames.push_back({"footballer photo", "photo", {"unicef"}, footballer});
  // The pictures the demo and the service's tests send.
  const struct {
    const char* file;
    const char* kind;
    std::vector<std::string> words;
  } kSamples[] = {{"../picture.jpg", "plain", {}},
                  {"green.jpg", "plain", {}},
                  {"dark.jpg", "plain", {}},
                  {"bright.jpg", "plain", {}},
                  {"face.jpg", "photo", {"unicef"}},
                  {"sign.jpg", "page", {"EMERGENCY", "EXIT"}}};
  for (const auto& s : kSamples) {
    std::ifstream in(std::string(ZORVIK_SAMPLE_PICTURES) + "/" + s.file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty vector here, with no error of its
    // own.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    Frame f{std::string("sample ") + s.file, s.kind, s.words, {}};
    if (!zp::DecodeJpeg(bytes.data(), bytes.size(), &f.image).ok()) {
      std::fprintf(stderr, "%s: missing or bad\n", s.file);
      return 1;
    }
    frames.push_back(std::move(f));
  }

  // Through JPEG, as the service receives frames.
  for (Frame& f : frames) {
    // The decoded result replaces f.image below, so reading and scoring see the compression
    // losses. This pass ends before the first timed read, which keeps the codec out of the times.
    const std::vector<uint8_t> jpeg = zt::EncodeJpeg(f.image, 85);
    if (!save_dir.empty()) {
      std::string file = f.name;
      std::replace(file.begin(), file.end(), ' ', '-');
      std::ofstream(save_dir + "/" + file + ".jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    if (!zp::DecodeJpeg(jpeg.data(), jpeg.size(), &f.image).ok()) {
      std::fprintf(stderr, "%s: does not decode\n", f.name.c_str());
      return 1;
    }
  }

  std::printf("text reading, %d reads per frame (ms: median of them)\n", runs);
  std::printf("  %-30s %-6s %8s  %-24s %s\n", "frame", "kind", "ms", "expected", "read");
  // Per-frame medians by kind; the map's key order also sets the order of the closing table.
  std::map<std::string, std::vector<double>> times;
  int sign_words = 0, sign_found = 0, signs_without_text = 0, sign_extra = 0;
  int number_words = 0, number_found = 0, number_extra = 0;
  int pictures_invented = 0, no_text_pictures = 0, page_words = 0, page_found = 0;
  int photo_words = 0, photo_found = 0, photo_misread = 0;
  for (const Frame& f : frames) {
    Result r;
    // A failed read ends the whole run before any totals are printed.
    if (!ReadFrame(reader.get(), f.image, runs, &r)) return 1;
    times[f.kind].push_back(r.ms);
    int found = 0;
    std::vector<std::string> extra;
    Match(f.expected, r.words, &found, &extra);
    if (f.kind == "sign") {
      sign_words += static_cast<int>(f.expected.size());
      sign_found += found;
      sign_extra += static_cast<int>(extra.size());
      // Tests the words read, not the matches: a sign read wrongly has an answer and does not
      // count here.
      if (r.words.empty()) ++signs_without_text;
    } else if (f.kind == "number") {
      number_words += static_cast<int>(f.expected.size());
      number_found += found;
      number_extra += static_cast<int>(extra.size());
    } else if (f.kind == "page") {
      // Extra words on pages enter no total; they show only as the mark on the frame's row.
      page_words += static_cast<int>(f.expected.size());
      page_found += found;
    } else if (!f.expected.empty()) {
      // Photos with known words; what else is read from them counts as misread.
      photo_words += static_cast<int>(f.expected.size());
      photo_found += found;
      photo_misread += static_cast<int>(extra.size());
    } else {
      ++no_text_pictures;
      // Counts pictures, not words: five invented words on one picture add 1.
      if (!extra.empty()) ++pictures_invented;
    }
    // Used only when nothing extra was read. EXIT read as EXLT is both missed and extra, and its
    // row says "extra".
    const bool short_of = found < static_cast<int>(f.expected.size());
    std::printf("  %-30s %-6s %8.1f  %-24s %s%s\n", f.name.c_str(), f.kind.c_str(), r.ms,
                Joined(f.expected).c_str(), Joined(r.words).c_str(),
                !extra.empty() ? (f.expected.empty() ? "   <- invented" : "   <- extra")
                : short_of     ? "   <- missed"
                               : "");
  }

  // The percentage falls back to 0 when there are no sign words, which avoids a division by zero.
  std::printf("\nsign words read: %d / %d (%.1f %%); extra words on signs: %d\n", sign_found,
              sign_words, sign_words ? 100.0 * sign_found / sign_words : 0.0, sign_extra);
  // The set's size serves as the total because frames of kind "sign" come from SignSet alone.
  std::printf("signs answered \"no text\": %d / %zu\n", signs_without_text, zt::SignSet().size());
  std::printf("number sign words read: %d / %d; extra words on them: %d\n", number_found,
              number_words, number_extra);
  std::printf("page words read: %d / %d\n", page_found, page_words);
  std::printf("photo words read: %d / %d; words stated that the photos do not hold: %d\n",
              photo_found, photo_words, photo_misread);
  std::printf("pictures without text that got invented words: %d / %d\n", pictures_invented,
              no_text_pictures);
  std::printf("time per frame, ms (median / max):\n");
  // Each list was created by a push_back, so none is empty and max_element can be dereferenced.
  // The maximum is the slowest frame's median, not the slowest single read.
  for (const auto& [kind, ms] : times) {
    std::printf("  %-6s %3zu frames  %7.1f / %7.1f\n", kind.c_str(), ms.size(), Median(ms),
                *std::max_element(ms.begin(), ms.end()));
  }
  // Missed or invented words do not change the exit status; it tells only that the run completed.
  return 0;
}
