/*
 * Turns a MAPI restriction into the text of a server search, made of terms such as subject:x,
 * size>10 and is:read. buildQuery starts processRestriction at the root; that recurses and joins
 * the texts of the children, while processCondition writes the term of a single content or
 * property condition. A NOT adds no text of its own: a flag carried down puts a minus sign before
 * the terms below it. Nodes without a form in this syntax are left out. makeTerm and
 * makeQuotedTerm build single terms without a tree. Nothing is kept between calls except the
 * logger, which may be null.
 */
#include "dbserver/search/ServerSearchQueryBuilder.h"

#include <algorithm>
#include <boost/algorithm/string/trim_all.hpp>
#include <cstdio>
#include <locale>
#include <utility>
#include <vector>

#include "dbserver/search/IndexRowStatement.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

// Masked off a property type so that a list of strings, type 0x101F, is treated like a single one,
// 0x001F.
constexpr ULONG kTypeFlags = MV_FLAG | MV_INSTANCE;
constexpr ULONG kImportanceId = 0x0017;
constexpr ULONG kMessageClassId = 0x001A;
constexpr ULONG kHasAttachId = 0x0E1B;
constexpr ULONG kFlagStatusId = 0x1090;
constexpr ULONG kMessageFlagsId = 0x0E07;
constexpr LONG kHighImportance = 2;

// Several ids may lead to one field, as four do to "from". Each id stands once in the table, so
// the order of the entries does not matter.
struct FieldEntry {
  ULONG id;
  const char* field;
};

// Named properties (0x8000 and above) have no field.
constexpr FieldEntry kFields[] = {
    {0x0037, "subject"}, {0x0039, "date"}, {0x0042, "from"},     {0x0065, "from"},     {0x0C1A, "from"},
    {0x0C1F, "from"},    {0x0E02, "bcc"},  {0x0E03, "cc"},       {0x0E04, "to"},       {0x0E06, "date"},
    {0x0E08, "size"},    {0x1000, "body"}, {0x3704, "filename"}, {0x3707, "filename"},
};

const char* fieldOf(ULONG id) {
  for (const FieldEntry& entry : kFields)
    if (entry.id == id) return entry.field;
  return nullptr;
}

// Plain range checks do not depend on the locale, and bytes from 0x80 up are false.
bool isAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Besides trimming both ends, trim_all shrinks each inner run of spaces to one. The classic locale
// keeps the bytes of a UTF-8 sequence from being taken for spaces, whatever the global locale is.
void trimAll(std::string& text) { boost::algorithm::trim_all(text, std::locale::classic()); }

// Gives a value the form it has after the colon. Letters, digits, @, apostrophes and bytes from
// 0x80 up stay bare; with any other character, a space included, the text is wrapped in dollar
// signs, so "a b" becomes "$a b$". An empty result is not wrapped.
std::string normalise(const std::string& value) {
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\r')
      text += ' ';
    else if (c != '$')
      text += c;
  }
  trimAll(text);
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || isAsciiAlnum(u) || u == '@' || u == '\'';
  });
  if (!text.empty() && !plain) text = "$" + text + "$";
  return text;
}

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points that separate words in a phrase.
constexpr CodeRange kSeparators[] = {
    {0x80, 0xA9},     {0xAB, 0xB4},     {0xB6, 0xB9},     {0xBB, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},
    {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2190, 0x2BFF}, {0x2E00, 0x2E2E}, {0x2E30, 0x2E7F}, {0x3000, 0x3004},
    {0x3008, 0x3020}, {0x3030, 0x3030}, {0x303D, 0x303F}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFEFF, 0xFEFF},
    {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFF9, 0xFFFF}, {0x10000, 0x10FFFF},
};

// Both ends of a range belong to it. Code points in the gaps, such as 0xAA, 0xB5 and 0xBA, stay
// part of a word, while everything from 0x10000 up separates words.
bool isSeparator(char32_t code) {
  return std::any_of(std::begin(kSeparators), std::end(kSeparators),
                     [code](const CodeRange& range) { return code >= range.first && code <= range.last; });
}

