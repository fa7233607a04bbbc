// Transcript to intent; see intent.h.
#include "perception/intent.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "perception/grammar.h"

namespace zorvik {
namespace perception {

// Maps a transcript to an intent by exact lookup in a table of whole sentences, built from the
// grammar's rules on the first call and kept for later ones. The transcript is brought to the
// table's form, lower case with single blanks, before the lookup. The names given here are
// separate from the rule names: the rule "said" gives an intent logged as "what-did-i-say".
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
  // Each whole question of the grammar, with the intent of its rule.
  static const std::map<std::string, Intent> kSentences = [] {
    std::map<std::string, Intent> sentences;
    const struct {
      const char* rule;
      Intent intent;
    } kRules[] = {{"describe", Intent::kDescribe},     {"colours", Intent::kColours},
                  {"brightness", Intent::kBrightness}, {"faces", Intent::kFaces},
                  {"text", Intent::kText},             {"said", Intent::kWhatDidISay}};
    for (const auto& r : kRules) {
      // emplace keeps the first entry, so a sentence two rules both accept would go to the rule
      // listed earlier.
      for (const std::string& sentence : RuleSentences(r.rule)) sentences.emplace(sentence, r.intent);
    }
    return sentences;
  }();
  std::string lower = transcript;
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::istringstream in(lower);
  std::string sentence;
  // Splitting on whitespace drops leading, trailing and repeated blanks: "  Read  THE text" ends
  // up as "read the text".
  for (std::string word; in >> word;) sentence += (sentence.empty() ? "" : " ") + word;
  const auto found = kSentences.find(sentence);
  return found != kSentences.end() ? found->second : Intent::kRejected;
}

}  // namespace perception
}  // namespace zorvik
