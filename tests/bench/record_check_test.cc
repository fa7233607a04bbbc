// bench_load's reading of the service's records: answers against what the
// client received, and how each asked question was heard, for records with
// and without the newer answer-line members.
#include "record_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace zorvikbench {
namespace {

// Feeds hand-made answers and record lines to CompareAnswers, ReadServiceRecords and CheckHearing,
// and checks the counts and times that come back. The two hearing tests work from tables: each row
// becomes one JSON line in a session file and one ReceivedAnswer with the same ids, size and hash,
// so that line and answer can be paired. This helper gives every answer the task id "t", which
// leaves the round id to tell them apart. The expected delays are differences between the round
// microsecond figures set in the tests.
ReceivedAnswer Answer(const std::string& round, uint64_t bytes, const std::string& sha,
                      bool cut = false) {
  ReceivedAnswer answer;
  answer.task_id = "t";
  answer.round_id = round;
  answer.bytes = bytes;
  answer.sha256 = sha;
  answer.cut = cut;
  return answer;
}

TEST(RecordCheckTest, CutAnswersAreWholeOrShortAtTheClientNeverMissing) {
  const std::vector<ReceivedAnswer> sent = {
      Answer("whole", 10, "a"),         Answer("gone", 10, "b"),
      Answer("cut-absent", 10, "c", true), Answer("cut-short", 10, "d", true),
      Answer("cut-whole", 10, "e", true),  Answer("cut-longer", 10, "f", true)};
  // Two sent answers are left out and a stray one is added, so pairing by position would go wrong;
  // the ids have to decide.
  const std::vector<ReceivedAnswer> received = {
      Answer("whole", 10, "a"), Answer("cut-short", 4, "x"), Answer("cut-whole", 10, "e"),
      Answer("cut-longer", 12, "y"), Answer("stray", 3, "z")};
  const AnswerCheck check = CompareAnswers(sent, received);
  EXPECT_EQ(check.matched, 2);        // whole, cut-whole
  EXPECT_EQ(check.cut_otherwise, 2);  // cut-absent, cut-short
  EXPECT_EQ(check.missing, 1);        // gone
  // A cut excuses fewer bytes, not more: 12 received against 10 sent is a difference even though
  // the answer was cut.
  EXPECT_EQ(check.differing, 1);      // cut-longer
  EXPECT_EQ(check.unknown, 1);        // stray
  // The total fits the 10 bytes of "gone" plus the 2 by which "cut-longer" is off. The shortfalls
  // of the cut answers, 10 and 6, would by themselves exceed it.
  EXPECT_EQ(check.lost_bytes, 12u);
  // One fault each for the missing, the differing and the unknown answer; the two cut short or
  // absent add none.
  EXPECT_EQ(check.faults.size(), 3u);
}

TEST(RecordCheckTest, EachAskedQuestionIsHeardRightOrHasAReason) {
  // One session's answer lines: older ones without `unheard`, newer with.
  const std::string dir = zorviktest::MakeTempDir();
  // With no directory the path built below would start at the file system's root, so the test
  // stops here.
  ASSERT_FALSE(dir.empty());
  const struct {
    const char* line;
    int question;  // asked: 0 describe, 1 off-topic, 2 a file of no known intent
    const char* reason;  // "" heard right; null: not counted as known
  } kCases[] = {
      {R"("hearing":"recognized","intent":"describe")", 0, ""},
      {R"("hearing":"rejected","intent":"rejected")", 1, ""},
      {R"("hearing":"recognized","intent":"faces")", 0, "misheard"},
      {R"("hearing":"recognized","intent":"text")", 1, "taken-as-question"},
      {R"("hearing":"rejected","intent":"rejected")", 0, "rejected"},
      {R"("hearing":"nothing")", 0, "nothing"},
      {R"("hearing":"not-recognized")", 0, "not-recognized"},
      {R"("hearing":"not-recognized","unheard":"busy","decoder_wait_ms":0)", 0, "busy"},
      {R"("hearing":"not-recognized","unheard":"behind","decoder_wait_ms":900)", 1, "behind"},
      {R"("hearing":"recognized","intent":"describe")", 2, nullptr},
  };
  std::string record;
  std::vector<ReceivedAnswer> received;
  int round = 0;
  for (const auto& c : kCases) {
    const std::string id = "r" + std::to_string(round++);
    // The row's members go in the middle of the object, so each must be a list of JSON members
    // without a comma at either end.
    record += R"({"event":"answer","task_id":"t","round_id":")" + id +
              R"(","bytes":1,"sha256":"s",)" + c.line +
              R"(,"stages":{"first_sent_us":5000,"transcript_us":3000}})" + "\n";
    ReceivedAnswer answer = Answer(id, 1, "s");
    answer.question = c.question;
    answer.speech_end_us = 1000;
    answer.first_byte_us = 9000;
    received.push_back(answer);
  }
  zorviktest::WriteFile(dir + "/session-1.jsonl", record);
  const ServiceRecords records = ReadServiceRecords(dir);
  // Must stop the test on a mismatch, because the next lines index into turns.
  ASSERT_EQ(records.turns.size(), std::size(kCases));
  EXPECT_EQ(records.turns[7].unheard, "busy");
  // Row 6 has no decoder_wait_ms. It reads as -1, not 0, because 0 is a real wait, as row 7 shows.
  EXPECT_EQ(records.turns[6].decoder_wait_ms, -1);

  // The third question keeps its default intent: it stands for the file of no known intent that
  // the last row asks.
  std::vector<SpokenQuestion> questions(3);
  questions[0].intent = "describe";
  questions[1].intent = "rejected";
  const HearingCheck check = CheckHearing(records, received, questions);
  EXPECT_EQ(check.questions, static_cast<int>(std::size(kCases)));
  // The row with the null reason is still a question asked, but cannot be judged: 10 questions, 9
  // with a known intent.
  EXPECT_EQ(check.intent_known, static_cast<int>(std::size(kCases)) - 1);
  // The describe row, and the off-topic row whose rejection is the right outcome. With the seven
  // rows that have a reason, this accounts for all 9 known ones.
  EXPECT_EQ(check.heard_right, 2);
  std::map<std::string, int> expected;
  for (const auto& c : kCases) {
    if (c.reason != nullptr && *c.reason != '\0') ++expected[c.reason];
  }
  EXPECT_EQ(check.not_heard, expected);
  // Only the two rows that carry the member count; the wait of 0 is kept and the absent ones add
  // nothing.
  EXPECT_EQ(check.decoder_wait_ms, (std::vector<int64_t>{0, 900}));
  // Speech ends at 1000 in every row, so the delays are 3000 - 1000, 5000 - 1000 and 9000 - 1000.
  // Rows that were not heard count here too.
  EXPECT_EQ(check.to_transcript_us, std::vector<int64_t>(std::size(kCases), 2000));
  EXPECT_EQ(check.to_first_sent_us, std::vector<int64_t>(std::size(kCases), 4000));
  EXPECT_EQ(check.voice_to_voice_us, std::vector<int64_t>(std::size(kCases), 8000));
  std::filesystem::remove_all(dir);
}