// The length of a well-formed UTF-8 sequence at `at` and its code point, or 0.
std::size_t decodeSequence(const std::string& text, std::size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only begin an overlong form, and 0xF5 and above would pass 0x10FFFF. They
  // end in the last branch, as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed. The subtraction cannot wrap as
  // long as the position lies within the text.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (next < 0x80 || next > 0xBF) return 0;
    // Each further byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 41 = 233, which is
    // U+00E9.
    code = (code << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80, which would decode to 0. Surrogates are
  // not valid in UTF-8 either.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

const char* operatorText(ULONG relop) {
  switch (relop) {
    case RELOP_LT: return "<";
    case RELOP_LE: return "<=";
    case RELOP_GT: return ">";
    case RELOP_GE: return ">=";
    case RELOP_NE: return "!=";
    default: return "=";
  }
}

// The text of a relational term's value: times as seconds since 1970, integers in
// decimal; false for a type without such a text.
bool relationalValueText(const SPropValue& value, std::string& text) {
  char buffer[64];
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_SYSTIME: {
      // A FILETIME counts steps of 100 nanoseconds from 1601, so ten million make a second, and
      // 11644473600 seconds lie between 1601 and 1970. 116444736000000000 ticks give 0; earlier
      // times turn negative and are written as 0.
      const std::uint64_t ticks =
          (static_cast<std::uint64_t>(value.Value.ft.dwHighDateTime) << 32) | value.Value.ft.dwLowDateTime;
      const long long seconds = static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;
      printfToBuffer(buffer, sizeof buffer, "%lld", seconds < 0 ? 0LL : seconds);
      break;
    }
    case PT_I2: printfToBuffer(buffer, sizeof buffer, "%d", static_cast<int>(value.Value.i)); break;
    case PT_LONG: printfToBuffer(buffer, sizeof buffer, "%ld", static_cast<long>(value.Value.l)); break;
    case PT_I8: printfToBuffer(buffer, sizeof buffer, "%lld", static_cast<long long>(value.Value.li.QuadPart)); break;
    // The multi-value bits are still part of the type compared here, so a list of numbers also
    // ends up in this case.
    default: return false;
  }
  text = buffer;
  return true;
}

std::string specialTerm(ULONG id, ULONG relop, const SPropValue& value) {
  if (id == kHasAttachId) return value.Value.b != 0 ? "has:attachment" : "has:noattachment";
  const LONG number = value.Value.l;
  if (id == kImportanceId) {
    if (relop == RELOP_EQ && number == kHighImportance) return "is:important";
    if (relop == RELOP_NE && number == kHighImportance) return "is:notimportant";
    if (relop == RELOP_GE && number >= kHighImportance) return "is:important";
    // No term expresses the other comparisons, such as an importance below 2; processCondition
    // adds nothing for an empty string.
    return {};
  }
  return relop == RELOP_NE || number != 0 ? "has:flag" : "has:noflag";
}

std::string negatedTerm(const std::string& term, bool negated) { return negated ? "-" + term : term; }

}  // namespace

ServerSearchQueryBuilder::ServerSearchQueryBuilder(std::shared_ptr<ILogger> logger) : logger_(std::move(logger)) {}

std::string ServerSearchQueryBuilder::buildQuery(const SRestriction* restriction) const {
  std::string text;
  processRestriction(restriction, text, false);
  return text;
}

void ServerSearchQueryBuilder::debug(const std::string& text) const {
  // Returns before the text is converted to wide characters, as this runs for every node of a
  // tree.
  if (logger_ == nullptr || !logger_->isEnabled(logSeverity::debug, logFacility::search)) return;
  logger_->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__,
               "ServerSearchQueryBuilder::processRestriction", utf::utf8ToWide(text), S_OK);
}

// Appends the text of one node to out, or nothing if it has none. The flag negated says that an
// odd number of NOTs lies above the node.
void ServerSearchQueryBuilder::processRestriction(const SRestriction* restriction, std::string& out,
                                                  bool negated) const {
  if (restriction == nullptr) return;
  char line[64];
  printfToBuffer(line, sizeof line, "%08x", static_cast<unsigned>(restriction->rt));
  debug(std::string("ServerSearchQueryBuilder: processing restriction type ") + line);
  const SRestriction& r = *restriction;
  switch (r.rt) {
    case RES_AND:
    case RES_OR: {
      if (r.res.resAnd.lpRes == nullptr) return;
      std::vector<std::string> parts;
      for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) {
        std::string part;
        processRestriction(&r.res.resAnd.lpRes[i], part, negated);
        // Children without a text drop out and equal texts are kept once, so the number of parts
        // can be smaller than cRes.
        if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
      }
      if (parts.empty()) return;
      std::string joined;
      for (const std::string& part : parts) {
        if (!joined.empty()) joined += ' ';
        joined += part;
      }
      // By De Morgan's laws a negated AND is an OR of the negated children, and the reverse:
      // not(and(a, b)) gives [-a -b] and not(or(a, b)) gives -a -b. Brackets mean "either of
      // these", so a single part needs none.
      const bool either = (r.rt == RES_OR) != negated;
      out += parts.size() >= 2 && either ? "[" + joined + "]" : joined;
      return;
    }
    case RES_NOT: {
      std::string inner;
      // Flipping the flag instead of setting it lets two NOTs cancel out.
      processRestriction(r.res.resNot.lpRes, inner, !negated);
      out += inner;
      return;
    }
    case RES_CONTENT:
    case RES_PROPERTY: processCondition(r, out, negated); return;
    case RES_BITMASK: {
      const SBitMaskRestriction& mask = r.res.resBitMask;
      // Only the lowest bit of the message flags, the read flag, has a term. BMR_NEZ asks for the
      // bit to be set, hence is:read.
      if (PROP_ID(mask.ulPropTag) != kMessageFlagsId || mask.ulMask != 1) return;
      out += negatedTerm(mask.relBMR == BMR_NEZ ? "is:read" : "is:unread", negated);
      return;
    }
    case RES_SUBRESTRICTION: {
      std::string inner;
      // The sub-object adds no text; the inner condition names its own field, so a file name below
      // the attachments becomes filename:report.
      processRestriction(r.res.resSub.lpRes, inner, negated);
      out += inner;
      return;
    }
    case RES_COMMENT: processRestriction(r.res.resComment.lpRes, out, negated); return;
    case RES_ANNOTATION: processRestriction(r.res.resAnnotation.lpRes, out, negated); return;
    default: debug(std::string("ServerSearchQueryBuilder: unsupported restriction type ") + line); return;
  }
}

