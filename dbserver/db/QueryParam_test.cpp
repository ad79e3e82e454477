/*
 * Checks parameters in two stages: first in memory, where setters, lazy text conversion,
 * comparison and debug text need no database, then against real prepared statements. Small builder
 * functions return finished parameters, so tables of cases can hold them next to the expected
 * outcomes, and one loop walks each table. The binding tests share a fixture that opens a
 * connection and a transaction for each test; they cast the bound parameter to a column type and
 * read it back, so the result shows what the engine received.
 */
#include "dbserver/db/QueryParam.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "platform/hresults.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"

namespace {

using namespace vesk::testing;

// The sixteen bytes all differ, so a swapped or misplaced byte shows in both the debug text and
// the bound bytes.
const GUID kGuid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// QueryParam has no constructors that take a value, so this runs one setter on a fresh parameter
// and returns the result for use inside an initializer.
QueryParam make(const std::function<void(QueryParam&)>& set) {
  QueryParam param;
  set(param);
  return param;
}

QueryParam number(std::int64_t value) {
  return make([&](QueryParam& p) { p.setNumber(value); });
}
QueryParam wide(const std::u16string& text) {
  return make([&](QueryParam& p) { p.setString(text); });
}
// Length 0 reads up to the terminator, so text with a zero inside has to go through bytes()
// instead.
QueryParam narrow(const char* text) {
  return make([&](QueryParam& p) { p.setString(text, 0); });
}
// The same bytes can be made as text or as binary, which lets a case differ in kind alone.
QueryParam bytes(const std::string& value, bool asBinary) {
  return make([&](QueryParam& p) { p.setBytes(value, asBinary); });
}

// One parameter passes through all the setters, so every expectation also shows that the previous
// kind does not get in the way of the next.
TEST(QueryParam, SettersGiveKindsAndStringStates) {
  QueryParam param;
  EXPECT_EQ(param.getType(), QueryParam::qtNone);
  EXPECT_EQ(param.getNumber(), 0);
  EXPECT_EQ(param.getStringState(), QueryParam::ssNone);

  param.setNumber(std::int32_t{-1});
  EXPECT_EQ(param.getType(), QueryParam::qtNumber);
  EXPECT_EQ(param.getNumber(), -1);
  // 2 to the power of 40 does not fit into 32 bits, so a narrowing on the way through the pointer
  // overload would show.
  const std::int64_t big = std::int64_t{1} << 40;
  param.setNumber(&big);
  EXPECT_EQ(param.getNumber(), big);
  // The number is kept as given and not reduced to 1; only the debug text and the binding turn a
  // nonzero value into true.
  param.setBoolean(2);
  EXPECT_EQ(param.getType(), QueryParam::qtBoolean);
  EXPECT_EQ(param.getNumber(), 2);
  param.setDouble(0.5);
  EXPECT_EQ(param.getDouble(), 0.5);
  param.setGuid(kGuid);
  EXPECT_EQ(param.getGuid(), Guid(kGuid));
  // The leading zero would make a zero-terminated reading empty, so the length of the SBinary must
  // decide; the expected string gives its length 3 for the same reason.
  BYTE raw[] = {0, 1, 0xFF};
  param.setBinary(SBinary{3, raw});
  EXPECT_EQ(param.getType(), QueryParam::qtBinary);
  EXPECT_EQ(param.getString(), std::string("\0\1\xFF", 3));
  // setNone names no value, so the variant still holds the bytes and getString does not throw
  // although the type is qtNone.
  param.setNone();
  EXPECT_EQ(param.getType(), QueryParam::qtNone);
  EXPECT_EQ(param.getString(), std::string("\0\1\xFF", 3)) << "the value stays";

  // Narrow text: length 0 reads up to the terminator, any other length exactly.
  param.setString("ab\0cd", 2);
  EXPECT_EQ(param.getString(), "ab");
  // Here the zero is one of the three characters. The expected string needs its length too, as the
  // bare literal would compare as "a".
  param.setString("a\0c", 3);
  EXPECT_EQ(param.getString(), std::string("a\0c", 3));
  param.setString("abc", 0);
  EXPECT_EQ(param.getString(), "abc");
  EXPECT_EQ(param.getStringState(), QueryParam::ssNarrow);
  param.setString(u"xy\0z", 0);
  EXPECT_EQ(param.getWString(), u"xy");
  param.setString(u"xy\0z", 4);
  EXPECT_EQ(param.getWString(), std::u16string(u"xy\0z", 4));
}

TEST(QueryParam, TextIsConvertedOnceBetweenItsForms) {
  QueryParam param;
  param.setString(std::u16string(u"abc"));
  EXPECT_EQ(param.getStringState(), QueryParam::ssWide);
  // The first read of the UTF-8 form fills the value and moves the state from ssWide to
  // ssWideConverted; the wide text stays valid beside it.
  EXPECT_EQ(param.getString(), "abc");
  EXPECT_EQ(param.getStringState(), QueryParam::ssWideConverted);
  EXPECT_EQ(param.getWString(), u"abc");

  EXPECT_EQ(wide(u"\u00C4").getString(), "\xC3\x84");
  // The surrogate pair must become one four-byte sequence, not two sequences of three bytes.
  EXPECT_EQ(wide(u"\U0001F600").getString(), "\xF0\x9F\x98\x80");
  // A lone surrogate has no UTF-8 form; it becomes U+FFFD, the bytes EF BF BD, and raises nothing.
  EXPECT_EQ(wide(std::u16string{0xD800}).getString(), "\xEF\xBF\xBD") << "an unpaired surrogate";

  // The wide text of UTF-8 is made once and kept.
  QueryParam utf8 = narrow(
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80");
  // The reference points into the parameter, so it is usable only while utf8 lives and its text is
  // not set anew. The literal above is split because the hex escape \x9F would otherwise take the
  // following e as another digit.
  const std::u16string& text = utf8.getWString();
  EXPECT_EQ(text, u"Grüße \U0001F600");
  EXPECT_EQ(utf8.getStringState(), QueryParam::ssWideConverted);
  EXPECT_EQ(&utf8.getWString(), &text);

  // Comparing converts too.
  QueryParam compared = wide(u"x");
  EXPECT_TRUE(compared == narrow("x"));
  EXPECT_EQ(compared.getStringState(), QueryParam::ssWideConverted);

  // Kinds are not converted into each other: a number holds the integer alternative, so asking for
  // its text throws.
  EXPECT_THROW(number(1).getString(), std::bad_variant_access);
  EXPECT_THROW(make([](QueryParam& p) { p.setBoolean(1); }).getDouble(), std::bad_variant_access);
  EXPECT_THROW(narrow("x").getNumber(), std::bad_variant_access);
}

TEST(QueryParam, EqualityOrderAndTheValueComparison) {
  auto generator = std::make_shared<QueryParamValueGenerator>();
  const QueryParam gen = make([&](QueryParam& p) { p.setValueGenerator(generator); });
  // The copy shares the generator and therefore equals gen, while otherGen has a generator of its
  // own and differs, although neither generator holds a value.
  const QueryParam sameGen = gen;
  const QueryParam otherGen =
      make([](QueryParam& p) { p.setValueGenerator(std::make_shared<QueryParamValueGenerator>()); });
  const QueryParam boolTrue = make([](QueryParam& p) { p.setBoolean(1); });
  const QueryParam guid = make([](QueryParam& p) { p.setGuid(kGuid); });

  struct Case {
    const char* name;
    QueryParam a;
    QueryParam b;
    bool equal;
    bool less;  // a < b
    bool sameValue;
  };
  // Kind decides before value: text precedes binary of the same bytes, and boolean 1 precedes
  // number 1. Bytes compare unsigned, so 0x7F precedes 0x80, which as a signed char would be -128
  // and come first. The order of two generators follows their addresses, which change from run to
  // run, so that row computes its expectation.
  const Case cases[] = {
      {"wide and narrow text", wide(u"x"), narrow("x"), true, false, true},
      {"non-ASCII wide and UTF-8", wide(u"\u00C4"), narrow("\xC3\x84"), true, false, true},
      {"text before binary", bytes("ab", false), bytes("ab", true), false, true, true},
      {"binary and text differ in bytes", bytes("ab", true), bytes("ac", false), false, false, false},
      {"binary after text", bytes("ab", true), bytes("ab", false), false, false, true},
      {"bytes unsigned", bytes("\x7F", true), bytes("\x80", true), false, true, false},
      {"prefix first", narrow("ab"), narrow("abc"), false, true, false},
      {"text bytes unsigned", wide(u"z"), wide(u"\u00E9"), false, true, false},
      {"numbers", number(-2), number(1), false, true, false},
      {"equal numbers", number(7), number(7), true, false, true},
      {"boolean before number", boolTrue, number(1), false, true, false},
      {"number before double", number(1), make([](QueryParam& p) { p.setDouble(1); }), false, true, false},
      {"doubles", make([](QueryParam& p) { p.setDouble(0.5); }), make([](QueryParam& p) { p.setDouble(0.25); }), false,
       false, false},
      {"GUIDs", guid, guid, true, false, true},
      {"GUID by bytes", make([](QueryParam& p) { p.setGuid(GUID{}); }), guid, false, true, false},
      {"same generator", gen, sameGen, true, false, true},
      {"other generator", gen, otherGen, false, (gen.getValueGenerator() < otherGen.getValueGenerator()), false},
      {"none before all", QueryParam(), boolTrue, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.a < c.b, c.less);
    // Equal parameters must not be less in either direction, or a set would keep both.
    if (c.equal) {
      EXPECT_FALSE(c.b < c.a);
    }
    // Unequal parameters must be ordered one way or the other; a set would take an unordered pair
    // for duplicates and drop one.
    if (!c.equal && !c.less) {
      EXPECT_TRUE(c.b < c.a);
    }
    EXPECT_EQ(c.a.valueEquals(c.b), c.sameValue);
  }

  // A set of values holds each once, whichever form its text was given in.
  const std::set<QueryParam> values{wide(u"x"), narrow("x"), bytes("x", true), number(1), number(1)};
  // Both forms of the text fold into one entry and so do the two numbers, while the binary "x"
  // stays apart by its kind: five given, three kept.
  EXPECT_EQ(values.size(), 3u);
}

TEST(QueryParam, DebugTexts) {
  // The binary text has a zero inside, hence the explicit length: 11 characters up to the bracket,
  // three bytes and the closing bracket make 15.
  const std::pair<QueryParam, std::string> cases[] = {
      {QueryParam(), "qtNone"},
      {make([](QueryParam& p) { p.setBoolean(2); }), "qtBoolean: true"},
      {make([](QueryParam& p) { p.setBoolean(0); }), "qtBoolean: false"},
      {wide(u"\u00C4b"),
       "qtString: [\xC3\x84"
       "b]"},
      {bytes(std::string("a\0b", 3), true), std::string("qtBinary: [a\0b]", 15)},
      {number(-42), "qtNumber: -42"},
      {make([](QueryParam& p) { p.setDouble(2.5); }), "qtDouble: 2.5"},
      {make([](QueryParam& p) { p.setGuid(kGuid); }), "qtGuid: {00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {make([](QueryParam& p) { p.setValueGenerator(std::make_shared<QueryParamValueGenerator>()); }),
       "qtQueryParamValueGenerator"},
  };
  for (const auto& [param, text] : cases) EXPECT_EQ(param.toString(), text);
}

class QueryParamBindingTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so database must stay declared
  // before transaction, which is started on it.
  QueryParamBindingTest()
      : database(connectStore(storeDatabase("store.fdb"), "CLIENT")), transaction(startTransaction(database)) {}

  // The transaction has to end before the connection it runs on is closed.
  ~QueryParamBindingTest() override {
    transaction->Rollback();
    database->Disconnect();
  }

  // The one column of "select <expression> from rdb$database" with the parameter bound.
  std::string readBack(const std::string& expression, const QueryParam& param) {
    // The expression must hold exactly one "?", bound at index 1; its cast tells the engine the
    // parameter's type. The table rdb$database has a single row, so one Fetch is enough.
    auto statement = SqlClient::StatementFactory(database, transaction, "select " + expression + " from rdb$database");
    param.setInStatement(*statement, 1);
    statement->Execute();
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // returns a string.
    EXPECT_TRUE(statement->Fetch());
    return SqlSession::currentRow(statement).front();
  }

  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
};

TEST_F(QueryParamBindingTest, EveryKindBindsIntoAPreparedStatement) {
  // The first three GUID fields are stored little-endian, so 0x00112233 becomes 33 22 11 00, and
  // the last eight bytes follow as they stand. Without the length 16 the zero would end the string
  // after three bytes.
  const std::string guidBytes("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  struct Case {
    const char* expression;
    QueryParam param;
    std::string read;
  };
  // The real number is multiplied by 4 inside the statement, so 0.25 reads back as the integer 1
  // and no floating-point text has to be compared.
  const Case cases[] = {
      {"cast(? as T_BOOLEAN)", make([](QueryParam& p) { p.setBoolean(2); }), "T"},
      {"cast(? as T_BOOLEAN)", make([](QueryParam& p) { p.setBoolean(0); }), "F"},
      {"cast(? as T_STRING)", wide(u"Grüße \U0001F600"),
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x98\x80"},
      {"cast(? as T_STRING)", narrow("caf\xC3\xA9"), "caf\xC3\xA9"},
      {"cast(? as T_BINARY)", bytes(std::string("\0\x80\xFF", 3), true), std::string("\0\x80\xFF", 3)},
      {"cast(? as T_NUMBER)", number(-1), "-1"},
      {"cast(? as T_NUMBER)", number(std::int64_t{1} << 40), "1099511627776"},
      {"cast(cast(? as T_REAL_NUMBER) * 4 as integer)", make([](QueryParam& p) { p.setDouble(0.25); }), "1"},
      {"cast(? as T_GUID)", make([](QueryParam& p) { p.setGuid(kGuid); }), guidBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(readBack(c.expression, c.param), c.read) << c.param.toString();

  // Each parameter takes one index.
  auto two = SqlClient::StatementFactory(database, transaction,
                                         "select cast(? as T_NUMBER) - cast(? as T_NUMBER) from rdb$database");
  // 10 - 3 gives 7, while exchanged indexes would give -7.
  number(10).setInStatement(*two, 1);
  number(3).setInStatement(*two, 2);
  two->Execute();
  ASSERT_TRUE(two->Fetch());
  std::int64_t difference = 0;
  two->Get(1, difference);
  EXPECT_EQ(difference, 7);
}

TEST_F(QueryParamBindingTest, GeneratorsBindTheirValueAtBindingTime) {
  auto generator = std::make_shared<QueryParamValueGenerator>();
  generator->setNumber(5);
  QueryParam param;
  param.setValueGenerator(generator);
  // The copy is made while the generator holds 5, yet it binds 7 below: it shares the generator,
  // not the value.
  const QueryParam copy = param;
  EXPECT_EQ(readBack("cast(? as T_NUMBER)", param), "5");
  generator->setNumber(7);
  EXPECT_EQ(readBack("cast(? as T_NUMBER)", copy), "7");

  // A generator that holds another is followed.
  auto outer = std::make_shared<QueryParamValueGenerator>();
  outer->setValueGenerator(generator);
  QueryParam chained;
  chained.setValueGenerator(outer);
  // Set after the chain was built, and of another kind than before: binding goes from chained
  // through outer to generator and takes the type found there.
  generator->setString(u"late");
  EXPECT_EQ(readBack("cast(? as T_STRING)", chained), "late");
}

TEST_F(QueryParamBindingTest, KindsWithoutBindingAndEngineFailuresRaise) {
  auto statement = SqlClient::StatementFactory(database, transaction, "select cast(? as T_NUMBER) from rdb$database");
  try {
    QueryParam().setInStatement(*statement, 1);
    FAIL() << "bound qtNone";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_TOO_COMPLEX);
    // The message carries the numeric type, 0 for qtNone, and the next check looks for the method
    // that raised it.
    EXPECT_NE(std::wstring(error.message()).find(L"Unsupported QueryParam::Type=0"), std::wstring::npos)
        << error.what();
    EXPECT_NE(std::wstring(error.message()).find(L"QueryParam::setInStatement"), std::wstring::npos);
  }
  auto generator = std::make_shared<QueryParamValueGenerator>();
  QueryParam empty;
  empty.setValueGenerator(generator);
  // A generator is itself a parameter and starts as qtNone, so following it ends in the same
  // refusal.
  EXPECT_THROW(empty.setInStatement(*statement, 1), HResultException) << "a generator without a value";
  // The statement has one "?", so index 2 fails in the statement, and its own exception type
  // arrives unchanged.
  EXPECT_THROW(number(1).setInStatement(*statement, 2), SqlClient::Exception);
}

}  // namespace
