// The index rows: column names of tags, escaping, value texts and the REPLACE INTO
// statement of one saved object, sent to the search daemon stand-in.
#include "dbserver/search/IndexedFieldsHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/FtsQuery.h"
#include "dbserver/search/IndexRowStatement.h"
#include "dbserver/search/testing/FakeIndexedObject.h"
#include "dbserver/search/testing/IndexTableFixture.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

using namespace vesk::testing;

// Errors of the conversion pass through, so the call can be wrapped in raised().
std::string valueText(const SPropValue& value) {
  std::string text;
  IndexedFieldsHelper::propValueToString(value, text);
  return text;
}

// The HRESULT and message of what `action` raises.
template <class Action>
std::pair<HRESULT, std::string> raised(Action action) {
  // Catches HResultException alone; another exception type would end the test as a failure. An
  // action that raises nothing gives S_OK and an empty text, which fails the checks for an
  // expected error.
  try {
    action();
  } catch (const HResultException& error) {
    return {error.getHResult(), utf::wideToUtf8(error.message())};
  }
  return {S_OK, ""};
}

// Takes a copy, because escapeText works in place and the callers pass literals.
std::string escaped(std::string text) {
  IndexedFieldsHelper::escapeText(text);
  return text;
}

// The type half of the tag decides first: whole numbers and times give "number", floating types
// "real_number", both without a long name, and binary, GUID and error types give nothing. String
// tags go by their id: inline ids give an X name, property-table ids their decimal number (0x001A
// is 26, so p26_string), and other ids fall back to the body's p4096 columns.
TEST(IndexedFieldsHelperTest, FieldNamesOfTags) {
  const struct {
    ULONG tag;
    const char* field;
    const char* longField;
  } cases[] = {
      {0x0037001F, "X0037001f", "long_X0037001f"},
      {0x0037001E, "X0037001f", "long_X0037001f"},  // the 8-bit form names the Unicode column
      {0x0E04001E, "X0e04001f", "long_X0e04001f"},
      {0x0042001F, "X0042001f", "long_X0042001f"},
      {0x0037101F, "X0037101f", "long_X0037101f"},  // other tags are printed unchanged
      {0x0010001F, "p16_string", "p16_long_string"},
      {0x001A001E, "p26_string", "p26_long_string"},
      {0x0E02001F, "p3586_string", "p3586_long_string"},
      {0x1000001F, "p4096_string", "p4096_long_string"},
      {0x1000101F, "p4096_string", "p4096_long_string"},
      {0x3001001F, "p4096_string", "p4096_long_string"},
      {0x8037001F, "p4096_string", "p4096_long_string"},  // a named id is no inline tag
      {0x00020002, "number", ""},
      {0x00170003, "number", ""},
      {0x10000003, "number", ""},
      {0x00060006, "number", ""},
      {0x0E1B000B, "number", ""},
      {0x00200014, "number", ""},
      {0x0E060040, "number", ""},
      {0x00040004, "real_number", ""},
      {0x00050005, "real_number", ""},
      {0x00070007, "real_number", ""},
      {0x0FFF0102, "", ""},
      {0x00370102, "", ""},
      {0x00100048, "", ""},
      {0x0037000A, "", ""},
  };
  for (const auto& c : cases) {
    // The tag is printed in hex on failure, to tell which line of the table broke.
    EXPECT_EQ(ftsQuery::getFieldName(c.tag), c.field) << std::hex << c.tag;
    EXPECT_EQ(ftsQuery::getLongFieldName(c.tag), c.longField) << std::hex << c.tag;
  }
}

