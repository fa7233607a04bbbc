// API key checks and the start parameters the service accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "net/api_keys.h"
#include "dialog/protocol.h"

namespace zorvik {
namespace {

using Verdict = ApiKeys::Verdict;

// One key set, filled through both Add and AddList, is checked against a table of headers, so each
// row differs only in how the header is written.
TEST(ApiKeysTest, AuthorizationHeaderTable) {
  ApiKeys keys;
  ASSERT_TRUE(keys.Add("sk-first-key-123").ok());
  // The blank after the comma belongs to neither key: the table below accepts "third-key-789"
  // without it.
  ASSERT_TRUE(keys.AddList("second-key-456, third-key-789").ok());
  ASSERT_EQ(keys.size(), 3u);
  struct Case {
    const char* header;
    Verdict want;
  };
  // The verdicts separate three kinds of failure. A header that is empty or all blanks is missing;
  // one without the scheme, a blank and something after it is malformed; one of the right shape
  // whose key is not held exactly is refused. A blank after the key is dropped, but a tab does not
  // count as the separator.
  const Case cases[] = {
      {"Bearer sk-first-key-123", Verdict::kAccepted},
      {"Bearer second-key-456", Verdict::kAccepted},
      {"Bearer third-key-789 ", Verdict::kAccepted},
      {"", Verdict::kMissing},
      {"   ", Verdict::kMissing},
      {"sk-first-key-123", Verdict::kMalformed},
      {"Basic c2stZmlyc3Q=", Verdict::kMalformed},
      // The scheme's case does not matter (RFC 7235), the key's does.
      {"bearer sk-first-key-123", Verdict::kAccepted},
      {"BEARER second-key-456", Verdict::kAccepted},
      {"bEaReR third-key-789", Verdict::kAccepted},
      {"Bearersk-first-key-123", Verdict::kMalformed},
      {"Bearer\tsk-first-key-123", Verdict::kMalformed},
      {"Bearer ", Verdict::kMalformed},
      {"Bearer sk-first-key-12", Verdict::kRefused},      // a prefix
      {"Bearer sk-first-key-1234", Verdict::kRefused},    // longer
      {"Bearer SK-FIRST-KEY-123", Verdict::kRefused},     // case matters
      {"Bearer sk-first key-123", Verdict::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(keys.Check(c.header), c.want) << c.header;

  // An empty key set does not mean open access: a well-formed header is still refused.
  ApiKeys none;
  EXPECT_EQ(none.Check("Bearer sk-first-key-123"), Verdict::kRefused);
}

TEST(ApiKeysTest, BadKeysAreRefusedWithoutRepeatingThem) {
  ApiKeys keys;
  // Each value breaks a different rule: too short, a blank inside, 300 characters long, a tab
  // inside. "has blank inside" is longer than the accepted "second-key-456", so its length is not
  // what refuses it.
  for (const std::string& bad : {std::string("short"), std::string("has blank inside"),
                                 std::string(300, 'k'), std::string("tab\tkey-long")}) {
    Status status = keys.Add(bad);
    EXPECT_FALSE(status.ok());
    // The message must explain the refusal without quoting the key, since error text tends to end
    // up in logs.
    EXPECT_EQ(status.message().find(bad), std::string::npos);
  }
  EXPECT_EQ(keys.size(), 0u);
}

TEST(ApiKeysTest, KeyFileSkipsCommentsAndNamesTheBadLine) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/zorvik-keys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/keys";
  {
    // The inner scope closes the stream, which flushes the text to disk before AddFile reads it.
    std::ofstream out(path);
    // Four lines: a comment, an empty line, a key with blanks around it and a key ending in CRLF.
    // Only the last two give keys, and the checks below show that the blanks and the carriage
    // return are stripped.
    out << "# service keys\n\n  key-from-file-1  \nkey-from-file-2\r\n";
  }
  ApiKeys keys;
  ASSERT_TRUE(keys.AddFile(path).ok());
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.Check("Bearer key-from-file-1"), Verdict::kAccepted);
  EXPECT_EQ(keys.Check("Bearer key-from-file-2"), Verdict::kAccepted);
  {
    std::ofstream out(path, std::ios::app);
    out << "bad\n";
  }
  Status status = keys.AddFile(path);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find(":5:"), std::string::npos) << status.message();
  EXPECT_FALSE(keys.AddFile(path + ".missing").ok());
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(SessionParamsTest, DefaultsAndTheDemosDocument) {
  SessionParams p;
  // An empty object is a valid start: each member may be left out, and the checks below pin some
  // of the defaults.
  ASSERT_TRUE(ParseSessionParams(Json::Value(Json::objectValue), &p).ok());
  EXPECT_EQ(p.mode, DialogMode::kFullDuplex);
  EXPECT_EQ(p.downstream.codec, AudioCodec::kPcm);
  EXPECT_EQ(p.downstream.sample_rate, 24000);
  EXPECT_FALSE(p.want_transcript);

  Json::Value demo;
  // The document also carries members such as "type" and "client_info" that no check below looks
  // at; they must not make the parse fail.
  ASSERT_TRUE(ParseJsonObject(
      R"({"mode":"push2talk","task_id":"t","upstream":{"type":"AudioAndVideo",)"
      R"("audio_format":"raw-opus"},"downstream":{"sample_rate":24000,"audio_format":"opus",)"
      R"("intermediate_text":"transcript,dialog","frame_size":960,"bit_rate":32000,)"
      R"("transmit_rate_limit":8000},"client_info":{"location":{"city_name":"x"}}})",
      &demo));
  Status status = ParseSessionParams(demo, &p);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(p.mode, DialogMode::kPushToTalk);
  EXPECT_EQ(p.task_id, "t");
  EXPECT_EQ(p.upstream_format, "raw-opus");
  // The document gives no upstream rate, and 0 stands for that. The refusals table rejects a
  // written 0, so the two cannot be confused.
  EXPECT_EQ(p.upstream_rate, 0);
  EXPECT_EQ(p.downstream.codec, AudioCodec::kOpus);
  // 960 samples at 24000 Hz make a frame of 40 ms, one of the durations Opus allows.
  EXPECT_EQ(p.downstream.frame_samples, 960);
  EXPECT_EQ(p.downstream.bit_rate, 32000);
  EXPECT_EQ(p.transmit_rate_limit, 8000);
  // One comma-separated member, "transcript,dialog", sets both flags.
  EXPECT_TRUE(p.want_transcript);
  EXPECT_TRUE(p.want_dialog_text);
}

// Every refusal is a failed 1002 at start (see SessionBadInputTest), both
// for members of the wrong kind and for values out of range.
TEST(SessionParamsTest, RefusalsTable) {
  // Rows with a number of the right kind fail on its value. For Opus, 22050 is not a rate the
  // codec supports, and 500 samples is no valid frame length at the default 24000 Hz, where 20 ms
  // is 480. 4294967296 is 2^32, which would wrap to 0 if cut to 32 bits.
  const char* refused[] = {
      R"({"mode":"walkie_talkie"})",
      R"({"mode":1})",
      R"({"task_id":7})",
      R"({"upstream":"pcm"})",
      R"({"upstream":{"sample_rate":"16000"}})",
      R"({"downstream":{"audio_format":"mp3"}})",
      R"({"downstream":{"audio_format":"opus","sample_rate":22050}})",
      R"({"downstream":{"audio_format":"opus","frame_size":500}})",
      R"({"downstream":{"audio_format":"raw-opus","bit_rate":100}})",
      R"({"downstream":{"audio_format":"pcm","sample_rate":1000}})",
      R"({"downstream":{"sample_rate":24000.5}})",
      R"({"downstream":{"intermediate_text":true}})",
      R"({"dialog_id":["d"]})",
      R"({"downstream":{"frame_size":"480"}})",
      R"({"downstream":{"bit_rate":32000.5}})",
      R"({"downstream":{"transmit_rate_limit":true}})",
      R"({"downstream":{"sample_rate":4294967296}})",
      R"({"downstream":"opus"})",
      // A number present is meant: zero or less is never read as absent.
      R"({"downstream":{"sample_rate":-24000}})",
      R"({"downstream":{"sample_rate":0}})",
      R"({"downstream":{"audio_format":"opus","frame_size":-5}})",
      R"({"downstream":{"audio_format":"pcm","frame_size":0}})",
      R"({"downstream":{"audio_format":"opus","bit_rate":-1}})",
      R"({"downstream":{"audio_format":"opus","bit_rate":0}})",
      R"({"downstream":{"transmit_rate_limit":-1}})",
      R"({"downstream":{"transmit_rate_limit":0}})",
      R"({"upstream":{"sample_rate":-16000}})",
      R"({"upstream":{"sample_rate":0}})",
  };
  for (const char* text : refused) {
    Json::Value params;
    // The text must be good JSON, so that the refusal expected below comes from ParseSessionParams
    // and not from a syntax error.
    ASSERT_TRUE(ParseJsonObject(text, &params)) << text;
    SessionParams p;
    Status status = ParseSessionParams(params, &p);
    EXPECT_FALSE(status.ok()) << text;
    EXPECT_FALSE(status.message().empty());
  }
  // The member has the right kind here, a string; its 200 characters are what gets it refused.
  std::string long_id = R"({"dialog_id":")" + std::string(200, 'd') + "\"}";
  Json::Value params;
  ASSERT_TRUE(ParseJsonObject(long_id, &params));
  SessionParams p;
  EXPECT_FALSE(ParseSessionParams(params, &p).ok());
}

}  // namespace
}  // namespace zorvik
