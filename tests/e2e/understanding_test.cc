// zorvikDemo asks the service spoken questions about a picture: each answer
// follows from what was said and what the picture shows, and the transcript
// reaches the demo through the SDK, partial while the user speaks and final
// at the end.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <iterator>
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

// What the record says of the picture's facts holds together: an answer to
// a question about the picture says which picture it used; facts ready
// when the answer came to them (the final transcript, which follows the
// turn's end by as long as the decoders lag) were found before its text,
// and the answer then looked at nothing itself; an answer that waited for the look running at the turn's
// end took its facts from it, and an answer without either looked itself.
void ExpectPictureFactsAgree(const Json::Value& answer) {
  const std::string intent = answer["intent"].asString();
  const Json::Value& facts = answer["picture_facts"];
  if (intent == "rejected" || intent == "what-did-i-say") {
    EXPECT_FALSE(answer.isMember("picture_facts")) << answer;
    return;
  }
  ASSERT_TRUE(facts.isObject()) << answer;
  EXPECT_GE(facts["picture"].asInt(), 1) << answer;
  if (facts["ready"].asBool()) {
    EXPECT_FALSE(facts["waited"].asBool()) << answer;
    EXPECT_FALSE(facts.isMember("looked_by_answer")) << answer;
    EXPECT_LE(facts["looked_us"].asInt64(), answer["stages"]["text_us"].asInt64()) << answer;
  } else if (facts["waited"].asBool()) {
    EXPECT_TRUE(facts["looked_us"].isInt64()) << answer;
    EXPECT_FALSE(facts.isMember("looked_by_answer")) << answer;
  } else {
    EXPECT_TRUE(facts.isMember("looked_by_answer")) << answer;
  }
}

class UnderstandingTest : public zorvike2e::ServiceFixture {
 protected:
  // A decoder for every demo of the table, all speaking at once. Six demos
  // and eight decoders load the machine (more so under a sanitizer), and a
  // demo held off the CPU for long must not make a second turn: two seconds
  // mid-question would end the turn by the muted-microphone rule and split
  // the question, fifteen between the answer and its leaving would end an
  // empty turn. Neither is what this test is about.
  UnderstandingTest() {
    extra_service_args_ = {"--recognizers", "8", "--audio-gap-ms", "10000",
                           "--no-speech-timeout-ms", "60000"};
  }
};



#ifdef ZORVIK_HAVE_PERCEPTION

// One demo per question, all at once, each in a session of its own and
// told apart by its task id. Recognition is not perfect (bench_perception
// measures how often it is right); what must hold is that every answer
// follows from what was heard and seen, and that the sample questions are
// mostly understood.
TEST_F(UnderstandingTest, EachQuestionIsAnsweredFromThePicture) {
  const struct {
    const char* question;  // samples/questions/*.pcm
    const char* picture;   // samples/pictures/*.jpg
    const char* intent;
    const char* fact;  // in the answer when the question was understood
  } kCases[] = {
      {"colour", "green.jpg", "colours", "green"},
      {"brightness", "dark.jpg", "brightness", "dark"},
      {"faces", "face.jpg", "faces", "one face"},
      {"text", "sign.jpg", "text", "EMERGENCY EXIT"},
      {"describe", "bright.jpg", "describe", "white"},
      {"off-topic", "green.jpg", "rejected", "You can ask"},
  };
  std::vector<std::unique_ptr<Process>> demos;
  for (const auto& c : kCases) {
    // The samples are PCM and say so (the demo's default declares raw-opus).
    demos.push_back(StartDemo(
        {"--url", Url("ws"), "--task_id", std::string("task-") + c.question, "--up_aformat",
         "pcm", "--mic_file",
         std::string(ZORVIK_SAMPLES_DIR) + "/questions/" + c.question + ".pcm", "--jpeg_file",
         std::string(ZORVIK_SAMPLES_DIR) + "/pictures/" + c.picture},
        zorvike2e::kKey, {}, std::string("demo-") + c.question));
  }
  std::vector<std::string> outputs;
  for (auto& demo : demos) {
    const ProcessResult result = demo->Wait(seconds(90));
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    outputs.push_back(result.out);
  }

  std::map<std::string, Json::Value> by_task;
  for (const std::vector<Json::Value>& record : Records()) {
    const std::vector<Json::Value> answers = Answers(record);
    std::string lines;
    for (const Json::Value& answer : answers) lines += answer.toStyledString();
    ASSERT_EQ(answers.size(), 1u) << lines;
    ExpectStoredAnswer(answers[0]);
    by_task[answers[0]["task_id"].asString()] = answers[0];
  }
  int understood = 0;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.question);
    ASSERT_EQ(by_task.count(std::string("task-") + c.question), 1u);
    const Json::Value& answer = by_task[std::string("task-") + c.question];
    const std::string intent = answer["intent"].asString();
    const std::string text = answer["text"].asString();
    ASSERT_TRUE(answer["hearing"] == "recognized" || answer["hearing"] == "rejected")
        << answer["hearing"] << "\n" << ServiceLog();
    EXPECT_EQ(answer["transcript"].asString().empty(), intent == "rejected") << answer;
    ExpectPictureFactsAgree(answer);
    if (intent == c.intent) {
      ++understood;
      EXPECT_NE(text.find(c.fact), std::string::npos) << text;
    } else if (intent == "rejected") {
      EXPECT_NE(text.find("You can ask"), std::string::npos) << text;
    }
    // The SDK hands the demo the transcripts; the final one carries the
    // intent, and partials come while a question is spoken.
    EXPECT_EQ(Count(outputs[i], "\"final\":true,\"intent\":\"" + intent), 1) << outputs[i];
    if (intent != "rejected") {
      EXPECT_GE(Count(outputs[i], "\"final\":false"), 1) << outputs[i];
    }
  }
  // The off-topic sentence is rejected, and most questions are understood.
  EXPECT_EQ(by_task["task-off-topic"]["intent"], "rejected");
  EXPECT_GE(understood, 5) << ServiceLog();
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
  // The demo sends its picture from the start, five seconds before it
  // speaks: the picture was looked at before the question ended, and the
  // answer looked at nothing after it.
  const Json::Value& facts = answers[0]["picture_facts"];
  EXPECT_EQ(facts["ready"], true) << answers[0];
  EXPECT_EQ(facts["picture"], 1) << answers[0];  // the same bytes every 500 ms: one picture
  ExpectPictureFactsAgree(answers[0]);
#ifdef ZORVIK_HAVE_PERCEPTION
  EXPECT_EQ(answers[0]["intent"], "describe");
  EXPECT_EQ(answers[0]["transcript"].asString().rfind("what do you see", 0), 0u)
      << answers[0]["transcript"];
#endif
}

}  // namespace
