#pragma once
// The text conditions of restrictions: an encoded pattern is "%x,%x:" with the
// byte length of a regular expression and 1 (ignore case) or 0, followed by the
// expression itself, in Perl syntax over UTF-8 text (\Q...\E quoting, \A, \z,
// [[:alnum:]] and the other classes with their Unicode meaning).
//
// The functions run inside the database engine's process, so a malformed or
// hostile pattern never escapes as an exception: it simply does not match, and
// a search that spends its step budget (SearchBudget.h) is given up as no match.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cacheudf {

struct MatchPattern {
  std::string expression;
  bool ignoreCase = false;
};

// Splits an encoded pattern; nothing when the header is malformed or the length
// differs from the expression's.
std::optional<MatchPattern> decodeMatchPattern(std::string_view encoded);

enum class MatchResult { NoMatch, Match, GaveUp };

struct MatchOutcome {
  MatchResult result = MatchResult::NoMatch;
  std::uint64_t steps = 0;  // the search's steps; more than the budget when it gave up
};

// Searches the UTF-8 text for the encoded pattern with the given step budget.
// NoMatch also for a malformed pattern, an expression that does not compile and
// text that is not valid UTF-8; GaveUp when the budget or the matcher's own
// bounds ran out. A search given up leaves nothing behind: the next call with the
// same pattern searches afresh.
MatchOutcome matchText(std::string_view text, std::string_view encodedPattern, std::uint64_t budget) noexcept;

// Whether the UTF-8 text matches the encoded pattern anywhere, searched with the
// budget of the text's length.
bool textMatches(std::string_view text, std::string_view encodedPattern) noexcept;

}  // namespace cacheudf
