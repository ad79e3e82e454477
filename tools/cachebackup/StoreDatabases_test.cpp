// The database list read from the common databases of a profile's data folders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/text/Utf.h"
#include "sqlclient/Exception.h"
#include "tools/cachebackup/ProfileDatabases.h"
#include "tools/cachebackup/testing/CacheFiles.h"

namespace {

using namespace vesk::testing;
using CacheBackup::DatabasePair;

// The umlaut makes the paths go through the conversion from wide text to UTF-8 with a character
// outside ASCII.
const std::wstring kDataKey = L"Postf\u00e4cher";

DatabasePair pairOf(ULONG number, const std::wstring& name) {
  return {utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(0, kDataKey, number, false, name)),
          utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(1, kDataKey, number, false, name))};
}

void makeCommon(ULONG number, const std::vector<StoreRow>& stores) {
  makeCommonDatabase(utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(0, kDataKey, number, true, L"")),
                     stores);
}

// Of the four stores under number 0, the one marked for deletion and the one with the all-zero
// GUID are left out, so three pairs come from 0 and two from 5.
TEST(StoreDatabasesTest, EachNumberGivesItsCommonDatabaseAndItsLiveStores) {
  makeCommon(0, {{"0100000002000300040005060708090A"},
                 {"1100000012001300140015161718191A", true},
                 {"00000000000000000000000000000000"},
                 {"2100000022002300240025262728292A"}});
  makeCommon(5, {{"3100000032003300340035363738393A"}});
  // The first three GUID fields are stored with the low byte first: 01000000 0200 0300 reads as
  // 00000001-0002-0003, while the remaining bytes keep their order.
  const std::vector<DatabasePair> expected{pairOf(0, L""), pairOf(0, L"{00000001-0002-0003-0400-05060708090A}"),
                                           pairOf(0, L"{00000021-0022-0023-2400-25262728292A}"), pairOf(5, L""),
                                           pairOf(5, L"{00000031-0032-0033-3400-35363738393A}")};
  EXPECT_EQ(CacheBackup::detail::getStoreDatabases(kDataKey, {0, 5}), expected);
  // Index 3 is the common database of number 5, whose folder name is the number padded to eight
  // digits.
  EXPECT_TRUE(expected[3].database.ends_with("/00000005/base.fdb")) << expected[3].database;
  EXPECT_TRUE(expected[3].target.ends_with("/00000005/base.mig")) << expected[3].target;
}

TEST(StoreDatabasesTest, ANullStoreGuidOrAMissingCommonDatabaseRaises) {
  makeCommon(0, {{"0100000002000300040005060708090A"}});
  // Number 0 can be read and 7 has no database, so the failure comes after entries were already
  // collected, and still raises.
  EXPECT_THROW(CacheBackup::detail::getStoreDatabases(kDataKey, {0, 7}), SqlClient::Exception);

  // The primary key and the not-null rule both forbid a null GUID and have to go first. Each
  // runSql call commits, so the update below works on the altered table.
  runSql(pairOf(0, L"").database,
         {"alter table stores drop constraint pk_stores", "alter table stores alter namespace_guid drop not null"});
  runSql(pairOf(0, L"").database, {"update stores set namespace_guid = null"});
  try {
    CacheBackup::detail::getStoreDatabases(kDataKey, {0});
    ADD_FAILURE() << "no failure";
  } catch (const HResultException& error) {
    // HRESULT is signed and this code has its top bit set, hence the cast before comparing with
    // the unsigned literal.
    EXPECT_EQ(static_cast<unsigned>(error.getHResult()), 0x80041000u);
    EXPECT_NE(std::wstring(error.message()).find(L"Column namespace_guid in statement result is null"),
              std::wstring::npos)
        << error.what();
  }
}

}  // namespace
