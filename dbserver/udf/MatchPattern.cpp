#include "dbserver/udf/MatchPattern.h"

#include <boost/regex/icu.hpp>

#include "dbserver/udf/SearchBudget.h"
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
// pattern to many rows in a row. A pattern that did not compile is remembered
// without a regex, so that it is not compiled again for every row. What a search
// did never changes the entry: a search given up on one row says nothing about
// the next.
struct CompiledPattern {
  MatchPattern source;
  std::optional<boost::u32regex> regex;
};

const CompiledPattern& compile(const MatchPattern& pattern) {
  thread_local std::optional<CompiledPattern> last;
  if (!last || last->source.expression != pattern.expression || last->source.ignoreCase != pattern.ignoreCase) {
    last.reset();
    last.emplace(CompiledPattern{pattern, std::nullopt});
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (pattern.ignoreCase) flags = flags | boost::regex_constants::icase;
    try {
      // The parser reads one character beyond the end of some malformed sets (a
      // final backslash inside brackets): it is handed code points followed by a
      // zero that it reads there instead of memory past the buffer.
      auto codePoints = decodeUtf8(pattern.expression);
      if (codePoints) {
        codePoints->push_back(0);
        const UChar32* begin = codePoints->data();
        last->regex = boost::make_u32regex(begin, begin + codePoints->size() - 1, flags);
      }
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

MatchOutcome matchText(std::string_view text, std::string_view encodedPattern, std::uint64_t budget) noexcept {
  StepBudget steps(budget);
  try {
    const auto pattern = decodeMatchPattern(encodedPattern);
    if (!pattern) return {};
    // Searched as code points, through the counting iterator that bounds the work.
    const auto codePoints = decodeUtf8(text);
    if (!codePoints) return {};
    const CompiledPattern& compiled = compile(*pattern);
    if (!compiled.regex) return {};
    const UChar32* begin = codePoints->data();
    const CountingIterator first(begin, &steps);
    const CountingIterator last(begin + codePoints->size(), &steps);
    const bool found = boost::u32regex_search(first, last, *compiled.regex);
    return {found ? MatchResult::Match : MatchResult::NoMatch, steps.spent()};
  } catch (const StepsSpent&) {
    return {MatchResult::GaveUp, steps.spent()};
  } catch (const std::runtime_error&) {
    // The matcher's own complexity or memory bounds.
    return {MatchResult::GaveUp, steps.spent()};
  } catch (...) {
    return {MatchResult::NoMatch, steps.spent()};
  }
}

bool textMatches(std::string_view text, std::string_view encodedPattern) noexcept {
  return matchText(text, encodedPattern, searchStepBudget(text.size())).result == MatchResult::Match;
}

}  // namespace cacheudf
