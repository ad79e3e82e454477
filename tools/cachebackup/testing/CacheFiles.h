#pragma once
// Test support: cache database files made from the carried images at any path, with a
// few rows of their own, and the rows read back as the backend's connections read them
// (the cache login in the role "CLIENT").

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "platform/TempFiles.h"
#include "platform/text/Utf.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

using Rows = std::vector<std::vector<std::string>>;

// A store of a common database's table: its namespace GUID as 32 hex digits and
// whether it is to be deleted.
struct StoreRow {
  std::string namespaceHex;
  bool toDelete = false;
};

// The engine reads file names through the locale: a UTF-8 one passes them unchanged,
// as the tool sets it.
inline void useUtf8FileNames() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

inline void runSql(const std::string& path, const std::vector<std::string>& statements) {
  SqlSession session(path, "CLIENT");
  for (const std::string& sql : statements) session.exec(sql);
  session.commit();
}

inline Rows readRows(const std::string& path, const std::string& sql) {
  SqlSession session(path, "CLIENT");
  Rows rows = session.rows(sql);
  // The backend's login must keep its role and the database's ownership: only the
  // owner may create objects, as schema upgrades do.
  rows.push_back(
      {session.value("select current_role from rdb$database"), session.value("select mon$owner from mon$database")});
  return rows;
}

// A common database at the path recording the stores.
inline void makeCommonDatabase(const std::filesystem::path& path, const std::vector<StoreRow>& stores) {
  useUtf8FileNames();
  useEngineRoot();
  std::filesystem::create_directories(path.parent_path());
  DbUtilities::loadDatabaseFromResource(L"DBSERVERCOMMONIMAGE", utf::utf8ToWide(path.string()), true);
  std::vector<std::string> inserts;
  int order = 0;
  for (const StoreRow& store : stores) {
    ++order;
    inserts.push_back(
        "insert into stores (store_guid, store_base, provider_guid, namespace_guid, to_delete, "
        "store_order) values (x'" +
        store.namespaceHex + "', " + std::to_string(order) + ", x'" + store.namespaceHex + "', x'" +
        store.namespaceHex + "', '" + (store.toDelete ? "T" : "F") + "', " + std::to_string(order) + ")");
  }
  if (!inserts.empty()) runSql(path.string(), inserts);
}

inline Rows commonRows(const std::filesystem::path& path) {
  return readRows(path.string(), "select store_order, namespace_guid, to_delete from stores order by store_order");
}

// A store database at the path with that many search results.
inline void makeStoreDatabase(const std::filesystem::path& path, int results) {
  useUtf8FileNames();
  useEngineRoot();
  std::filesystem::create_directories(path.parent_path());
  DbUtilities::loadDatabaseFromResource(L"DBSERVERSTOREIMAGE", utf::utf8ToWide(path.string()), true);
  std::vector<std::string> inserts;
  for (int i = 0; i < results; ++i) {
    char result[33];
    std::snprintf(result, sizeof result, "%032X", i + 1);
    inserts.push_back(
        "insert into search_results (folder_id, parent_id, result_id, unread) values "
        "(x'000000000000000000000000000000AA', x'000000000000000000000000000000BB', x'" +
        std::string(result) + "', 'T')");
  }
  if (!inserts.empty()) runSql(path.string(), inserts);
}

inline Rows storeRows(const std::filesystem::path& path) {
  return readRows(path.string(), "select result_id, unread from search_results order by result_id");
}

// The named temporary files ("TAL...") left in the private temporary folder.
inline std::vector<std::string> temporaryFilesLeft() {
  std::vector<std::string> left;
  const std::filesystem::path folder = tempfiles::privateFolder();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with("TAL")) left.push_back(entry.path().filename().string());
  return left;
}

}  // namespace vesk::testing
