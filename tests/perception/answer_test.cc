// Answer sentences: the facts they state come only from stages that ran.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer/answer_text.h"

namespace zorvik {
namespace perception {
namespace {

// Tests the sentences AnswerText builds from an intent, the question said before, whether there is
// a frame, and the facts in a Seen. Each Seen is filled by hand, so no picture is opened and no
// search runs, and the tests share no state. Looked sets the two bit masks that tell a stage that
// ran from one that failed; the tests then fill in the matching findings. A bit in neither mask
// stands for a stage that was not run, which the answer must not present as having found nothing.
Seen Looked(unsigned looked, unsigned failed = 0) {
  Seen seen;
  seen.looked = looked;
  seen.failed = failed;
  return seen;
}

// Brightness is left out of the mask. The other three stages all have findings, so tests in which
// the picture must not count pass this value to show that none of it reaches the answer.
Seen GreenSignWithTwoFaces() {
  Seen seen = Looked(kLookColours | kLookFaces | kLookText);
  seen.colours.colours = {{"green", 0.7}, {"white", 0.2}};
  seen.faces = 2;
  seen.text_words = {"DOUBLE", "PARKING", "PROHIBITED"};
  return seen;
}

TEST(AnswerTextTest, StatesWhatWasSeenAndNothingElse) {
  Seen two_colours = Looked(kLookColours);
  // Neither colour dominates at 0.4 and 0.3, so both names are expected and "mostly" is not; green
  // at 0.7 against white at 0.2 is expected to give "mostly green".
  two_colours.colours.colours = {{"orange", 0.4}, {"blue", 0.3}};
  Seen no_faces_no_text = Looked(kLookColours | kLookFaces | kLookText);
  no_faces_no_text.colours.colours = {{"gray", 0.9}};
  // Faces are in the failed mask only, so the answer must admit the failure and not report a
  // count.
  Seen faces_failed = Looked(kLookColours | kLookText, kLookFaces);
  faces_failed.colours.colours = {{"blue", 0.8}};
  Seen one_face = Looked(kLookFaces);
  one_face.faces = 1;
  Seen dark = Looked(kLookBrightness);
  dark.colours.brightness = Brightness::kDark;
  Seen bright = Looked(kLookBrightness);
  bright.colours.brightness = Brightness::kBright;
  Seen text = Looked(kLookText);
  text.text_words = {"EXIT"};

  const struct {
    const char* name;
    Intent intent;
    Seen seen;
    std::vector<std::string> says;
    // The spaces in " face " matter: without them it would match inside "could not look for
    // faces", which the same case expects.
    std::vector<std::string> never;
  } kCases[] = {
      {"describe all", Intent::kDescribe, GreenSignWithTwoFaces(),
       {"I see two faces on a mostly green background, and the text DOUBLE PARKING PROHIBITED."},
       {}},
      {"describe nothing found", Intent::kDescribe, no_faces_no_text,
       {"mostly gray picture", "no faces and no text"}, {"the text"}},
      {"describe, face search failed", Intent::kDescribe, faces_failed,
       {"mostly blue", "could not look for faces"}, {"no faces", " face "}},
      {"colours, two", Intent::kColours, two_colours, {"orange and blue"}, {"mostly"}},
      {"colours, not looked", Intent::kColours, Looked(0), {"could not"}, {"mostly", "It is"}},
      {"dark", Intent::kBrightness, dark, {"It is dark."}, {"bright"}},
      {"bright", Intent::kBrightness, bright, {"It is bright."}, {"dark"}},
      {"one face", Intent::kFaces, one_face, {"I see one face."}, {"faces"}},
      {"faces failed", Intent::kFaces, Looked(0, kLookFaces), {"could not look for faces"},
       {"no faces", "one", "see"}},
      {"text", Intent::kText, text, {"The text says EXIT."}, {}},
      {"no text", Intent::kText, Looked(kLookText), {"I see no text."}, {}},
      {"text failed", Intent::kText, Looked(0, kLookText), {"could not read"}, {"no text"}},
  };
  for (const auto& c : kCases) {
    const std::string answer = AnswerText(c.intent, "", true, c.seen);
    for (const std::string& s : c.says) EXPECT_NE(answer.find(s), std::string::npos) << c.name
                                                                                      << ": "
                                                                                      << answer;
    for (const std::string& s : c.never) EXPECT_EQ(answer.find(s), std::string::npos) << c.name
                                                                                      << ": "
                                                                                      << answer;
  }
}

TEST(AnswerTextTest, WithoutAFramePictureQuestionsSaySoAndDoNotGuess) {
  for (Intent intent : {Intent::kDescribe, Intent::kColours, Intent::kBrightness, Intent::kFaces,
                        Intent::kText}) {
    // Even a filled-in Seen is ignored: there was no frame to see it on.
    EXPECT_EQ(AnswerText(intent, "", false, GreenSignWithTwoFaces()),
              "I have no picture to look at yet.")
        << IntentName(intent);
  }
}

TEST(AnswerTextTest, WhatDidISayRepeatsTheQuestionBefore) {
  // No frame and an empty Seen: this answer needs only the earlier question.
  EXPECT_EQ(AnswerText(Intent::kWhatDidISay, "what colour is it", false, Seen()),
            "You said: what colour is it.");
  const std::string none = AnswerText(Intent::kWhatDidISay, "", true, Seen());
  EXPECT_NE(none.find("not heard"), std::string::npos) << none;
}

TEST(AnswerTextTest, RejectedSpeechIsToldWhatCanBeAsked) {
  const std::string answer = AnswerText(Intent::kRejected, "", true, GreenSignWithTwoFaces());
  EXPECT_EQ(answer, kWhatICanAnswer);
  // The equality alone would hold whatever the constant said, so the loop checks that it names
  // each kind of question.
  for (const char* q : {"what do you see", "colours", "bright or dark", "faces", "read the text",
                        "what did I say"}) {
    EXPECT_NE(answer.find(q), std::string::npos) << q;
  }
  // A green sign was passed in, but rejected speech must get no picture facts.
  EXPECT_EQ(answer.find("green"), std::string::npos);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
