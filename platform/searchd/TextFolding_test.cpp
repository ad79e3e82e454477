/*
 * Checks word splitting and folding on a table of texts. The word list is compared with the
 * expected words, and the joined text with those same words put together by single spaces, so both
 * functions are held to one expectation.
 */
#include "platform/searchd/TextFolding.h"

#include <gtest/gtest.h>

namespace vesk::searchd {
namespace {

TEST(TextFoldingTest, SplitsOnNonWordCharactersAndFoldsCaseAndDiacritics) {
  using Words = std::vector<std::string>;
  const struct {
    std::string text;
    Words expected;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"john.smith@example.com", {"john", "smith", "example", "com"}},
      {"M\xc3\xbcller J\xc3\xbcrgen", {"muller", "jurgen"}},
      {"\xc3\x89T\xc3\x89 cr\xc3\xa8me", {"ete", "creme"}},
      {"Stra\xc3\x9f"
       "e",
       {"strasse"}},
      {"\xef\xac\x81nd", {"find"}},                                                                // the fi ligature
      {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", {"\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1"}},  // Greek, accent gone
      {"a\\-b 2024", {"a", "b", "2024"}},
      {"bad\xff\xfe utf8", {"bad", "utf8"}},
      {"a \xcc\x81 b", {"a", "b"}},  // a lone combining mark folds to nothing
      {"", {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(foldedWords(test.text), test.expected);
    std::string joined;
    // The space goes in front of each word but the first, so an empty list gives an empty text.
    for (const auto& word : test.expected) joined += (joined.empty() ? "" : " ") + word;
    EXPECT_EQ(foldedText(test.text), joined);
  }
}

}  // namespace
}  // namespace vesk::searchd
