/*
 * Writes parameters and reads columns through real statements, checking values, nulls, refused
 * conversions, length limits, rounding and blobs. SetUp gives each test its own table V and an
 * open transaction, which all statements of the fixture share, so a select sees rows that were
 * inserted but not committed. Most checks go through roundTrip(), which sends one value through a
 * setter and returns the select already standing on the stored row. Refusals are compared by the
 * context and message of the exception they raise.
 */
#include "sqlclient/internals/RowImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sqlclient/SqlClient.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;
using SqlClient::DataType;

// Every column type the cache schema uses, in one table.
class RowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = createDatabase(testDatabasePath("rows.fdb"));
    transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    SqlClient::StatementFactory(database, transaction)
        ->ExecuteImmediate(
            "CREATE TABLE V (ID INTEGER NOT NULL PRIMARY KEY, S SMALLINT, I INTEGER, B BIGINT, D DOUBLE PRECISION, "
            "N4 NUMERIC(18,4), N2 NUMERIC(9,2), N1 NUMERIC(4,1), C CHAR(3), VC VARCHAR(20), "
            "G CHAR(16) CHARACTER SET OCTETS, VB VARCHAR(40) CHARACTER SET OCTETS, "
            "BT BLOB SUB_TYPE TEXT, BB BLOB SUB_TYPE BINARY, DT DATE, TM TIME, TS TIMESTAMP, BO BOOLEAN)");
    // Statements can use the new table only once its DDL is committed. Commit ends the
    // transaction, so it is started again for the test body.
    transaction->Commit();
    transaction->Start();
  }
  SqlClient::IStatementPtr statement(const std::string& sql) {
    return SqlClient::StatementFactory(database, transaction, sql);
  }
  // The statement with the one column set by the setter, run and then read back.
  SqlClient::IStatementPtr roundTrip(const std::string& column,
                                     const std::function<void(SqlClient::IStatement&)>& set) {
    // Emptying the table lets each call insert the fixed ID 1 again and leaves the select below
    // exactly one row.
    statement("DELETE FROM V")->Execute();
    auto insert = statement("INSERT INTO V (ID, " + column + ") VALUES (1, ?)");
    set(*insert);
    insert->Execute();
    auto select = statement("SELECT " + column + " FROM V");
    select->Execute();
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns a statement.
    EXPECT_TRUE(select->Fetch());
    return select;
  }
  // Members are destroyed in reverse order, so the transaction pointer is released before the
  // database pointer.
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
};

