#pragma once
// The full-text query language of MATCH('...'):
//   word             a word; "\" makes the next character part of the text (\@, \-, \\ ...)
//   a b              both (space is AND)
//   a | b            either
//   !x, -x           not x
//   ( ... )          a group
//   @field, @(f,g)   the words after it, to the end of its group, are looked for in those
//                    fields only (names compared without regard to case)
// Other operator characters ("$/<^~) are refused. Raises StatementError (1064) naming
// the offset in the query text; the nesting depth and the text length are bounded.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::searchd {

inline constexpr std::size_t kMaxMatchDepth = 64;
inline constexpr std::size_t kMaxMatchLength = 1024 * 1024;

struct MatchNode {
  enum class Kind { Word, And, Or, Not };
  Kind kind = Kind::Word;
  std::string word;                 // Word: the text, escapes removed, not yet folded
  std::vector<std::string> fields;  // Word: the fields it is limited to; empty for all
  std::size_t fieldsOffset = 0;     // Word: where that limit was set in the query text
  std::vector<MatchNode> children;  // And, Or (two or more) and Not (one)
};

MatchNode parseMatchQuery(std::string_view text);

// Whether a query can find rows by itself: it is not made of negations only.
bool hasPositiveTerm(const MatchNode& node);

}  // namespace vesk::searchd
