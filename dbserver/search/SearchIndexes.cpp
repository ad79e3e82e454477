/*
 * Makes expression indexes on demand and keeps the outcome by index name and store, so that later
 * calls need no database access. The expression text comes from shared functions because Firebird
 * uses such an index only for a condition written with the same expression. A failed creation is
 * logged and returned as false, so a search can go on without the index.
 */
#include "dbserver/search/SearchIndexes.h"

#include <boost/format.hpp>
#include <mutex>
#include <utility>

#include "common/ILogger.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/kernel/Time.h"
#include "platform/text/Utf.h"

namespace searchIndexes {

namespace {

using Key = std::pair<std::string, Guid>;

std::mutex registryMutex;
std::set<Key> madeIndexes;    // guarded by registryMutex
std::set<Key> failedIndexes;  // guarded by registryMutex

void warn(DbAccessor& accessor, const std::string& text) {
  const boost::shared_ptr<ILogger>& logger = accessor.getLogger();
  if (logger && logger->isEnabled(1, logFacility::search)) {
    logger->log(1, logFacility::search, __FILE__, __LINE__, "ensureSearchIndex", utf::utf8ToWide(text), S_OK);
  }
}

// Changes ASCII letters only, independent of the locale, to match the upper case in which Firebird
// stores unquoted index names.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// A null in one of these columns counts as no change, so the result is 1 or 0 and never null.
std::string changedObjectExpression(const std::string& p) {
  return "iif(" + p + "is_new = 'T' or coalesce(" + p + "has_moved, 0) <> 0 or coalesce(" + p +
         "props_changed, 0) <> 0 or " + p + "nested_changed = 'T', 1, 0)";
}

// Each id owns two neighbouring keys. Id -20721 gives -41442 without a long string and -41441 with
// one.
std::string propertyKeyExpression(const std::string& p) {
  return p + "prop_id * 2 + iif(" + p + "long_string is null, 0, 1)";
}

bool indexExists(DbAccessor& accessor, const std::string& name) {
  DbTransaction transaction(accessor, true, false);
  SqlClient::IStatementPtr statement = transaction.prepare("select count(*) from rdb$indices where rdb$index_name = ?");
  sqlClientUtils::setParam(statement, 1, upper(name));
  statement->Execute();
  std::int64_t count = 0;
  if (statement->Fetch()) statement->Get(1, count);
  transaction.commit();
  return count > 0;
}

bool ensureSearchIndex(DbAccessor& accessor, const Guid& storeId, const std::string& name,
                       const std::string& expression, const std::string& madeText, const std::string& failedText) {
  const Key key{name, storeId};
  {
    // The lock is released before the database work, so a slow creation does not hold up other
    // searches. Two threads may therefore both try to make the same index.
    const std::lock_guard guard(registryMutex);
    if (madeIndexes.count(key) != 0) return true;
    if (failedIndexes.count(key) != 0) return false;
  }
  bool made = false;
  try {
    // Only the name is compared. An existing index is accepted whatever its expression, so a
    // changed expression needs a new name to take effect.
    if (indexExists(accessor, name)) {
      made = true;
    } else {
      const ULONGLONG start = GetTickCount64();
      try {
        DbTransaction transaction(accessor.getDbConnection(), false, false);
        transaction.executeImmediate("create index " + name + " on " + expression);
        transaction.commit();
      } catch (const std::exception&) {
        // Covers the thread that lost such a race: the index is there, so the error is dropped.
        // Otherwise it goes to the outer handler, which logs it and leaves made false.
        if (!indexExists(accessor, name)) throw;
      }
      made = true;
      warn(accessor, (boost::format("[SEARCH-INDEX] %s made in %d ms: %s") % name %
                      static_cast<long long>(GetTickCount64() - start) % madeText)
                         .str());
    }
  } catch (const std::exception& error) {
    warn(accessor, (boost::format("[SEARCH-INDEX] %s could not be made, %s until the client restarts: %s") % name %
                    failedText % error.what())
                       .str());
  }
  // Failures are recorded as well, so a failing creation is not repeated for this store. Should
  // two threads end differently, the success wins, because madeIndexes is looked up first.
  const std::lock_guard guard(registryMutex);
  (made ? madeIndexes : failedIndexes).insert(key);
  return made;
}

bool ensureChangedObjectIndex(DbAccessor& accessor, const Guid& storeId) {
  return ensureSearchIndex(
      accessor, storeId, kChangedObjectIndex, "object computed by (" + changedObjectExpression("") + ")",
      "Online mode searches start from the server's lists", "searches read every message of their folders");
}

bool ensurePropertyIndex(DbAccessor& accessor, const Guid& storeId) {
  return ensureSearchIndex(
      accessor, storeId, kPropertyIndex, "property computed by (" + propertyKeyExpression("") + ")",
      "Online mode searches leave out the conditions on properties no message has and find the long bodies at once",
      "searches join every property they name and read every message for the long bodies");
}

void findPropertiesHeldByNoObject(DbTransaction& transaction, const std::set<short>& ids, std::set<short>& out) {
  for (const short id : ids) {
    SqlClient::IStatementPtr statement =
        transaction.prepare("select first 1 1 from property where " + propertyKeyExpression("") + " between ? and ?");
    // The range covers both keys of the id: 0x6702 is 26370, so it runs from 52740 to 52741.
    // Negative ids work the same way, -32766 giving -65532 to -65531.
    sqlClientUtils::setParam(statement, 1, std::int64_t(id) * 2);
    sqlClientUtils::setParam(statement, 2, std::int64_t(id) * 2 + 1);
    statement->Execute();
    if (!statement->Fetch()) out.insert(id);
  }
}

}  // namespace searchIndexes
