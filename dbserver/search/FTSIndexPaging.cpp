// FTSIndexingServiceImpl: paging the cache databases into their index tables batch by
// batch, the source query, the visibility test, the index row of one database row and
// the indexing of single objects for copies, moves and updates without a statement.
// A batch sends each row's statement before it reads the next row and takes the answer
// once that row is built; single objects are indexed in one call.
//
// Each batch reads the next page of message rows in object version order, so that a
// position lowered by removals can only make a batch read rows again (REPLACE INTO makes
// that harmless), never skip one.

#include <algorithm>
#include <exception>

#include "common/SafeFormat.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/IndexSourceRow.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "dbserver/search/PendingRowStatement.h"
#include "platform/text/Utf.h"
#include "platform/threads/Thread.h"
#include "sqlclient/IStatement.h"

namespace {

std::wstring text(const Guid& id) { return utf::utf8ToWide(id.toString()); }

constexpr HRESULT kNullColumn = static_cast<HRESULT>(0x80041000);

}  // namespace

bool FTSIndexingServiceImpl::executeIndexBatch(FTSNamespaceState& space, ConnectionCache& cache) {
  const boost::shared_ptr<DbConnection> connection = getCachedConnection(cache, space.namespaceId);
  if (!connection) {
    log(logSeverity::error, "FTSIndexingService::executeIndexBatch",
        safeFormat(L"[FTS] Failed to acquire DB connection to namespaceId=%1%", text(space.namespaceId)));
    return false;
  }
  if (indexingThread_) indexingThread_->setPriority(THREAD_PRIORITY_LOWEST);
  ULONG fetched = 0;
  const PagingResult result = updateIndexObjects(connection, batchSize, fetched, space);
  if (indexingThread_) indexingThread_->setPriority(THREAD_PRIORITY_NORMAL);
  if (result == pagingDone) {
    log(logSeverity::debug, "FTSIndexingService::executeIndexBatch",
        safeFormat(L"[FTS] Indexed %1% items in the namespace %2%", fetched, text(space.namespaceId)));
    if (fetched < batchSize) {
      const CLockGuard guard(serviceLock_);
      space.complete = true;
      space.owner->updateGroupStatus();
    } else {
      pause(200);
    }
  }
  return result != pagingFailed;
}

FTSIndexingServiceImpl::PagingResult FTSIndexingServiceImpl::updateIndexObjects(
    const boost::shared_ptr<DbConnection>& connection, ULONG size, ULONG& fetched, FTSNamespaceState& space) {
  try {
    const Guid namespaceId = connection->getNamespaceGuid();
    const std::string table = getIndexTableName(namespaceId);
    fetched = 0;
    ULONG offset = 0;
    if (FAILED(indexStatus_->create()) || FAILED(indexStatus_->getPosition(table, offset))) return pagingFailed;
    ensureIndexTable(namespaceId);
    std::vector<std::string> columns;
    const std::string query = buildSourceQuery(columns, size, offset);
    const std::int64_t started = now();
    log(logSeverity::debug, "FTSIndexingService::updateIndexObjects",
        safeFormat(L"[FTS] Starting to update search index %1% (offset=%2%), source query: \"%3%\"", text(namespaceId),
                   offset, utf::utf8ToWide(query)));

    const auto storePosition = [&] {
      {
        const CLockGuard guard(serviceLock_);
        space.position = offset + fetched;
      }
      reportIndexingProgress();
    };
    DbTransaction transaction(connection, DbTransactionKind::readOnly);
    const SqlClient::IStatementPtr rows = transaction.prepare(query);
    rows->Execute();
    IndexSourceRow source(*rows, table, columns);
    // A position stored along the batch must count the first rows of the page. The page
    // is chosen in version order and the engine reads the joined rows in the page's
    // order (nothing in SQL promises it), so positions are stored only while the
    // versions come in ascending order. A row that breaks that order puts the stored
    // position back to the batch's start at once, and none is stored until the batch
    // ends: the batch then reads every row again after an interruption.
    bool inPageOrder = true;
    std::int64_t lastVersion = 0;
    // The statement of the last row sent, whose answer is read once the next row is
    // built: the engine and the daemon work side by side. Every other statement, and
    // every position stored, waits for that answer, so that a position counts only rows
    // the daemon took.
    PendingRowStatement pending(*this);
    while (rows->Fetch()) {
      if (isStopRequested() || reindexRequest_.load() != 0)
        return FAILED(pending.finish()) ? pagingFailed : pagingInterrupted;
      if (fetched % 100 == 1 && inPageOrder) {
        if (FAILED(pending.finish())) return pagingFailed;
        storePosition();
        indexStatus_->setPosition(table, offset + fetched);
      }
      std::int64_t version = 0;
      source.getObjectVersion(version);
      if (inPageOrder && fetched > 0 && version <= lastVersion) {
        inPageOrder = false;
        indexStatus_->setPosition(table, offset);
      }
      lastVersion = version;
      if (isVisibleRow(source) && FAILED(indexPagedRow(source, namespaceId, pending))) return pagingFailed;
      ++fetched;
    }
    if (FAILED(pending.finish())) return pagingFailed;
    transaction.commit();
    storePosition();
    if (FAILED(flushIndexTable(namespaceId))) return pagingFailed;
    indexStatus_->setPosition(table, offset + fetched);
    if (FAILED(indexStatus_->flush())) return pagingFailed;
    log(logSeverity::debug, "FTSIndexingService::updateIndexObjects",
        safeFormat(L"[FTS] Search index updated in %1% seconds, fetched %2% rows", now() - started, fetched));
    return pagingDone;
  } catch (const std::exception& error) {
    log(logSeverity::error, "FTSIndexingService::updateIndexObjects",
        safeFormat(L"[FTS] Failed to update search index, error: %1%", utf::utf8ToWide(error.what())));
    return pagingFailed;
  }
}

