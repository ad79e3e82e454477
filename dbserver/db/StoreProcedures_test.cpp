// The store database's procedures on fresh databases from the store image, called
// as the backend's procedure wrappers bind and read them. The SQL checks of
// dbserver/db/checks run from StoreOperations_test.cpp.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "dbserver/db/testing/StoreDatabase.h"
#include "sqlclient/IBlob.h"

namespace {

using namespace vesk::testing;

using Guid = std::array<unsigned char, 16>;

Guid guid(unsigned char last) {
  Guid id{};
  id[15] = last;
  return id;
}

// Gives each test a fresh database straight from the image, in the role under test. Unlike the
// fixture of the operations tests it runs no scripts, so there is no store until createStore is
// called, and the test's statements share one uncommitted transaction.
class StoreCalls : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    store = connectStore(storeDatabase("store.fdb"), GetParam());
    transaction = startTransaction(store);
  }
  SqlClient::IStatementPtr prepared(const std::string& sql) {
    return SqlClient::StatementFactory(store, transaction, sql);
  }
  static void bind(const SqlClient::IStatementPtr& statement, int index, const Guid& id) {
    statement->Set(index, id.data(), static_cast<std::int32_t>(id.size()));
  }
  // A result column that must hold a value (Get answers true for a null).
  template <typename T>
  static T value(const SqlClient::IStatementPtr& statement, const std::string& column) {
    // A null column fails the expectation and yields this default value, so the remaining checks
    // still run.
    T result{};
    EXPECT_FALSE(statement->Get(column, result)) << column << " is null";
    return result;
  }
  static Guid readGuid(const SqlClient::IStatementPtr& statement, const std::string& column) {
    Guid id{};
    std::int32_t length = 16;
    EXPECT_FALSE(statement->Get(column, id.data(), length)) << column << " is null";
    EXPECT_EQ(length, 16) << column;
    return id;
  }
  // Creates the store that the other calls need and returns its version. The six ids all differ,
  // so two parameters bound in the wrong order would not go unnoticed when an id is read back:
  // guid(1) is the store's and guid(2) the parent of the folders created below.
  std::int64_t createStore() {
    auto call = prepared("execute procedure create_store(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind(call, 1, guid(1));
    call->Set(2, std::int32_t{7});
    bind(call, 3, guid(2));
    bind(call, 4, guid(3));
    bind(call, 5, guid(4));
    bind(call, 6, guid(5));
    call->Set(7, std::string("owner@example.com"));
    bind(call, 8, guid(6));
    call->Set(9, std::int64_t{1});
    call->Execute();
    return value<std::int64_t>(call, "store_version");
  }

  // Released after the transaction, because members are destroyed in reverse order of declaration.
  SqlClient::IDatabasePtr store;
  SqlClient::ITransactionPtr transaction;
};

// A store, a folder with a name outside ASCII, a message with a long body
// written through a blob, saved new: the procedures' parameters and result
// columns as the backend binds and reads them.
TEST_P(StoreCalls, CreateFolderAndMessageWithBoundValues) {
  const std::int64_t storeVersion = createStore();

  auto key = prepared("execute procedure get_store_key");
  key->Execute();
  EXPECT_EQ(readGuid(key, "store_id"), guid(1));
  EXPECT_EQ(value<std::int64_t>(key, "store_version"), storeVersion);

  // A German folder name whose u-umlaut takes two bytes in UTF-8.
  const std::string drafts = "Entw\xC3\xBCrfe";
  auto folder = prepared("execute procedure create_folder(?,?,?,?,?)");
  bind(folder, 1, guid(0xA1));
  bind(folder, 2, guid(2));
  folder->Set(3, drafts);
  folder->Set(4, std::int32_t{1});
  folder->Set(5, false);
  folder->Execute();
  EXPECT_EQ(value<std::int32_t>(folder, "result_code"), 0);
  const auto folderVersion = value<std::int64_t>(folder, "folder_version");
  EXPECT_FALSE(value<bool>(folder, "set_sync_never"));

  auto find = prepared("execute procedure find_folder_by_name(?,?)");
  bind(find, 1, guid(2));
  // The same name in capitals, including the umlaut. The first lookup ignores case even outside
  // ASCII and finds the folder; the second, with the same text, compares exactly and answers null.
  find->Set(2, std::string("ENTW\xC3\x9CRFE"));
  find->Execute();
  EXPECT_EQ(readGuid(find, "found_id"), guid(0xA1));
  auto findExact = prepared("execute procedure find_folder_by_name_cs(?,?)");
  bind(findExact, 1, guid(2));
  findExact->Set(2, std::string("ENTW\xC3\x9CRFE"));
  findExact->Execute();
  EXPECT_TRUE(findExact->IsNull(1));

  auto shadow = prepared("execute procedure create_shadow_message(?,?,?)");
  bind(shadow, 1, guid(0xB1));
  bind(shadow, 2, guid(0xA1));
  shadow->Set(3, std::string("me"));
  shadow->Execute();
  const auto messageVersion = value<std::int64_t>(shadow, "new_object_version");

  // Far longer than the 255 characters bound as plain text below, so the full body can come back
  // only through the blob.
  const std::string body(5000, 'b');
  auto blob = SqlClient::BlobFactory(store, transaction);
  // The blob gets its content before it is bound as a parameter.
  blob->Save(body);
  auto longString = prepared("execute procedure create_long_string_property(?,?,?,?,?,?)");
  longString->Set(1, messageVersion);
  longString->Set(2, std::int16_t{0x1000});
  longString->Set(3, std::int16_t{0x1F});
  longString->Set(4, std::int32_t{0});
  longString->Set(5, body.substr(0, 255));
  longString->Set(6, blob);
  longString->Execute();
  auto named = prepared("execute procedure create_numeric_property(?,?,?,?,?)");
  named->Set(1, messageVersion);
  // The id 0x8005 does not fit a signed 16-bit column as it is: 32773 - 65536 = -32763, which has
  // the same 16 bits. The reading loop has to use the same conversion to recognize the property.
  named->Set(2, static_cast<std::int16_t>(0x8005 - 0x10000));
  named->Set(3, std::int16_t{3});
  named->Set(4, std::int32_t{0});
  named->Set(5, std::int64_t{42});
  named->Execute();

  auto save = prepared("execute procedure save_new_message(?,?)");
  save->Set(1, messageVersion);
  bind(save, 2, guid(0xA1));
  save->Execute();
  // Saving reports the folder's version as the parent and one more message in it, which ties the
  // message to the folder created above.
  EXPECT_EQ(value<std::int64_t>(save, "parent_version"), folderVersion);
  EXPECT_EQ(readGuid(save, "object_id"), guid(0xB1));
  EXPECT_TRUE(value<bool>(save, "unread"));
  EXPECT_EQ(value<std::int32_t>(save, "content_delta"), 1);

  auto values = prepared("SELECT * FROM property_by_version_view_proc_x(?)");
  values->Set(1, messageVersion);
  values->Execute();
  std::string longBody;
  std::int64_t namedValue = 0;
  // The expected flags depend on who saved: 1 on each property for CLIENT and 0 for
  // SYNCHRONIZATOR.
  std::int16_t expectedFlags = std::string(GetParam()) == "CLIENT" ? 1 : 0;
  // Picks the two properties by id and so does not depend on the order of the rows. If one is
  // absent, its variable keeps its initial value and the comparison after the loop fails.
  while (values->Fetch()) {
    const auto id = value<std::int16_t>(values, "prop_id");
    EXPECT_EQ(value<std::int16_t>(values, "flags"), expectedFlags) << "property " << id;
    if (id == 0x1000) {
      // Get fills a blob object that must already exist. A null ends the test here, before Load
      // would read from a blob that was never filled.
      auto stored = SqlClient::BlobFactory(store, transaction);
      ASSERT_FALSE(values->Get("long_string", stored));
      stored->Load(longBody);
    }
    if (id == static_cast<std::int16_t>(0x8005 - 0x10000)) namedValue = value<std::int64_t>(values, "number");
  }
  EXPECT_EQ(longBody, body);
  EXPECT_EQ(namedValue, 42);

  auto display = prepared("SELECT val FROM computed_get_parent_display(?)");
  display->Set(1, messageVersion);
  display->Execute();
  ASSERT_TRUE(display->Fetch());
  // The message's parent display is the name of its folder, umlaut included.
  EXPECT_EQ(value<std::string>(display, "val"), drafts);
}

// Absent answers come back as nulls, never as failures of the call.
TEST_P(StoreCalls, UnknownObjectsGiveNulls) {
  // The store exists, so the nulls below come from the unknown id and not from an empty database.
  createStore();
  auto data = prepared("execute procedure get_object_data_by_id(?)");
  bind(data, 1, guid(0xEE));
  data->Execute();
  for (const char* column : {"object_version", "object_type", "store_id", "headers_only", "softdeleted"})
    EXPECT_TRUE(data->IsNull(column)) << column;

  auto parent = prepared("execute procedure get_parent_id_by_id(?)");
  bind(parent, 1, guid(0xEE));
  parent->Execute();
  EXPECT_TRUE(parent->IsNull("val"));

  auto event = prepared("execute procedure load_modify_event(?)");
  bind(event, 1, guid(0xEE));
  event->Execute();
  EXPECT_TRUE(event->IsNull("object_type"));

  auto visible = prepared("execute procedure get_object_visible_version(?)");
  bind(visible, 1, guid(0xEE));
  visible->Execute();
  EXPECT_TRUE(visible->IsNull("object_version"));
}

INSTANTIATE_TEST_SUITE_P(Roles, StoreCalls, ::testing::Values("CLIENT", "SYNCHRONIZATOR"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