TEST_F(RowTest, EveryTypeRoundTripsThroughItsSetterAndGetter) {
  auto insert = statement(
      "INSERT INTO V (ID, S, I, B, D, N4, N2, N1, C, VC, G, VB, BT, BB, DT, TM, TS, BO) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The explicit length is needed because the first byte is zero: built from the bare pointer, the
  // string would be empty. The last byte, 0xff, shows that high bytes pass unchanged.
  const std::string guid("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
  const std::string binary("a\0b\0\xff", 5);
  // Longer than the 65535 bytes that one blob segment can hold, so the value has to travel in
  // several segments.
  const std::string text(100000, 't');
  // Mixes one-, two- and three-byte characters: 6 characters in 10 bytes, so a mix-up of
  // characters and bytes would show.
  const std::string utf8 = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac";
  const SqlClient::Timestamp stamp(2024, 2, 29, 23, 59, 58, 1234);
  insert->Set(1, std::int32_t{1});
  // The integer columns get values at the edge of their range, where a range check that is off by
  // one would refuse them.
  insert->Set(2, std::int16_t{-32768});
  insert->Set(3, std::int32_t{std::numeric_limits<std::int32_t>::max()});
  insert->Set(4, std::int64_t{std::numeric_limits<std::int64_t>::min()});
  insert->Set(5, 1.0 / 3);
  insert->Set(6, 12345.6789);
  insert->Set(7, std::int32_t{150});  // integers go unscaled: 1.50
  // 1.25 is exact in binary, so scaling by ten gives a true tie, 12.5. It is stored as 13 and read
  // back as 1.3.
  insert->Set(8, 1.25f);
  insert->Set(9, "ab");
  insert->Set(10, utf8);
  insert->Set(11, guid.data(), static_cast<std::int32_t>(guid.size()));
  insert->Set(12, binary);
  insert->Set(13, text);
  insert->Set(14, binary.data(), static_cast<std::int32_t>(binary.size()));
  insert->Set(15, SqlClient::Date(1, 1, 1));
  insert->Set(16, SqlClient::Time(12, 34, 56, 7890));
  insert->Set(17, stamp);
  insert->Set(18, true);
  insert->Execute();

  // The star yields the columns in the order of CREATE TABLE, so G is column 11, which the access
  // by number below relies on.
  auto select = statement("SELECT * FROM V");
  select->Execute();
  ASSERT_TRUE(select->Fetch());
  std::int16_t s = 0;
  std::int32_t i = 0;
  std::int64_t b = 0, n4raw = 0;
  double d = 0, n4 = 0, n2 = 0, n1 = 0;
  float n1f = 0;
  std::string c, vc, g, vb, bt, bb;
  SqlClient::Date dt;
  SqlClient::Time tm;
  SqlClient::Timestamp ts;
  bool bo = false;
  // Get answers whether the column is null, so false means that a value was delivered.
  EXPECT_FALSE(select->Get("S", s));
  EXPECT_FALSE(select->Get("I", i));
  EXPECT_FALSE(select->Get("B", b));
  EXPECT_FALSE(select->Get("D", d));
  EXPECT_FALSE(select->Get("N4", n4));
  // The same NUMERIC(18,4) read as an integer gives the unscaled number: 12345.6789 is held as
  // 123456789.
  EXPECT_FALSE(select->Get("N4", n4raw));
  EXPECT_FALSE(select->Get("N2", n2));
  EXPECT_FALSE(select->Get("N1", n1));
  EXPECT_FALSE(select->Get("N1", n1f));
  EXPECT_FALSE(select->Get("C", c));
  EXPECT_FALSE(select->Get("VC", vc));
  EXPECT_FALSE(select->Get("G", g));
  EXPECT_FALSE(select->Get("VB", vb));
  EXPECT_FALSE(select->Get("BT", bt));
  EXPECT_FALSE(select->Get("BB", bb));
  EXPECT_FALSE(select->Get("DT", dt));
  EXPECT_FALSE(select->Get("TM", tm));
  EXPECT_FALSE(select->Get("TS", ts));
  EXPECT_FALSE(select->Get("BO", bo));
  EXPECT_EQ(s, -32768);
  EXPECT_EQ(i, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(b, std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(d, 1.0 / 3);
  EXPECT_DOUBLE_EQ(n4, 12345.6789);
  EXPECT_EQ(n4raw, 123456789);
  EXPECT_DOUBLE_EQ(n2, 1.5);
  EXPECT_DOUBLE_EQ(n1, 1.3);  // 1.25 rounded half up to one decimal
  EXPECT_FLOAT_EQ(n1f, 1.3f);
  EXPECT_EQ(c, "ab" + std::string(10, ' '));  // CHAR keeps its padding: 3 characters of up to 4 bytes
  EXPECT_EQ(vc, utf8);
  EXPECT_EQ(g, guid);
  EXPECT_EQ(vb, binary);  // zero bytes are kept
  // Compared as a bool because a failing EXPECT_EQ would print both 100000-character strings.
  EXPECT_TRUE(bt == text);
  EXPECT_EQ(bb, binary);
  EXPECT_EQ(dt.GetDate(), SqlClient::Date::kFirst);
  EXPECT_EQ(tm.GetTime(), SqlClient::Time(12, 34, 56, 7890).GetTime());
  EXPECT_EQ(ts.GetDate(), stamp.GetDate());
  EXPECT_EQ(ts.GetTime(), stamp.GetTime());
  EXPECT_TRUE(bo);

  char bytes[100] = {};
  // The length works both ways: it holds the buffer's capacity on entry and the number of bytes
  // delivered on return, here 100 and then 16.
  std::int32_t length = sizeof bytes;
  EXPECT_FALSE(select->Get("G", bytes, length));
  EXPECT_EQ(length, 16);
  EXPECT_EQ(std::string(bytes, 16), guid);
  // A buffer shorter than the value is no error: 8 of the 16 bytes are delivered and the length
  // stays 8, so a caller can't tell from it that something was cut.
  length = 8;
  EXPECT_FALSE(select->Get(11, bytes, length));
  EXPECT_EQ(length, 8);
  // Room for the 12 bytes of the padded CHAR(3) and a terminating zero. The call passes no length,
  // so the array itself must be large enough.
  char text13[13];
  EXPECT_FALSE(select->Get("C", text13));
  EXPECT_EQ(std::string(text13), c);
  SqlClient::IBlobPtr blob = SqlClient::BlobFactory(database, transaction);
  EXPECT_FALSE(select->Get("BB", blob));
  std::string loaded;
  blob->Load(loaded);
  EXPECT_EQ(loaded, binary);

  struct Described {
    const char* column;
    DataType type;
    int size;
    int scale;
  };
  // A NUMERIC is reported as the integer that stores it, chosen by precision: 18 digits take 8
  // bytes, 9 take 4 and 4 take 2. Sizes are bytes, so VARCHAR(20) counts 20 * 4 = 80, while OCTETS
  // has one byte per character. A blob's 8 bytes are its id, not its content.
  const Described described[] = {
      {"S", DataType::SmallInt, 2, 0},   {"N4", DataType::BigInt, 8, 4},  {"N2", DataType::Integer, 4, 2},
      {"N1", DataType::SmallInt, 2, 1},  {"VC", DataType::String, 80, 0}, {"G", DataType::String, 16, 0},
      {"BB", DataType::Blob, 8, 0},      {"DT", DataType::Date, 4, 0},    {"TM", DataType::Time, 4, 0},
      {"TS", DataType::Timestamp, 8, 0}, {"BO", DataType::Boolean, 1, 0}, {"D", DataType::Double, 8, 0}};
  for (const Described& e : described) {
    const int column = select->ColumnNum(e.column);
    EXPECT_EQ(select->ColumnType(column), e.type) << e.column;
    EXPECT_EQ(select->ColumnSize(column), e.size) << e.column;
    EXPECT_EQ(select->ColumnScale(column), e.scale) << e.column;
  }
  EXPECT_EQ(select->ColumnSubtype(select->ColumnNum("BT")), 1);
}

TEST_F(RowTest, NullsAreSetAndSeenWithoutTouchingTheOutput) {
  auto insert = statement("INSERT INTO V (ID, S, VC, BT, TS, BO) VALUES (1, ?, ?, ?, ?, ?)");
  for (int p = 1; p <= 5; ++p) insert->SetNull(p);
  insert->Execute();
  auto select = statement("SELECT S, VC, BT, TS, BO, ID FROM V");
  select->Execute();
  ASSERT_TRUE(select->Fetch());
  // The outputs start with values that a getter would not leave by resetting them, so any write on
  // null shows up in the checks below.
  std::int16_t s = 7;
  std::string text = "kept";
  bool flag = true;
  double asDouble = 2.5;
  EXPECT_TRUE(select->Get(1, s));
  EXPECT_TRUE(select->Get(1, text));  // an incompatible kind is not looked at when null
  EXPECT_TRUE(select->Get("VC", text));
  EXPECT_TRUE(select->Get("BT", text));
  EXPECT_TRUE(select->Get("BO", flag));
  EXPECT_TRUE(select->Get("TS", asDouble));
  EXPECT_EQ(s, 7);
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(flag);
  EXPECT_EQ(asDouble, 2.5);
  EXPECT_TRUE(select->IsNull(2));
  EXPECT_FALSE(select->IsNull("ID"));

  SqlClient::IRowPtr row;
  // The only row has already been fetched, so the select is run again. This time the row is
  // fetched into an object of its own.
  select->Execute();
  ASSERT_TRUE(select->Fetch(row));
  // Column 6 is ID, the primary key declared NOT NULL. The refusal comes from the row itself,
  // before any statement is run.
  EXPECT_TRUE(failedWith(failureOf([&] { row->SetNull(6); }), "Row::SetNull", "This column can't be null."));
  row->SetNull(1);
  // Setting a null counts as an update, and it marks that column alone.
  EXPECT_TRUE(row->ColumnUpdated(1));
  EXPECT_FALSE(row->ColumnUpdated(2));
}

TEST_F(RowTest, ConversionsTheTableRefuses) {
  struct Case {
    const char* column;
    std::function<void(SqlClient::IStatement&)> set;
    const char* context;
    const char* message;
  };
  // NaN compares false with every bound, so a check that only asks whether the value is below the
  // minimum or above the maximum would let it pass.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"S", [](auto& s) { s.Set(1, std::int32_t{40000}); }, "RowImpl::SetValue", "Out of range numeric conversion !"},
      {"S", [](auto& s) { s.Set(1, std::int64_t{-40000}); }, "RowImpl::SetValue", "Out of range numeric conversion !"},
      {"I", [](auto& s) { s.Set(1, std::int64_t{3000000000}); }, "RowImpl::SetValue",
       "Out of range numeric conversion !"},
      // Floating-point values are range-checked after rounding, like integers.
      {"S", [](auto& s) { s.Set(1, 40000.0); }, "RowImpl::SetValue", "Out of range numeric conversion !"},
      {"I", [nan](auto& s) { s.Set(1, nan); }, "RowImpl::SetValue", "Out of range numeric conversion !"},
      {"B", [](auto& s) { s.Set(1, 1e19); }, "RowImpl::SetValue", "Out of range numeric conversion !"},
      {"N2", [](auto& s) { s.Set(1, 21474836.48); }, "RowImpl::SetValue", "Out of range numeric conversion !"},
      {"I", [](auto& s) { s.Set(1, std::string("1")); }, "RowImpl::SetValue", "Incompatible types."},
      {"D", [](auto& s) { s.Set(1, std::int32_t{1}); }, "RowImpl::SetValue", "Incompatible types."},
      {"TS", [](auto& s) { s.Set(1, SqlClient::Date(2000, 1, 1)); }, "RowImpl::SetValue", "Incompatible types."},
      {"BO", [](auto& s) { s.Set(1, std::int32_t{1}); }, "RowImpl::SetValue", "Incompatible types."},
      // A non-text value for a BLOB would be saved as an empty blob.
      {"BT", [](auto& s) { s.Set(1, std::int32_t{5}); }, "RowImpl::SetValue", "Incompatible types."},
      {"BB", [](auto& s) { s.Set(1, 2.5); }, "RowImpl::SetValue", "Incompatible types."},
      {"VB", [](auto& s) { s.Set(1, static_cast<const void*>("x"), -1); }, "Row::Set[void*]", "Length must be >= 0"},
      {"VB", [](auto& s) { s.Set(1, static_cast<const char*>(nullptr)); }, "Row::Set[char*]",
       "null char* pointer detected."},
      {"BT", [](auto& s) { s.Set(1, SqlClient::IBlobPtr()); }, "Row::Set[Blob]", "The blob param is empty."},
  };
  for (const Case& c : cases) {
    // These inserts are never executed, so every case can use ID 1 and the failure must come from
    // the setter.
    auto insert = statement(std::string("INSERT INTO V (ID, ") + c.column + ") VALUES (1, ?)");
    const std::string failure = failureOf([&] { c.set(*insert); });
    EXPECT_TRUE(failedWith(failure, c.context, c.message)) << c.column << ": " << failure;
    // A refused value must not leave the parameter marked as set.
    EXPECT_FALSE(insert->GetParams()->ColumnUpdated(1));
  }
  try {
    roundTrip("I", [](auto& s) { s.Set(1, "1"); });
  } catch (const SqlClient::WrongType& error) {
    // The text ends with the two sides of the refused conversion, the column's type first and then
    // the type of the value; a char pointer shows up as int8_t.
    EXPECT_TRUE(std::string(error.what()).ends_with("\nINTEGER  and  int8_t\n")) << error.what();
  }

  // 70000 fits INTEGER but not the 32767 of a 16-bit output. The narrow read is refused, and the
  // wide read after it still works on the same row.
  auto wide = roundTrip("I", [](auto& s) { s.Set(1, std::int32_t{70000}); });
  std::int16_t narrow = 0;
  std::int64_t widened = 0;
  EXPECT_TRUE(
      failedWith(failureOf([&] { wide->Get(1, narrow); }), "RowImpl::GetValue", "Out of range numeric conversion !"));
  EXPECT_FALSE(wide->Get(1, widened));
  EXPECT_EQ(widened, 70000);
  std::string text;
  EXPECT_TRUE(failedWith(failureOf([&] { wide->Get(1, text); }), "RowImpl::GetValue", "Incompatible types."));
  // Four bytes would hold the INTEGER, yet reading raw bytes is refused because of the column's
  // type, not its size.
  char bytes[4];
  std::int32_t length = 4;
  EXPECT_TRUE(failedWith(failureOf([&] { wide->Get(1, bytes, length); }), "RowImpl::GetValue", "Incompatible types."));
}

TEST_F(RowTest, TooLongValuesRaiseTheEnginesTruncationError) {
  struct Case {
    const char* column;
    std::string value;
    ISC_STATUS engineCode;
  };
  // Values longer than the column's bytes are refused by the layer, with the status the
  // engine gives a too long parameter; values of too many characters by the engine.
  const Case cases[] = {
      {"G", std::string(17, 'g'), isc_dsql_error},                                // CHAR(16) OCTETS
      {"VB", std::string(41, '\0'), isc_dsql_error},                              // VARCHAR(40) OCTETS
      {"VC", std::string(81, 'v'), isc_dsql_error},                               // VARCHAR(20) UTF8: 80 bytes
      {"C", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", isc_dsql_error},  // 4 characters in CHAR(3)
      {"VC", std::string(21, 'v'), isc_arith_except},                             // 21 characters in VARCHAR(20)
  };
  for (const Case& c : cases) {
    try {
      // roundTrip runs both the setter and Execute, so the error is caught whichever of them
      // raises it.
      roundTrip(c.column, [&](auto& s) { s.Set(1, c.value); });
      ADD_FAILURE() << c.column << " took " << c.value.size() << " bytes";
    } catch (const SqlClient::SQLException& error) {
      EXPECT_EQ(error.EngineCode(), c.engineCode) << error.what();
      EXPECT_NE(std::string(error.what()).find("string right truncation"), std::string::npos) << error.what();
    }
  }
  // What fits is stored whole, and CHAR is padded with blanks.
  auto padded = roundTrip("G", [](auto& s) { s.Set(1, std::string(10, 'x')); });
  std::string g;
  padded->Get(1, g);
  // The padding is blanks for an OCTETS column too, so a reader can't tell it from blanks that
  // belonged to the value.
  EXPECT_EQ(g, std::string(10, 'x') + std::string(6, ' '));
}

TEST_F(RowTest, RoundingAndBooleanTexts) {
  struct Case {
    const char* column;
    double value;
    double expected;
  };
  // Ties go towards positive infinity, not away from zero: -2.5 becomes -2 and 2.5 becomes 3. For
  // N4, -0.00005 scales to -0.5 and becomes 0. A DOUBLE column is not rounded.
  const Case cases[] = {{"I", -2.5, -2}, {"I", 2.5, 3}, {"N1", 1.25, 1.3}, {"N4", -0.00005, 0}, {"D", 0.1, 0.1}};
  for (const Case& c : cases) {
    auto select = roundTrip(c.column, [&](auto& s) { s.Set(1, c.value); });
    double read = -1;
    select->Get(1, read);
    EXPECT_DOUBLE_EQ(read, c.expected) << c.column << " " << c.value;
  }
  for (auto [stored, expected] : {std::pair<const char*, bool>{"y", true}, {"N", false}, {"1", true}, {"", false}}) {
    auto select = roundTrip("VC", [stored = stored](auto& s) { s.Set(1, std::string(stored)); });
    // Starting from the opposite of the expected answer makes a getter that writes nothing fail
    // the check.
    bool read = !expected;
    select->Get(1, read);
    EXPECT_EQ(read, expected) << stored;
  }
  auto flag = roundTrip("C", [](auto& s) { s.Set(1, false); });
  std::string text;
  flag->Get(1, text);
  // A bool set on a text column is stored as a letter. CHAR(3) then pads it to 12 bytes, one F and
  // 11 blanks.
  EXPECT_EQ(text, "F" + std::string(11, ' '));
}

TEST_F(RowTest, BlobsAreSetFromObjectsAndSoughtOnceStored) {
  auto blob = SqlClient::BlobFactory(database, transaction);
  blob->Create(1);
  blob->Write("0123456789", 10);
  // Closing ends the writing, so the blob is complete before its id is placed in the row.
  blob->Close();
  auto select = roundTrip("BB", [&](auto& s) { s.Set(1, blob); });
  SqlClient::IBlobPtr stored = SqlClient::BlobFactory(database, transaction);
  // Get only ties the object to the stored blob; the content becomes readable after Open.
  ASSERT_FALSE(select->Get(1, stored));
  stored->Open();
  char buffer[4] = {};
  // Seek answers the new position. The next read starts there, so three bytes from offset 4 are
  // 456.
  EXPECT_EQ(stored->Seek(0, 4), 4);
  EXPECT_EQ(stored->Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "456");
  stored->Close();

  auto otherDatabase = createDatabase(testDatabasePath("other.fdb"));
  // This blob has no transaction either, but the difference in databases is what gets reported.
  auto foreign = SqlClient::BlobFactory(otherDatabase, nullptr);
  auto insert = statement("INSERT INTO V (ID, BB) VALUES (2, ?)");
  EXPECT_TRUE(failedWith(failureOf([&] { insert->Set(1, foreign); }), "Row::Set[Blob]",
                         "IBlob and Row attached to different databases"));
}

}  // namespace
