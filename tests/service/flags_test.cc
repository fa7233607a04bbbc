// zorvik-service's command line: each flag reaches its setting, bad input
// is refused with a line that names the flag, and --help and the
// documentation's table say what the table holds.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/service_flags.h"

namespace zorvik::cli {
namespace {

// Keeps the text written to the error stream beside the outcome, so that a failed expectation can
// print why the parse was refused.
struct ParseResult {
  Parsed parsed;
  std::string err;
};

// Runs the flags' table over a fake command line. Settings are written through `o` as the parse
// goes, so the caller can look at them afterwards, while refusals land in a string instead of on
// stderr.
ParseResult ParseArgs(std::vector<std::string> args, ServiceOptions* o) {
  std::vector<const char*> argv = {"zorvik-service"};
  // These pointers borrow from `args`, which is a by-value copy left unchanged until the function
  // returns, so they stay valid for the whole parse.
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream err;
  const Parsed parsed =
      Parse(ServiceFlags(o), "zorvik-service", static_cast<int>(argv.size()), argv.data(), err);
  return {parsed, err.str()};
}

TEST(ServiceFlagsTest, EachKindOfFlagReachesItsSetting) {
  ServiceOptions o;
  const ParseResult r = ParseArgs(
      {"--host", "0.0.0.0", "--port", "0", "--no-tls", "--allowed-origin", "https://a.test",
       "--allowed-origin", "https://b.test", "--max-speakers", "none", "--question-pause-ms",
       "0", "--decoder-wait-ms", "60000", "--api-key", "a-key-of-some-length", "--word-loop"},
      &o);
  ASSERT_EQ(r.parsed, Parsed::kOk) << r.err;
  EXPECT_EQ(o.server.host, "0.0.0.0");
  EXPECT_EQ(o.server.port, 0);
  EXPECT_TRUE(o.no_tls);
  // A repeated flag adds to the list in the order given; the second origin does not replace the
  // first.
  EXPECT_EQ(o.server.browser.allowed_origins,
            (std::vector<std::string>{"https://a.test", "https://b.test"}));
  // The word none is stored as -1, while a number such as the 12 below is stored as it is.
  EXPECT_EQ(o.server.hearing.max_speakers, -1);
  // Zero is accepted here although 10 is refused in the next test: the range is 0 by itself, or 20
  // to 10000.
  EXPECT_EQ(o.server.session.turn_end.question_pause_ms, 0);
  EXPECT_EQ(o.decoding.max_wait_ms, 60000);
  EXPECT_EQ(o.server.keys.size(), 1u);
  EXPECT_TRUE(o.word_loop);

  // A fresh set of options, so the -1 left by the first parse cannot be mistaken for a result of
  // this one.
  ServiceOptions speakers;
  ASSERT_EQ(ParseArgs({"--max-speakers", "12"}, &speakers).parsed, Parsed::kOk);
  EXPECT_EQ(speakers.server.hearing.max_speakers, 12);
}

TEST(ServiceFlagsTest, BadInputIsRefusedWithALineNamingTheFlag) {
  const struct {
    std::vector<std::string> args;
    // The start of the expected message. The two key cases stop after the flag's name, which
    // leaves the wording of the reason free.
    std::string said;
  } cases[] = {
      {{"--nope"}, "zorvik-service: unknown option --nope (see --help)\n"},
      {{"--port"}, "zorvik-service: --port needs a value (see --help)\n"},
      {{"--port", "65536"}, "zorvik-service: bad value for --port (0 to 65535)\n"},
      {{"--port", "80x"}, "zorvik-service: bad value for --port (0 to 65535)\n"},
      {{"--threads", ""}, "zorvik-service: bad value for --threads (1 to 64)\n"},
      {{"--max-speakers", "0"}, "zorvik-service: --max-speakers: auto, none, or 1 to 100000\n"},
      {{"--max-speakers", "many"}, "zorvik-service: --max-speakers: auto, none, or 1 to 100000\n"},
      {{"--question-pause-ms", "10"}, "zorvik-service: --question-pause-ms: 0, or 20 to 10000\n"},
      {{"--log-level", "loud"}, "zorvik-service: --log-level: unknown log level loud\n"},
      {{"--api-key", "short"}, "zorvik-service: --api-key: "},
      {{"--api-key-file", "/nonexistent/keys"}, "zorvik-service: --api-key-file: "},
      // The first bad flag stops the parse; those before it took effect.
      {{"--port", "1", "--port", "-1"}, "zorvik-service: bad value for --port (0 to 65535)\n"},
  };
  for (const auto& c : cases) {
    // Several cases begin with --port and share this trace; the message printed on a mismatch
    // tells them apart.
    SCOPED_TRACE(c.args[0]);
    ServiceOptions o;
    const ParseResult r = ParseArgs(c.args, &o);
    EXPECT_EQ(r.parsed, Parsed::kError);
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test: 0 on a match, npos otherwise.
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
  }
}

TEST(ServiceFlagsTest, HelpNamesEveryFlagWithinEightyColumns) {
  ServiceOptions o;
  const std::vector<Flag> flags = ServiceFlags(&o);
  std::ostringstream help;
  PrintHelp(flags, "zorvik-service: a local dialog service", help);
  std::istringstream lines(help.str());
  std::string line;
  while (std::getline(lines, line)) {
    // The size is in bytes and leaves out the newline, which getline has already removed.
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
  }
  for (const Flag& flag : flags) {
    // The space after the name matters: without it the entry for --api-key-file would also satisfy
    // the search for --api-key.
    EXPECT_NE(help.str().find("  " + flag.name + " "), std::string::npos) << flag.name;
    EXPECT_FALSE(flag.help.empty()) << flag.name;
  }
  // Asking for help after a valid flag still ends in kHelp, not kOk.
  EXPECT_EQ(ParseArgs({"--port", "1", "--help"}, &o).parsed, Parsed::kHelp);
  EXPECT_EQ(ParseArgs({"--help-markdown"}, &o).parsed, Parsed::kMarkdown);
}

// The table in docs/service.md is what --help-markdown prints: edit the
// flags' table and paste its output there.
TEST(ServiceFlagsTest, TheDocumentationsTableIsTheFlagsTable) {
  std::ifstream doc(std::string(ZORVIK_SOURCE_DIR) + "/docs/service.md");
  ASSERT_TRUE(doc) << "docs/service.md";
  std::string line;
  std::string table;
  bool inside = false;
  bool ended = false;
  while (std::getline(doc, line)) {
    // The end marker is tested before a line is added and the begin marker after, so neither
    // marker becomes part of the table.
    if (line == "<!-- flags: end -->") {
      // An end marker with no begin marker before it leaves this false, so swapped markers fail
      // the test just as missing ones do.
      ended = inside;
      break;
    }
    if (inside) table += line + "\n";
    if (line == "<!-- flags: begin -->") inside = true;
  }
  ASSERT_TRUE(ended) << "docs/service.md has no <!-- flags: begin --> ... end section";
  ServiceOptions o;
  std::ostringstream markdown;
  PrintMarkdown(ServiceFlags(&o), markdown);
  // The match is exact, down to spaces and the newline put back after each line.
  EXPECT_EQ(table, markdown.str())
      << "docs/service.md: replace the flags' table with zorvik-service --help-markdown";
}

}  // namespace
}  // namespace zorvik::cli
