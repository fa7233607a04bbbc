// Reads printed text in a frame (English, optical character recognition).
#ifndef ZORVIK_PERCEPTION_TEXT_READER_H_
#define ZORVIK_PERCEPTION_TEXT_READER_H_

#include <memory>
#include <string>
#include <vector>

#include "perception/image.h"
#include "status.h"

namespace zorvik {
namespace perception {

// Words read with less confidence (0..100) are dropped; so is whatever
// is neither an English word nor a number, however surely it was read.
constexpr float kMinWordConfidence = 60;
// At most this many words are kept, in reading order.
constexpr size_t kMaxWords = 40;

// Thread-safe: up to `max_parallel` frames are read at once, each with an
// engine of its own; past that Read fails with kUnavailable.
class TextReader {
 public:
  // `tessdata_dir` empty: the library's default folder. Loads one engine now
  // so that missing language data fails here.
  static Status Create(const std::string& tessdata_dir, int max_parallel,
                       std::unique_ptr<TextReader>* out);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Finds lines of letters first (text_regions.h) and reads each on its
  // own, in reading order; a page's worth of lines is read with the
  // engine's own layout instead. No lines: no words, at little cost.
  Status Read(const RgbImage& image, std::vector<std::string>* words);

 private:
  struct Impl;
  explicit TextReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_TEXT_READER_H_
