#pragma once
// Test support for reads of stored objects: a store database from the image in a
// profile's pools, one transaction on it, and objects and property rows written by the
// store procedures as the backend calls them.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Guid.h"
#include "common/HResultException.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"

namespace vesk::testing {

// The GUID whose last byte is `last`, all others zero.
inline Guid testGuid(unsigned char last) {
  unsigned char bytes[16] = {};
  bytes[15] = last;
  Guid id;
  id.setData(bytes, 16);
  return id;
}

inline const Guid kStoreId = testGuid(1);
inline const Guid kRootId = testGuid(2);
inline const Guid kFolderId = testGuid(0xA1);

// A store with its root folder and one folder below it; the store's version.
inline std::int64_t createStoreAndFolder(DbTransaction& transaction) {
  const std::int64_t storeVersion = transaction.dbProc_create_store(kStoreId, 7, kRootId, testGuid(3), testGuid(4),
                                                                    testGuid(5), "owner@example.com", testGuid(6), 1);
  transaction.execProc("create_folder", kFolderId, kRootId, std::string("Inbox"), std::int32_t{1}, false);
  return storeVersion;
}

// A new message in the folder, before saving: its shadow version.
inline std::int64_t createMessage(DbTransaction& transaction, const Guid& id) {
  std::int64_t version = 0;
  sqlClientUtils::getNotNull(transaction.execProc("create_shadow_message", id, kFolderId, std::string("me")),
                             "new_object_version", version, E_FAIL);
  return version;
}

inline void saveNewMessage(DbTransaction& transaction, std::int64_t version) {
  transaction.execProc("save_new_message", version, kFolderId);
}

// Property ids from 0x8000 up go to the database as negative smallints.
inline std::int16_t dbPropId(USHORT id) { return static_cast<std::int16_t>(id); }

inline void writeNumber(DbTransaction& transaction, std::int64_t version, USHORT id, USHORT type, std::int64_t value,
                        std::int32_t mvIndex = 0) {
  transaction.executeProcedure("create_numeric_property", version, dbPropId(id), static_cast<std::int16_t>(type),
                               mvIndex, value);
}
inline void writeReal(DbTransaction& transaction, std::int64_t version, USHORT id, USHORT type, double value) {
  transaction.executeProcedure("create_real_property", version, dbPropId(id), static_cast<std::int16_t>(type),
                               std::int32_t{0}, value);
}
inline void writeString(DbTransaction& transaction, std::int64_t version, USHORT id, const std::string& value,
                        std::int32_t mvIndex = 0, USHORT type = 0x1F) {
  transaction.executeProcedure("create_string_property", version, dbPropId(id), static_cast<std::int16_t>(type),
                               mvIndex, value);
}
inline void writeBinary(DbTransaction& transaction, std::int64_t version, USHORT id, USHORT type,
                        const std::string& value) {
  transaction.executeProcedure("create_binary_property", version, dbPropId(id), static_cast<std::int16_t>(type),
                               std::int32_t{0},
                               sqlClientUtils::ByteBuffer{value.data(), static_cast<std::int32_t>(value.size())});
}
inline SqlClient::IBlobPtr saveBlob(DbTransaction& transaction, const std::string& bytes) {
  auto blob = SqlClient::BlobFactory(transaction.getConnection()->getAttachment(), transaction.getTransaction());
  blob->Save(bytes);
  return blob;
}
// A text with its first `shortLength` bytes in the short column and all of it in the blob.
inline void writeLongString(DbTransaction& transaction, std::int64_t version, USHORT id, const std::string& value,
                            std::size_t shortLength = 255) {
  auto statement = transaction.prepare("execute procedure create_long_string_property(?,?,?,?,?,?)");
  sqlClientUtils::setParam(statement, 1, version);
  sqlClientUtils::setParam(statement, 2, dbPropId(id));
  sqlClientUtils::setParam(statement, 3, std::int16_t{0x1F});
  sqlClientUtils::setParam(statement, 4, std::int32_t{0});
  sqlClientUtils::setParam(statement, 5, value.substr(0, shortLength));
  statement->Set(6, saveBlob(transaction, value));
  statement->Execute();
}
inline void writeLongBinary(DbTransaction& transaction, std::int64_t version, USHORT id, const std::string& value) {
  auto statement = transaction.prepare("execute procedure create_long_binary_property(?,?,?,?,?)");
  sqlClientUtils::setParam(statement, 1, version);
  sqlClientUtils::setParam(statement, 2, dbPropId(id));
  sqlClientUtils::setParam(statement, 3, std::int16_t{0x102});
  sqlClientUtils::setParam(statement, 4, std::int32_t{0});
  statement->Set(5, saveBlob(transaction, value));
  statement->Execute();
}

// The call raises the HRESULT with a message that ends in the text.
template <class Call>
void expectRaised(Call&& call, HRESULT hr, const std::wstring& text) {
  try {
    call();
    ADD_FAILURE() << "nothing was raised";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), hr);
    const std::wstring message = error.message();
    EXPECT_TRUE(message.size() >= text.size() && message.compare(message.size() - text.size(), text.size(), text) == 0)
        << utf::wideToUtf8(message);
  }
}

// A store database in a profile's pools with a store and a folder, and a read-write
// transaction of the role on it.
struct StoreFixture {
  explicit StoreFixture(const char* role = "CLIENT") : role(role) {
    DbTransaction setUp(connection());
    storeVersion = createStoreAndFolder(setUp);
    setUp.commit();
  }
  boost::shared_ptr<DbConnection> connection() { return profile.pool(true)->getDbConnection(role); }

  CacheEnabledGuard cacheOn;
  ProcessStateGuard processState;
  ProfilePools profile;
  std::string role;
  std::int64_t storeVersion = 0;
};

}  // namespace vesk::testing