void ServerSearchQueryBuilder::processCondition(const SRestriction& r, std::string& out, bool negated) const {
  const bool isContent = r.rt == RES_CONTENT;
  const SPropValue* value = isContent ? r.res.resContent.lpProp : r.res.resProperty.lpProp;
  if (value == nullptr) return;
  // A content condition has no operator, so equality is assumed and specialTerm can serve both
  // kinds.
  const ULONG relop = isContent ? RELOP_EQ : r.res.resProperty.relop;
  // The tag comes from the value, not from the condition around it, so the value's id picks the
  // field.
  const ULONG tag = value->ulPropTag;
  const ULONG id = PROP_ID(tag);
  if (id == kMessageClassId) return;
  // These three have "is:" or "has:" terms and no entry in kFields, so they must be handled before
  // the field lookup.
  if (id == kImportanceId || id == kHasAttachId || id == kFlagStatusId) {
    const std::string term = specialTerm(id, relop, *value);
    if (!term.empty()) out += negatedTerm(term, negated);
    return;
  }
  char tagText[64];
  printfToBuffer(tagText, sizeof tagText, "%08x", static_cast<unsigned>(tag));
  const char* field = fieldOf(id);
  if (field == nullptr) {
    debug(std::string("ServerSearchQueryBuilder: unmapped property tag ") + tagText + ", skipping");
    return;
  }
  const ULONG type = PROP_TYPE(tag) & ~kTypeFlags;
  std::string text;
  std::string term;
  if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY) {
    IndexedFieldsHelper::propValueToString(*value, text);
    if (!text.empty()) term = std::string(field) + ":" + normalise(text);
  } else if (relationalValueText(*value, text)) {
    term = std::string(field) + operatorText(relop) + text;
  } else {
    // A value without a text in the server's syntax (a boolean, a floating-point value,
    // a list of numbers) is left out.
    debug(std::string("ServerSearchQueryBuilder: unmapped property tag ") + tagText + ", skipping");
    return;
  }
  if (!term.empty()) out += negatedTerm(term, negated);
}

// Empty if nothing is left of the value, as for a lone "$", so that a caller can skip the term and
// does not send a bare "body:".
std::string ServerSearchQueryBuilder::makeTerm(const std::string& field, const std::string& value) {
  const std::string text = normalise(value);
  return text.empty() ? std::string() : field + ":" + text;
}

// Turns ASCII punctuation and separators into spaces and then shrinks the runs, so "exact, words"
// becomes body:"exact words". A double quote in the value becomes a space as well and cannot end
// the phrase early. A value without words, such as "!!", gives an empty string.
std::string ServerSearchQueryBuilder::makeQuotedTerm(const std::string& field, const std::string& value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    const auto c = static_cast<unsigned char>(value[at]);
    if (c < 0x80) {
      text += isAsciiAlnum(c) || c == ' ' || c == '\'' || c == '@' ? static_cast<char>(c) : ' ';
      ++at;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = decodeSequence(value, at, code);
    // A byte that starts no valid sequence is kept as it is and the scan moves on by one, so an
    // 8-bit text such as caf\xE9 keeps its last letter.
    if (length == 0) {
      text += static_cast<char>(c);
      ++at;
      continue;
    }
    if (isSeparator(code))
      text += ' ';
    else
      text.append(value, at, length);
    at += length;
  }
  trimAll(text);
  return text.empty() ? std::string() : field + ":\"" + text + "\"";
}