// Pins the order of the lists as well as their contents, since the columns of the index table and
// the order of an object's row follow from it. The declared column names use upper-case hex
// digits, while the field names of tags above use lower-case ones.
TEST(IndexedFieldsHelperTest, ConstantLists) {
  const auto& indexed = IndexedFieldsHelper::getIndexedIds();
  EXPECT_EQ(std::vector<std::uint16_t>(indexed.begin(), indexed.end()),
            (std::vector<std::uint16_t>{0x0010, 0x0E02, 0x1000, 0x001A, 0x0037, 0x0E04, 0x0E03, 0x0C1F, 0x0C1A, 0x0065,
                                        0x0042}));
  EXPECT_EQ(IndexedFieldsHelper::getInlineColumnNames(),
            (std::vector<std::string>{"X0037001F", "X0E04001F", "X0E03001F", "X0C1F001F", "X0C1A001F", "X0065001F",
                                      "X0042001F"}));
  std::vector<std::string> columns;
  for (const auto& column : IndexedFieldsHelper::getIndexColumns()) columns.push_back(column.name + ":" + column.type);
  // 2 id columns, 7 inline pairs and 4 property-table pairs. It is an ASSERT because the checks
  // below index into the vector and would read past a shorter one.
  ASSERT_EQ(columns.size(), 24u);
  EXPECT_EQ(
      std::vector<std::string>(columns.begin(), columns.begin() + 4),
      (std::vector<std::string>{"object_id:string", "parent_id:string", "X0037001F:text", "LONG_X0037001F:text"}));
  // Index 15 is the last inline column: 2 ids plus 14 inline columns fill 0 to 15.
  EXPECT_EQ(columns[15], "LONG_X0042001F:text");
  EXPECT_EQ(std::vector<std::string>(columns.begin() + 16, columns.end()),
            (std::vector<std::string>{"p16_string:text", "p16_long_string:text", "p3586_string:text",
                                      "p3586_long_string:text", "p4096_string:text", "p4096_long_string:text",
                                      "p26_string:text", "p26_long_string:text"}));

  RestrictionBuilder b;
  // The 8-bit form of the subject tag, while the list was built from the Unicode form.
  EXPECT_TRUE(IndexedFieldsHelper::isIndexedProperty(*b.str(0x0037001E, "x")));
  EXPECT_TRUE(IndexedFieldsHelper::isIndexedProperty(*b.num(0x00370003, 1)));  // only the identifier counts
  EXPECT_FALSE(IndexedFieldsHelper::isIndexedProperty(*b.str(0x3A16001F, "x")));
  EXPECT_FALSE(IndexedFieldsHelper::isIndexedProperty(*b.str(0x0003001F, "x")));
  EXPECT_TRUE(IndexedFieldsHelper::isIndexBlockingProperty(*b.str(0x3A16001F, "x")));
  // No blocking id may also be an indexed id. The values are numbers on purpose, as the type must
  // play no part.
  for (std::uint16_t id : IndexedFieldsHelper::getIndexBlockingIds()) {
    EXPECT_TRUE(IndexedFieldsHelper::isIndexBlockingProperty(*b.num(PROP_TAG(PT_LONG, id), 0))) << id;
    EXPECT_FALSE(IndexedFieldsHelper::isIndexedProperty(*b.num(PROP_TAG(PT_LONG, id), 0))) << id;
  }
  EXPECT_FALSE(IndexedFieldsHelper::isIndexBlockingProperty(*b.str(0x0037001F, "x")));
}

// Puts each member between two letters, so that marks in the wrong place or a lost neighbour show
// up as well.
TEST(IndexedFieldsHelperTest, EscapingOfEachMemberOfTheEscapeSet) {
  const std::string_view set = IndexedFieldsHelper::getEscapeSet();
  // Also fixes the order of the set; the loop below takes its cases from it.
  ASSERT_EQ(set, "'!\"$()-/<@^|~\\");
  for (char c : set) {
    std::string expected = "a";
    // In the source each pair is one backslash, so this expects four: three marks and the
    // character itself.
    if (c == '\\')
      expected += "\\\\\\\\";
    else if (c == '\'')
      expected += "\\'";
    else
      expected += std::string("\\\\") + c;
    expected += "b";
    EXPECT_EQ(escaped(std::string("a") + c + "b"), expected) << c;
  }
  // In plain characters the result is it\'s a\\-b.
  EXPECT_EQ(escaped("it's a-b"), "it\\'s a\\\\-b");
  // Punctuation outside the set and UTF-8 bytes above 0x7F must come through unchanged; the latter
  // would index outside the lookup table if taken as signed.
  for (const std::string plain :
       {"", "plain text, 100% & *ok*? #1 = [x]{y}", "M\xc3\xbcller \xe2\x80\x94 \xe6\x97\xa5"})
    EXPECT_EQ(escaped(plain), plain);
}

