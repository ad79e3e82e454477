// The mail server's query text of restrictions, and the two term makers.
#include "dbserver/search/ServerSearchQueryBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/testing/SearchDebugLogger.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

// Checks the text that restrictions become by building small MAPI trees, passing them through
// buildQuery and comparing the whole result, so a stray space or bracket fails a case. The fixture
// ties a node builder, a recording logger and the query builder together; the logger is shared, so
// log lines pile up across the queries of one test and their order can be checked. The last three
// tests need no tree and call the static term makers directly, down to single code points and
// broken byte sequences.
constexpr ULONG kSubject = 0x0037001F;
// Same property id as kSubject, but with the 8-bit string type 001E in the low half instead of
// 001F. The "x-y" case expects the field subject for it too, so the string type must not decide
// the field.
constexpr ULONG kSubjectA = 0x0037001E;
constexpr ULONG kBody = 0x1000001F;
// The type 0040 in the low half means a FILETIME value, so cases pass times through fileTimeOf:
// 1577836800 becomes (1577836800 + 11644473600) * 10000000 = 132223104000000000, and the query
// must show the seconds again.
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kSubmitTime = 0x00390040;
constexpr ULONG kSize = 0x0E080003;
constexpr ULONG kImportance = 0x00170003;
constexpr ULONG kHasAttach = 0x0E1B000B;
constexpr ULONG kFlagStatus = 0x10900003;
constexpr ULONG kMessageFlags = 0x0E070003;
constexpr ULONG kMessageClass = 0x001A001F;

// Encodes one code point by the size of its value. Surrogates and values above 0x10FFFF are not
// rejected, so callers must pass real code points; the malformed cases further down spell out
// their bytes by hand instead.
std::string utf8Of(char32_t code) {
  std::string bytes;
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    // The lead byte takes the bits above the low six: 0xA9 gives 0xC0 | 2 and 0x80 | 0x29, the
    // bytes C2 A9.
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20A0 gives E2 82 A0.
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: 0x10FFFF gives F4 8F BF BF.
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
  return bytes;
}

// Seconds since 1970 as a FILETIME count.
std::int64_t fileTimeOf(std::int64_t seconds) { return (seconds + 11644473600LL) * 10000000LL; }

// GoogleTest makes a new fixture object for each test, so the log starts empty and no nodes carry
// over from one test to the next.
class ServerSearchQueryBuilderTest : public ::testing::Test {
 protected:
  std::string query(const SRestriction* r) { return builder.buildQuery(r); }
  SRestriction* subject(const std::string& text) { return b.content(FL_SUBSTRING, kSubject, b.str(kSubject, text)); }

  RestrictionBuilder b;
  // Must stay declared before builder: members are initialised in declaration order, and builder's
  // initialiser reads this pointer.
  std::shared_ptr<SearchDebugLogger> logger = std::make_shared<SearchDebugLogger>();
  ServerSearchQueryBuilder builder{logger};
};

