// The store database's external functions called from SQL, through the engine,
// with their edge values and nulls.

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/db/testing/SchemaDatabases.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"

namespace {

using namespace vesk::testing;
using Lines = std::vector<std::string>;

// Prefixes the pattern with its length in bytes, in hexadecimal, and the case flag: "red" without
// case folding becomes "3,0:red", and an 11-byte pattern starts with "b,". Non-ASCII letters count
// with each of their UTF-8 bytes.
std::string encode(const std::string& expression, bool ignoreCase) {
  return (boost::format("%x,%x:") % expression.size() % (ignoreCase ? 1 : 0)).str() + expression;
}

class StoreFunctionsTest : public ::testing::Test {
 protected:
  StoreFunctionsTest() : session(databaseFromImage(SchemaImage::Store, "store.fdb"), "CLIENT") {}

  // rdb$database is Firebird's system table with a single row, so the expression is evaluated once
  // and gives one value.
  std::string call(const std::string& expression) {
    return session.value("select " + expression + " from rdb$database");
  }

  SqlSession session;
};

// Nulls are expected to act as zero or empty text, not to make the result null. In the mbstrlen
// case the euro sign counts as one and the emoji as two, giving 8, which is the length in UTF-16
// units. For subject_get_prefix the blanks after the colon belong to the prefix, and the four
// letters of "ABCD:" are not taken as one.
TEST_F(StoreFunctionsTest, ScalarFunctions) {
  struct Case {
    std::string expression;
    std::string result;
  };
  const std::string guid = "x'00112233445566778899AABBCCDDEEFF'";
  // The explicit length is needed because the first byte is zero and would end a C string at once.
  const std::string guidBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  // Worked values: changes_combine(5, 3, 'T', 'F') is 5 + 3 * 2^31 + 2^61, and the other flag
  // alone gives 2^62. lower_part keeps the low 32 bits as a signed number, so 2^32 - 1 becomes -1.
  // create_xid_key appends the number's low six bytes, highest first, to the GUID: 2^48 + 1 loses
  // its top bit and ends in 1. number_as_bin_string also writes the highest byte first and stops
  // at eight bytes even when nine are asked for.
  const Case cases[] = {
      {"bin_xand(7, 2)", "5"},
      {"bin_xand(-1, 1)", "-2"},
      {"bin_xand(null, 2)", "0"},
      {"lower_part(4294967297)", "1"},
      {"lower_part(4294967295)", "-1"},
      {"lower_part(null)", "0"},
      {"order_to_initial_version(1)", "4294967296"},
      {"order_to_initial_version(0)", "0"},
      {"order_to_initial_version(null)", "0"},
      {"changes_combine(5, 3, 'T', 'F')", "2305843015656144901"},
      {"changes_combine(0, 0, 'F', 'T')", "4611686018427387904"},
      {"changes_combine(0, 0, 'F', 'F')", "0"},
      {"changes_combine(null, null, null, null)", "0"},
      {"create_xid_key(258, " + guid + ")", guidBytes + std::string("\0\0\0\0\x01\x02", 6)},
      {"create_xid_key(281474976710657, " + guid + ")", guidBytes + std::string("\0\0\0\0\0\x01", 6)},
      {"create_xid_key(1, x'01000000000000000000000000000000')",
       std::string("\x01", 1) + std::string(20, '\0') + "\x01"},
      {"create_xid_key(null, null)", std::string(22, '\0')},
      {"number_as_bin_string(258, 4)", std::string("\0\0\x01\x02", 4)},
      {"number_as_bin_string(-2, 2)", "\xFF\xFE"},
      {"number_as_bin_string(72623859790382856, 9)", "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"octet_length(number_as_bin_string(1, 0))", "0"},
      {"octet_length(number_as_bin_string(1, -3))", "0"},
      {"octet_length(number_as_bin_string(null, null))", "0"},
      {"mbstrlen('h\xE2\x82\xACllo \xF0\x9F\x98\x80')", "8"},
      {"mbstrlen('')", "0"},
      {"mbstrlen(null)", "0"},
      {"binstrlen(x'01020300')", "4"},
      {"binstrlen(x'')", "0"},
      {"binstrlen(null)", "0"},
      {"bloblen(cast('abc' as blob sub_type 1))", "3"},
      {"bloblen(cast(x'000102' as blob sub_type 0))", "3"},
      {"bloblen(null)", "0"},
      // Closed with a bar, as the session trims blanks at the end of texts.
      {"subject_get_prefix('RE: hello') || '|'", "RE: |"},
      {"subject_get_prefix('Fwd:   x') || '|'", "Fwd:   |"},
      {"subject_get_prefix('ABCD: x') || '|'", "|"},
      {"subject_get_prefix(null) || '|'", "|"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.expression), c.result) << c.expression;
}

TEST_F(StoreFunctionsTest, FileTimeAndGuid) {
  const auto before = std::chrono::system_clock::now();
  const std::int64_t fileTime = std::stoll(call("getfiletimenow()"));
  // A FILETIME counts 100 ns steps from 1601, so 10,000,000 make a second, and 11644473600 seconds
  // lie between 1601 and the Unix epoch.
  const std::int64_t unixSeconds = fileTime / 10000000 - 11644473600LL;
  const std::int64_t expected = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_LE(std::abs(unixSeconds - expected), 60);

  const std::string first = call("create_guid()");
  const std::string second = call("create_guid()");
  ASSERT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  // Byte 7 is the high byte of Data3 in memory order, and its upper four bits hold the GUID
  // version; 4 marks a random one.
  EXPECT_EQ(static_cast<unsigned char>(first[7]) >> 4, 4);
}

// The restriction functions on property rows, as the query construction calls them.
TEST_F(StoreFunctionsTest, MatchFunctionsOnPatterns) {
  // The start must be a boundary but the end is open, so "red carpet" matches and "bored car" does
  // not. `phrase` adds a boundary at the end, which rules out "carpet" too.
  const std::string words = R"((\A|[^[:alnum:]])\Qred\E[^[:alnum:]]+\Qcar\E)";
  const std::string phrase = words + R"(([^[:alnum:]]|\z))";
  // The searched words stand only at the end of the long value, so row 4 matches through the blob
  // and not through its short text "xxxx". The long run of x also feeds the pattern that
  // backtracks without bound.
  const std::string longText = std::string(300, 'x') + " a red car";
  struct Row {
    int propId;
    const char* shortValue;  // null for none
    std::string longValue;   // empty for none
  };
  const Row rows[] = {
      {1, "My Red Car", ""},
      {2, "bored car", ""},
      {3, nullptr, ""},
      {4, "xxxx", longText},
      {5,
       "Gr\xC3\xB6\xC3\x9F"
       "e",
       ""},
      {6, "red carpet", ""},
  };
  auto insert = session.prepare(
      "insert into property (object_version, prop_id, prop_type, string, long_string) values (1, ?, 31, ?, ?)");
  for (const Row& row : rows) {
    insert->Set(1, static_cast<std::int16_t>(row.propId));
    if (row.shortValue == nullptr) {
      insert->SetNull(2);
    } else {
      insert->Set(2, std::string(row.shortValue));
    }
    if (row.longValue.empty()) {
      insert->SetNull(3);
    } else {
      // The blob is created in the insert statement's own transaction, the one in which the row
      // refers to it.
      auto blob = SqlClient::BlobFactory(session.database(), insert->TransactionPtr());
      blob->Save(row.longValue);
      insert->Set(3, blob);
    }
    insert->Execute();
  }

  // Each result string has one digit per row, in prop_id order: "100101" means that rows 1, 4 and
  // 6 match.
  struct Case {
    std::string pattern;
    std::string stringMatches;    // string_matches(string, pattern) per row 1..6
    std::string propertyMatches;  // property_matches(string, long_string, pattern)
    std::string blobMatches;      // blob_matches(long_string, pattern)
  };
  // The empty pattern matches wherever a value is present, so row 3, which has neither, stays 0.
  // Among the ill-formed ones, "3,1:" announces three bytes before a seven-byte pattern, and the
  // replace call turns "3,0:red" into "3,2:red", whose flag is neither 0 nor 1.
  const Case cases[] = {
      {encode(words, true), "100001", "100101", "000100"},
      {encode(words, false), "000001", "000101", "000100"},
      {encode(phrase, true), "100000", "100100", "000100"},
      {encode(R"(\Qgröße\E)", true), "000010", "000010", "000000"},
      {encode(R"(\Qgröße\E)", false), "000000", "000000", "000000"},
      {encode("", false), "110111", "110111", "000100"},
      // Ill-formed patterns never match.
      {"junk", "000000", "000000", "000000"},
      {"3,1:\\Qred\\E", "000000", "000000", "000000"},
      {encode("red", false).replace(2, 1, "2"), "000000", "000000", "000000"},
      {encode("(red", true), "000000", "000000", "000000"},
      {encode("[[:nosuchclass:]]", true), "000000", "000000", "000000"},
      // A search that grows without bound gives up as no match.
      {encode("(x+x+)+y", false), "000000", "000000", "000000"},
  };
  auto select = [&](const std::string& call) {
    auto statement = session.prepare("select " + call + " from property order by prop_id");
    statement->Set(1, std::string());
    return statement;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string pattern = "cast(? as varchar(1000) character set utf8)";
    const std::pair<std::string, std::string> calls[] = {
        {"string_matches(string, " + pattern + ")", c.stringMatches},
        {"property_matches(string, long_string, " + pattern + ")", c.propertyMatches},
        {"blob_matches(long_string, " + pattern + ")", c.blobMatches},
    };
    for (const auto& [sql, expected] : calls) {
      auto statement = select(sql);
      statement->Set(1, c.pattern);
      statement->Execute();
      // Rows arrive ordered by prop_id, so appending each one's digit gives a string comparable
      // with the table.
      std::string results;
      while (statement->Fetch()) results += SqlSession::currentRow(statement).front();
      EXPECT_EQ(results, expected) << sql;
    }
  }

  // A null pattern matches nothing.
  EXPECT_EQ(session.value("select count(*) from property where string_matches(string, null) = 1 "
                          "or property_matches(string, long_string, null) = 1 or blob_matches(long_string, null) = 1"),
            "0");
}

}  // namespace

// Long values come in segments: the bodies are written a piece of text per
// segment, and long ones exceed what one segment holds. The functions see the
// whole value, its last segment included.
TEST_F(StoreFunctionsTest, BlobFunctionsReadEverySegment) {
  struct Value {
    std::vector<std::string> segments;
    const char* length;   // bloblen
    std::string matches;  // blob_matches of "red car", then of "bravo red"
  };
  // The first two values join to "alpha bravo red car", 6 + 6 + 7 = 19 bytes. "bravo red" spans a
  // segment border in both, and "red car" does so in the second, so a search done segment by
  // segment would miss them. The third is 70000 + 8 = 70008 bytes, with its match at the very end.
  const Value values[] = {
      {{"alpha ", "bravo ", "red car"}, "19", "11"},
      {{"alpha ", "bravo ", "red", " car"}, "19", "11"},
      {{std::string(70000, 'x'), " red car"}, "70008", "10"},
      {{"red car"}, "7", "10"},
      {{"alpha"}, "5", "00"},
  };
  auto insert =
      session.prepare("insert into property (object_version, prop_id, prop_type, long_string) values (1, ?, 31, ?)");
  std::int16_t propId = 0;
  for (const Value& value : values) {
    auto blob = SqlClient::BlobFactory(session.database(), insert->TransactionPtr());
    blob->Create(0);
    for (const std::string& segment : value.segments) {
      // Write takes a 16-bit length, at most 65535, so longer text is cut: 70000 bytes go out as
      // 60000 and 10000.
      for (std::size_t offset = 0; offset < segment.size(); offset += 60000) {
        const std::string piece = segment.substr(offset, 60000);
        blob->Write(piece.data(), static_cast<std::uint16_t>(piece.size()));
      }
    }
    blob->Close();
    insert->Set(1, ++propId);
    insert->Set(2, blob);
    insert->Execute();
  }
  // The pattern goes into the SQL text as a literal, which works because it contains no single
  // quote. Its eleven bytes give the prefix "b,0:".
  const std::string redCar = "'" + encode(R"(\Qred car\E)", false) + "'";
  const std::string bravoRed = "'" + encode(R"(\Qbravo red\E)", false) + "'";
  // The short value is passed as null, so the second digit can come only from the blob.
  auto select =
      session.prepare("select bloblen(long_string), blob_matches(long_string, " + redCar +
                      "), property_matches(null, long_string, " + bravoRed + ") from property order by prop_id");
  select->Execute();
  // The ids were assigned from 1 upwards in table order, so the sorted rows line up with `values`.
  for (const Value& value : values) {
    ASSERT_TRUE(select->Fetch());
    const auto row = SqlSession::currentRow(select);
    EXPECT_EQ(row[0], value.length) << value.segments.back();
    EXPECT_EQ(row[1] + row[2], value.matches) << value.segments.back();
  }
}
