// Fuzzes the full-text query parser and the folding of the words it yields.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/searchd/MatchQuery.h"
#include "platform/searchd/Statement.h"
#include "platform/searchd/TextFolding.h"

namespace {

// Visits a node before its children, so stack use grows with how deeply the parsed query nests.
void foldWords(const vesk::searchd::MatchNode& node) {
  if (node.kind == vesk::searchd::MatchNode::Kind::Word) vesk::searchd::foldedWords(node.word);
  for (const auto& child : node.children) foldWords(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Rejected input is an expected outcome; any other exception type escapes and ends the run as a
  // finding.
  try {
    const auto query = vesk::searchd::parseMatchQuery(text);
    // Reached only when parsing succeeded; the result is dropped because just running the code
    // matters.
    vesk::searchd::hasPositiveTerm(query);
    foldWords(query);
  } catch (const vesk::searchd::StatementError&) {
  }
  return 0;
}
