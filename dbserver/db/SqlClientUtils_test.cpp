// Argument binding by position on a store database restored from the carried image.

#include "dbserver/db/SqlClientUtils.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"

namespace {

using namespace vesk::testing;
using namespace sqlClientUtils;

// Members are built in declaration order, and the transaction's initialiser uses `profile`, so it
// must stay declared after it. Destruction runs the other way, ending the transaction before the
// pools go.
class Binding : public ::testing::Test {
 protected:
  Binding() : transaction(profile.pool(true)->getDbConnection("CLIENT")) {}

  ProcessStateGuard processState;
  ProfilePools profile;
  DbTransaction transaction;
};

TEST_F(Binding, AGuidReachesTheEngineAsItsBytesInMemoryOrder) {
  // Data1 is 01020304, stored lowest byte first, so memory starts with 04 03 02 01. Binding in
  // text order would make the second column 1.
  const Guid id("{01020304-0506-0708-090A-0B0C0D0E0F10}");
  const auto statement = bindAndExecute(
      transaction.prepare("select cast(? as char(16) character set octets), ascii_val(substring(cast(? as char(16) "
                          "character set octets) from 1 for 1)) from rdb$database"),
      id, id);
  ASSERT_TRUE(statement->Fetch());
  char bytes[16] = {};
  std::int32_t length = sizeof bytes;
  statement->Get(1, bytes, length);
  ASSERT_EQ(length, 16);
  EXPECT_EQ(std::memcmp(bytes, id.bytes(), 16), 0);
  std::int32_t first = 0;
  statement->Get(2, first);
  EXPECT_EQ(first, 0x04);  // Data1 is little-endian
}

TEST_F(Binding, PositionsFollowTheArgumentsAndAnAbsentSlotTakesNone) {
  const std::string sql =
      "select cast(? as char(16) character set octets), cast(? as integer), cast(? as integer) from rdb$database";
  const Guid id = Guid::create();
  // Both calls fill the same three placeholders. Were NoParam to take a position, the null would
  // move to 3 and the 7 to 4, past the last placeholder.
  for (const bool withAbsentSlot : {false, true}) {
    const auto statement = withAbsentSlot ? bindAndExecute(transaction.prepare(sql), id, NoParam{}, NullParam{}, 7)
                                          : bindAndExecute(transaction.prepare(sql), id, NullParam{}, 7);
    ASSERT_TRUE(statement->Fetch());
    EXPECT_FALSE(statement->IsNull(1));
    EXPECT_TRUE(statement->IsNull(2));
    std::int32_t third = 0;
    statement->Get(3, third);
    EXPECT_EQ(third, 7);
  }
  // The answer is the next free position: still 2 after an absent slot, 3 after a value.
  EXPECT_EQ(setParam(transaction.prepare(sql), 2, NoParam{}), 2u);
  EXPECT_EQ(setParam(transaction.prepare(sql), 2, std::int32_t{1}), 3u);
}

// The values are chosen to expose a wrong overload: 70000 does not fit 16 bits, and 2^40 =
// 1099511627776 does not fit 32. The buffer starts with a zero byte, so treating it as a C string
// would leave it empty.
TEST_F(Binding, EveryKindBindsItsValue) {
  const char bytes[] = {'\x00', '\xff', '\x10'};
  const auto statement = bindAndExecute(
      transaction.prepare("select cast(? as smallint), cast(? as integer), cast(? as bigint), cast(? as varchar(10)), "
                          "cast(? as varchar(10)), cast(? as varchar(3) character set octets), cast(? as smallint) "
                          "from rdb$database"),
      std::int16_t{-3}, std::int32_t{70000}, std::int64_t{1} << 40, std::string("text"), "c text", ByteBuffer{bytes, 3},
      true);
  ASSERT_TRUE(statement->Fetch());
  EXPECT_EQ(SqlSession::currentRow(statement),
            (std::vector<std::string>{"-3", "70000", "1099511627776", "text", "c text", std::string(bytes, 3), "1"}));
}

TEST_F(Binding, NoArgumentsExecutesWithoutBinding) {
  // With no arguments the binding step expands to nothing. A count yields one row even for an
  // empty table, so the fetch succeeds whatever INFO holds.
  const auto statement = bindAndExecute(transaction.prepare("select count(*) from INFO"));
  EXPECT_TRUE(statement->Fetch());
  // A statement whose parameters were never bound is refused by the client layer.
  EXPECT_THROW(bindAndExecute(transaction.prepare("select cast(? as integer) from rdb$database")),
               SqlClient::LogicException);
}

}  // namespace