// Appending keeps what the buffer holds and adds the same text escapeText makes, for
// members at either end, side by side and between plain runs.
TEST(IndexedFieldsHelperTest, AppendedEscapingMatchesInPlaceEscaping) {
  for (const std::string text : {"", "plain", "'", "\\", "a'b\\c-d", "''--\\\\", "-start", "end~", "x(y)z@w"}) {
    // The start ends in an apostrophe, a member of the set, which shows that text already in the
    // buffer is not escaped again.
    std::string out = "head, '";
    IndexedFieldsHelper::appendEscaped(text, out);
    EXPECT_EQ(out, "head, '" + escaped(text)) << text;
  }
}

TEST(IndexedFieldsHelperTest, ValueTextOfEveryType) {
  RestrictionBuilder b;
  // The middle element has length 0 but a pointer, so it adds nothing and raises nothing; the last
  // one holds a zero byte, which must be kept.
  std::vector<SBinary> binaries = {{2, reinterpret_cast<LPBYTE>(const_cast<char*>("ab"))},
                                   {0, reinterpret_cast<LPBYTE>(const_cast<char*>(""))},
                                   {3, reinterpret_cast<LPBYTE>(const_cast<char*>("c\0d"))}};
  SPropValue mvBinary{PROP_TAG(PT_MV_BINARY, 0x6701), 0, {}};
  mvBinary.Value.MVbin = {static_cast<ULONG>(binaries.size()), binaries.data()};
  // The blank at the end of the first element is its own; the conversion adds none between
  // elements.
  std::vector<LPSTR> narrow = {const_cast<LPSTR>("one "), const_cast<LPSTR>("\xe9t\xe9")};
  SPropValue mvNarrow{PROP_TAG(PT_MV_STRING8, 0x6702), 0, {}};
  mvNarrow.Value.MVszA = {static_cast<ULONG>(narrow.size()), narrow.data()};
  SPropValue emptyList{PROP_TAG(PT_MV_UNICODE, 0x6703), 0, {}};
  // A bare type with id 0 is enough, because the conversion looks at the type half of the tag
  // alone.
  SPropValue narrowValue{PT_STRING8, 0, {}};
  narrowValue.Value.lpszA = const_cast<LPSTR>("caf\xe9");

  EXPECT_EQ(valueText(narrowValue), "caf\xe9");  // 8-bit bytes, no code page
  // The last character lies outside the 16-bit range, so it is a surrogate pair in UTF-16 and must
  // come back as one four-byte sequence.
  EXPECT_EQ(valueText(*b.str(0x0037001F, "M\xc3\xbcller \xf0\x9f\x98\x80")), "M\xc3\xbcller \xf0\x9f\x98\x80");
  // The length is given because a string built from the literal alone would end at the zero byte.
  EXPECT_EQ(valueText(*b.bin(0x0FFF0102, std::string("\x00\xff", 2))), std::string("\x00\xff", 2));
  EXPECT_EQ(valueText(*b.mvText(0x0E04101F, {"alpha", "beta", "\xc3\xa9"})), "alphabeta\xc3\xa9");
  EXPECT_EQ(valueText(mvNarrow), "one \xe9t\xe9");
  // 2, 0 and 3 bytes run together to 5.
  EXPECT_EQ(valueText(mvBinary), std::string("abc\0d", 5));
  // The list pointer is there and the count is 0, so the null element behind it must not be looked
  // at.
  LPWSTR noTexts[1] = {nullptr};
  emptyList.Value.MVszW.lppszW = noTexts;
  EXPECT_EQ(valueText(emptyList), "");

  // Null pointers: of the value, of a list, and of an element of a list.
  auto withNull = [](ULONG type) {
    SPropValue value{PROP_TAG(type, 0x6700), 0, {}};
    // For a list type the count is 1 and the list pointer null. MVszW stands in for the three list
    // types, which works because the union's list members share one layout of count and pointer.
    if ((type & MV_FLAG) != 0) value.Value.MVszW = {1, nullptr};
    return value;
  };
  // The first element is good, so the message must name index 1 and not just the list.
  std::vector<LPWSTR> holey = {b.str(0x0037001F, "x")->Value.lpszW, nullptr};
  SPropValue holeyText{PT_MV_UNICODE, 0, {}};
  holeyText.Value.MVszW = {2, holey.data()};
  std::vector<LPSTR> holeyNarrowList = {nullptr};
  SPropValue holeyNarrow{PT_MV_STRING8, 0, {}};
  holeyNarrow.Value.MVszA = {1, holeyNarrowList.data()};
  std::vector<SBinary> holeyBinaries = {{2, reinterpret_cast<LPBYTE>(const_cast<char*>("ab"))}, {1, nullptr}};
  SPropValue holeyBinary{PT_MV_BINARY, 0, {}};
  holeyBinary.Value.MVbin = {2, holeyBinaries.data()};
  SPropValue nullBinary{PT_BINARY, 0, {}};
  // A length of 4 without a pointer: the check must come before the copy.
  nullBinary.Value.bin = {4, nullptr};
  const struct {
    SPropValue value;
    const char* message;
  } nulls[] = {
      {withNull(PT_STRING8), "RES_CONTENT restriction contains NULL lpszA"},
      {withNull(PT_UNICODE), "RES_CONTENT restriction contains NULL lpszW"},
      {nullBinary, "RES_CONTENT restriction contains NULL bin.lpb"},
      {withNull(PT_MV_STRING8), "RES_CONTENT restriction contains NULL MVszA.lppszA"},
      {withNull(PT_MV_UNICODE), "RES_CONTENT restriction contains NULL MVszW.lppszW"},
      {withNull(PT_MV_BINARY), "RES_CONTENT restriction contains NULL MVbin.lpbin"},
      {holeyText, "RES_CONTENT restriction contains NULL MVszW.lppszW[1]"},
      {holeyNarrow, "RES_CONTENT restriction contains NULL MVszA.lppszA[0]"},
      {holeyBinary, "RES_CONTENT restriction contains NULL MVbin.lpbin[1].lpb"},
  };
  for (const auto& c : nulls) {
    // Null pointers are told apart by message, as the HRESULT is the same for all of them.
    const auto [hr, message] = raised([&] { valueText(c.value); });
    EXPECT_EQ(hr, E_INVALIDARG) << c.message;
    // Searched for within the text, so the message may carry more around it.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }

  // The type is printed as four lower-case hex digits. 0x1003 shows that the multi-value flag
  // stays in it, so a list of numbers is refused as its own type.
  const struct {
    SPropValue* value;
    const char* type;
  } others[] = {
      {b.num(0x0E080003, 5), "type=0003"},       {b.num(0x00020002, 5), "type=0002"},
      {b.num(0x0E060040, 5), "type=0040"},       {b.num(0x0E1B000B, 1), "type=000b"},
      {b.real(0x00050005, 1.5), "type=0005"},    {b.mvLong(0x67011003, {1}), "type=1003"},
      {b.guid(0x00100048, GUID{}), "type=0048"},
  };
  for (const auto& c : others) {
    const auto [hr, message] = raised([&] { valueText(*c.value); });
    EXPECT_EQ(hr, MAPI_E_TOO_COMPLEX) << c.type;
    EXPECT_NE(message.find(std::string("RES_CONTENT restriction supports only string types, got ") + c.type),
              std::string::npos)
        << message;
  }
}

// Covers the parts the row is built from: a negative id is printed with its sign, and an empty
// text still gets its column and a pair of apostrophes.
TEST(IndexedFieldsHelperTest, RowStatementBuilder) {
  IndexRowStatement row("indexed_t", -5);
  row.addColumn("X0037001f", "a");
  row.addColumn("p4096_string", "");
  EXPECT_EQ(row.finish(), "REPLACE INTO indexed_t (id, X0037001f, p4096_string) values (-5, 'a', '')");
  // A column added after finish() must leave the statement unchanged, and a second finish() must
  // return the same text.
  row.addColumn("late", "x");
  EXPECT_EQ(row.finish(), "REPLACE INTO indexed_t (id, X0037001f, p4096_string) values (-5, 'a', '')");
  // Without columns the statement is still complete, with the id alone.
  EXPECT_EQ(IndexRowStatement("t", 0).finish(), "REPLACE INTO t (id) values (0)");

  EXPECT_EQ(inlineColumnName(0x0E04001F), "X0E04001F");
  char buffer[64];
  // 64 bytes hold 63 characters and the terminator. The result is the number of characters stored,
  // not the 100 that the whole text would need, which is what snprintf returns.
  EXPECT_EQ(printfToBuffer(buffer, sizeof buffer, "%s", std::string(100, 'x').c_str()), 63);
  EXPECT_EQ(std::string(buffer), std::string(63, 'x'));
}

// Holds one fake message with fixed ids; each test fills in just the properties it is about.
class IndexObjectQueryTest : public ::testing::Test {
 protected:
  IndexObjectQueryTest() {
    message.guid = Guid("0a1b2c3d-0000-4000-8000-0000000000b1");
    message.parent = Guid("0a1b2c3d-0000-4000-8000-0000000000a1");
    // Comes back as the document id, the first value of each expected statement.
    message.version = 4242;
  }

  // Builds the statement afresh from the current state of message, so a test can change the
  // message and call it again.
  std::string query() {
    std::string statement;
    IndexedFieldsHelper::getIndexObjectQuery("indexed_t", message, statement);
    return statement;
  }

  // The object id and the parent id are added last, so each expected statement ends with this
  // text, closing bracket included.
  static constexpr const char* kIds = "'0a1b2c3d-0000-4000-8000-0000000000b1', '0a1b2c3d-0000-4000-8000-0000000000a1')";

  FakeIndexedObject message;
};

TEST_F(IndexObjectQueryTest, OnlyASubject) {
  message.strings = {{0x0037001F, "a-b"}};
  // The four backslashes in the source are two in the statement: 'a\\-b'.
  EXPECT_EQ(query(), std::string("REPLACE INTO indexed_t (id, X0037001f, object_id, parent_id) values (4242, "
                                 "'a\\\\-b', ") +
                         kIds);
  // No indexed property, and a parent that cannot be read.
  message.strings.clear();
  // With no strings left, the row consists of its ids, and the unread parent is written as zeros.
  message.parent = Guid();
  EXPECT_EQ(query(),
            "REPLACE INTO indexed_t (id, object_id, parent_id) values (4242, "
            "'0a1b2c3d-0000-4000-8000-0000000000b1', '00000000-0000-0000-0000-000000000000')");
}

// The columns must come in the order of the indexed ids, property-table ids first, although the
// strings are listed here in another order.
TEST_F(IndexObjectQueryTest, EveryIndexedPropertyAndTheBodyOnce) {
  message.strings = {{0x0037001F, "Budget plan"}, {0x0E04001F, "Alice Smith; Bob"},
                     {0x0E03001F, "Carol"},       {0x0C1F001F, "john@example.com"},
                     {0x0C1A001F, "John O'Neil"}, {0x0065001F, "boss@example.com"},
                     {0x0042001F, "The Boss"},    {0x001A001F, "IPM.Note"},
                     {0x0E02001F, "Dave"},        {0x1000001F, "see the figures"}};
  // Given as a list alone, so it must land in p16_long_string, with its elements run together as
  // 'onetwo'.
  message.lists = {{0x0010101F, {"one", "two"}}};
  const std::string tail =
      " X0037001f, X0e04001f, X0e03001f, X0c1f001f, X0c1a001f, X0065001f, X0042001f, object_id, "
      "parent_id) values (4242, ";
  EXPECT_EQ(query(), std::string("REPLACE INTO indexed_t (id, p16_long_string, p3586_string, p4096_string, "
                                 "p26_string,") +
                         tail +
                         "'onetwo', 'Dave', 'see the figures', 'IPM.Note', 'Budget plan', 'Alice Smith; Bob', "
                         "'Carol', 'john\\\\@example.com', 'John O\\'Neil', 'boss\\\\@example.com', 'The Boss', " +
                         kIds);

  // A body too large for a value is read through its stream, once, into p4096_string.
  message.strings.erase(0x1000001F);
  message.streamBody = "quarterly (draft) figures";
  const std::string body = query();
  // The streamed body takes the same place among the columns as a body that came as a value.
  EXPECT_NE(body.find("p3586_string, p4096_string, p26_string"), std::string::npos) << body;
  // Text from the stream is escaped like any other, so both brackets carry marks.
  EXPECT_NE(body.find("'Dave', 'quarterly \\\\(draft\\\\) figures', 'IPM.Note'"), std::string::npos) << body;
  // The count runs over both queries: the first had the body as a value and opened no stream, the
  // second opened it once although the body is asked for under two tags.
  EXPECT_EQ(message.openPropertyCalls, 1);

  // A stream that cannot be opened leaves the body out.
  message.failStream = true;
  const std::string none = query();
  EXPECT_EQ(none.find("p4096_string"), std::string::npos) << none;
  // The neighbours of the body column now stand side by side, so no empty column was left in its
  // place.
  EXPECT_NE(none.find("p3586_string, p26_string"), std::string::npos) << none;
}

// Without an array of values there is nothing to build a row from, so the call raises instead of
// writing a row of ids, which would replace the one already indexed.
TEST_F(IndexObjectQueryTest, NoValuesAtAll) {
  message.failGetProps = true;
  const auto [hr, text] = raised([&] { query(); });
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  EXPECT_NE(text.find("Failed to get properties for indexing"), std::string::npos) << text;
}

// The row of one saved object, sent to the daemon stand-in: found by MATCH on the words
// of each of its columns, the body read through the stream among them.
TEST_F(IndexObjectQueryTest, TheRowIsFoundInTheDaemonByItsWords) {
  IndexTableFixture daemon;
  message.strings = {{0x0037001F, "Budget plan"},
                     {0x0E04001F, "Alice Smith; Bob"},
                     {0x0C1F001F, "john@example.com"},
                     {0x0C1A001F, "John O'Neil"}};
  message.streamBody = "quarterly (draft) figures";
  std::string statement;
  // Built directly and not through query(), because the row has to go into the table that the
  // fixture searches.
  IndexedFieldsHelper::getIndexObjectQuery(kIndexTable, message, statement);
  daemon.execute(statement);
  std::size_t bodies = 0;
  // Counts the word in the whole statement: a second body column, short or long, would make it 2.
  for (std::size_t at = statement.find("figures"); at != std::string::npos; at = statement.find("figures", at + 1))
    ++bodies;
  EXPECT_EQ(bodies, 1u);

  using Ids = std::set<std::int64_t>;
  // The daemon answers with document ids, and the id of the row is the object version.
  const Ids row{4242};
  // The lower-case word must find "Budget", and the lower-case field names must reach the columns
  // declared in upper case.
  EXPECT_EQ(daemon.find("(@(X0037001f,long_X0037001f) budget)"), row);
  EXPECT_EQ(daemon.find("(@(X0e04001f,long_X0e04001f) smith)"), row);
  EXPECT_EQ(daemon.find("(@(X0c1a001f,long_X0c1a001f) O\\'Neil)"), row);
  EXPECT_EQ(daemon.find("(@(X0c1f001f,long_X0c1f001f) john\\\\@example.com)"), row);
  // The brackets around "draft" in the body only separate words, so the word is found without
  // them.
  EXPECT_EQ(daemon.find("(@(p4096_string,p4096_long_string) quarterly draft)"), row);
  // "budget" stands in the subject alone, so an empty answer shows that the search keeps to the
  // columns it names.
  EXPECT_EQ(daemon.find("(@(p4096_string,p4096_long_string) budget)"), Ids{});
}

}  // namespace