std::string FTSIndexingServiceImpl::buildSourceQuery(std::vector<std::string>& columns, ULONG size, ULONG offset) {
  static const std::string selected = "o.object_version, o.is_visible, o.softdeleted";
  columns.clear();
  std::string inlineColumns;
  inlineColumns.reserve(500);
  for (const std::string& name : IndexedFieldsHelper::getInlineColumnNames()) {
    if (!inlineColumns.empty()) inlineColumns += ", ";
    inlineColumns += "o." + name + ", o.LONG_" + name;
    columns.push_back(name);
    columns.push_back("LONG_" + name);
  }
  std::string query;
  query.reserve(2000);
  query = "SELECT " + selected + ", o.id as object_id, p.id as parent_id";
  if (!inlineColumns.empty()) query += ", " + inlineColumns;
  for (const std::uint16_t id : IndexedFieldsHelper::getPropertyTableIds()) {
    const std::string table = "p" + std::to_string(id);
    query += ", " + table + ".string as " + table + "_string, " + table + ".long_string as " + table + "_long_string";
    columns.push_back(table + "_string");
    columns.push_back(table + "_long_string");
  }
  // A page is chosen over the object versions alone, so that the rows it skips and sorts
  // carry no texts; its messages are then read by their primary key. The joined rows are
  // not sorted again: a sort of rows this wide cost more than reading them.
  const std::string source = size == 0 ? std::string("OBJECT o")
                                       : "(" + buildPageQuery(size, offset) +
                                             ") paged JOIN OBJECT o ON o.object_version = paged.object_version";
  query += " FROM " + source + " JOIN OBJECT p on p.object_version = o.parent_version ";
  for (const std::uint16_t id : IndexedFieldsHelper::getPropertyTableIds()) {
    const std::string table = "p" + std::to_string(id);
    query += " LEFT JOIN property AS " + table + " ON o.object_version = " + table + ".object_version AND " + table +
             ".prop_id = " + std::to_string(id);
  }
  return query;
}

std::string FTSIndexingServiceImpl::buildPageQuery(ULONG size, ULONG offset) {
  return "SELECT FIRST " + std::to_string(size) + " SKIP " + std::to_string(offset) +
         " object_version FROM OBJECT WHERE object_type = 'me' ORDER BY object_version";
}

