#pragma once
// The text conditions of restrictions: an encoded pattern is "%x,%x:" with the
// byte length of a regular expression and 1 (ignore case) or 0, followed by the
// expression itself, in Perl syntax over UTF-8 text (\Q...\E quoting, \A, \z,
// [[:alnum:]] and the other classes with their Unicode meaning).
//
// The functions run inside the database engine's process, so a malformed or
// hostile pattern never escapes as an exception: it simply does not match, and
// a match that grows too costly is given up as no match.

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

// Whether the UTF-8 text matches the encoded pattern anywhere. False for a
// malformed pattern, an expression that does not compile, text that is not
// valid UTF-8 and a search that exceeds the matcher's complexity bound.
bool textMatches(std::string_view text, std::string_view encodedPattern) noexcept;

}  // namespace cacheudf
