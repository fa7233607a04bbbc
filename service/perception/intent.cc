// Transcript to intent; see intent.h.
#include "perception/intent.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <vector>

#include "perception/grammar.h"

namespace zorvik {
namespace perception {
namespace {

bool Has(const std::set<std::string>& words, std::initializer_list<const char*> any) {
  for (const char* w : any) {
    if (words.count(w) != 0) return true;
  }
  return false;
}

}  // namespace

const char* IntentName(Intent intent) {
  switch (intent) {
    case Intent::kDescribe: return "describe";
    case Intent::kColours: return "colours";
    case Intent::kBrightness: return "brightness";
    case Intent::kFaces: return "faces";
    case Intent::kText: return "text";
    case Intent::kWhatDidISay: return "what-did-i-say";
    case Intent::kRejected: return "rejected";
  }
  return "rejected";
}

Intent IntentOfTranscript(const std::string& transcript) {
  static const std::vector<std::string> kVocabulary = QuestionWords();
  std::string lower = transcript;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::istringstream in(lower);
  std::set<std::string> words;
  std::string word;
  while (in >> word) {
    // Any word outside the questions: not a question.
    if (!std::binary_search(kVocabulary.begin(), kVocabulary.end(), word)) {
      return Intent::kRejected;
    }
    words.insert(word);
  }
  // Most specific first: "what did I say" before "what does it say", the
  // topic words before the "see" every describe question has.
  if (Has(words, {"did"}) && Has(words, {"say"})) return Intent::kWhatDidISay;
  if (Has(words, {"read", "text", "say"})) return Intent::kText;
  if (Has(words, {"colour", "color", "colours", "colors"})) return Intent::kColours;
  if (Has(words, {"bright", "dark"})) return Intent::kBrightness;
  if (Has(words, {"faces", "people", "anybody", "anyone", "somebody", "someone"})) {
    return Intent::kFaces;
  }
  if (Has(words, {"see", "describe", "front", "picture", "image", "photo", "scene"})) {
    return Intent::kDescribe;
  }
  return Intent::kRejected;
}

}  // namespace perception
}  // namespace zorvik