bool FTSIndexingServiceImpl::isVisibleRow(IndexSourceRow& row) const {
  try {
    bool visible = true;
    if (row.getVisible(visible)) {
      visible = true;
      log(logSeverity::error, "FTSIndexingService::isVisibleRow",
          safeFormat(L"[FTS] Failed to get '%1%' field", L"is_visible"));
    }
    if (!visible) return false;
    bool softDeleted = false;
    if (row.getSoftDeleted(softDeleted)) {
      softDeleted = false;
      log(logSeverity::error, "FTSIndexingService::isVisibleRow",
          safeFormat(L"[FTS] Failed to get '%1%' field", L"softdeleted"));
    }
    return !softDeleted;
  } catch (const std::exception& error) {
    log(logSeverity::error, "FTSIndexingService::isVisibleRow",
        safeFormat(L"[FTS] Failed to get fields from row: %1%", utf::utf8ToWide(error.what())));
    return true;
  }
}

void FTSIndexingServiceImpl::logAttemptsExceeded(const Guid& namespaceId, std::int64_t objectVersion) const {
  log(logSeverity::error, "FTSIndexingService::indexSingleRow",
      safeFormat(L"[FTS] Indexing attempts exceeded for item: namespaceId=%1%, objectVersion=%2%", text(namespaceId),
                 objectVersion));
}

HRESULT FTSIndexingServiceImpl::indexSingleRow(IndexSourceRow& row, const Guid& namespaceId) {
  std::int64_t version = 0;
  row.getObjectVersion(version);
  if (isRowAttemptsExceeded(version)) {
    logAttemptsExceeded(namespaceId, version);
    return S_OK;
  }
  return executeQuery(Connection::indexing, row.statement(version, kNullColumn), namespaceId, version, true);
}

HRESULT FTSIndexingServiceImpl::indexPagedRow(IndexSourceRow& row, const Guid& namespaceId,
                                              PendingRowStatement& pending) {
  std::int64_t version = 0;
  row.getObjectVersion(version);
  const std::string& statement = row.statement(version, kNullColumn);
  // The previous row's answer may charge this row (as a suspect row of a daemon that went
  // down): its attempts are judged after that answer.
  if (const HRESULT hr = pending.finish(); FAILED(hr)) return hr;
  if (isRowAttemptsExceeded(version)) {
    logAttemptsExceeded(namespaceId, version);
    return S_OK;
  }
  pending.send(statement, namespaceId, version);
  return S_OK;
}

HRESULT FTSIndexingServiceImpl::copyOrMoveSingleObject(const boost::shared_ptr<DbConnection>& connection,
                                                       const Guid& sourceId, const Guid& destinationId, bool move) {
  try {
    std::vector<std::string> columns;
    const std::string query =
        buildSourceQuery(columns, 0, 0) +
        " WHERE o.id = ? and o.is_visible = 'T' and (current_role != 'CLIENT' or o.softdeleted = 'F')";
    const Guid namespaceId = connection->getNamespaceGuid();
    DbTransaction transaction(connection, DbTransactionKind::shared);
    const SqlClient::IStatementPtr rows = transaction.prepare(query);
    rows->Set(1, destinationId.bytes(), 16);
    rows->Execute();
    if (rows->Fetch()) {
      ensureIndexTable(namespaceId);
      IndexSourceRow source(*rows, getIndexTableName(namespaceId), columns);
      const HRESULT hr = indexSingleRow(source, namespaceId);
      if (FAILED(hr)) return hr;
    }
    transaction.commit();
    if (move && sourceId != destinationId) return deleteByObjectId(namespaceId, sourceId);
    return S_OK;
  } catch (const std::exception& error) {
    log(logSeverity::error, "FTSIndexingService::copyOrMoveSingleObject",
        safeFormat(L"[FTS] Failed to index object %1%", utf::utf8ToWide(error.what())));
    return E_FAIL;
  }
}

void FTSIndexingServiceImpl::reportIndexingProgress() {
  const CLockGuard guard(serviceLock_);
  ULONG positions = 0, totals = 0;
  for (const FTSConnectionGroupState& state : groupStates_)
    for (const FTSNamespaceState& space : state.namespaces) {
      positions += space.position;
      totals += space.total.value_or(0);
    }
  const ULONG percent = std::min<ULONG>(100, positions * 100 / (totals == 0 ? 1 : totals));
  for (FTSConnectionGroupState& state : groupStates_) {
    state.state = FTSConnectionGroupState::indexing;
    state.percent = percent;
    state.report();
  }
}
