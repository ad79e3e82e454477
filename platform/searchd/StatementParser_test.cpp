/*
 * Feeds statements to parseStatement and checks the resulting structs, or the error code and
 * offset when the text is refused. The accepted ones are read with std::get, which throws if the
 * parser chose another statement type, so the type is checked along with the fields. The last
 * checks go one item over the size limits.
 */
#include "platform/searchd/StatementParser.h"

#include <gtest/gtest.h>

namespace vesk::searchd {
namespace {

TEST(StatementParserTest, ReadsTheStatementsOfTheIndexingService) {
  {
    const auto create = std::get<CreateTable>(parseStatement(
        "CREATE TABLE IF NOT EXISTS Indexed_A (object_id string, X0037001F text, last bigint) expand_keywords = '1' "
        "min_infix_len = '2'"));
    EXPECT_TRUE(create.ifNotExists);
    EXPECT_EQ(create.table.text, "indexed_a");  // table names are kept in lower case
    ASSERT_EQ(create.columns.size(), 3u);
    EXPECT_EQ(create.columns[1].name.text, "X0037001F");
    EXPECT_EQ(create.columns[2].type, ColumnType::Bigint);
    ASSERT_EQ(create.options.size(), 2u);
    EXPECT_EQ(create.options[1].value.text, "2");
  }
  {
    // The literal level: \\ is one backslash, \' an apostrophe; other escapes stay for the full-text level.
    const auto replace = std::get<InsertRow>(
        parseStatement(R"(REPLACE INTO t (id, a, b) values (-9223372036854775808, 'a\\-b', 'it\'s \@'))"));
    EXPECT_TRUE(replace.replace);
    // The smallest 64-bit integer has a magnitude one above the largest positive value, so it
    // parses only because the range check allows for the sign.
    EXPECT_EQ(replace.values[0].number, INT64_MIN);
    EXPECT_EQ(replace.values[1].text, R"(a\-b)");
    EXPECT_EQ(replace.values[2].text, R"(it's \@)");
  }
  {
    const auto select = std::get<SelectRows>(parseStatement(
        "SELECT id FROM t WHERE MATCH('x') AND parent_id in ('a', 'b') AND false GROUP BY id LIMIT 50000 OPTION "
        "not_terms_only_allowed=1, max_matches=50000"));
    ASSERT_EQ(select.where.size(), 3u);
    EXPECT_EQ(select.where[0].kind, Condition::Kind::Match);
    EXPECT_EQ(select.where[1].values.size(), 2u);
    EXPECT_FALSE(select.where[2].constant);
    // A single number after LIMIT is the row limit, not the offset.
    EXPECT_EQ(select.limit, 50000u);
    EXPECT_EQ(select.options.size(), 2u);
  }
  EXPECT_TRUE(std::get<ShowStatus>(parseStatement("SHOW STATUS LIKE 'uptime'")).like == std::string("uptime"));
  EXPECT_EQ(std::get<UpdateRows>(parseStatement("UPDATE index_status SET last_indexed_time=5 where id=3")).where.size(),
            1u);
}

TEST(StatementParserTest, RefusesOtherTextsWithAnOffsetAndWithoutTheirData) {
  // The offsets show which token is blamed: an open string is reported at its quote (26), a letter
  // after a number at the letter (27), and a second statement at its first word (17).
  const struct {
    const char* text;
    const char* offset;
  } cases[] = {
      {"", "offset 0"},
      {"DROP DATABASE x", "offset 5"},
      {"SELECT * FROM t WHERE a = 'unterminated", "offset 26"},
      {"SELECT * FROM t WHERE a = 99999999999999999999", "offset 26"},
      {"SELECT * FROM t; SELECT 1", "offset 17"},
      {"REPLACE INTO t (id) values (1) trailing", "offset 31"},
      {"SELECT * FROM t WHERE a = 1x", "offset 27"},
      {"vesk_fault refuse", "offset 0"},  // fault statements only with the test switch
      {"CREATE TABLE t (a float)", "offset 18"},
      {"SELECT * FROM t WHERE a ~ 'x'", "offset 24"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    try {
      parseStatement(test.text);
      ADD_FAILURE() << "accepted";
    } catch (const StatementError& error) {
      EXPECT_EQ(error.code(), 1064);
      EXPECT_NE(std::string(error.what()).find(test.offset), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("unterminated'"), std::string::npos);
    }
  }
  // The text refused in the table above is accepted once the switch is on.
  EXPECT_TRUE(std::holds_alternative<FaultControl>(parseStatement("vesk_fault refuse", ParseOptions{true})));

  // c0 and c1 to c256 make 257 columns, one over the limit. The closing parenthesis completes the
  // statement, so its size is what gets it refused.
  std::string wide = "CREATE TABLE t (c0 text";
  for (int i = 1; i <= 256; ++i) wide += ", c" + std::to_string(i) + " text";
  EXPECT_THROW(parseStatement(wide + ")"), StatementError);
  // The first 0 and 200,000 further values make 200,001 items, again one too many.
  std::string list = "SELECT id FROM t WHERE id in (0";
  for (int i = 1; i <= 200'000; ++i) list += ",1";
  EXPECT_THROW(parseStatement(list + ")"), StatementError);
}

}  // namespace
}  // namespace vesk::searchd
