// The database list of a profile's data folders, read from their common databases.

#include "common/ErrorLocation.h"
#include "common/Guid.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/text/Utf.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"
#include "tools/cachebackup/ProfileDatabases.h"

namespace CacheBackup::detail {

namespace {

constexpr HRESULT kNullColumn = static_cast<HRESULT>(0x80041000);

// The database of that name ("base" when empty) in the service's data folder, and its
// rebuild target.
DatabasePair pairOf(const std::wstring& dataKey, ULONG number, const std::wstring& name) {
  // The first argument selects the file: 0 gives the database and 1 its rebuild target, such as
  // base.fdb and base.mig in the same folder.
  return DatabasePair{utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(0, dataKey, number, false, name)),
                      utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(1, dataKey, number, false, name))};
}

}  // namespace

// Get returns true for a null column. That raises an error instead of yielding an empty GUID, so a
// damaged row is not silently passed over.
Guid getGuid(const SqlClient::IStatementPtr& statement, const std::string& column) {
  std::string bytes;
  if (statement->Get(column, bytes))
    ErrorLocation{__FILE__, __LINE__, "getGuid"}.raiseFormatted(kNullColumn, "Column %s in statement result is null",
                                                                column);
  Guid guid;
  guid.setData(bytes);
  return guid;
}

// For each service number, lists the common database first and then the stores recorded in it, in
// the order the query returns them. An exception at any number discards the whole list, so callers
// do not get a partial one.
std::vector<DatabasePair> getStoreDatabases(const std::wstring& dataKey, const std::vector<ULONG>& numbers) {
  const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
  std::vector<DatabasePair> databases;
  for (const ULONG number : numbers) {
    const DatabasePair common = pairOf(dataKey, number, L"");
    databases.push_back(common);
    const SqlClient::IDatabasePtr database =
        SqlClient::DatabaseFactory("", common.database, login.user, login.password, "CLIENT", "none", "");
    database->Connect();
    // The table is only read here, so the transaction asks for read access.
    const SqlClient::ITransactionPtr transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Read, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    // In SQL a null to_delete does not compare equal to 'F', so null is tested separately; without
    // that, such stores would be missing from the list.
    const SqlClient::IStatementPtr statement = SqlClient::StatementFactory(
        database, transaction, "select namespace_guid from stores where to_delete is null or to_delete = 'F'");
    statement->Execute();
    while (statement->Fetch()) {
      const Guid store = getGuid(statement, "namespace_guid");
      // A GUID that is not set names no store database and is skipped, while a null one has
      // already raised in getGuid.
      if (store.isSet()) databases.push_back(pairOf(dataKey, number, store.toWString()));
    }
    transaction->Commit();
    database->Disconnect();
  }
  return databases;
}

}  // namespace CacheBackup::detail