// Covers how nodes combine. A negation moves down to the terms and swaps the grouping: not (a or
// b) becomes two negated terms side by side, not (a and b) a bracket of negated terms, and a
// double negation cancels out. Brackets appear only when more than one term is left, a repeated
// term is written once, and an "and" inside an "or" is flattened into the same bracket, which
// widens the match. A time before 1970 is written as 0.
TEST_F(ServerSearchQueryBuilderTest, TheExamples) {
  SRestriction* alpha = subject("alpha");
  SRestriction* beta = subject("beta");
  // The alpha and beta nodes are reused by many rows, so translating a tree must leave its nodes
  // unchanged or later rows would fail.
  const struct {
    const SRestriction* restriction;
    const char* text;
  } cases[] = {
      {b.andOf({subject("Quarterly report"),
                b.prop(RELOP_GE, kDeliveryTime, b.num(kDeliveryTime, fileTimeOf(1577836800)))}),
       "subject:$Quarterly report$ date>=1577836800"},
      {b.orOf({alpha, beta}), "[subject:alpha subject:beta]"},
      {b.notOf(b.orOf({alpha, beta})), "-subject:alpha -subject:beta"},
      {b.notOf(b.andOf({alpha, beta})), "[-subject:alpha -subject:beta]"},
      {b.notOf(b.notOf(b.orOf({alpha, beta}))), "[subject:alpha subject:beta]"},
      {b.orOf({alpha, b.exist(kSubject)}), "subject:alpha"},
      {b.andOf({alpha, alpha}), "subject:alpha"},
      {b.orOf({b.andOf({alpha, beta}), subject("c")}), "[subject:alpha subject:beta subject:c]"},
      {b.orOf({alpha, beta, subject("c")}), "[subject:alpha subject:beta subject:c]"},
      {subject("a$b"), "subject:ab"},
      {subject("$$"), "subject:"},
      {subject("   "), "subject:"},
      {subject(""), ""},
      {subject("one\ttwo\r\nthree"), "subject:$one two three$"},
      {subject("o'neil@example"), "subject:o'neil@example"},
      {subject("M\xc3\xbcller"), "subject:M\xc3\xbcller"},
      {b.content(FL_SUBSTRING, kSubjectA, b.str(kSubjectA, "x-y")), "subject:$x-y$"},
      {b.sub(0x0E13000D, b.content(FL_SUBSTRING, 0x3707001F, b.str(0x3707001F, "report.pdf"))),
       "filename:$report.pdf$"},
      {b.comment(b.annotation(alpha)), "subject:alpha"},
      {b.prop(RELOP_LT, kSubmitTime, b.num(kSubmitTime, fileTimeOf(-5))), "date<0"},
      {b.content(FL_SUBSTRING, 0x0E04001F, b.str(0x0E04001F, "bob")), "to:bob"},
      {b.content(FL_SUBSTRING, 0x0C1A001F, b.str(0x0C1A001F, "john smith")), "from:$john smith$"},
      {b.content(FL_SUBSTRING, 0x0E02001F, b.mvText(0x0E02101F, {"ann", "bo"})), "bcc:annbo"},
      {b.prop(RELOP_NE, kSubject, b.str(kSubject, "x")), "subject:x"},
      {nullptr, ""},
      {b.content(FL_SUBSTRING, kSubject, nullptr), ""},
      {b.content(FL_SUBSTRING, kMessageClass, b.str(kMessageClass, "IPM.Note")), ""},
      {b.andOf({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.restriction), c.text);
}

// These properties turn into fixed words chosen by operator and value together: importance equal
// to 2 or at least 2 gives is:important, while at least 1 or below 2 gives nothing. For the
// message flags only the mask 1 is translated; mask 3, or the same mask on another property,
// yields an empty text. A negation puts "-" before the word and does not switch to its opposite,
// hence "-has:noflag".
TEST_F(ServerSearchQueryBuilderTest, SpecialTerms) {
  const struct {
    SRestriction* restriction;
    const char* text;
  } cases[] = {
      {b.prop(RELOP_EQ, kHasAttach, b.num(kHasAttach, 1)), "has:attachment"},
      {b.prop(RELOP_NE, kHasAttach, b.num(kHasAttach, 1)), "has:attachment"},
      {b.prop(RELOP_EQ, kHasAttach, b.num(kHasAttach, 0)), "has:noattachment"},
      {b.prop(RELOP_EQ, kImportance, b.num(kImportance, 2)), "is:important"},
      {b.prop(RELOP_NE, kImportance, b.num(kImportance, 2)), "is:notimportant"},
      {b.prop(RELOP_GE, kImportance, b.num(kImportance, 2)), "is:important"},
      {b.prop(RELOP_GE, kImportance, b.num(kImportance, 1)), ""},
      {b.prop(RELOP_EQ, kImportance, b.num(kImportance, 1)), ""},
      {b.prop(RELOP_LT, kImportance, b.num(kImportance, 2)), ""},
      {b.notOf(b.prop(RELOP_GE, kImportance, b.num(kImportance, 2))), "-is:important"},
      {b.prop(RELOP_NE, kFlagStatus, b.num(kFlagStatus, 0)), "has:flag"},
      {b.prop(RELOP_EQ, kFlagStatus, b.num(kFlagStatus, 2)), "has:flag"},
      {b.prop(RELOP_GE, kFlagStatus, b.num(kFlagStatus, 1)), "has:flag"},
      {b.prop(RELOP_EQ, kFlagStatus, b.num(kFlagStatus, 0)), "has:noflag"},
      {b.notOf(b.prop(RELOP_EQ, kFlagStatus, b.num(kFlagStatus, 0))), "-has:noflag"},
      {b.bitmask(BMR_NEZ, kMessageFlags, 1), "is:read"},
      {b.bitmask(BMR_EQZ, kMessageFlags, 1), "is:unread"},
      {b.notOf(b.bitmask(BMR_EQZ, kMessageFlags, 1)), "-is:unread"},
      {b.bitmask(BMR_EQZ, kMessageFlags, 3), ""},
      {b.bitmask(BMR_EQZ, 0x0E170003, 1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.restriction), c.text);
}

// Integer values are written in decimal in relational terms; values of other types
// without a text are left out with the unmapped line, so that a query is always made.
TEST_F(ServerSearchQueryBuilderTest, IntegersAndValuesWithoutText) {
  // The tags vary the type in the low half: 0002, 0003 and 0014 are 16, 32 and 64-bit integers.
  // The value 1 << 40 = 1099511627776 would be lost if it passed through 32 bits, and the negative
  // sizes check that the sign survives. The boolean, double and multi-value rows give no term, and
  // inside an "and" the other term then stands alone.
  const struct {
    SRestriction* restriction;
    const char* text;
  } cases[] = {
      {b.prop(RELOP_GT, kSize, b.num(kSize, 1000)), "size>1000"},
      {b.prop(RELOP_LE, kSize, b.num(kSize, -5)), "size<=-5"},
      {b.prop(RELOP_EQ, 0x0E080002, b.num(0x0E080002, -7)), "size=-7"},
      {b.prop(RELOP_NE, 0x0E080014, b.num(0x0E080014, 1LL << 40)), "size!=1099511627776"},
      {b.prop(RELOP_RE, kSize, b.num(kSize, 3)), "size=3"},
      {b.andOf({b.content(FL_SUBSTRING, kBody, b.str(kBody, "x")), b.prop(RELOP_GT, kSize, b.num(kSize, 10))}),
       "body:x size>10"},
      {b.notOf(b.prop(RELOP_LT, kSize, b.num(kSize, 10))), "-size<10"},
      {b.prop(RELOP_EQ, 0x0037000B, b.num(0x0037000B, 1)), ""},
      {b.prop(RELOP_EQ, 0x0E080005, b.real(0x0E080005, 2.5)), ""},
      {b.andOf({subject("a"), b.prop(RELOP_EQ, 0x0E081003, b.mvLong(0x0E081003, {1, 2}))}), "subject:a"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.restriction), c.text);
  // The rows above have already logged their own lines; without clearing them the exact comparison
  // below would fail.
  logger->lines.clear();
  EXPECT_EQ(query(b.prop(RELOP_EQ, 0x0E080005, b.real(0x0E080005, 2.5))), "");
  // The property id 0E08 has a field, as the size rows show, yet the line says unmapped because a
  // double has no text. Tags are logged as eight lower-case hex digits without a prefix.
  EXPECT_EQ(logger->lines,
            (std::vector<std::string>{"ServerSearchQueryBuilder: processing restriction type 00000004",
                                      "ServerSearchQueryBuilder: unmapped property tag 0e080005, skipping"}));
}

// The three queries log into one list that is not cleared in between, so their order matters to
// the comparison at the end.
TEST_F(ServerSearchQueryBuilderTest, UnmappedAndUnsupportedNodesAreLogged) {
  // Named properties have no field, the former "date" entry 0x8105 among them.
  EXPECT_EQ(query(b.prop(RELOP_GE, 0x81050040, b.num(0x81050040, fileTimeOf(10)))), "");
  EXPECT_EQ(query(b.content(FL_SUBSTRING, 0x8005001F, b.str(0x8005001F, "x"))), "");
  // Both children yield nothing, so the "and" is empty as well, but they differ in the log: the
  // exist node is reported as unsupported, while the message class leaves only its processing
  // line.
  EXPECT_EQ(query(b.andOf({b.exist(kSubject), b.content(FL_SUBSTRING, kMessageClass, b.str(kMessageClass, "x"))})), "");
  // A node is logged before its children, so type 0, the "and", comes ahead of types 8 and 3.
  EXPECT_EQ(logger->lines, (std::vector<std::string>{
                               "ServerSearchQueryBuilder: processing restriction type 00000004",
                               "ServerSearchQueryBuilder: unmapped property tag 81050040, skipping",
                               "ServerSearchQueryBuilder: processing restriction type 00000003",
                               "ServerSearchQueryBuilder: unmapped property tag 8005001f, skipping",
                               "ServerSearchQueryBuilder: processing restriction type 00000000",
                               "ServerSearchQueryBuilder: processing restriction type 00000008",
                               "ServerSearchQueryBuilder: unsupported restriction type 00000008",
                               "ServerSearchQueryBuilder: processing restriction type 00000003",
                           }));
  // Without a logger nothing is written and the text is the same.
  EXPECT_EQ(ServerSearchQueryBuilder(nullptr).buildQuery(subject("x")), "subject:x");
}

// An empty result leaves out the field name too, so a caller can append it without a dangling
// "body:".
TEST(ServerSearchTermsTest, MakeTermAndQuotedTerm) {
  EXPECT_EQ(ServerSearchQueryBuilder::makeTerm("body", "Hello"), "body:Hello");
  EXPECT_EQ(ServerSearchQueryBuilder::makeTerm("body", " two  words\t"), "body:$two words$");
  EXPECT_EQ(ServerSearchQueryBuilder::makeTerm("body", "$ $"), "");
  // The literal is split because "b" and "a" are hex digits and would otherwise be read as part of
  // the \x94 escape. The bytes E2 80 94 are U+2014, which becomes the space between the words; the
  // space left by "!" is trimmed.
  EXPECT_EQ(ServerSearchQueryBuilder::makeQuotedTerm("body",
                                                     "foo\xe2\x80\x94"
                                                     "bar!"),
            "body:\"foo bar\"");
  EXPECT_EQ(ServerSearchQueryBuilder::makeQuotedTerm("body", "!?-- ..."), "");
  // The apostrophe and "@" are kept although they are ASCII punctuation, and runs of blanks shrink
  // to one.
  EXPECT_EQ(ServerSearchQueryBuilder::makeQuotedTerm("filename", "  it's  me@home  "), "filename:\"it's me@home\"");
}

// Each separator range at its edges, inside and just outside.
TEST(ServerSearchTermsTest, QuotedTermSeparatorRanges) {
  // Neighbouring values sit on both sides of a border, so a range that is off by one fails a row.
  // 0xAA, 0xB5 and 0xBA are letters among the Latin-1 symbols and are kept, while 0xD7 and 0xF7
  // are signs among letters and are not. Both ends of the range above 0xFFFF count as separators.
  const struct {
    char32_t code;
    bool separator;
  } cases[] = {
      {0x7F, true},    {0x80, true},    {0xA9, true},    {0xAA, false},   {0xAB, true},    {0xB4, true},
      {0xB5, false},   {0xB6, true},    {0xB9, true},    {0xBA, false},   {0xBB, true},    {0xBF, true},
      {0xC0, false},   {0xD6, false},   {0xD7, true},    {0xD8, false},   {0xF6, false},   {0xF7, true},
      {0xF8, false},   {0x1FFF, false}, {0x2000, true},  {0x206F, true},  {0x2070, false}, {0x209F, false},
      {0x20A0, true},  {0x20CF, true},  {0x20D0, false}, {0x218F, false}, {0x2190, true},  {0x2BFF, true},
      {0x2C00, false}, {0x2DFF, false}, {0x2E00, true},  {0x2E2E, true},  {0x2E2F, false}, {0x2E30, true},
      {0x2E7F, true},  {0x2E80, false}, {0x2FFF, false}, {0x3000, true},  {0x3004, true},  {0x3005, false},
      {0x3007, false}, {0x3008, true},  {0x3020, true},  {0x3021, false}, {0x302F, false}, {0x3030, true},
      {0x3031, false}, {0x303C, false}, {0x303D, true},  {0x303F, true},  {0x3040, false}, {0xFE0F, false},
      {0xFE10, true},  {0xFE1F, true},  {0xFE20, false}, {0xFE2F, false}, {0xFE30, true},  {0xFE6F, true},
      {0xFE70, false}, {0xFEFE, false}, {0xFEFF, true},  {0xFF00, false}, {0xFF01, true},  {0xFF0F, true},
      {0xFF10, false}, {0xFF19, false}, {0xFF1A, true},  {0xFF20, true},  {0xFF21, false}, {0xFF3A, false},
      {0xFF3B, true},  {0xFF40, true},  {0xFF41, false}, {0xFF5A, false}, {0xFF5B, true},  {0xFF65, true},
      {0xFF66, false}, {0xFFF8, false}, {0xFFF9, true},  {0xFFFF, true},  {0x10000, true}, {0x10FFFF, true},
  };
  for (const auto& c : cases) {
    const std::string character = utf8Of(c.code);
    // The letters on both sides keep a separator's space from being trimmed, so the two outcomes
    // stay distinct.
    const std::string expected = c.separator ? "body:\"a b\"" : "body:\"a" + character + "b\"";
    // The cast makes the stream print the code as a hex number in the failure message.
    EXPECT_EQ(ServerSearchQueryBuilder::makeQuotedTerm("body", "a" + character + "b"), expected)
        << std::hex << static_cast<unsigned>(c.code);
  }
}

// Bytes that are no well-formed sequence are copied as they are, one at a time.
TEST(ServerSearchTermsTest, QuotedTermOfBrokenUtf8) {
  // A decoder that is too lenient would show up here as a space. C0 AF and E0 80 AF are overlong
  // spellings of "/", which is punctuation, and a lone 80 read as a code point would be a
  // separator. In the row with C3 before "(", only the lead byte is copied; the "(" is then judged
  // by itself and turns into a space.
  const struct {
    std::string value;
    std::string cleaned;
  } cases[] = {
      {"a\xc3", "a\xc3"},                          // truncated two-byte sequence
      {"a\xe2\x80", "a\xe2\x80"},                  // truncated three-byte sequence
      {"a\xf0\x9f\x98", "a\xf0\x9f\x98"},          // truncated four-byte sequence
      {"a\xc3(b", "a\xc3 b"},                      // a lead byte before ASCII
      {"\x80x\xbf", "\x80x\xbf"},                  // stray continuation bytes
      {"\xc0\xafx\xc1\xbf", "\xc0\xafx\xc1\xbf"},  // overlong two-byte forms
      {"\xe0\x80\xafx", "\xe0\x80\xafx"},          // overlong three-byte form
      {"\xf0\x80\x80\xafx", "\xf0\x80\x80\xafx"},  // overlong four-byte form
      {"\xed\xa0\x80x", "\xed\xa0\x80x"},          // a surrogate
      {"\xf4\x90\x80\x80x", "\xf4\x90\x80\x80x"},  // above 0x10FFFF
      {"\xf5\x80x\xff", "\xf5\x80x\xff"},          // lead bytes that start nothing
      {"\xe2\x80\x94\xe2\x80", "\xe2\x80"},        // a separator, then a truncated sequence
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServerSearchQueryBuilder::makeQuotedTerm("body", c.value), "body:\"" + c.cleaned + "\"") << c.value;
}

}  // namespace
