// The init parameters document that the demo hands to Connect, and its
// printed copy.
#include <gtest/gtest.h>

#include <regex>

#include "demo_harness.h"

namespace zorviktest {
namespace {

// The expected documents are compared byte for byte, with members in alphabetical order and the
// Chinese text as plain UTF-8 instead of escapes. This file must therefore stay saved as UTF-8.
const std::string kBiz =
    "\"biz_params\":{\"user_prompt_params\":{\"ai_name\":\"美人鱼仙子\",\"user_name\":\"毛毛怪\"}}";
const std::string kClient =
    "\"client_info\":{\"device\":{\"uuid\":\"dmjqa661599906\"},\"location\":{\"city_name\":"
    "\"杭州市\"},\"user_id\":\"tam61825047\"}";
// Copies a constant array from another source file. That is fine during static initialization,
// because the array itself needs no code to run first.
const std::string kKey = DemoFixture::kApiKey;

// Connect is refused so that the instance ends soon after it was given the text.
const char kRefuseConnect[] = "connect_result 14\n";

struct DocumentCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> args;
  std::string text;  // what Connect receives
};

// Every case passes --task_id, because without it the demo generates an id and the text could not
// be written down in advance. Each text ends with a newline, which belongs to what Connect
// receives.
std::vector<DocumentCase> DocumentCases() {
  // EveryOptionalMember shows that "16000abc" is read as 16000 and that a debug path also brings
  // save_log and save_wav. With pcm downstream, frame size and bit rate are left out although
  // given, while the transmit rate limit stays. A zero rate is written downstream but left out
  // upstream. --simple_log turns the log level to "none" even when --log_level says debug. The
  // model name multimodal-dialog adds no vrx members; the same name with a capital M does, so the
  // comparison is case-sensitive. A frame size of -5 is left out.
  return {
      {"Defaults",
       {"--task_id", "T"},
       "{\"apikey\":\"" + kKey + "\",\"app_id\":\"empty_app_id\"," + kBiz + "," + kClient +
           ",\"downstream\":{\"audio_format\":\"opus\",\"intermediate_text\":\"transcript,"
           "dialog\",\"sample_rate\":24000},\"log_level\":\"info\",\"mode\":\"full_duplex\","
           "\"task_id\":\"T\",\"upstream\":{\"audio_format\":\"raw-opus\",\"type\":"
           "\"AudioAndVideo\"},\"url\":\"wss://localhost:18443/api-ws/v1/inference\","
           "\"workspace_id\":\"empty_workspace_id\"}\n"},
      {"EveryOptionalMember",
       {"--task_id", "T", "--workspace", "ws", "--dialog_id", "dlg", "--debug_path", "dbg",
        "--model", "m2", "--up_sr", "16000abc", "--down_aformat", "raw-opus", "--down_sr",
        "16000", "--down_frame_size", "960", "--down_bitrate", "32000",
        "--down_transmit_rate_limit", "5", "--log_level", "debug", "--url", "ws://h/x",
        "--app_id", "A", "--workspace_id", "W", "--mode", "push2talk"},
       "{\"apikey\":\"" + kKey + "\",\"app_id\":\"A\"," + kBiz + "," + kClient +
           ",\"debug_path\":\"dbg\",\"dialog_id\":\"dlg\",\"downstream\":{\"audio_format\":"
           "\"raw-opus\",\"bit_rate\":32000,\"frame_size\":960,\"intermediate_text\":"
           "\"transcript,dialog\",\"sample_rate\":16000,\"transmit_rate_limit\":5},"
           "\"log_level\":\"debug\",\"mode\":\"push2talk\",\"save_log\":true,\"save_wav\":true,"
           "\"task_id\":\"T\",\"upstream\":{\"audio_format\":\"raw-opus\",\"sample_rate\":16000,"
           "\"type\":\"AudioAndVideo\"},\"url\":\"ws://h/x\",\"vrx_params\":{\"Start_model\":"
           "\"m2\"},\"vrx_rule\":{\"payload\":[\"Start_model\"]},\"workspace\":\"ws\","
           "\"workspace_id\":\"W\"}\n"},
      {"PcmDownstreamSimpleLogZeroRates",
       {"--task_id", "T", "--down_aformat", "pcm", "--down_frame_size", "960", "--down_bitrate",
        "32000", "--down_transmit_rate_limit", "7", "--down_sr", "0", "--up_sr", "0",
        "--simple_log", "1", "--log_level", "debug", "--model", "multimodal-dialog"},
       "{\"apikey\":\"" + kKey + "\",\"app_id\":\"empty_app_id\"," + kBiz + "," + kClient +
           ",\"downstream\":{\"audio_format\":\"pcm\",\"intermediate_text\":\"transcript,"
           "dialog\",\"sample_rate\":0,\"transmit_rate_limit\":7},\"log_level\":\"none\","
           "\"mode\":\"full_duplex\",\"task_id\":\"T\",\"upstream\":{\"audio_format\":"
           "\"raw-opus\",\"type\":\"AudioAndVideo\"},\"url\":\"wss://localhost:18443/api-ws/v1/"
           "inference\",\"workspace_id\":\"empty_workspace_id\"}\n"},
      {"ModelDifferingInCaseOnly",
       {"--task_id", "T", "--model", "Multimodal-dialog", "--down_frame_size", "-5"},
       "{\"apikey\":\"" + kKey + "\",\"app_id\":\"empty_app_id\"," + kBiz + "," + kClient +
           ",\"downstream\":{\"audio_format\":\"opus\",\"intermediate_text\":\"transcript,"
           "dialog\",\"sample_rate\":24000},\"log_level\":\"info\",\"mode\":\"full_duplex\","
           "\"task_id\":\"T\",\"upstream\":{\"audio_format\":\"raw-opus\",\"type\":"
           "\"AudioAndVideo\"},\"url\":\"wss://localhost:18443/api-ws/v1/inference\","
           "\"vrx_params\":{\"Start_model\":\"Multimodal-dialog\"},\"vrx_rule\":{\"payload\":"
           "[\"Start_model\"]},\"workspace_id\":\"empty_workspace_id\"}\n"},
  };
}

class InitParamsTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(InitParamsTest, ConnectGetsTheExactDocumentAndThePrintedCopyHidesTheKey) {
  const DocumentCase& c = GetParam();
  DemoFixture fixture;
  // The case's flags follow the required ones. The refused connect is enough here, as the document
  // has been handed over by then.
  const DemoRun run = fixture.Run(DemoFixture::Required(c.args), kRefuseConnect);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exit_code, 1) << "the refused connect fails the instance";
  const auto connects = run.Calls("connect");
  // Must stop the test on failure, since connects[0] is read next.
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["text"].asString(), c.text);

  std::string printed = c.text;
  // The expected print is derived from the sent text by swapping the key for four stars and its
  // last four characters. All else must be the same, including the document's own newline, so the
  // print ends with two.
  printed.replace(printed.find(kKey), kKey.size(), "****cdef");
  EXPECT_NE(run.result.out.find("init params: " + printed + "\n"), std::string::npos)
      << run.result.out;
  // Searches the whole output, not just the parameters line, so that no other message may show the
  // key.
  EXPECT_EQ(run.result.out.find(kKey), std::string::npos) << "the key was printed";
  EXPECT_NE(run.result.out.find("connect failed: 14 with double-1.0\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Documents, InitParamsTest, ::testing::ValuesIn(DocumentCases()),
                         [](const ::testing::TestParamInfo<DocumentCase>& p) {
                           return p.param.name;
                         });

TEST(InitParams, ShortKeyIsMaskedWholeAndKeyStartingWithDashesIsKept) {
  DemoFixture fixture;
  const DemoRun run = fixture.Run(
      {"--apikey", "--url", "ws://x/y", "--mic_file", "mic.pcm", "--jpeg_file", "pic.jpg"},
      kRefuseConnect);
  const auto connects = run.Calls("connect");
  ASSERT_EQ(connects.size(), 1u);
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(connects[0]["text"].asString(), doc));
  EXPECT_EQ(doc["apikey"].asString(), "--url");
  EXPECT_EQ(doc["url"].asString(), "wss://localhost:18443/api-ws/v1/inference");
  // A key of five characters is replaced by the stars alone. The longer key of the other tests
  // still shows its last four.
  EXPECT_NE(run.result.out.find("{\"apikey\":\"****\","), std::string::npos);
  EXPECT_EQ(run.result.out.find("--url"), std::string::npos);
}

