#include "platform/searchd/WordIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::searchd {
namespace {

using Ids = std::vector<std::int64_t>;

Ids found(const WordIndex& index, std::string_view word, bool infix, std::vector<std::size_t> columns) {
  return index.ids(index.find(word, infix, columns));
}

TEST(WordIndexTest, FindsWholeWordsOrInfixesInTheNamedColumnsOnly) {
  WordIndex index(3);
  index.put(30, {{0, "hello world"}, {2, "report"}});
  index.put(7, {{0, "othello"}, {1, "hello"}});
  index.put(12, {{1, "yellow hello hello"}});
  const struct {
    std::string word;
    bool infix;
    std::vector<std::size_t> columns;
    Ids expected;
  } cases[] = {
      {"hello", false, {0}, {30}},     {"hello", false, {0, 1}, {7, 12, 30}}, {"hello", false, {2}, {}},
      {"ello", false, {0, 1}, {}},     {"ello", true, {0}, {7, 30}},          {"ello", true, {1}, {7, 12}},
      {"port", true, {0, 1, 2}, {30}}, {"xyz", true, {0, 1, 2}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.word);
    EXPECT_EQ(found(index, test.word, test.infix, test.columns), test.expected);
  }
  EXPECT_EQ(index.ids(index.all()), (Ids{7, 12, 30}));
}

// Rows written again many times, and removed, across several compactions of the lists:
// a row is found by the words it holds now, never by the words it held before.
TEST(WordIndexTest, RowsWrittenAgainOrRemovedAreFoundByTheirPresentWordsOnly) {
  WordIndex index(2, {1});
  constexpr int kRows = 10;
  constexpr int kGenerations = 400;
  for (int generation = 0; generation < kGenerations; ++generation) {
    for (int id = 0; id < kRows; ++id) {
      const std::string text = "common gen" + std::to_string(generation) + " row" + std::to_string(id);
      const std::string folder = "folder" + std::to_string((generation + id) % 3);
      index.put(id, {{0, text}}, {{1, folder}});
    }
    // Every other generation the odd rows go.
    if (generation % 2 == 1)
      for (int id = 1; id < kRows; id += 2) index.remove(id);
    if (generation % 50 != 49 && generation != 0) continue;
    SCOPED_TRACE(generation);
    const Ids present = generation % 2 == 1 ? Ids{0, 2, 4, 6, 8} : Ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(found(index, "common", false, {0}), present);
    EXPECT_EQ(found(index, "gen" + std::to_string(generation), false, {0}), present);
    if (generation > 0) {
      EXPECT_EQ(found(index, "gen" + std::to_string(generation - 1), false, {0}), Ids{});
    }
    EXPECT_EQ(found(index, "row4", false, {0}), Ids{4});
    EXPECT_EQ(found(index, "ow", true, {0}), present);
    EXPECT_EQ(index.ids(index.all()), present);
    // The attribute is the one each row was last written with.
    WordIndex::Rows inFolder = index.find("common", false, {0});
    index.keepHolding(inFolder, 1, {"folder" + std::to_string(generation % 3), "no such folder"});
    Ids expected;
    for (const auto id : present)
      if ((generation + id) % 3 == generation % 3) expected.push_back(id);
    EXPECT_EQ(index.ids(inFolder), expected);
  }
}

// An attribute set on its own replaces the value the row was put with; a filter of
// values no row holds keeps nothing, and a row not in the index is left alone.
TEST(WordIndexTest, AttributeFiltersKeepTheRowsHoldingOneOfTheValues) {
  WordIndex index(3, {0, 2});
  index.put(1, {{1, "mail"}}, {{0, "inbox"}, {2, "7"}});
  index.put(2, {{1, "mail"}}, {{0, "sent"}, {2, "7"}});
  index.put(3, {{1, "mail"}}, {{0, "inbox"}});
  index.setAttribute(2, 0, "inbox");
  index.setAttribute(9, 0, "inbox");
  const struct {
    std::size_t column;
    std::vector<std::string> values;
    Ids expected;
  } cases[] = {
      {0, {"inbox"}, {1, 2, 3}}, {0, {"sent"}, {}}, {0, {"sent", "inbox"}, {1, 2, 3}},
      {2, {"7"}, {1, 2}},        {2, {""}, {3}},    {0, {}, {}},
  };
  for (const auto& test : cases) {
    WordIndex::Rows rows = index.find("mail", false, {1});
    index.keepHolding(rows, test.column, test.values);
    EXPECT_EQ(index.ids(rows), test.expected) << test.column << " " << test.values.size();
  }
}

}  // namespace
}  // namespace vesk::searchd
