/*
 * Maps RTF font character sets to Windows code pages and back through one small table. Both
 * directions search it from the start, so the first matching row decides. The reader uses it to
 * decode text in the code page of its font.
 */
#include "platform/richedit/RtfCharsets.h"

#include <array>
#include <utility>

namespace vesk::richedit {
namespace {

// Has no row in the table, so codePageOfCharset(1) gives nothing and the caller falls back to a
// code page of its own.
constexpr int kDefaultCharset = 1;

// Character set, code page. The symbol character set reads as 1252: its fonts draw
// other glyphs for the same bytes.
constexpr std::array<std::pair<int, UINT>, 19> kCharsets = {{{0, 1252},
                                                             {2, 1252},
                                                             {77, 10000},
                                                             {128, 932},
                                                             {129, 949},
                                                             {130, 1361},
                                                             {134, 936},
                                                             {136, 950},
                                                             {161, 1253},
                                                             {162, 1254},
                                                             {163, 1258},
                                                             {177, 1255},
                                                             {178, 1256},
                                                             {186, 1257},
                                                             {204, 1251},
                                                             {222, 874},
                                                             {238, 1250},
                                                             {254, 437},
                                                             {255, 850}}};

}  // namespace

std::optional<UINT> codePageOfCharset(int charset) noexcept {
  for (const auto& [set, codePage] : kCharsets) {
    if (set == charset) return codePage;
  }
  return std::nullopt;
}

// Code page 1252 stands in two rows, 0 and 2. The symbol set is passed over, so 1252 gives 0 and
// ordinary text is not marked as symbols. A page without a row, such as 65001, gives 1.
int charsetOfCodePage(UINT codePage) noexcept {
  for (const auto& [set, page] : kCharsets) {
    if (page == codePage && set != 2) return set;
  }
  return kDefaultCharset;
}

}  // namespace vesk::richedit
