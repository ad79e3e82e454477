// The procedure calls and plain statements of DbTransaction on a store database restored
// from the carried image, in both roles: call texts, arguments, the columns read and
// their null answers, and what the plain statements store and cache.

#include <gtest/gtest.h>

#include "config/Version/VersionComparator.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/testing/PropValues.h"

namespace {

using namespace vesk::testing;

const Guid kMessageId = testGuid(0xB1);
const Guid kUnknownId = testGuid(0xEE);
const std::string kSid = "sid-0001";
constexpr USHORT kMessageStatusId = 0x0E17;

class ProceduresTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The steps build on each other: the info row must exist before a test updates it, and the
  // message gets its status and sid while it is still unsaved. The save comes last and makes this
  // version the one that look-ups by id find.
  ProceduresTest() : store(GetParam()), transaction(store.connection()) {
    transaction.insertInfo();
    messageVersion = createMessage(transaction, kMessageId);
    writeNumber(transaction, messageVersion, kMessageStatusId, PT_LONG, 0x40);
    transaction.executeProcedure("create_sid_property", messageVersion,
                                 sqlClientUtils::ByteBuffer{kSid.data(), static_cast<std::int32_t>(kSid.size())});
    saveNewMessage(transaction, messageVersion);
  }
  // Answers the first column of the first row. EXPECT is used since the fatal ASSERT macros need a
  // void function; after a failure the value-initialized result is returned and the test goes on.
  // It cannot be used for a column that may be null.
  template <class T>
  T scalar(const std::string& sql) {
    auto statement = transaction.prepare(sql);
    statement->Execute();
    EXPECT_TRUE(statement->Fetch()) << sql;
    T value{};
    EXPECT_FALSE(statement->Get(1, value)) << sql << " is null";
    return value;
  }

  // Declared before transaction, which borrows its connection, so that it is built first and
  // destroyed last.
  StoreFixture store;
  DbTransaction transaction;
  std::int64_t messageVersion = 0;
};

TEST_P(ProceduresTest, CallTextsHaveTheirExactPlaceholderLists) {
  // No arguments means no brackets at all, since a procedure without parameters is called by its
  // bare name.
  EXPECT_EQ(paramPlaceholders<0>(), "");
  EXPECT_EQ(paramPlaceholders<1>(), "(?)");
  EXPECT_EQ(paramPlaceholders<5>(), "(?,?,?,?,?)");
  // Compares the whole text, including that there is no space after the comma in a list of two.
  EXPECT_EQ(transaction.execProc("get_store_key")->Sql(), "execute procedure get_store_key");
  EXPECT_EQ(transaction.execProc("check_object_key_exists", kMessageId, messageVersion)->Sql(),
            "execute procedure check_object_key_exists(?,?)");
}

TEST_P(ProceduresTest, LookUpsReadTheirColumns) {
  // The -1 cannot pass the checks below, while 0 is a valid version number, so the checks prove
  // that both values were read.
  std::int32_t tables = -1, procedures = -1;
  transaction.dbProc_get_database_version(tables, procedures);
  EXPECT_GE(tables, 0);
  EXPECT_GE(procedures, 0);

  Guid storeId;
  std::int64_t storeVersion = 0;
  transaction.dbProc_get_store_key(storeId, storeVersion);
  EXPECT_EQ(storeId, kStoreId);
  EXPECT_EQ(storeVersion, store.storeVersion);

  std::int64_t visible = 0;
  transaction.dbProc_get_object_visible_version(kMessageId, visible);
  EXPECT_EQ(visible, messageVersion);
  _ObjectType type = otUnknown;
  transaction.dbProc_get_object_type_by_id(kMessageId, type);
  EXPECT_EQ(type, otMessage);
  transaction.dbProc_get_object_type_by_id(kFolderId, type);
  EXPECT_EQ(type, otFolder);

  bool flag = false;
  transaction.dbProc_check_object_exists(kMessageId, flag);
  EXPECT_TRUE(flag);
  // The flag is still true from the call before, so the expected false shows that the answer was
  // written and not merely left alone.
  transaction.dbProc_check_object_exists(kUnknownId, flag);
  EXPECT_FALSE(flag);
  transaction.dbProc_check_object_key_exists(kMessageId, messageVersion, flag);
  EXPECT_TRUE(flag);
  transaction.dbProc_has_attach_storage_prop(messageVersion, flag);
  EXPECT_FALSE(flag);
  transaction.dbProc_check_any_recipient_exists(messageVersion, flag);
  EXPECT_FALSE(flag);
  std::int32_t size = -1;
  transaction.dbProc_computed_get_message_size(messageVersion, size);
  EXPECT_GE(size, 0);

  // No match gives the zero GUID, or false.
  Guid found;
  // The parameter is a C string, so it is wrapped to compare the text and not the pointers.
  if (std::string(GetParam()) == "CLIENT") {
    // The look-up is the synchronizator's.
    EXPECT_THROW(transaction.dbProc_find_id_according_sid(kSid, found), SqlClient::SQLException);
  } else {
    transaction.dbProc_find_id_according_sid(kSid, found);
    EXPECT_EQ(found, kMessageId);
    // The variable still holds the message's id, so this also shows that a failed look-up clears
    // an earlier result.
    transaction.dbProc_find_id_according_sid("no-such-sid", found);
    EXPECT_FALSE(found.isSet());
  }
  // The spelling differs from the folder's name on purpose: this look-up ignores case, while the
  // one ending in _cs below refuses the same spelling.
  transaction.dbProc_find_folder_by_name(kRootId, "INBOX", found);
  EXPECT_EQ(found, kFolderId);
  transaction.dbProc_find_folder_by_name(kRootId, "Outbox", found);
  EXPECT_FALSE(found.isSet());
  transaction.dbProc_find_folder_by_name_cs(kRootId, "Inbox", flag);
  EXPECT_TRUE(flag);
  transaction.dbProc_find_folder_by_name_cs(kRootId, "INBOX", flag);
  EXPECT_FALSE(flag);
}

