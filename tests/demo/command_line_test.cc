// The demo's command line: accepted and rejected lines, messages, status.
#include <gtest/gtest.h>

#include "demo_harness.h"

namespace zorviktest {
namespace {

// Runs the demo with given arguments and compares its exit status, its output and the
// conversations recorded. Most lines sit in one table, where each row becomes a test of its own;
// two further tests cover the output folders and instance counts that are too large. Both output
// streams are compared whole in the table, so a changed word in the demo's messages has to be
// changed here too.
const char kUsage[] =
    "params is not valid.\n"
    "Usage:\n"
    "  --thread_count <default is 1.>\n"
    "  --url <The url of server, default is wss://localhost:18443/api-ws/v1/inference>\n"
    "  --apikey <The apikey associated with the account>\n"
    "  --app_id <The ID of application>\n"
    "  --workspace_id <>\n"
    "  --mode <>\n"
    "  --workspace <>\n"
    "  --mic_file <WAV audio file that simulates human speech>\n"
    "  --model <The name of LLM, can not be filled>\n"
    "  --log_level <verbose,debug,info,warn,error,none>\n"
    "  --debug_path <>\n"
    "  --output_path <>\n"
    "eg:\n"
    "  ./zorvikDemo --apikey xxxxxxx --app_id xxxx --workspace_id xxxxxxx --workspace "
    "qz_resources_latest_20260127/resources_aec_kws_vad_android/ --mic_file "
    "what_do_you_see_cn.pcm --debug_path tmp --output_path tmp --jpeg_file test480P_47K.jpg\n"
    "\n";

// One message serves for all three values, so a row that expects it does not show which of them
// was empty.
const char kKeyMissing[] = "APP_ID or WORKSPACE_ID or API_KEY is empty!!!\n";
const char kDone[] = "ConversationMultiInstances exit.\n";

struct LineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // whole standard output
  std::string err;  // whole standard error
};

// Accepted rows ask for 0 instances, so the demo prints its closing line and creates no
// conversation. The application and workspace ids may be left out, but are refused when given as
// empty. Checks go key, microphone file, picture, and the first failure is the only one reported.
// An option without its value ends parsing before those checks, so that message goes to standard
// output and standard error stays empty.
std::vector<LineCase> LineCases() {
  const std::string usage = kUsage;
  // An option takes the next token whatever it looks like: in "--apikey --url u" the key is
  // "--url" and "u" is skipped as a stray. An unknown option is skipped alone, so "--bogus" does
  // not swallow "--mic_file". A count is read up to the first character that does not fit: " 0x5"
  // gives 0, not 5, and "many" gives 0 as well.
  return {
      {"NoArguments", {}, 255, usage, kKeyMissing},
      {"KeyAndFilesSuffice", {"--apikey", "k", "--mic_file", "m", "--jpeg_file", "j",
                              "--thread_count", "0"}, 0, kDone, ""},
      {"EmptyAppId", {"--apikey", "k", "--app_id", "", "--mic_file", "m", "--jpeg_file", "j"},
       255, usage, kKeyMissing},
      {"EmptyWorkspaceId", {"--apikey", "k", "--workspace_id", "", "--mic_file", "m",
                            "--jpeg_file", "j"}, 255, usage, kKeyMissing},
      {"EmptyKey", {"--apikey", "", "--mic_file", "m", "--jpeg_file", "j"}, 255, usage,
       kKeyMissing},
      {"MissingLastValue", {"--apikey", "k", "--mic_file", "m", "--jpeg_file"}, 255,
       "invalid params...\n" + usage, ""},
      {"MissingValueStopsParsing", {"--thread_count"}, 255, "invalid params...\n" + usage, ""},
      {"EqualsFormIsNotAnOption", {"--apikey=k", "--mic_file", "m", "--jpeg_file", "j"}, 255,
       usage, kKeyMissing},
      {"OnlyFirstFailureReported", {"--apikey", "k"}, 255, usage, "mic_fpath is empty!!!\n"},
      {"JpegRequired", {"--apikey", "k", "--mic_file", "m"}, 255, usage,
       "jpeg_fpath is empty!!!\n"},
      {"JpegRequiredInPushToTalk", {"--apikey", "k", "--mic_file", "m", "--mode", "push2talk"},
       255, usage, "jpeg_fpath is empty!!!\n"},
      {"ValueStartingWithDashes", {"--apikey", "--url", "u", "--mic_file", "m", "--jpeg_file",
                                   "j", "--thread_count", "0"}, 0, kDone, ""},
      {"StrayTokensSkipped", {"stray", "--apikey", "k", "--bogus", "--mic_file", "m",
                              "--jpeg_file", "j", "--thread_count", "0"}, 0, kDone, ""},
      {"LastOccurrenceWins", {"--apikey", "k", "--mic_file", "m", "--jpeg_file", "j",
                              "--thread_count", "3", "--thread_count", "0"}, 0, kDone, ""},
      {"NonNumericCountIsZero", {"--apikey", "k", "--mic_file", "m", "--jpeg_file", "j",
                                 "--thread_count", "many"}, 0, kDone, ""},
      {"CountWithTrailingLetters", {"--apikey", "k", "--mic_file", "m", "--jpeg_file", "j",
                                    "--thread_count", " 0x5"}, 0, kDone, ""},
  };
}

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, PrintsAndExitsAsExpected) {
  const LineCase& c = GetParam();
  DemoFixture fixture;
  const DemoRun run = fixture.Run(c.args, "");
  // The exit code means something only if the demo ended by itself.
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exit_code, c.status);
  EXPECT_EQ(run.result.out, c.out);
  EXPECT_EQ(run.result.err, c.err);
  // Holds for accepted rows too, so a new row with a count above 0 does not belong in this table.
  EXPECT_TRUE(run.record.empty()) << "no conversation may be created";
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest, ::testing::ValuesIn(LineCases()),
                         [](const ::testing::TestParamInfo<LineCase>& p) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and made of letters, digits or underscores.
                           return p.param.name;
                         });

TEST(CommandLine, OutputFolderIsMadeEvenWhenTheLineIsRejected) {
  DemoFixture fixture;
  // No key is given, so the line is rejected, yet a folder is made for each occurrence of the
  // option and not just for the last.
  const DemoRun run = fixture.Run({"--output_path", "first", "--output_path", "second"}, "");
  EXPECT_EQ(run.result.exit_code, 255);
  EXPECT_TRUE(PathExists(fixture.Path("first")));
  EXPECT_TRUE(PathExists(fixture.Path("second")));
}

// Counts the machine cannot run (a negative count wraps to over four
// thousand million) are refused before any instance starts.
TEST(CommandLine, ImpossibleInstanceCountsAreRefusedUpFront) {
  for (const char* count : {"-1", "100000"}) {
    DemoFixture fixture;
    const DemoRun run = fixture.Run(DemoFixture::Required({"--thread_count", count}), "");
    ASSERT_TRUE(run.result.exited) << count;
    EXPECT_NE(run.result.exit_code, 0) << count;
    // Only a part of the message is looked for, so the test does not depend on the rest of its
    // wording.
    EXPECT_NE(run.result.err.find("is more than this machine can run"), std::string::npos)
        << run.result.err;
    EXPECT_TRUE(run.record.empty()) << count;
  }
}

}  // namespace
}  // namespace zorviktest
