#pragma once
// Text helpers of the restriction translation: UTF-8 measures, the regular-expression
// patterns of word and phrase matches with their encoding for the store's match
// functions, the parameter casts and the condition in the form of the subject's
// expression index.

#include <cstddef>
#include <string>
#include <string_view>

#include "dbserver/query/SqlAstTypes.h"
#include "platform/wintypes.h"

namespace restrictionText {

// The most characters the store's match functions take as a pattern.
inline constexpr std::size_t kMaxPatternChars = 1020;

// Characters of UTF-8 text: the bytes that are not continuation bytes (0x80-0xBF).
std::size_t countUtf8Chars(std::string_view text) noexcept;
// UTF-16 code units of UTF-8 text: one per lead byte, two for a lead byte above 0xEF.
std::size_t countUtf16Units(std::string_view text) noexcept;
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above 0x10FFFF.
bool isValidUtf8(std::string_view text) noexcept;

// The words of the text (split at white space), each quoted literally, the first at a
// word start and each later one after non-alphanumeric characters.
std::string buildWordPrefixPattern(std::string_view text);
// The same, the last word ending at a word end.
std::string buildWholeWordsPattern(std::string_view text);
// "%x,%x:" with the pattern's byte length and 1 or 0 for ignore case, then the pattern.
std::string encodeMatchPattern(const std::string& pattern, bool ignoreCase);
// CAST(? AS VARCHAR(n) CHARACTER SET UTF8), n the characters of the text, at least 1 and
// at most kMaxPatternChars.
std::string castParamToVarchar(std::string_view text);
// upper(A.C) collate utf8 <operator> upper(cast(? as varchar(255) character set utf8)).
ColumnRef createUpperCaseCondition(const std::string& alias, const std::string& column, const std::string& op);
// The 16 bytes in memory order as 32 upper-case hexadecimal digits.
std::string guidToHex(const GUID& guid);

}  // namespace restrictionText
