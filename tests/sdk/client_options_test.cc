// The init parameters: what the SDK reads, what it refuses, and that the key
// stays out of the start document.
#include "client_options.h"

#include <gtest/gtest.h>

#include <string>

namespace convsdk {
namespace {

// Feeds init documents as C strings to ParseClientOptions and looks at the Status and the filled
// ClientOptions. One full document shows which values are read, which defaults stand in for values
// left out or given as -1, and what travels on in start_params. Log level names are tried through
// ParseLogLevel on its own. A table then pairs faulty documents with the code they must give, and
// the last test searches an error's text for the key. The tests share no state and open no
// connection.
TEST(ClientOptionsTest, ReadsTheDemosDocument) {
  // The pieces join into one JSON object followed by a newline. That trailing blank must be
  // accepted, while the refused documents below show that other text after the object is not.
  const char* kParams =
      "{\"url\":\"wss://localhost:18443/api-ws/v1/inference\",\"apikey\":\"secret-key\","
      "\"app_id\":\"a\",\"mode\":\"push_to_talk\",\"task_id\":\"T9\",\"log_level\":\"warn\","
      "\"debug_path\":\"/tmp/d\",\"save_log\":true,\"save_wav\":true,"
      "\"upstream\":{\"type\":\"AudioAndVideo\",\"audio_format\":\"raw-opus\",\"sample_rate\":-1},"
      "\"downstream\":{\"audio_format\":\"opus\",\"sample_rate\":48000},"
      "\"client_info\":{\"location\":{\"city_name\":\"杭州市\"}}}\n";
  ClientOptions options;
  ASSERT_TRUE(ParseClientOptions(kParams, &options).ok());
  EXPECT_TRUE(options.url.secure);
  EXPECT_EQ(options.url.host, "localhost");
  EXPECT_EQ(options.url.port, "18443");
  EXPECT_EQ(options.api_key, "secret-key");
  EXPECT_EQ(options.log_level, kConvLogLevelWarning);
  EXPECT_EQ(options.debug_path, "/tmp/d");
  EXPECT_TRUE(options.save_log);
  EXPECT_TRUE(options.save_wav);
  EXPECT_EQ(options.task_id, "T9");
  EXPECT_EQ(options.upstream_format, "raw-opus");
  EXPECT_EQ(options.upstream_rate, 16000) << "-1 means unset";
  EXPECT_EQ(options.downstream_format, "opus");
  EXPECT_EQ(options.downstream_rate, 48000);
  // The document names no timeouts, so these three are the defaults: 10 s to connect, a keepalive
  // every 5 s and 15 s until it gives up, which is three intervals.
  EXPECT_EQ(options.connect_timeout.count(), 10000);
  EXPECT_EQ(options.keepalive_interval.count(), 5000);
  EXPECT_EQ(options.keepalive_timeout.count(), 15000);
  EXPECT_TRUE(options.resume) << "version 2 is offered unless asked not to";
  // Everything but the key travels to the service.
  EXPECT_FALSE(options.start_params.isMember("apikey"));
  EXPECT_EQ(options.start_params["mode"], "push_to_talk");
  EXPECT_EQ(options.start_params["client_info"]["location"]["city_name"], "杭州市");
}

TEST(ClientOptionsTest, LogLevelNames) {
  const struct {
    const char* name;
    ConvLogLevel level;
  } kCases[] = {{"verbose", kConvLogLevelVerbose}, {"debug", kConvLogLevelDebug},
                {"info", kConvLogLevelInfo},       {"warn", kConvLogLevelWarning},
                {"warning", kConvLogLevelWarning}, {"error", kConvLogLevelError},
                {"none", kConvLogLevelNone}};
  for (const auto& c : kCases) {
    // Starts at a valid level, so for "verbose" the comparison alone would pass even if nothing
    // were written; the returned true is what proves that row.
    ConvLogLevel level = kConvLogLevelVerbose;
    EXPECT_TRUE(ParseLogLevel(c.name, &level)) << c.name;
    EXPECT_EQ(level, c.level) << c.name;
  }
  ConvLogLevel level;
  // Names match by exact case, and an empty name is refused rather than read as a default. Just
  // the return value counts here, as level was never set.
  EXPECT_FALSE(ParseLogLevel("INFO", &level));
  EXPECT_FALSE(ParseLogLevel("", &level));
}

// A document that does not parse, is no object or holds a value of the wrong type gives
// kInvalidParameter. A url that is absent, no string or of another scheme gives kInvalidUrl
// instead.
TEST(ClientOptionsTest, RefusedDocuments) {
  const struct {
    const char* params;
    ConvRetCode code;
  } kCases[] = {
      {"", kInvalidParameter},
      {"{", kInvalidParameter},
      {"[]", kInvalidParameter},
      {"{\"url\":\"ws://h/\"} x", kInvalidParameter},
      {"{}", kInvalidUrl},
      {"{\"url\":5}", kInvalidUrl},
      {"{\"url\":\"https://h/\"}", kInvalidUrl},
      {"{\"url\":\"ws://h/\",\"apikey\":7}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"log_level\":\"loud\"}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"save_wav\":1}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"resume\":\"no\"}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"debug_path\":[]}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"upstream\":\"pcm\"}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"downstream\":{\"sample_rate\":\"24000\"}}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"connect_timeout_ms\":0}", kInvalidParameter},
      {"{\"url\":\"ws://h/\",\"keepalive_timeout_ms\":\"5\"}", kInvalidParameter},
  };
  for (const auto& c : kCases) {
    ClientOptions options;
    const Status status = ParseClientOptions(c.params, &options);
    EXPECT_EQ(status.code(), c.code) << c.params;
  }
  ClientOptions options;
  // A null pointer is answered with the same code as unreadable text.
  EXPECT_EQ(ParseClientOptions(nullptr, &options).code(), kInvalidParameter);
}

TEST(ClientOptionsTest, ErrorsNeverQuoteTheKey) {
  ClientOptions options;
  // The key is well formed and the url is at fault, so the message has to explain a refusal of a
  // document that holds the key.
  const Status status =
      ParseClientOptions("{\"apikey\":\"sk-very-secret\",\"url\":\"ftp://x\"}", &options);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message().find("sk-very-secret"), std::string::npos);
}

}  // namespace
}  // namespace convsdk