TEST(InitParams, OneGeneratedTaskIdIsSharedByAllInstances) {
  DemoFixture fixture;
  const DemoRun run =
      fixture.Run(DemoFixture::Required({"--thread_count", "3"}), kRefuseConnect);
  std::vector<std::string> ids;
  // The refusal of one instance must not keep the others from connecting, so each of conversations
  // 0 to 2 has exactly one connect entry.
  for (int conv = 0; conv < 3; ++conv) {
    const auto connects = run.Calls("connect", conv);
    ASSERT_EQ(connects.size(), 1u) << conv;
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(connects[0]["text"].asString(), doc));
    ids.push_back(doc["task_id"].asString());
  }
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b. regex_match has to cover the whole id, so extra characters fail.
  EXPECT_TRUE(std::regex_match(
      ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ids[0];
  // Equality with the first id is enough, as that one has had its form checked.
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
}

// The flag conversion: only a number other than 0 turns the log callback on.
TEST(InitParams, MessageFlagFollowsAtoi) {
  // "true" has no leading digits, so atoi gives 0 and the callback stays off; "2" is as good as
  // "1".
  for (const auto& c : std::vector<std::pair<std::string, bool>>{
           {"true", false}, {"0", false}, {"1", true}, {"2", true}}) {
    // A new fixture for each value gives each run its own folder, so the record holds the entries
    // of that run alone.
    DemoFixture fixture;
    const DemoRun run = fixture.Run(DemoFixture::Required({"--message", c.first}), kRefuseConnect);
    const auto creates = run.Calls("create");
    ASSERT_EQ(creates.size(), 1u) << c.first;
    EXPECT_EQ(creates[0]["log_callback"].asBool(), c.second) << c.first;
  }
}

}  // namespace
}  // namespace zorviktest