TEST_P(ProceduresTest, MessageStatusIsReadOnlyForAZeroResultCode) {
  // The status is reset to -7 before each call, so every answer of 0x40 comes from its own call.
  // In the last one the message is not in the named folder: code 1, and the -7 stays.
  std::int32_t status = -7;
  EXPECT_EQ(transaction.dbProc_get_message_status(kFolderId, kMessageId, status), 0);
  EXPECT_EQ(status, 0x40);
  status = -7;
  EXPECT_EQ(transaction.dbProc_get_message_status(kMessageId, status), 0);
  EXPECT_EQ(status, 0x40);
  status = -7;
  EXPECT_EQ(transaction.dbProc_get_message_status(kRootId, kMessageId, status), 1);
  EXPECT_EQ(status, -7);
}

TEST_P(ProceduresTest, StatementMembersHandBackTheProceduresOutputs) {
  const auto data = transaction.dbProc_get_object_data_by_id(kMessageId);
  std::int64_t version = 0;
  // E_FAIL is just the code to raise if a column turned out null, which none of these calls
  // expects.
  sqlClientUtils::getNotNull(data, "object_version", version, E_FAIL);
  EXPECT_EQ(version, messageVersion);
  Guid id;
  sqlClientUtils::getNotNull(transaction.dbProc_get_object_data_of_store(), "store_id", id, E_FAIL);
  EXPECT_EQ(id, kStoreId);
  _ObjectType type = otUnknown;
  sqlClientUtils::getNotNull(transaction.dbProc_load_create_event(kMessageId, true), "object_type", type, E_FAIL);
  EXPECT_EQ(type, otMessage);
  sqlClientUtils::getNotNull(transaction.dbProc_load_modify_event(kMessageId), "parent_id", id, E_FAIL);
  EXPECT_EQ(id, kFolderId);
  sqlClientUtils::getNotNull(transaction.dbProc_load_delete_event(messageVersion), "object_id", id, E_FAIL);
  EXPECT_EQ(id, kMessageId);
  // The root is passed as the old parent, yet the column read is the new one, so the folder that
  // holds the message is expected.
  sqlClientUtils::getNotNull(transaction.dbProc_load_copy_event(kMessageId, kRootId), "new_parent_id", id, E_FAIL);
  EXPECT_EQ(id, kFolderId);

  // Sub-objects: made as shadows, hung into the message and taken off again.
  std::int64_t attachVersion = 0;
  sqlClientUtils::getNotNull(transaction.dbProc_create_shadow_attach(testGuid(0xC1), kMessageId), "new_object_version",
                             attachVersion, E_FAIL);
  std::int64_t embeddedVersion = 0;
  sqlClientUtils::getNotNull(transaction.dbProc_create_shadow_embedded_message(testGuid(0xC2), kMessageId),
                             "new_object_version", embeddedVersion, E_FAIL);
  transaction.dbProc_attach_message_subobject(messageVersion, attachVersion);
  transaction.dbProc_attach_message_subobject(messageVersion, embeddedVersion);
  // Counts by parent version, so the shadows do not show up until they are attached. The same text
  // is run again after detaching, when the count has to go from 2 back to 0.
  const std::string children = "select count(*) from object where parent_version = " + std::to_string(messageVersion);
  EXPECT_EQ(scalar<std::int64_t>(children), 2);
  transaction.dbProc_detach_message_subobjects(messageVersion);
  EXPECT_EQ(scalar<std::int64_t>(children), 0);

  // The procedure stores the version text as well as clearing the boundary, and the getter below
  // must read back exactly this text.
  transaction.dbProc_clear_failed_conv_boundary("ORB 1.2.3 (1.2.3.4)");
  std::string orbVersion;
  sqlClientUtils::getNotNull(transaction.dbProc_get_failed_conv_orb_version(), "orb_version", orbVersion, E_FAIL);
  EXPECT_EQ(orbVersion, "ORB 1.2.3 (1.2.3.4)");

  // The fixture's insertInfo ran on transaction alone, so this second connection gets its
  // information row here, before the version calls that both databases answer are tried on it.
  DbTransaction common(store.profile.pool(false)->getDbConnection(GetParam()));
  common.executeImmediate(infoInsert(false, 0));
  std::int32_t tables = -1, procedures = -1;
  common.dbProc_get_database_version(tables, procedures);
  EXPECT_GE(tables, 0);
  EXPECT_FALSE(common.dbProc_get_preset_named_props_version()->IsNull("named_props_version"));
}

TEST_P(ProceduresTest, ANullMustColumnRaisesItsText) {
  // A recognisable start value: the checks after each raise show that getNotNull leaves the
  // caller's variable alone when the column is null.
  std::int64_t version = 123;
  expectRaised([&] { transaction.dbProc_get_object_visible_version(kUnknownId, version); }, MAPI_E_NOT_FOUND,
               L"Column object_version in statement result is null");
  EXPECT_EQ(version, 123);
  _ObjectType type = otStore;
  expectRaised([&] { transaction.dbProc_get_object_type_by_id(kUnknownId, type); }, VESK_E_DATABASE,
               L"Column object_type in statement result is null");
  EXPECT_EQ(type, otStore);

  // A typed null, so that the row overload of getNotNull meets a GUID column without a value. Its
  // text speaks of a database row where the statement overload speaks of the statement result.
  auto statement =
      transaction.prepare("select cast(null as char(16) character set octets) as parent_id from rdb$database");
  statement->Execute();
  SqlClient::IRowPtr row;
  ASSERT_TRUE(statement->Fetch(row));
  Guid parent = kRootId;
  expectRaised([&] { sqlClientUtils::getNotNull(row, "parent_id", parent, VESK_E_DATABASE); }, VESK_E_DATABASE,
               L"Column parent_id in database row is null");
  EXPECT_EQ(parent, kRootId);
}

