// Text in the health answer: whatever bytes a path holds, the answer stays
// JSON a parser accepts.
#include <gtest/gtest.h>

#include <string>

#include "commands/health.h"

namespace ravlin {
namespace {

TEST(JsonEscape, KeepsTextAndEscapesWhatJsonMust) {
  const struct {
    const char* label;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain", "/srv/mirror 1", "/srv/mirror 1"},
      {"quote and backslash", "C:\\m\"1", "C:\\\\m\\\"1"},
      {"controls", "a\tb\nc\x01", "a\\u0009b\\u000ac\\u0001"},
      {"a NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a stray byte",
       "a\xFF"
       "b",
       "a\\ufffdb"},
      {"a cut sequence", "a\xE2\x82", "a\\ufffd\\ufffd"},
      {"an overlong slash", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"a surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    // The label names the failing case in the output, since every case runs inside one test.
    EXPECT_EQ(json_escape(c.text), c.escaped) << c.label;
  }
}

}  // namespace
}  // namespace ravlin
