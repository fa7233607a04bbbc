// What a recognized question asks for, from the words the grammar matched.
#ifndef ZORVIK_PERCEPTION_INTENT_H_
#define ZORVIK_PERCEPTION_INTENT_H_

#include <string>

namespace zorvik {
namespace perception {

enum class Intent {
  kDescribe,     // what is in the picture
  kColours,      // its main colours
  kBrightness,   // bright or dark
  kFaces,        // how many faces / is anybody there
  kText,         // read the text in it
  kWhatDidISay,  // repeat the last question heard
  kRejected,     // nothing the service answers
};

// A short lower-case name for logs and figures ("describe", "rejected", ...).
const char* IntentName(Intent intent);

// The intent of a transcript that is one whole question of the grammar (any
// case, single spaces or not): its rule's. Anything else is kRejected, never
// the nearest question.
Intent IntentOfTranscript(const std::string& transcript);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_INTENT_H_
