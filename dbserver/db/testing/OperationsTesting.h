#pragma once
// Test support for a profile's database operations: the profile "Home" of the MAPI
// profile "Outlook" (service 1) under the test's data root and registry, a
// DatabaseOperations over it with its steps reachable, and direct SQL on its files.

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/DbError.h"
#include "common/Guid.h"
#include "common/Lock.h"
#include "config/Log/CommonLog.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/DatabaseOperations.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/StoreKinds.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/db/testing/TestConfiguration.h"
#include "platform/com/Bstr.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class TestDatabaseOperations : public DatabaseOperations {
 public:
  using DatabaseOperations::checkLegacyDatabase;
  using DatabaseOperations::cleanupInterruptedMigration;
  using DatabaseOperations::DatabaseOperations;
  using DatabaseOperations::getMappingSignature;
};

class OperationsFixture : public ::testing::Test {
 protected:
  OperationsFixture() : config_(L"Home", L"Outlook", 1) {
    seed::createKey(HKEY_CURRENT_USER, VeskRegistryUtils::getProfileKeyPath(L"Outlook"));
    EXPECT_TRUE(createCommonLog(commonLog_));
    useEngineRoot();
  }

  TestDatabaseOperations& make() {
    operations_ = std::make_unique<TestDatabaseOperations>(config_.get(), L"Home", commonLog_, poolsLock_);
    return *operations_;
  }
  TestDatabaseOperations& ops() { return *operations_; }

  static std::string narrow(const std::wstring& path) { return utf::wideToUtf8(path); }
  std::wstring commonPath() { return ops().getDatabasePath(std::wstring(), true); }
  std::wstring storePath(const Guid& namespaceGuid) { return ops().getDatabasePath(namespaceGuid.toWString(), true); }
  std::filesystem::path folder() { return std::filesystem::path(narrow(commonPath())).parent_path(); }

  // The common database from the image with its first row, as an older run left it.
  void seedCommonDatabase() {
    DbUtilities::loadDatabaseFromResource(L"DBSERVERCOMMONIMAGE", 5, 6, commonPath(), true, true);
    SqlSession session(narrow(commonPath()), "CLIENT");
    session.exec(
        "insert into common_info (mapping_signature, profile_name) values (x'000102030405060708090A0B0C0D0E0F', "
        "'Home')");
    session.commit();
  }
  void makeStoreFile(const Guid& namespaceGuid) {
    DbUtilities::loadDatabaseFromResource(L"DBSERVERSTOREIMAGE", 14, 30, storePath(namespaceGuid), true, true);
  }
  // A stores row (flags NULL).
  void insertStoreRow(const Guid& store, int base, const Guid& namespaceGuid, int kind, bool toDelete,
                      const std::string& owner = "owner@example.com") {
    SqlSession session(narrow(commonPath()), "CLIENT");
    auto statement = session.prepare(
        "insert into stores (store_guid, store_base, provider_guid, namespace_guid, store_owner, to_delete, "
        "store_order) values (?, ?, ?, ?, ?, ?, gen_id(gen_created_stores, 1))");
    statement->Set(1, store.bytes(), 16);
    statement->Set(2, std::int32_t{base});
    const Guid provider = storeProviderGuid(kind);
    statement->Set(3, provider.bytes(), 16);
    statement->Set(4, namespaceGuid.bytes(), 16);
    statement->Set(5, owner);
    statement->Set(6, std::string(toDelete ? "T" : "F"));
    statement->Execute();
    session.commit();
  }

  // Rows of a query on the common database, on an attachment of its own.
  std::vector<std::vector<std::string>> commonRows(const std::string& sql) {
    SqlSession session(narrow(commonPath()), "SYNCHRONIZATOR");
    return session.rows(sql);
  }
  std::string storeRowsText() {
    std::string text;
    for (const auto& row :
         commonRows("select store_base, to_delete, coalesce(store_flags, -1) from stores order by store_base"))
      text += row[0] + row[1] + row[2] + ";";
    return text;
  }

  // What the profile's log file holds so far.
  std::string logText() {
    ComPtr<ILog> log;
    EXPECT_EQ(ops().getLog(log.put()), S_OK);
    log->flush();
    BSTR directory = nullptr, file = nullptr, backup = nullptr;
    EXPECT_EQ(log->getFileNames(&directory, &file, &backup), S_OK);
    const std::filesystem::path path =
        std::filesystem::path(narrow(utf::utf16ToWide(directory))) / narrow(utf::utf16ToWide(file));
    SysFreeString(directory);
    SysFreeString(file);
    SysFreeString(backup);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The text of the last error recorded for the HRESULT, empty when none.
  std::wstring lastError(HRESULT hr) {
    _DbError* error = nullptr;
    if (ops().getErrorReporter().getLastError(hr, &error) != S_OK || error == nullptr) return {};
    std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
    freeDbError(error);
    return text;
  }

  ProcessStateGuard processState_;
  TestConfiguration config_;
  boost::shared_ptr<CommonLog> commonLog_;
  CLock poolsLock_;
  std::unique_ptr<TestDatabaseOperations> operations_;
};

}  // namespace vesk::testing
