// Fuzzes the statement parser, and the full-text parser on the MATCH texts it finds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/searchd/MatchQuery.h"
#include "platform/searchd/StatementParser.h"

// Parses each input as one statement with the fault statements enabled, then runs the MATCH texts
// in a select's conditions through the full-text parser; StatementError is the expected end for
// malformed text, while any other exception escapes and stops the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto statement = vesk::searchd::parseStatement(text, vesk::searchd::ParseOptions{true});
    if (const auto* select = std::get_if<vesk::searchd::SelectRows>(&statement)) {
      for (const auto& condition : select->where)
        if (condition.kind == vesk::searchd::Condition::Kind::Match)
          vesk::searchd::hasPositiveTerm(vesk::searchd::parseMatchQuery(condition.match.text));
    }
  } catch (const vesk::searchd::StatementError&) {
  }
  return 0;
}
