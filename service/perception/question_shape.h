// Where a hypothesis stands against the questions the grammar accepts: the
// turn may end early only after a whole question, and later when a longer
// question could still follow ("what do you see" ... "in this picture").
#ifndef ZORVIK_PERCEPTION_QUESTION_SHAPE_H_
#define ZORVIK_PERCEPTION_QUESTION_SHAPE_H_

#include <string>

namespace zorvik {
namespace perception {

enum class QuestionShape {
  kNone,          // no question starts so (off-topic words, nothing heard)
  kUnfinished,    // the start of a question, not a whole one
  kWholeOpen,     // a whole question that a longer one begins with
  kWholeClosed,   // a whole question nothing in the grammar extends
};

const char* QuestionShapeName(QuestionShape shape);

// The shape of `words` (the decoder's best path so far; any case, fillers
// such as <sil> ignored). Thread-safe.
QuestionShape ShapeOfWords(const std::string& words);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_QUESTION_SHAPE_H_
