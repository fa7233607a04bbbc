// Text line finding with OpenCV; see text_regions.h.
//
// The frame is cut at a ladder of grey levels; at each level the light and
// the dark connected parts are letter candidates when their size, shape and
// fill are a letter's. Candidates of like height side by side make a word,
// and words on one band a line; a glyph too short to be a word (a digit)
// counts when it stands beside one.
// A letter comes out whole at some level whatever its colour and its
// ground's, which is why light letters on a coloured panel are found as
// well as dark print on paper.
#include "perception/text_regions.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

namespace zorvik {
namespace perception {
namespace {

// Letters are looked for at half size: a quarter of the work, and still
// 6 px for the smallest letter.
constexpr int kShrink = 2;
constexpr int kLevelStep = 16;
// Less spread than this between the darkest and lightest parts: no print.
constexpr int kMinContrast = 40;
constexpr double kMaxTiltDegrees = 20;
// A word is two letters or more, at least this many letter heights wide
// (a 12 is about one): narrower pairs are bars of a texture more often.
constexpr double kMinWordWidth = 1.0;
// Words of one line lie at most this many letter heights apart.
constexpr int kMaxWordGap = 3;

struct Letter {
  int x, y, w, h;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
};

bool LooksLikeLetter(const int* stat, int cols, int rows) {
  const int x = stat[cv::CC_STAT_LEFT], y = stat[cv::CC_STAT_TOP];
  const int w = stat[cv::CC_STAT_WIDTH], h = stat[cv::CC_STAT_HEIGHT];
  const int area = stat[cv::CC_STAT_AREA];
  if (h < kMinLetterHeight / kShrink || h > rows / 2 || w < 1) return false;
  // A part that runs off the frame is ground, not a letter.
  if (x == 0 || y == 0 || x + w >= cols || y + h >= rows) return false;
  const double aspect = static_cast<double>(w) / h;
  // Up to 2.5: blur and tight spacing join two letters into one part.
  if (aspect < 0.08 || aspect > 2.5) return false;
  const double fill = static_cast<double>(area) / (static_cast<double>(w) * h);
  // A bar (I, l, 1) is solid; anything wider that is solid is a blob.
  const double max_fill = aspect < 0.4 ? 1.0 : 0.9;
  return fill >= 0.15 && fill <= max_fill;
}

bool SameShape(const Letter& a, const Letter& b) {
  const int slack = std::max(1, std::min(a.h, b.h) / 6);
  return std::abs(a.x - b.x) <= slack && std::abs(a.y - b.y) <= slack &&
         std::abs(a.right() - b.right()) <= slack && std::abs(a.bottom() - b.bottom()) <= slack;
}

// Print keeps its shape from one grey level to the next; grain and texture
// do not. Both lists are sorted by x.
std::vector<Letter> StableLetters(const std::vector<Letter>& now,
                                  const std::vector<Letter>& before) {
  std::vector<Letter> stable;
  size_t from = 0;
  for (const Letter& l : now) {
    const int slack = std::max(1, l.h / 6);
    while (from < before.size() && before[from].x < l.x - slack) ++from;
    for (size_t j = from; j < before.size() && before[j].x <= l.x + slack; ++j) {
      if (SameShape(l, before[j])) {
        stable.push_back(l);
        break;
      }
    }
  }
  return stable;
}

bool Neighbours(const Letter& a, const Letter& b) {
  const int low = std::min(a.h, b.h), high = std::max(a.h, b.h);
  if (high > low * 9 / 5) return false;
  const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y);
  if (overlap * 2 < low) return false;
  const int gap = b.x - a.right();
  return gap >= -low / 5 && gap <= high;
}

int Find(std::vector<int>& parent, int i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// Letters joined at the letter gap: a word, or a lone glyph.
struct Group {
  std::vector<const Letter*> letters;
  int x0, y0, x1, y1;
  int letter_height;  // median
  bool word;          // letters enough, and wide enough, to be print
};

Group MakeGroup(std::vector<const Letter*> letters) {
  Group g{std::move(letters), 0, 0, 0, 0, 0, false};
  g.x0 = g.letters[0]->x;
  g.y0 = g.letters[0]->y;
  g.x1 = g.letters[0]->right();
  g.y1 = g.letters[0]->bottom();
  std::vector<int> heights;
  for (const Letter* l : g.letters) {
    g.x0 = std::min(g.x0, l->x);
    g.y0 = std::min(g.y0, l->y);
    g.x1 = std::max(g.x1, l->right());
    g.y1 = std::max(g.y1, l->bottom());
    heights.push_back(l->h);
  }
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  g.letter_height = heights[heights.size() / 2];
  g.word = g.letters.size() >= 2 && g.x1 - g.x0 >= g.letter_height * kMinWordWidth;
  return g;
}

// A word and what follows it at a word's gap on the same band: the next
// word, or a glyph too short to be a line of its own (the 9 of PLATFORM 9,
// the 12 of GATE 12). Two lone glyphs never make a line this way.
bool SameLine(const Group& a, const Group& b) {
  if (!a.word && !b.word) return false;
  const int low = std::min(a.letter_height, b.letter_height);
  const int high = std::max(a.letter_height, b.letter_height);
  if (high > low * 9 / 5) return false;
  const int overlap = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (overlap * 2 < low) return false;
  const int gap = std::max(a.x0, b.x0) - std::min(a.x1, b.x1);
  return gap >= 0 && gap <= high * kMaxWordGap;
}

// Lines among one level's letters of one polarity.
void GroupIntoLines(std::vector<Letter> letters, bool light_on_dark,
                    std::vector<TextLine>* lines) {
  std::sort(letters.begin(), letters.end(),
            [](const Letter& a, const Letter& b) { return a.x < b.x; });
  std::vector<int> parent(letters.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (size_t i = 0; i < letters.size(); ++i) {
    const int reach = letters[i].right() + letters[i].h * 9 / 5;
    for (size_t j = i + 1; j < letters.size() && letters[j].x <= reach; ++j) {
      if (Neighbours(letters[i], letters[j])) parent[Find(parent, i)] = Find(parent, j);
    }
  }
  std::vector<std::vector<const Letter*>> members(letters.size());
  for (size_t i = 0; i < letters.size(); ++i) members[Find(parent, i)].push_back(&letters[i]);
  std::vector<Group> groups;
  for (auto& m : members) {
    if (!m.empty()) groups.push_back(MakeGroup(std::move(m)));
  }
  // Words, and glyphs beside them, joined across word gaps.
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.x0 < b.x0; });
  std::vector<int> line_of(groups.size());
  std::iota(line_of.begin(), line_of.end(), 0);
  for (size_t i = 0; i < groups.size(); ++i) {
    for (size_t j = i + 1; j < groups.size(); ++j) {
      if (groups[j].x0 > groups[i].x1 + groups[i].letter_height * 9 / 5 * kMaxWordGap) break;
      if (SameLine(groups[i], groups[j])) line_of[Find(line_of, i)] = Find(line_of, j);
    }
  }
  std::vector<std::vector<const Group*>> joined(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) joined[Find(line_of, i)].push_back(&groups[i]);
  for (const auto& parts : joined) {
    bool word = false;
    for (const Group* g : parts) word = word || g->word;
    if (!word) continue;
    std::vector<const Letter*> group;
    for (const Group* g : parts) group.insert(group.end(), g->letters.begin(), g->letters.end());
    int x0 = group[0]->x, y0 = group[0]->y, x1 = group[0]->right(), y1 = group[0]->bottom();
    std::vector<int> heights;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Letter* l : group) {
      x0 = std::min(x0, l->x);
      y0 = std::min(y0, l->y);
      x1 = std::max(x1, l->right());
      y1 = std::max(y1, l->bottom());
      heights.push_back(l->h);
      const double cx = l->x + l->w / 2.0, cy = l->y + l->h / 2.0;
      sx += cx;
      sy += cy;
      sxx += cx * cx;
      sxy += cx * cy;
    }
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const int letter_height = heights[heights.size() / 2];
    const double n = static_cast<double>(group.size());
    const double spread = sxx - sx * sx / n;
    double angle = spread > 0 ? std::atan((sxy - sx * sy / n) / spread) * 180 / M_PI : 0;
    if (std::abs(angle) > kMaxTiltDegrees) continue;
    TextLine line;
    line.x = x0 * kShrink;
    line.y = y0 * kShrink;
    line.width = (x1 - x0) * kShrink;
    line.height = (y1 - y0) * kShrink;
    line.letter_height = letter_height * kShrink;
    line.letters = static_cast<int>(group.size());
    line.angle_degrees = angle;
    line.light_on_dark = light_on_dark;
    lines->push_back(line);
  }
}

double Overlap(const TextLine& a, const TextLine& b) {
  const cv::Rect ra(a.x, a.y, a.width, a.height), rb(b.x, b.y, b.width, b.height);
  const double common = (ra & rb).area();
  return common / std::min(ra.area(), rb.area());
}

// The same line comes out at several levels (and its letters' holes at the
// other polarity): the one with most letters stands for them all.
std::vector<TextLine> Distinct(std::vector<TextLine> lines, size_t max_lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const TextLine& a, const TextLine& b) {
    if (a.letters != b.letters) return a.letters > b.letters;
    return a.width * a.height > b.width * b.height;
  });
  std::vector<TextLine> kept;
  for (const TextLine& line : lines) {
    if (kept.size() >= max_lines) break;
    bool seen = false;
    for (const TextLine& k : kept) seen = seen || Overlap(line, k) > 0.5;
    if (!seen) kept.push_back(line);
  }
  return kept;
}