// Per intent asked: voice to voice, the answer text after the turn's end
// (only where the line has both stages) and how the picture's facts came.
TEST(RecordCheckTest, FiguresPerIntentAsked) {
  const std::string dir = zorviktest::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const struct {
    int question;  // 0 describe, 1 colours
    const char* members;
    // Differs from row to row, so that a figure filed under the wrong intent or in the wrong order
    // shows.
    int64_t first_byte_us;
  } kCases[] = {
      {0, R"("stages":{"turn_end_us":2000,"text_us":2003},)"
          R"("picture_facts":{"picture":1,"ready":true,"waited":false})", 9000},
      {0, R"("stages":{"turn_end_us":2000,"text_us":2250},)"
          R"("picture_facts":{"picture":2,"ready":false,"waited":false,)"
          R"("looked_by_answer":["faces","text"]})", 6000},
      {1, R"("stages":{"turn_end_us":2000},"picture_facts":{"picture":1,"ready":true})", 4000},
      {1, R"("stages":{"text_us":2000})", 5000},  // a service that records no picture
  };
  std::string record;
  std::vector<ReceivedAnswer> received;
  int round = 0;
  for (const auto& c : kCases) {
    const std::string id = "r" + std::to_string(round++);
    record += R"({"event":"answer","task_id":"t","round_id":")" + id +
              R"(","bytes":1,"sha256":"s","hearing":"recognized",)" + c.members + "}\n";
    ReceivedAnswer answer = Answer(id, 1, "s");
    answer.question = c.question;
    answer.speech_end_us = 1000;
    answer.first_byte_us = c.first_byte_us;
    received.push_back(answer);
  }
  zorviktest::WriteFile(dir + "/session-1.jsonl", record);
  std::vector<SpokenQuestion> questions(2);
  questions[0].intent = "describe";
  questions[1].intent = "colours";
  const HearingCheck check = CheckHearing(ReadServiceRecords(dir), received, questions);
  ASSERT_EQ(check.by_intent.size(), 2u);
  const HearingCheck::ByIntent& describe = check.by_intent.at("describe");
  EXPECT_EQ(describe.voice_to_voice_us, (std::vector<int64_t>{8000, 5000}));
  // 2003 - 2000 and 2250 - 2000, from the service's own stages; the client's times play no part.
  EXPECT_EQ(describe.text_after_turn_end_us, (std::vector<int64_t>{3, 250}));
  EXPECT_EQ(describe.used_picture, 2);
  EXPECT_EQ(describe.picture_ready, 1);
  // Counts answers, not looks: the second row lists both faces and text and still adds one.
  EXPECT_EQ(describe.looked_by_answer, 1);
  const HearingCheck::ByIntent& colours = check.by_intent.at("colours");
  EXPECT_EQ(colours.voice_to_voice_us, (std::vector<int64_t>{3000, 4000}));
  // One colours row has only the turn's end and the other only the text, so neither gives a
  // difference.
  EXPECT_TRUE(colours.text_after_turn_end_us.empty());
  // The last row has no picture_facts, so it counts for the voice delay but not as an answer that
  // used a picture.
  EXPECT_EQ(colours.used_picture, 1);
  EXPECT_EQ(colours.picture_ready, 1);
  EXPECT_EQ(colours.looked_by_answer, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorvikbench
