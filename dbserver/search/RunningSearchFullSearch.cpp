// The full search of a running search: the old results go, then the search statement
// runs either as one INSERT ... SELECT (no results need to appear as they are found)
// or row by row, writing batches of 50 with a notification each and saving the counts
// at most twice a second, so that a client watching the folder sees a slow search grow.

#include <algorithm>
#include <chrono>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "dbserver/search/SearchCandidates.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/SearchIndexes.h"
#include "dbserver/search/SearchRestrictionScan.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "platform/hresults.h"

namespace {

constexpr std::size_t kBatchRows = 50;
constexpr auto kCountSavePeriod = std::chrono::milliseconds(500);

bool contains(const std::vector<Guid>& folders, const Guid& folder) {
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

// Gives -1 for a null list, so that the log tells it from an empty one: a null removed list makes
// performFullSearch delete all results, an empty one none.
int sizeOrNone(const std::vector<Guid>* folders) { return folders != nullptr ? static_cast<int>(folders->size()) : -1; }

int millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// The order matters: the folders are subscribed again before the search statement reads, so that a
// change made meanwhile arrives as an event, and the count is saved before completion is
// announced. Without criteria it returns without a notification.
void RunningSearch::performSearch(bool sendNotification, const std::vector<Guid>* removed,
                                  const std::vector<Guid>* added) {
  constexpr const char* function = "RunningSearch::performSearch";
  if (!criteria_) return;
  stopRequested_.exchange(0);
  // The removal by folder walks results_, which an earlier one-statement search leaves empty, so
  // the stored results are loaded first.
  if (removed != nullptr) loadSearchResults();
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: starting full search, sendNotification=%s, minusSet=%d, plusSet=%d", folderText(),
                      sendNotification ? L"true" : L"false", sizeOrNone(removed), sizeOrNone(added)));
  resubscribe(removed, added);
  performFullSearch(removed, added);
  saveContentsCount();
  if (sendNotification) {
    const HRESULT hr = sendSearchCompleteNotification();
    if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot send the search complete notification");
  }
}

void RunningSearch::performFullSearch(const std::vector<Guid>* removed, const std::vector<Guid>* added) {
  constexpr const char* function = "RunningSearch::performFullSearch";
  if (!criteria_) VESK_HERE(function).raise(E_FAIL, L"performFullSearch called on uninitialized RunningSearch");
  const auto start = std::chrono::steady_clock::now();

  std::int32_t deleted = 0;
  if (removed != nullptr) {
    eraseMsgsFromSearchResultsTable(removed);
    std::vector<Guid> gone;
    for (auto entry = results_.begin(); entry != results_.end();) {
      if (contains(*removed, entry->parentId)) {
        gone.push_back(entry->resultId);
        entry = results_.erase(entry);
      } else {
        ++entry;
      }
    }
    if (!gone.empty()) sendResultsChangedNotifications(gone, 0x08);
    deleted = static_cast<std::int32_t>(gone.size());
  } else {
    deleted = eraseMsgsFromSearchResultsTable(nullptr);
    results_.clear();
    // Table and memory are now both empty, so results_ counts as loaded without reading the table.
    resultsLoaded_ = true;
    if (deleted > 0) sendTableReloadNotification();
  }
  logDebug(__LINE__, function, safeFormat(L"Search %s: full search deleted %d results", folderText(), deleted));
  // The criteria count as accepted once the old results are gone.
  updateError_.setSuccess();

  // Held from the rewrite of indexed_ids until the statements below have read it.
  std::unique_lock<std::mutex> candidatesLock;
  bool useIndex = false;
  // With server conditions createIndexTable is not called: useIndex stays false and candidatesLock
  // stays empty.
  if (serverConditions_) {
    fillServerHits(added);
    fillFromServerPending_ = serverConditions_->serverAnswered();
  } else {
    useIndex = createIndexTable(added, candidatesLock);
  }

  const SRestriction* restriction = criteria_->restriction.get();
  const bool hasText = restrictionHasContent(restriction);
  IndexNeeds needs;
  scanIndexNeeds(restriction, false, needs);
  const boost::shared_ptr<ConnectionGroup> group = group_.lock();
  const bool online = group && group->isProfileFlagSet();
  bool excluded = false;
  if (online) {
    // Only a true answer here makes the statements below look up properties held by no object;
    // otherwise they get a null set.
    if (!needs.textProperties.empty()) excluded = searchIndexes::ensurePropertyIndex(accessor_, storeId_.id);
    if (needs.subjectMatch) {
      searchIndexes::ensureSearchIndex(accessor_, storeId_.id, searchIndexes::kSubjectIndex,
                                       searchIndexes::kSubjectExpression, searchIndexes::kSubjectMadeText,
                                       searchIndexes::kSubjectFailedText);
    }
  }

  // Folder lists force the row-by-row way, because the other branch is not given the added list
  // and clears results_, which still holds the kept results. Without lists, it is chosen only for
  // text conditions when the index, server conditions and the profile flag are all absent. A text
  // search with useIndex true and both lists null therefore runs as one statement.
  const bool rowByRow =
      removed != nullptr || added != nullptr || (!useIndex && hasText && !serverConditions_ && !online);
  std::set<short> excludedSet;
  if (rowByRow) {
    std::vector<SearchResult> pending;
    std::int32_t rows = 0;
    std::int32_t unread = 0;
    std::int32_t found = 0;
    auto lastSave = start;
    try {
      inReadTransaction([&](DbTransaction& transaction) {
        if (excluded) searchIndexes::findPropertiesHeldByNoObject(transaction, needs.textProperties, excludedSet);
        const SqlClient::IStatementPtr statement =
            prepareSearchStatement(transaction, added, useIndex, Guid(), excluded ? &excludedSet : nullptr);
        statement->Execute();
        // A stop request ends the loop without an exception, so the rows found so far stay and the
        // unfinished batch is still written below.
        while (stopRequested_.load() == 0 && statement->Fetch()) {
          SearchResult entry;
          sqlClientUtils::getNotNull(statement, "parent_id", entry.parentId, VESK_E_DATABASE);
          sqlClientUtils::getNotNull(statement, "id", entry.resultId, VESK_E_DATABASE);
          if (statement->Get("unread", &entry.unread)) {
            VESK_HERE(function).raise(MAPI_E_CORRUPT_DATA, L"Column unread is null");
          }
          if (addSearchResult(entry, false, false)) {
            pending.push_back(entry);
            ++found;
          }
          ++rows;
          if (entry.unread) ++unread;
          // With 120 accepted rows, two batches of 50 are written here and the last 20 after the
          // loop.
          if (pending.size() == kBatchRows) {
            insertSearchResultsToDBAndSendNotifications(pending);
            pending.clear();
          }
          const auto now = std::chrono::steady_clock::now();
          // Checked only after a fetched row, and measured from start at first: if the deletions
          // and preparations took 700 ms, the first row already saves the counts.
          if (now - lastSave > kCountSavePeriod) {
            doSaveContentsCount(rows, unread);
            lastSave = now;
          }
        }
      });
    } catch (const std::exception&) {
      // Pending rows are in results_ without a confirmed insert, so they are taken out again
      // before the exception goes on.
      forgetResults(pending);
      throw;
    }
    insertSearchResultsToDBAndSendNotifications(pending);
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: full search added %d results, total time %d ms", folderText(), found,
                        millisecondsSince(start)));
  } else {
    std::int64_t inserted = 0;
    inRetriedWrite(function, [&](DbTransaction& transaction) {
      // The write may be run again, so the set is emptied and inserted is assigned rather than
      // added to: nothing carries over from a failed attempt.
      excludedSet.clear();
      if (excluded) searchIndexes::findPropertiesHeldByNoObject(transaction, needs.textProperties, excludedSet);
      inserted = insertResultsInOneStatement(transaction, needs.hasCount, useIndex, excluded ? &excludedSet : nullptr);
    });
    // The statement wrote straight into the table, so memory knows none of the new rows and is
    // marked as not loaded.
    results_.clear();
    resultsLoaded_ = false;
    if (inserted > 0) sendTableReloadNotification();
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: full search added %d results in one statement, total time %d ms%s; %d of %d "
                        L"properties of its text conditions are held by no object%s",
                        folderText(), static_cast<int>(inserted), millisecondsSince(start),
                        serverListSubquery().empty() ? L"" : L", read from the server's lists and the changed messages",
                        static_cast<int>(excludedSet.size()), static_cast<int>(needs.textProperties.size()),
                        excluded ? L"" : L" (not looked up)"));
  }
  fillFromServerPending_ = false;
}

