// FTSIndexingServiceImpl: the statements on the index tables, one real-time table per
// namespace, and the daemon errors that make a table unusable.

#include <algorithm>
#include <array>
#include <string_view>

#include "common/SafeFormat.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/FTSWatcher.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "platform/hresults.h"
#include "platform/text/Concat.h"
#include "platform/text/Utf.h"

namespace {

// The daemon's words for a table it can no longer use.
constexpr std::array<std::string_view, 4> kParseErrorPhrases{"unknown column", "directory is not empty", "corrupted",
                                                             "does not support INSERT"};

// The names here match those buildSourceQuery puts in its column list, so the two must change
// together: an inline column gives its own name and a LONG_ twin, and a property id 5 gives
// p5_string and p5_long_string. IF NOT EXISTS leaves an existing table as it is, with its rows and
// its old columns.
std::string createStatement(const std::string& table) {
  std::string statement = "CREATE TABLE IF NOT EXISTS " + table + " (object_id string, parent_id string";
  for (const std::string& column : IndexedFieldsHelper::getInlineColumnNames())
    statement += ", " + column + " text, LONG_" + column + " text";
  for (const std::uint16_t id : IndexedFieldsHelper::getPropertyTableIds()) {
    const std::string prefix = vesk::text::concat("p", std::to_string(id));
    statement += ", " + prefix + "_string text, " + prefix + "_long_string text";
  }
  return statement + ") expand_keywords = '1' min_infix_len = '2'";
}

}  // namespace

// Can be repeated for a table that already exists. A failed ALTER is returned like a failed
// CREATE, so ensureIndexTable leaves the table unrecorded and runs both statements again on its
// next call.
HRESULT FTSIndexingServiceImpl::createIndexTable(const Guid& namespaceId) {
  const std::string table = getIndexTableName(namespaceId);
  if (const HRESULT hr = executeQuery(Connection::indexing, createStatement(table), namespaceId, 0, true); FAILED(hr))
    return hr;
  const HRESULT hr =
      executeQuery(Connection::indexing, "ALTER TABLE " + table + " rt_mem_limit='24M'", namespaceId, 0, true);
  if (FAILED(hr))
    log(logSeverity::error, "FTSIndexingService::createIndexTable",
        safeFormat(L"[FTS] Failed to adjust memory limit for %1%", utf::utf8ToWide(table)));
  return hr;
}

HRESULT FTSIndexingServiceImpl::recreateIndexTable(const Guid& namespaceId) {
  // The old table has to go first: with it still there, CREATE TABLE IF NOT EXISTS would succeed
  // and keep the old rows and columns.
  if (FAILED(executeQuery(Connection::indexing, "DROP TABLE IF EXISTS " + getIndexTableName(namespaceId), namespaceId,
                          0, true)))
    return E_FAIL;
  return createIndexTable(namespaceId);
}

void FTSIndexingServiceImpl::ensureIndexTable(const Guid& namespaceId) {
  std::string table = getIndexTableName(namespaceId);
  if (createdIndexTables_.count(table) != 0) return;
  // Only a success is recorded, which spares later calls the two statements; after a failure the
  // next call tries again.
  if (SUCCEEDED(createIndexTable(namespaceId))) createdIndexTables_.insert(std::move(table));
}

// Answers from the recorded names without asking the daemon, so false does not mean that the
// daemon lacks the table.
bool FTSIndexingServiceImpl::isIndexTableCreated(const std::string& tableName) const {
  return createdIndexTables_.count(tableName) != 0;
}

// updateIndexObjects calls this before it stores the final position of a batch, so that this
// position does not run ahead of rows the daemon has yet to write out.
HRESULT FTSIndexingServiceImpl::flushIndexTable(const Guid& namespaceId) {
  return executeQuery(Connection::indexing, "FLUSH TABLE " + getIndexTableName(namespaceId), namespaceId, 0, true);
}

HRESULT FTSIndexingServiceImpl::deleteByObjectId(const Guid& namespaceId, const Guid& objectId) {
  ensureIndexTable(namespaceId);
  return executeQuery(
      Connection::indexing,
      "DELETE FROM " + getIndexTableName(namespaceId) + " where object_id = '" + objectId.toPlainString() + "'",
      namespaceId, 0, true);
}

HRESULT FTSIndexingServiceImpl::deleteById(const Guid& namespaceId, std::int64_t documentId, bool& rowDeleted) {
  // Cleared first, so that a failure leaves it false. S_OK with false means that the statement ran
  // but no row had this id.
  rowDeleted = false;
  ensureIndexTable(namespaceId);
  const HRESULT hr =
      executeQuery(Connection::indexing,
                   "DELETE FROM " + getIndexTableName(namespaceId) + " where id = " + std::to_string(documentId),
                   namespaceId, 0, true);
  rowDeleted = SUCCEEDED(hr) && affectedRows() != 0;
  return hr;
}

void FTSIndexingServiceImpl::checkParseError(Connection which, const Guid& namespaceId, const std::string& errorText,
                                             unsigned errorNumber) {
  // 1064 is the general MySQL parse error, so the text must also hold one of the phrases: 1064
  // with "unknown column" drops the table, 1064 with a plain syntax error leaves it alone. Without
  // a namespace there is no table to name.
  if (errorNumber != 1064 || !namespaceId.isSet()) return;
  // A plain substring test: the daemon's messages name the fault in its own words and
  // never quote the data of the statement.
  for (const std::string_view phrase : kParseErrorPhrases) {
    if (errorText.find(phrase) != std::string::npos) {
      handleParseError(which, namespaceId);
      return;
    }
  }
}

void FTSIndexingServiceImpl::handleParseError(Connection which, const Guid& namespaceId) {
  log(logSeverity::error, "FTSIndexingService::handleParseError",
      safeFormat(L"[FTS] Manticore parsing error on database %1%, starting full reindex",
                 utf::utf8ToWide(namespaceId.toString())));
  const std::string table = getIndexTableName(namespaceId);
  unsigned errorNumber = 0;
  std::string errorText;
  executeSingleQuery(which, "DROP TABLE IF EXISTS " + table, errorNumber, errorText);
  // With the name still recorded, ensureIndexTable would return early and the dropped table would
  // not be created again.
  createdIndexTables_.erase(table);
  // The new table starts empty, so paging has to start at offset 0; an old position of 5000 would
  // leave the first 5000 messages out of the index.
  indexStatus_->setPosition(table, 0);
  {
    const CLockGuard guard(serviceLock_);
    bool found = false;
    for (FTSConnectionGroupState& state : groupStates_) {
      for (FTSNamespaceState& space : state.namespaces) {
        if (space.namespaceId != namespaceId) continue;
        space.complete = false;
        space.position = 0;
        found = true;
        break;
      }
      if (found) break;
    }
  }
  FTSWatcher::cleanupStorage(logger(), utf::utf8ToWide(table));
}
