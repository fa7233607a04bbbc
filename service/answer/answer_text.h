// The spoken answer: one or two plain sentences for espeak-ng, built only
// from what was heard and what was actually seen.
#ifndef ZORVIK_ANSWER_ANSWER_TEXT_H_
#define ZORVIK_ANSWER_ANSWER_TEXT_H_

#include <string>

#include "perception/intent.h"
#include "perception/looker.h"

namespace zorvik {
namespace perception {

// What the service answers, said when a question is rejected.
extern const char kWhatICanAnswer[];

// `said_before`: for kWhatDidISay, the transcript of the question heard
// before it (empty if none). `has_frame`: a good camera frame was there to
// look at; `seen` is what LookForIntent(intent) found on it. A stage that
// did not run is never reported as a finding (no "no faces" without a face
// search).
std::string AnswerText(Intent intent, const std::string& said_before, bool has_frame,
                       const Seen& seen);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_ANSWER_ANSWER_TEXT_H_