cv::Mat Wrap(const GrayView& frame) {
  return cv::Mat(frame.height, frame.width, CV_8UC1, const_cast<uint8_t*>(frame.pixels));
}

// Black letters on white, at the threshold that parts the line's own
// letters from their ground: the scene in the margin plays no part in it.
void Binarize(const cv::Rect& inside, cv::Mat* cut) {
  cv::Mat ignored;
  const double level = cv::threshold((*cut)(inside), ignored, 0, 255,
                                     cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::threshold(*cut, *cut, level, 255, cv::THRESH_BINARY);
}

// Dark parts that reach the edge of the cut, or lie wholly in its margin,
// are the panel's rim or the scene around it, not letters of the line: the
// engine would read them as bars and specks.
void ClearAround(const cv::Rect& inside, cv::Mat* cut) {
  cv::Mat ink = 255 - *cut;
  cv::Mat labels, stats, centroids;
  const int parts = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<bool> clear(parts, false);
  for (int i = 1; i < parts; ++i) {
    const int* stat = stats.ptr<int>(i);
    const cv::Rect part(stat[cv::CC_STAT_LEFT], stat[cv::CC_STAT_TOP], stat[cv::CC_STAT_WIDTH],
                        stat[cv::CC_STAT_HEIGHT]);
    clear[i] = part.x == 0 || part.y == 0 || part.br().x >= cut->cols ||
               part.br().y >= cut->rows || (part & inside).empty();
  }
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    uint8_t* pixel = cut->ptr<uint8_t>(y);
    for (int x = 0; x < labels.cols; ++x) {
      if (clear[label[x]]) pixel[x] = 255;
    }
  }
}

