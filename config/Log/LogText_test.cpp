/*
 * Pins the exact text of the log line pieces: tags, version, escapes and the timestamp's form.
 */
#include "config/Log/LogText.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(LogText, TagsByExactValue) {
  struct Case {
    int severity;
    unsigned facility;
    const char* tags;
  };
  // The last four rows cover the number fallback: two facility bits together, no facility, and a
  // negative severity shown as unsigned.
  const Case cases[] = {
      {0, 0x1, "{dbg}{database}"},
      {1, 0x800, "{warn}{search}"},
      {2, 0x80000, "{err}{syncUI}"},
      {3, 0x40, "{inf}{qen-advise-sink}"},
      {5, 0x2, "{5}{sql}"},
      {0, 0x3, "{dbg}{3}"},
      {3, 0, "{inf}{0}"},
      {-1, 0x4, "{4294967295}{log}"},
  };
  for (const auto& c : cases) EXPECT_EQ(logText::severityFacilityTags(c.severity, c.facility), c.tags);
  EXPECT_EQ(logText::threadTag(4711), "(4711)");
  // The expected version is written out, so it must be updated along with the product's version
  // numbers.
  EXPECT_EQ(logText::versionText(), "ORB.VESK64 10.1.0.11267");
}

TEST(LogText, EscapesControlCharactersButTabsAndLineEnds) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" in one
  // piece would be the single character 0x1b.
  std::wstring text =
      L"a\x01"
      L"b\x07\t\r\n\x1f"
      L"c";
  logText::escapeControlCharacters(text);
  EXPECT_EQ(text, L"a\\x01b\\x07\t\r\n\\x1fc");
}

TEST(LogText, TimestampsHaveTheirFixedForm) {
  const std::string stamp = logText::timestamp();
  EXPECT_EQ(stamp.size(), 25u);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\])"))) << stamp;
}

}  // namespace
