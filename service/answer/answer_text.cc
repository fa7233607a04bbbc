// Answer sentences; see answer_text.h.
#include "answer/answer_text.h"

#include <vector>

namespace zorvik {
namespace perception {

// Turns an intent and what was seen in a frame into the sentence to speak. AnswerText first
// settles the answers that need no picture, then the case of no frame, and only then reads the
// Seen. The looked, failed and unavailable bits there decide whether a finding, a failed look or a
// look this build lacks is voiced. The helpers build the phrases for counts, colours and words,
// and nothing here changes shared state.
const char kWhatICanAnswer[] =
    "Sorry, I did not catch a question I can answer. You can ask: what do you see, "
    "what colours do you see, is it bright or dark, how many faces do you see, "
    "read the text for me, or what did I say.";

namespace {

std::string Count(int n) {
  static const char* const kWords[] = {"no",      "one",     "two",     "three",    "four",
                                       "five",    "six",     "seven",   "eight",    "nine",
                                       "ten",     "eleven",  "twelve",  "thirteen", "fourteen",
                                       "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
                                       "twenty"};
  // Zero gives "no", so a count of 0 reads "no faces". 20 is still a word, while 21 and negative
  // numbers come out as digits.
  if (n >= 0 && n <= 20) return kWords[n];
  return std::to_string(n);
}

std::string Faces(int n) { return Count(n) + (n == 1 ? " face" : " faces"); }

// The separator goes before each item but the first, and " and " only before the last: three items
// give "red, green and blue", one stands alone, and an empty list gives an empty string.
std::string JoinWithAnd(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// "mostly green" or "green and white"; empty when no colour stands out.
std::string ColourPhrase(const ColourSummary& summary) {
  if (summary.colours.empty()) return "";
  // Only the first entry is tested, so the colour with the largest share has to come first. Shares
  // of 0.5 and 0.3 name the first colour alone, as "mostly"; 0.4 and 0.3 name both.
  if (summary.colours[0].share >= 0.5) return "mostly " + summary.colours[0].name;
  std::vector<std::string> names;
  for (const ColourShare& c : summary.colours) names.push_back(c.name);
  return JoinWithAnd(names);
}

std::string WithArticle(const std::string& phrase) {
  const char first = phrase.empty() ? 'x' : phrase[0];
  const bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u';
  return (vowel ? "an " : "a ") + phrase;
}

std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Each sentence starts with a space because Describe appends the result right after its full stop.
// Failed and unavailable looks are worded apart, since only a failed one may succeed later.
std::string Failures(const Seen& seen) {
  std::string out;
  if (seen.failed & kLookFaces) out += " I could not look for faces just now.";
  if (seen.failed & kLookText) out += " I could not read the text just now.";
  if (seen.unavailable & kLookFaces) out += " I cannot look for faces in this build.";
  if (seen.unavailable & kLookText) out += " I cannot read text in this build.";
  return out;
}

std::string Describe(const Seen& seen) {
  const bool faces_known = (seen.looked & kLookFaces) != 0;
  const bool text_known = (seen.looked & kLookText) != 0;
  const std::string colours = (seen.looked & kLookColours) ? ColourPhrase(seen.colours) : "";
  std::string out;
  if (faces_known && seen.faces > 0) {
    out = "I see " + Faces(seen.faces);
    if (!colours.empty()) out += " on " + WithArticle(colours) + " background";
  } else {
    out = colours.empty() ? "I see a picture" : "I see " + WithArticle(colours) + " picture";
  }
  std::vector<std::string> none;
  // An absence is listed only when its look ran; a zero count or an empty word list alone may just
  // mean that nobody looked. When there is text to read out, this list is not used.
  if (faces_known && seen.faces == 0) none.push_back("no faces");
  if (text_known && seen.text_words.empty()) none.push_back("no text");
  if (text_known && !seen.text_words.empty()) {
    out += ", and the text " + Words(seen.text_words);
  } else if (!none.empty()) {
    out += (faces_known && seen.faces > 0 ? ", and " : ", with ") + JoinWithAnd(none);
  }
  return out + "." + Failures(seen);
}

}  // namespace

std::string AnswerText(Intent intent, const std::string& said_before, bool has_frame,
                       const Seen& seen) {
  if (intent == Intent::kRejected) return kWhatICanAnswer;
  if (intent == Intent::kWhatDidISay) {
    if (said_before.empty()) return "I have not heard a question from you before this one.";
    return "You said: " + said_before + ".";
  }
  if (!has_frame) return "I have no picture to look at yet.";
  switch (intent) {
    case Intent::kDescribe:
      return Describe(seen);
    case Intent::kColours: {
      if (!(seen.looked & kLookColours)) return "I could not look at the colours just now.";
      const std::string phrase = ColourPhrase(seen.colours);
      if (phrase.empty()) return "I see many colours, and none stands out.";
      // Uses the same 0.5 limit as ColourPhrase, so a "mostly ..." phrase or a single colour gets
      // "It is" and a list of colours gets the plural sentence.
      if (seen.colours.colours.size() == 1 || seen.colours.colours[0].share >= 0.5) {
        return "It is " + phrase + ".";
      }
      return "The main colours are " + phrase + ".";
    }
    case Intent::kBrightness:
      if (!(seen.looked & kLookBrightness)) return "I could not look at the light just now.";
      switch (seen.colours.brightness) {
        case Brightness::kDark: return "It is dark.";
        case Brightness::kDim: return "It is rather dark.";
        case Brightness::kMedium: return "It is neither bright nor dark.";
        case Brightness::kBright: return "It is bright.";
      }
      return "It is neither bright nor dark.";
    case Intent::kFaces:
      // Unavailable is tested before looked: a look this build lacks has no looked bit either, and
      // would otherwise be reported as a passing failure.
      if (seen.unavailable & kLookFaces) return "I cannot look for faces in this build.";
      if (!(seen.looked & kLookFaces)) return "I could not look for faces just now.";
      return "I see " + Faces(seen.faces) + ".";
    case Intent::kText:
      if (seen.unavailable & kLookText) return "I cannot read text in this build.";
      if (!(seen.looked & kLookText)) return "I could not read the text just now.";
      if (seen.text_words.empty()) return "I see no text.";
      return "The text says " + Words(seen.text_words) + ".";
    // Both were answered above; the cases are here so that the switch names them, and they share
    // the fallback sentence below.
    case Intent::kWhatDidISay:
    case Intent::kRejected:
      break;
  }
  return kWhatICanAnswer;
}

}  // namespace perception
}  // namespace zorvik
