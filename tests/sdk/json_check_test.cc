// The quick document check may only vouch for what the strict reader takes.
#include "json_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol_codec.h"

namespace convsdk {
namespace {

bool StrictlyOneObject(const std::string& text) {
  Json::Value value;
  std::string error;
  return ParseStrictJson(text.data(), text.data() + text.size(), &value, &error) &&
         value.isObject();
}

bool Quick(const std::string& text) { return IsPlainJsonObject(text.data(), text.size()); }

const std::string kPicture =
    "{\"type\":\"update_info\",\"parameters\":{\"images\":[{\"type\":\"base64\",\"value\":\"" +
    std::string(4099, 'Q') + "+/9j==\",\"width\":480,\"height\":720}]}}";

TEST(JsonCheckTest, VouchesForPlainObjects) {
  const std::string kPlain[] = {
      "{}",
      " {\"a\" : [1, -2, 0.5, -0.25, true, false, null, \"x\", {}, []]}\n",
      "{\"a\":\"tab\\t quote\\\" slash\\/ back\\\\ \\u00e9 \\u20AC\"}",
      "{\"a\":{\"a\":{\"a\":1}},\"b\":\"\xe6\x9d\xad\"}",
      kPicture,
  };
  for (const std::string& text : kPlain) {
    EXPECT_TRUE(Quick(text)) << text.substr(0, 80);
    EXPECT_TRUE(StrictlyOneObject(text)) << text.substr(0, 80);
  }
}

// Not vouched for: either invalid, or valid in ways the strict reader
// alone judges (its verdict then stands, whichever it is).
TEST(JsonCheckTest, LeavesTheRestToTheStrictReader) {
  const std::string kUnsure[] = {
      "",
      "[1]",
      "\"text\"",
      "{\"a\":1}{",
      "{\"a\":1} x",
      "{\"a\":1,}",
      "{'a':1}",
      "// c\n{\"a\":1}",
      "{\"a\":1,\"a\":2}",              // a key twice
      "{\"a\":1,\"\\u0061\":2}",        // the same key, escaped
      "{\"a\":1e3}",                    // exponents
      "{\"a\":12345678901234567890}",  // more digits than a double holds
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":-}",
      "{\"a\":\"\\ud83d\\ude00\"}",     // a surrogate pair
      "{\"a\":\"\\x\"}",
      "{\"a\":\"line\nbreak\"}",       // a raw control character
      "{\"a\":\"no end}",
      "{\"a\":tru}",
      std::string(65, '[') + std::string(65, ']'),
      "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}",  // deeper than checked
  };
  for (const std::string& text : kUnsure) EXPECT_FALSE(Quick(text)) << text;
}

// Whatever the check vouches for, the strict reader takes: documents made
// by breaking a valid one at random places.
TEST(JsonCheckTest, NeverVouchesForWhatTheStrictReaderRefuses) {
  const std::string base =
      "{\"a\":[1,-2.5,true,null,{\"b\":\"c\\n\\u00e9\"}],\"d\":{\"e\":\"" + std::string(40, 'x') +
      "\"},\"f\":0}";
  const std::string alphabet = "{}[]\":,\\ 0123456789.-+eEtrufalsn\x01\xc3";
  std::mt19937 random(7);
  int vouched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    if (!Quick(text)) continue;
    ++vouched;
    ASSERT_TRUE(StrictlyOneObject(text)) << text;
  }
  EXPECT_GT(vouched, 0);  // the edits left some documents valid
}

}  // namespace
}  // namespace convsdk
