// zorvikDemo asks the service spoken questions about a picture: each answer
// follows from what was said and what the picture shows, and the transcript
// reaches the demo through the SDK, partial while the user speaks and final
// at the end.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "process.h"

namespace {

using std::chrono::seconds;
using zorvike2e::Answers;
using zorvike2e::Count;
using zorviktest::Process;
using zorviktest::ProcessResult;

class UnderstandingTest : public zorvike2e::ServiceFixture {};

#ifdef ZORVIK_HAVE_PERCEPTION

// One demo per question, all at once, each in a session of its own; the
// cases have different intents, so the records tell them apart.
TEST_F(UnderstandingTest, EachQuestionIsAnsweredFromThePicture) {
  const struct {
    const char* question;  // samples/questions/*.pcm
    const char* picture;   // samples/pictures/*.jpg
    const char* intent;
    const char* transcript;
    const char* fact;  // in the answer
  } kCases[] = {
      {"colour", "green.jpg", "colours", "what colour is it", "green"},
      {"brightness", "dark.jpg", "brightness", "is it bright or dark", "dark"},
      {"faces", "face.jpg", "faces", "how many faces do you see", "one face"},
      {"text", "sign.jpg", "text", "read the text for me", "EMERGENCY EXIT"},
      {"describe", "bright.jpg", "describe", "describe the picture", "white"},
      {"off-topic", "green.jpg", "rejected", "", "You can ask"},
  };
  std::vector<std::unique_ptr<Process>> demos;
  for (const auto& c : kCases) {
    demos.push_back(StartDemo(
        {"--url", Url("ws"), "--mic_file",
         std::string(ZORVIK_SAMPLES_DIR) + "/questions/" + c.question + ".pcm", "--jpeg_file",
         std::string(ZORVIK_SAMPLES_DIR) + "/pictures/" + c.picture}));
  }
  std::vector<std::string> outputs;
  for (auto& demo : demos) {
    const ProcessResult result = demo->Wait(seconds(90));
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    outputs.push_back(result.out);
  }

  std::map<std::string, Json::Value> by_intent;
  for (const std::vector<Json::Value>& record : Records()) {
    const std::vector<Json::Value> answers = Answers(record);
    ASSERT_EQ(answers.size(), 1u);
    ExpectStoredAnswer(answers[0]);
    EXPECT_EQ(answers[0]["hearing"], answers[0]["intent"] == "rejected" ? "rejected" : "recognized");
    by_intent[answers[0]["intent"].asString()] = answers[0];
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.question);
    ASSERT_EQ(by_intent.count(c.intent), 1u);
    const Json::Value& answer = by_intent[c.intent];
    EXPECT_EQ(answer["transcript"], c.transcript);
    EXPECT_NE(answer["text"].asString().find(c.fact), std::string::npos) << answer["text"];
  }

  // The SDK hands the demo the transcripts: partial ones while the user
  // speaks, then the final one, which carries the intent.
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(kCases[i].question);
    EXPECT_EQ(Count(outputs[i], "\"final\":true,\"intent\":\"" + std::string(kCases[i].intent)),
              1)
        << outputs[i];
    if (std::string(kCases[i].intent) != "rejected") {
      EXPECT_GE(Count(outputs[i], "\"final\":false"), 1) << outputs[i];
    }
  }
}

#endif  // ZORVIK_HAVE_PERCEPTION

// Whatever this build can recognize, the demo's default turn still completes
// and its answer says what the picture shows.
TEST_F(UnderstandingTest, TheDefaultTurnIsAnsweredFromThePicture) {
  const ProcessResult demo = RunDemo({"--url", Url("ws")});
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  const std::vector<Json::Value> answers = Answers(Record());
  ASSERT_EQ(answers.size(), 1u);
  ExpectStoredAnswer(answers[0]);
  const std::string text = answers[0]["text"].asString();
  EXPECT_EQ(text.rfind("I see ", 0), 0u) << text;
  EXPECT_NE(text.find("blue"), std::string::npos) << text;
#ifdef ZORVIK_HAVE_PERCEPTION
  EXPECT_EQ(answers[0]["intent"], "describe");
  EXPECT_EQ(answers[0]["transcript"], "what do you see in this picture");
#endif
}

}  // namespace