bool Valid(const GrayView& frame) {
  return frame.pixels != nullptr && frame.width > 0 && frame.height > 0;
}

}  // namespace

Status FindTextLines(const GrayView& frame, size_t max_lines, std::vector<TextLine>* lines) {
  lines->clear();
  if (!Valid(frame)) return Status::InvalidArgument("not a valid grey frame");
  // Sessions already read frames side by side: no OpenCV worker threads.
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
  try {
    // Too small to hold a letter (and to shrink).
    if (frame.width < kMinLetterHeight || frame.height < kMinLetterHeight) return Status::Ok();
    cv::Mat small;
    cv::resize(Wrap(frame), small, cv::Size(frame.width / kShrink, frame.height / kShrink), 0, 0,
               cv::INTER_AREA);
    double darkest = 0, lightest = 0;
    cv::minMaxLoc(small, &darkest, &lightest);
    if (lightest - darkest < kMinContrast) return Status::Ok();

    std::vector<TextLine> found;
    cv::Mat cut, labels, stats, centroids;
    for (const bool light : {true, false}) {
      std::vector<Letter> before;  // the letters of the level below
      for (int level = static_cast<int>(darkest) + kLevelStep / 2;
           level < static_cast<int>(lightest); level += kLevelStep) {
        cv::threshold(small, cut, level, 255, light ? cv::THRESH_BINARY : cv::THRESH_BINARY_INV);
        const int parts = cv::connectedComponentsWithStats(cut, labels, stats, centroids, 8,
                                                           CV_32S);
        std::vector<Letter> letters;
        for (int i = 1; i < parts; ++i) {
          const int* stat = stats.ptr<int>(i);
          if (!LooksLikeLetter(stat, small.cols, small.rows)) continue;
          letters.push_back({stat[cv::CC_STAT_LEFT], stat[cv::CC_STAT_TOP],
                             stat[cv::CC_STAT_WIDTH], stat[cv::CC_STAT_HEIGHT]});
        }
        std::sort(letters.begin(), letters.end(),
                  [](const Letter& a, const Letter& b) { return a.x < b.x; });
        GroupIntoLines(StableLetters(letters, before), light, &found);
        before = std::move(letters);
      }
    }
    *lines = Distinct(std::move(found), max_lines);
  } catch (const cv::Exception& e) {
    lines->clear();
    return Status::Internal(std::string("text line search failed: ") + e.what());
  }
  return Status::Ok();
}

