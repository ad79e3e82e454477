/*
 * Answers two lookups from constant tables: a Windows code page number to an iconv name, and a
 * foreign charset spelling to the one glibc accepts. The first is a binary search, so its table
 * must stay in ascending order, which is checked at compile time. The second is a linear scan that
 * ignores ASCII case and hands unmatched names back. Nothing is allocated or changed, so both
 * lookups can run from several threads at once.
 */
#include "platform/text/CodePageNames.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the sorted table. Several numbers may share a name, as 50220 and 50222 do, so a name
// does not lead back to a single code page.
struct CodePageName {
  UINT codePage;
  const char* name;
};

// Sorted by code page. 932 is CP932 (Windows' Shift-JIS with its extensions), not SHIFT_JIS;
// 50221 (ISO-2022-JP with half-width katakana) is glibc's ISO-2022-JP-2, which reads and
// writes the katakana escape; 50229 (ISO-2022 Traditional Chinese) is ISO-2022-CN-EXT,
// which adds the CNS 11643 planes to ISO-2022-CN. 720, 875, 1026, 1255, 1258, 10000 and 10079 are
// tables of our own (SingleByteTables.h) under these names.
constexpr CodePageName kCodePages[] = {
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ASMO-708"},
    {720, "CP720"},
    {737, "CP737"},
    {775, "IBM775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "WINDOWS-874"},
    {875, "IBM875"},
    {932, "CP932"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},
    {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"},
    {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10017, "MAC-UK"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {20127, "US-ASCII"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20932, "EUC-JP"},
    {20936, "EUC-CN"},
    {21025, "IBM1025"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP-2"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {50229, "ISO-2022-CN-EXT"},
    {50930, "IBM930"},
    {50933, "IBM933"},
    {50935, "IBM935"},
    {50937, "IBM937"},
    {50939, "IBM939"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
};

// std::lower_bound in codePageIconvName relies on this order; a row put in the wrong place stops
// the build instead of making lookups miss. Equal neighbours would pass, and the search would then
// find the first of them.
static_assert(std::is_sorted(std::begin(kCodePages), std::end(kCodePages),
                             [](const CodePageName& a, const CodePageName& b) { return a.codePage < b.codePage; }));

// name is matched ignoring ASCII case; glibcName is returned exactly as written here.
struct Alias {
  const char* name;
  const char* glibcName;
};

// Names that GNU libiconv knows and glibc spells differently. Mac code pages that glibc
// lacks altogether (Arabic, Hebrew, Greek, Romanian, Thai, Turkish, Croatian) and HZ have
// no alias: opening them fails.
constexpr Alias kAliases[] = {
    {"UCS-2-INTERNAL", "UTF-16LE"},     {"CP65001", "UTF-8"},
    {"MACROMAN", "MACINTOSH"},          {"MACCENTRALEUROPE", "MAC-CENTRALEUROPE"},
    {"MACICELAND", "MAC-IS"},           {"MACUKRAINE", "MAC-UK"},
    {"ISO-2022-JP-1", "ISO-2022-JP-2"},
};

// Folds A to Z by hand so that the process locale cannot change the outcome. Neither pointer may
// be null.
bool equalsIgnoringAsciiCase(const char* a, const char* b) noexcept {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
  }
  // The loop stops at the first terminator, so the strings are equal when both end here.
  // "MACROMAN" against "MACROMANX" compares a terminator with X and gives false.
  return *a == *b;
}

}  // namespace

const char* codePageIconvName(UINT codePage) noexcept {
  // Finds the first row whose number is not below codePage. 1200 lands on the row of 1250, so the
  // number has to be compared again; 65001 is past the last row, so the end must be ruled out
  // before the row is read.
  const auto* found = std::lower_bound(std::begin(kCodePages), std::end(kCodePages), codePage,
                                       [](const CodePageName& entry, UINT value) { return entry.codePage < value; });
  return found != std::end(kCodePages) && found->codePage == codePage ? found->name : nullptr;
}

// The whole name has to match an alias: "macroman" becomes "MACINTOSH", but a name with a suffix
// comes back as it is. An alias result is a string literal, while an unmatched name is the
// caller's own pointer and lives no longer than the argument.
const char* glibcCharsetName(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  for (const Alias& alias : kAliases) {
    if (equalsIgnoringAsciiCase(alias.name, name)) return alias.glibcName;
  }
  return name;
}
