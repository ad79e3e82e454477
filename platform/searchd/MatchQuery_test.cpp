/*
 * Checks the query parser through its public functions. Accepted queries are flattened to text by
 * shape and compared with the expected form, which shows grouping, field limits and removed
 * escapes at once. Refused ones must raise StatementError, and the nesting bound is tried on both
 * sides.
 */
#include "platform/searchd/MatchQuery.h"

#include <gtest/gtest.h>

#include "platform/searchd/Statement.h"

namespace vesk::searchd {
namespace {

// A compact text form of a parsed query: words with their fields, &(...), |(...), !(...).
std::string shape(const MatchNode& node) {
  switch (node.kind) {
    case MatchNode::Kind::Word: {
      std::string text = node.word;
      for (const auto& field : node.fields) text += "@" + field;
      return text;
    }
    // at() throws if a Not has no child, so a malformed tree fails the test instead of reading out
    // of bounds.
    case MatchNode::Kind::Not: return "!(" + shape(node.children.at(0)) + ")";
    case MatchNode::Kind::And:
    case MatchNode::Kind::Or: {
      std::string text = node.kind == MatchNode::Kind::And ? "&(" : "|(";
      for (std::size_t i = 0; i < node.children.size(); ++i) text += (i ? " " : "") + shape(node.children[i]);
      return text + ")";
    }
  }
  return "";
}

TEST(MatchQueryTest, ParsesTheGrammarOfTheMatchBuilder) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"(@(X0037001f,long_X0037001f) hello)", "hello@X0037001f@long_X0037001f"},
      {"(@(a,b) x y)", "&(x@a@b y@a@b)"},
      {"((@a x) | (@b y))", "|(x@a y@b)"},
      {"(!((@a x)))", "!(x@a)"},
      {"( (@a x) )", "x@a"},
      {"@a x | y", "|(x@a y@a)"},  // a field limit lasts to the end of its group, across "|"
      {"(@a x) y", "&(x@a y)"},
      {R"(john\@example.com)", "john@example.com"},
      {R"(a\-b \\ \(c\))", R"(&(a-b \ (c)))"},
      {"-x y", "&(!(x) y)"},
      {"", "&()"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(shape(parseMatchQuery(test.text)), test.expected);
  }
  // The group around the negation is unwrapped by the parser, so this tests a bare Not node.
  EXPECT_FALSE(hasPositiveTerm(parseMatchQuery("(!((@a x)))")));
  EXPECT_FALSE(hasPositiveTerm(parseMatchQuery("!x | y")));
  EXPECT_TRUE(hasPositiveTerm(parseMatchQuery("!x y")));
}

TEST(MatchQueryTest, RefusesBrokenAndHostileQueries) {
  // One level past the bound, once through groups and once through negations, as both use up the
  // same depth.
  const std::string deep = std::string(kMaxMatchDepth + 1, '(') + "x" + std::string(kMaxMatchDepth + 1, ')');
  const std::string negations = std::string(kMaxMatchDepth + 1, '!') + "x";
  const std::string cases[] = {"(x",  "x)",   "()",    "x |",     "| x",
                               "!",   "x \\", "@(a x", "@ x",     "\"phrase\"",
                               "a/b", "x ~y", deep,    negations, std::string(kMaxMatchLength + 1, 'x')};
  for (const auto& text : cases) {
    // Shortened because the longest case is over a megabyte.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(parseMatchQuery(text), StatementError);
  }
  // The word itself needs a level, so kMaxMatchDepth - 1 groups is the deepest nesting accepted.
  EXPECT_NO_THROW(parseMatchQuery(std::string(kMaxMatchDepth - 1, '(') + "x" + std::string(kMaxMatchDepth - 1, ')')));
}

}  // namespace
}  // namespace vesk::searchd
