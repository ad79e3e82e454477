/*
 * Finds the object versions that match a search's text conditions and makes them the contents of
 * indexed_ids. createIndexTable first rules out the runs that cannot use the index, then queries
 * the daemon and reads the whole answer into memory, and only then takes the store's lock and
 * writes. Each refusal therefore returns before the lock and the table are touched. lockIndexedIds
 * supplies the lock, which stays with the caller through candidatesLock after a successful return.
 */
#include "dbserver/search/SearchCandidates.h"

#include <mysql.h>

#include <map>
#include <memory>
#include <string>

#include "common/ILogger.h"
#include "common/SafeFormat.h"
#include "comsupport/StrUtils.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/FtsQuery.h"
#include "dbserver/search/RetriedWrite.h"
#include "dbserver/search/SearchFolderScope.h"

namespace searchScope {

namespace {

void logWarning(DbAccessor& accessor, const std::wstring& text) {
  const boost::shared_ptr<ILogger>& logger = accessor.getLogger();
  if (logger && logger->isEnabled(logSeverity::warning, logFacility::search))
    logger->log(logSeverity::warning, logFacility::search, __FILE__, __LINE__, "RunningSearch::createIndexTable", text,
                S_OK);
}

}  // namespace

// Works in two stages, so that a search waiting for one store does not hold up searches of other
// stores: registryMutex covers just the lookup, and the wait for the store's own mutex begins
// after it is released.
std::unique_lock<std::mutex> lockIndexedIds(const Guid& namespaceId) {
  static std::mutex registryMutex;
  static std::map<Guid, std::unique_ptr<std::mutex>> locks;  // guarded by registryMutex
  std::mutex* lock = nullptr;
  {
    const std::lock_guard guard(registryMutex);
    std::unique_ptr<std::mutex>& slot = locks[namespaceId];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer stays good outside the guard because entries are never erased from the map.
    lock = slot.get();
  }
  return std::unique_lock<std::mutex>(*lock);
}

bool createIndexTable(const CandidateSearch& search, const std::vector<Guid>* explicitFolders,
                      std::unique_lock<std::mutex>& candidatesLock) {
  // In online mode the mail server answers the text conditions.
  if (const boost::shared_ptr<ConnectionGroup> group = search.group.lock(); group && group->isProfileFlagSet())
    return false;
  if (!search.indexingService || !search.criteria.restriction) return false;

  FtsMatchState state;
  std::string match;
  ftsQuery::restrictionToMatchQuery(state, *search.criteria.restriction.get(), match);
  // A condition the index can answer in part is refused as a whole: in an OR, messages matching
  // just the other branch would be missing from the candidates.
  if (state.isIndexUnusable() || match.empty()) return false;

  // A wait that runs out is no refusal: the query still goes to the index as it stands, with a
  // warning unless the search was abandoned.
  if (!search.indexingService->waitForQueuedTasks(kQueuedTasksWait, search.abandoned) &&
      !(search.abandoned && search.abandoned()))
    logWarning(search.accessor,
               L"[FTS] The search reads the index before every change queued before it is in it: the indexing "
               L"service has not carried them out");

  const boost::shared_ptr<DbConnection> connection = search.accessor.getDbConnection();
  std::string query =
      "SELECT id FROM " + FTSIndexingServiceImpl::getIndexName(*connection) + " WHERE MATCH('" + match + "')";
  std::vector<Guid> folders;
  buildSearchFolderList(search.accessor, search.criteria, search.searchedFolders, search.topFolders, explicitFolders,
                        folders);
  // The flag tells two kinds of empty list apart: an explicit empty list adds no filter, an empty
  // list from the criteria matches nothing.
  appendParentIdFilter(query, folders, explicitFolders != nullptr);
  // Both limits must equal kMaxCandidates. With a lower number here the check below would never
  // see a cut answer.
  query += " GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000";

  // A failed query is no answer: searching with an empty table would find nothing.
  const FTSIndexingService::SearchResult result = search.indexingService->executeSearchQuery(*connection, query);
  if (!result) return false;
  std::vector<std::int64_t> versions;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    if (row[0] != nullptr) versions.push_back(strUtils::toInt64(row[0]));
  }
  // The daemon stops at the limit: the candidates may be cut.
  if (versions.size() >= kMaxCandidates) {
    logWarning(search.accessor,
               safeFormat(L"[FTS] The full-text query found %1% or more candidates, the search runs without the index",
                          kMaxCandidates));
    // Exactly 50000 rows are refused too, since a complete answer of that size looks like a cut
    // one; 49999 rows go on to the table.
    return false;
  }

  // The mutex is not recursive, so a lock the caller already holds is kept and not taken again.
  if (!candidatesLock.owns_lock()) candidatesLock = lockIndexedIds(connection->getNamespaceGuid());
  inRetriedWrite(search.accessor, "RunningSearch::createIndexTable", [&](DbTransaction& transaction) {
    transaction.executeImmediate("DELETE from indexed_ids;");
    // The table is cleared even when nothing matched, so the statement joining it finds no rows
    // left by an earlier search.
    if (versions.empty()) return;
    const SqlClient::IStatementPtr insert = transaction.prepare("INSERT INTO indexed_ids(object_version) VALUES( ? );");
    for (const std::int64_t version : versions) {
      insert->Set(1, version);
      insert->Execute();
    }
  });
  return true;
}

}  // namespace searchScope
