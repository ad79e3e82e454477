/*
 * Feeds hand-made clump sequences to RB and checks what its readers return or throw. The fixture
 * loads the engine's library before each test, because even these purely local reads decode
 * integers through it. Malformed buffers are covered as well: lengths past the end, a cut-off
 * header and a missing end item.
 */
#include "sqlclient/internals/ResultBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "sqlclient/Exception.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace sqlclient_internals;

class ResultBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::testing::useEngineRoot();
    GDS::Init();
  }
  // A buffer of the given size holding the bytes, the rest left 0xFF.
  static RB make(const std::string& content, int size = 64) {
    // The content must not be longer than size, as the copy below does not check it.
    RB rb(size);
    std::memcpy(rb.Buffer(), content.data(), content.size());
    return rb;
  }
  // Runs the read and returns the exception's origin and text in one string, so that a test can
  // search for either. The fixed answer "no failure" stands for a read that did not throw.
  static std::string failure(const std::function<void()>& read) {
    try {
      read();
    } catch (const SqlClient::LogicException& error) {
      return std::string(error.Origin()) + " " + error.what();
    }
    return "no failure";
  }
};

TEST_F(ResultBufferTest, ValuesAreLittleEndianAndEmptyClumpsAreZero) {
  const RB rb =
      make(std::string("\x0e\x02\x00\x00\x10"
                       "\x15\x00\x00"
                       "\x20\x01\x00\xff"
                       "\x01",
                       13));
  // The value bytes 00 10 are 0x1000, that is 4096.
  EXPECT_EQ(rb.GetValue(isc_info_page_size), 4096);
  EXPECT_EQ(rb.GetValue(isc_info_allocation), 0);
  // A single byte FF reads as -1: the value is sign-extended from its own length.
  EXPECT_EQ(rb.GetValue(isc_info_ods_version), -1);
  EXPECT_NE(failure([&] { rb.GetValue(isc_info_reads); }).find("RB::GetValue"), std::string::npos);
  EXPECT_NE(failure([&] { rb.GetValue(isc_info_reads); }).find("Message: Token not found.\n"), std::string::npos);
}

TEST_F(ResultBufferTest, SubItemsAreFoundInsideTheirItem) {
  // Record counts: item 23 holding select count 5 and insert count 2.
  const RB rb =
      make(std::string("\x17\x0e\x00"
                       "\x0d\x04\x00\x05\x00\x00\x00"
                       "\x0e\x04\x00\x02\x00\x00\x00"
                       "\x01",
                       18));
  // The outer length 0x0e is 14, two sub-clumps of 7 bytes each: 3 of header and 4 of count.
  EXPECT_EQ(rb.GetValue(isc_info_sql_records, isc_info_req_select_count), 5);
  EXPECT_EQ(rb.GetValue(isc_info_sql_records, isc_info_req_insert_count), 2);
  EXPECT_NE(failure([&] {
              rb.GetValue(isc_info_sql_records, isc_info_req_delete_count);
            }).find("Message: Token/Subtoken not found.\n"),
            std::string::npos);
}

TEST_F(ResultBufferTest, CountItemsAreSummedOrAddedPerTable) {
  const std::string pairs(
      "\x01\x00\x03\x00\x00\x00"
      "\x07\x00\x04\x00\x00\x00",
      12);
  // Item 26 carries 12 bytes, table 1 with count 3 and table 7 with count 4. Item 25 follows with
  // length 0, which sums to 0 and does not throw.
  const RB rb = make(std::string("\x1a\x0c\x00", 3) + pairs + std::string("\x19\x00\x00\x01", 4));
  EXPECT_EQ(rb.GetCountValue(isc_info_update_count), 7);
  EXPECT_EQ(rb.GetCountValue(isc_info_insert_count), 0);
  std::map<int, SqlClient::TableChangeCounts> counts;
  // A count that is already there shows that the call adds: 10 + 4 = 14.
  counts[7].updates = 10;
  rb.GetDetailedCounts(isc_info_update_count, counts);
  EXPECT_EQ(counts[1].updates, 3);
  EXPECT_EQ(counts[7].updates, 14);
  EXPECT_EQ(counts[7].inserts, 0);
  EXPECT_NE(failure([&] { rb.GetCountValue(isc_info_delete_count); }).find("RB::GetCountValue"), std::string::npos);
}

TEST_F(ResultBufferTest, WalksNeverLeaveTheBuffer) {
  // The end item comes first, so the search stops there.
  EXPECT_NE(failure([&] { make("\x01").GetValue(isc_info_page_size); }), "no failure");
  // A clump whose length runs past the end, and a buffer without an end item.
  EXPECT_NE(failure([&] { make(std::string("\x0e\xff\x00\x00", 4), 8).GetValue(isc_info_page_size); }), "no failure");
  // Item 5 takes four bytes and leaves two, too few for the header of item 6. Item 5 is still
  // found, and item 6 counts as absent.
  RB noEnd(6);
  std::memcpy(noEnd.Buffer(), "\x05\x01\x00\x07\x06\x00", 6);
  EXPECT_EQ(noEnd.GetValue(isc_info_reads), 7);
  EXPECT_NE(failure([&] { noEnd.GetValue(isc_info_writes); }), "no failure");
  std::string text;
  // The returned count is the clump's length, 3, without the end item behind it.
  EXPECT_EQ(make(std::string("\x37\x03\x00"
                             "abc\x01",
                             7))
                .GetString(isc_info_svc_server_version, text),
            3);
  EXPECT_EQ(text, "abc");
}

}  // namespace
