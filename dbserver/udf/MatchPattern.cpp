#include "dbserver/udf/MatchPattern.h"

#include <boost/regex/icu.hpp>

#include "dbserver/udf/TextMeasures.h"

#include <charconv>
#include <cstdint>

namespace cacheudf {

namespace {

// The longest expression accepted; the engine passes at most a few kilobytes.
constexpr std::size_t kMaxExpressionBytes = 64 * 1024;

std::optional<std::uint32_t> readHex(std::string_view& text, char terminator) {
  const std::size_t end = text.find(terminator);
  if (end == 0 || end == std::string_view::npos || end > 8) return std::nullopt;
  std::uint32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + end;
  const auto [stop, error] = std::from_chars(first, last, value, 16);
  if (error != std::errc{} || stop != last) return std::nullopt;
  text.remove_prefix(end + 1);
  return value;
}

// The pattern this thread used last, compiled: a restriction applies one
// pattern to many rows in a row. A pattern that did not compile, or whose search
// once exceeded the matcher's bounds, is remembered as failed, so that a hostile
// pattern costs that bounded search once rather than on every row.
struct CompiledPattern {
  MatchPattern source;
  std::optional<boost::u32regex> regex;
};

CompiledPattern& compile(const MatchPattern& pattern) {
  thread_local std::optional<CompiledPattern> last;
  if (!last || last->source.expression != pattern.expression || last->source.ignoreCase != pattern.ignoreCase) {
    last.reset();
    last.emplace(CompiledPattern{pattern, std::nullopt});
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (pattern.ignoreCase) flags = flags | boost::regex_constants::icase;
    const auto* begin = reinterpret_cast<const unsigned char*>(pattern.expression.data());
    try {
      last->regex = boost::make_u32regex(begin, begin + pattern.expression.size(), flags);
    } catch (const std::exception&) {
      // Stays without a regex: the pattern never matches.
    }
  }
  return *last;
}

}  // namespace

std::optional<MatchPattern> decodeMatchPattern(std::string_view encoded) {
  const auto length = readHex(encoded, ',');
  if (!length) return std::nullopt;
  const auto ignoreCase = readHex(encoded, ':');
  if (!ignoreCase || *ignoreCase > 1) return std::nullopt;
  if (encoded.size() != *length || encoded.size() > kMaxExpressionBytes) return std::nullopt;
  return MatchPattern{std::string(encoded), *ignoreCase == 1};
}

bool textMatches(std::string_view text, std::string_view encodedPattern) noexcept {
  try {
    const auto pattern = decodeMatchPattern(encodedPattern);
    if (!pattern || !isValidUtf8(pattern->expression)) return false;
    // Searched as code points: over a random-access sequence the matcher bounds
    // its work by the text's length, so hostile expressions give up quickly on
    // short texts.
    const auto codePoints = decodeUtf8(text);
    if (!codePoints) return false;
    CompiledPattern& compiled = compile(*pattern);
    if (!compiled.regex) return false;
    try {
      return boost::u32regex_search(codePoints->data(), codePoints->data() + codePoints->size(), *compiled.regex);
    } catch (const std::runtime_error&) {
      // The search grew beyond the matcher's complexity or memory bounds.
      compiled.regex.reset();
      return false;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace cacheudf