Status CutTextLine(const GrayView& frame, const TextLine& line, int letter_height,
                   LineImage* out) {
  *out = LineImage();
  if (!Valid(frame)) return Status::InvalidArgument("not a valid grey frame");
  if (line.letter_height <= 0 || letter_height <= 0) {
    return Status::InvalidArgument("a line needs a letter height");
  }
  try {
    const int margin_y = line.letter_height * 2 / 5, margin_x = line.letter_height * 4 / 5;
    const cv::Rect box = cv::Rect(line.x - margin_x, line.y - margin_y,
                                  line.width + 2 * margin_x, line.height + 2 * margin_y) &
                         cv::Rect(0, 0, frame.width, frame.height);
    if (box.empty()) return Status::InvalidArgument("line outside the frame");
    cv::Mat cut = Wrap(frame)(box).clone();
    if (std::abs(line.angle_degrees) > 1) {
      const cv::Point2f centre(cut.cols / 2.0f, cut.rows / 2.0f);
      const cv::Mat turn = cv::getRotationMatrix2D(centre, line.angle_degrees, 1.0);
      cv::warpAffine(cut, cut, turn, cut.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    if (line.light_on_dark) cv::bitwise_not(cut, cut);
    const double scale =
        std::clamp(static_cast<double>(letter_height) / line.letter_height, 0.25, 4.0);
    cv::resize(cut, cut, cv::Size(), scale, scale, scale > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
    const cv::Rect inside =
        cv::Rect(cvRound((line.x - box.x) * scale), cvRound((line.y - box.y) * scale),
                 cvRound(line.width * scale), cvRound(line.height * scale)) &
        cv::Rect(0, 0, cut.cols, cut.rows);
    if (inside.empty()) return Status::InvalidArgument("line too small");
    Binarize(inside, &cut);
    ClearAround(inside, &cut);
    const int border = letter_height / 4;
    cv::copyMakeBorder(cut, cut, border, border, border, border, cv::BORDER_CONSTANT,
                       cv::Scalar(255));
    out->width = cut.cols;
    out->height = cut.rows;
    out->pixels.assign(cut.data, cut.data + cut.total());
  } catch (const cv::Exception& e) {
    *out = LineImage();
    return Status::Internal(std::string("cutting a text line failed: ") + e.what());
  }
  return Status::Ok();
}

}  // namespace perception
}  // namespace zorvik
