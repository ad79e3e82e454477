// Fuzzes the pattern matching of text restrictions. The input is a flags byte
// (bit 0: ignore case), the expression's length in two bytes (little-endian,
// taken modulo 1021, the most the column type passes), the expression, and the
// text, which is the rest of the input (up to 1 MB). Every search must end
// within its step budget; the whole input also goes through the pattern decoder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dbserver/udf/MatchPattern.h"
#include "dbserver/udf/SearchBudget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  cacheudf::decodeMatchPattern(input);
  if (size < 3) return 0;
  const bool ignoreCase = (data[0] & 1) != 0;
  const std::size_t length = (data[1] | static_cast<std::size_t>(data[2]) << 8) % 1021;
  if (size - 3 < length) return 0;
  const std::string_view expression = input.substr(3, length);
  const std::string_view text = input.substr(3 + length);

  char header[32];
  const int used = std::snprintf(header, sizeof header, "%zx,%d:", expression.size(), ignoreCase ? 1 : 0);
  const std::string encoded = std::string(header, static_cast<std::size_t>(used)) + std::string(expression);
  const std::uint64_t budget = cacheudf::searchStepBudget(text.size());
  const auto outcome = cacheudf::matchText(text, encoded, budget);
  if (outcome.steps > budget + 1) std::abort();
  // The same pattern again right away must answer the same (the per-thread
  // cache of the last pattern keeps nothing of a search).
  if (cacheudf::matchText(text, encoded, budget).result != outcome.result) std::abort();
  return 0;
}