// Stores one batch in a single write and announces it only after that write has succeeded. If the
// write fails, the batch leaves results_, where performFullSearch had put it, and the exception
// goes on. An empty batch, as after exactly 50 rows, writes and sends nothing.
void RunningSearch::insertSearchResultsToDBAndSendNotifications(const std::vector<SearchResult>& rows) {
  constexpr const char* function = "RunningSearch::insertSearchResultsToDBAndSendNotifications";
  if (rows.empty()) return;
  try {
    inRetriedWrite(function, [&](DbTransaction& transaction) {
      const SqlClient::IStatementPtr insert = transaction.prepare(
          "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, ?)");
      for (const SearchResult& row : rows) {
        sqlClientUtils::bindAndExecute(insert, folderId_.id, row.parentId, row.resultId, row.unread);
      }
    });
  } catch (const std::exception&) {
    forgetResults(rows);
    throw;
  }
  std::vector<Guid> ids;
  ids.reserve(rows.size());
  for (const SearchResult& row : rows) ids.push_back(row.resultId);
  sendResultsChangedNotifications(ids, 0x04);
}

// Rows no longer in results_ are skipped, since one batch can be forgotten twice: first by the
// failed insert, then by the handler in performFullSearch. It is called while an exception is
// being handled and must not throw another.
void RunningSearch::forgetResults(const std::vector<SearchResult>& rows) noexcept {
  for (const SearchResult& row : rows) {
    const auto entry = results_.find(row.resultId);
    if (entry != results_.end()) results_.erase(entry);
  }
}

// The lock object belongs to the caller, so a lock taken for the candidates outlasts this call and
// is held until performFullSearch returns. The callback lets the work see a stop request while it
// runs.
bool RunningSearch::createIndexTable(const std::vector<Guid>* added, std::unique_lock<std::mutex>& candidatesLock) {
  const searchScope::CandidateSearch search{
      accessor_, *criteria_, searchedFolders_, topFolders_, group_, indexingService_, [this] {
        return stopRequested_.load() != 0 || stopping_.load();
      }};
  return searchScope::createIndexTable(search, added, candidatesLock);
}