TEST_P(ProceduresTest, PlainStatementsStoreTheirValuesAndCacheTheDeliveryTime) {
  constexpr ULONG kDeliveryTimeTag = 0x0E060040;
  const std::string deliveryTime =
      "select delivery_time from object where object_version = " + std::to_string(messageVersion);
  // The two halves of the number differ, so swapping them on the way into the cached FILETIME
  // would be noticed in the check of the low half.
  transaction.setDeliveryTime(messageVersion, 0x01D9ABCD12345678);
  EXPECT_EQ(scalar<std::int64_t>(deliveryTime), 0x01D9ABCD12345678);
  MapiChain chain;
  PropTransferFormat cached;
  transaction.getStorage()->getPropertyValue(chain.get(), messageVersion, kDeliveryTimeTag, 0, false, cached, false);
  ASSERT_EQ(cached.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(cached.value.ft.dwLowDateTime, 0x12345678u);
  // The flag follows the role of the connection, as set by setDeliveryTime.
  EXPECT_EQ(cached.flags, std::string(GetParam()) == "CLIENT" ? 1 : 0);

  transaction.clearDeliveryTime(messageVersion);
  // Fetched by hand because scalar treats a null as a failure, and null is the expected result
  // here.
  auto cleared = transaction.prepare(deliveryTime);
  cleared->Execute();
  ASSERT_TRUE(cleared->Fetch());
  EXPECT_TRUE(cleared->IsNull(1));
  transaction.getStorage()->getPropertyValue(chain.get(), messageVersion, kDeliveryTimeTag, 0, false, cached, false);
  // Not found is a definite answer from the cache. A value that had merely been thrown out of it
  // would not give this state.
  EXPECT_EQ(cached.state, PropTransferFormat::STATE_NOT_FOUND);

  transaction.setIpmRootGuid(kFolderId);
  Guid root;
  // The column comes back as a string of raw bytes, which setData takes over into the GUID.
  root.setData(scalar<std::string>("select ipm_root_guid from store"));
  EXPECT_EQ(root, kFolderId);

  // The information row that the fixture inserted.
  EXPECT_EQ(scalar<std::string>("select failed_conv_orb_version from info"), getOwnVersion());
  EXPECT_EQ(scalar<std::int64_t>("select failed_conv_boundary from info"), 0);
}

TEST_P(ProceduresTest, AgedAttachmentsAreRemovedPerMessageAndTheLastVersionStored) {
  const std::string bound = "select attach_cleanup from info";
  const std::int64_t before = scalar<std::int64_t>(bound);
  // An empty list returns before any statement is run, so the bound must be the one read just
  // before.
  transaction.removeAgedAttachments({});
  EXPECT_EQ(scalar<std::int64_t>(bound), before);

  std::vector<std::int64_t> versions{messageVersion};
  // Together with the fixture's message this makes three, listed in the order they were created,
  // so back() is the newest version.
  for (unsigned char id : {0xB2, 0xB3}) {
    const std::int64_t version = createMessage(transaction, testGuid(id));
    saveNewMessage(transaction, version);
    versions.push_back(version);
  }
  std::int64_t attachVersion = 0;
  sqlClientUtils::getNotNull(transaction.dbProc_create_shadow_attach(testGuid(0xC1), kMessageId), "new_object_version",
                             attachVersion, E_FAIL);
  // Just the first message gets an attachment; the other two show that a message without one is
  // still processed and marked.
  transaction.dbProc_attach_message_subobject(messageVersion, attachVersion);

  // No skipped version is given, so the bound becomes the last version of the list. In the count
  // of marked messages below, the property id is stored as a signed 16-bit number: 0xAF0F is
  // 44815, and 44815 - 65536 = -20721.
  transaction.removeAgedAttachments(versions);
  EXPECT_EQ(scalar<std::int64_t>(bound), versions.back());
  EXPECT_EQ(
      scalar<std::int64_t>("select count(*) from object where parent_version = " + std::to_string(messageVersion)), 0);
  // Each message is marked as cleaned (0xAF0F).
  EXPECT_EQ(scalar<std::int64_t>("select count(*) from property where prop_id = -20721 and number = 1"), 3);
}

// The version check, on databases whose procedure the test replaces.
class DatabaseVersionTest : public ::testing::Test {
 protected:
  // Runs in a transaction of its own and commits, because the changed procedure has to be in place
  // before expectFailure opens the next transaction and calls it.
  void replace(const std::string& returns, const std::string& body) {
    DbTransaction schema(store.connection());
    schema.executeImmediate("create or alter procedure get_database_version returns (" + returns + ") as begin " +
                            body + " end");
    schema.commit();
  }
  // Both numbers must still be -1 after the raise, even when just one column is at fault: the
  // checks come before the first value is written.
  void expectFailure(HRESULT hr, const wchar_t* text) {
    DbTransaction transaction(store.connection());
    std::int32_t tables = -1, procedures = -1;
    expectRaised([&] { transaction.dbProc_get_database_version(tables, procedures); }, hr, text);
    EXPECT_EQ(tables, -1);
    EXPECT_EQ(procedures, -1);
  }
  // Belongs to the single test, so a replaced procedure does not reach the tests that need the
  // real one.
  StoreFixture store;
};

TEST_F(DatabaseVersionTest, ANullNumberIsRefused) {
  // One null is enough: the first number is valid here and is still not handed out.
  replace("version_of_tables integer, version_of_procedures integer",
          "version_of_tables = 1; version_of_procedures = null;");
  expectFailure(VESK_E_DATABASE, L"Return value from get_database_version is NULL");
}

TEST_F(DatabaseVersionTest, ANumberOfAnotherTypeIsRefused) {
  // The value 1 would fit into 32 bits, but the declared bigint is what is refused. The second
  // column is a proper integer, so one wrong type suffices.
  replace("version_of_tables bigint, version_of_procedures integer",
          "version_of_tables = 1; version_of_procedures = 2;");
  expectFailure(VESK_E_DB_VERSION, L"Return values from get_database_version are not integers");
}

// The generator names each run after its role, so a failure shows the role and not an index. Test
// names allow letters and digits, which both roles satisfy.
INSTANTIATE_TEST_SUITE_P(Roles, ProceduresTest, ::testing::Values("CLIENT", "SYNCHRONIZATOR"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
