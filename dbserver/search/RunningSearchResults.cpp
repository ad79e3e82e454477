// The result set of a running search: the rows of search_results of its folder and the
// same set in memory, the folder's saved counts and the notifications of the search.

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"

namespace {

constexpr const char* kFile = "RunningSearchResults";
constexpr const char* kInsertResult =
    "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, ?)";

// The notification array and the entry ids chained to it come from this one set of functions, and
// the holder in deliver frees with the same set. Taking either from another allocator would break
// that single free.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

}  // namespace

// Reads the rows into results_ once; later calls return at the flag. The flag is set only after
// the read has finished, so when the read throws, the set may be partly filled, but the next call
// starts over.
void RunningSearch::loadSearchResults() {
  constexpr const char* function = "RunningSearch::loadSearchResults";
  if (resultsLoaded_) return;
  logDebug(__LINE__, function, safeFormat(L"Search %s: loading search results", folderText()));
  const DWORD start = GetTickCount();
  // A load that threw halfway may have left entries behind. Inserting does not replace an entry
  // with the same key, so stale ones would survive without this.
  results_.clear();
  inReadTransaction([&](DbTransaction& transaction) {
    const SqlClient::IStatementPtr rows = sqlClientUtils::bindAndExecute(
        transaction.prepare("select parent_id, result_id, unread from search_results where folder_id = ?"),
        folderId_.id);
    while (rows->Fetch()) {
      SearchResult entry;
      sqlClientUtils::getNotNull(rows, "parent_id", entry.parentId, VESK_E_DATABASE);
      sqlClientUtils::getNotNull(rows, "result_id", entry.resultId, VESK_E_DATABASE);
      sqlClientUtils::getNotNull(rows, "unread", entry.unread, VESK_E_DATABASE);
      results_.insert(entry);
    }
  });
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: loaded %d search results in %d ms", folderText(), static_cast<int>(results_.size()),
                      static_cast<int>(GetTickCount() - start)));
  resultsLoaded_ = true;
}

// The set doubles as the duplicate check: a result id already present returns false, with no write
// and no notification, even when its parent or unread state differs. Such changes go through
// modifySearchResult. With writeToTable false the row is not written here, so the caller has to
// see to it that table and set agree.
bool RunningSearch::addSearchResult(const SearchResult& entry, bool sendNotification, bool writeToTable) {
  constexpr const char* function = "RunningSearch::addSearchResult";
  const auto [position, added] = results_.insert(entry);
  if (!added) return false;
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: adding new search result: objectId=%s", folderText(), entry.resultId.toWString()));
  if (writeToTable) {
    try {
      inRetriedWrite(function, [&](DbTransaction& transaction) {
        sqlClientUtils::bindAndExecute(transaction.prepare(kInsertResult), folderId_.id, entry.parentId, entry.resultId,
                                       entry.unread);
      });
    } catch (const std::exception&) {
      // A row that could not be written is no result: set, table and counts stay alike.
      results_.erase(position);
      // Rethrowing also skips the notification, so listeners hear nothing of a result that was
      // taken back.
      throw;
    }
  }
  // The second argument ends up unchanged in ulEventType of the record: 0x04 for an added result,
  // 0x08 for an erased one, 0x10 for an updated one. The returned HRESULT is dropped, so a failed
  // delivery does not undo the stored result.
  if (sendNotification) sendResultsChangedNotification(entry.resultId, 0x04);
  return true;
}

// Works in the reverse order of addSearchResult: the row is deleted first, and the entry leaves
// the set only once that has succeeded. If the delete throws, position is still valid and the
// entry is still there. The returned iterator is the entry after the erased one, so a caller can
// erase while walking the set.
RunningSearch::ResultSet::iterator RunningSearch::eraseSearchResult(ResultSet::iterator position,
                                                                    bool sendNotification) {
  constexpr const char* function = "RunningSearch::eraseSearchResult";
  // A copy, not a reference: the erase below destroys the entry, and the notification after it
  // still needs the id.
  const Guid resultId = position->resultId;
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: erasing search result: objectId=%s", folderText(), resultId.toWString()));
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    sqlClientUtils::bindAndExecute(
        transaction.prepare("delete from search_results where folder_id = ? and result_id = ?"), folderId_.id,
        resultId);
  });
  const auto next = results_.erase(position);
  if (sendNotification) sendResultsChangedNotification(resultId, 0x08);
  return next;
}

// Changes the row and the entry at position; entry.resultId is not looked at. The return value
// tells only whether the unread state changed, so a message that merely got another parent is
// written to the table and still returns false. The notification does not depend on there being a
// difference.
bool RunningSearch::modifySearchResult(ResultSet::iterator position, const SearchResult& entry, bool sendNotification) {
  constexpr const char* function = "RunningSearch::modifySearchResult";
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: updating search result: objectId=%s", folderText(), position->resultId.toWString()));
  bool unreadChanged = false;
  if (entry.unread != position->unread || entry.parentId != position->parentId) {
    inRetriedWrite(function, [&](DbTransaction& transaction) {
      sqlClientUtils::bindAndExecute(
          transaction.prepare(
              "update search_results set parent_id = ?, unread = ? where folder_id = ? and result_id = ?"),
          entry.parentId, entry.unread, folderId_.id, position->resultId);
    });
    // Has to be worked out before the stored flag is overwritten below; afterwards both sides
    // would be equal.
    unreadChanged = entry.unread != position->unread;
    // The key (resultId) stays as it is, so the entry keeps its place in the set.
    auto& stored = const_cast<SearchResult&>(*position);
    stored.parentId = entry.parentId;
    stored.unread = entry.unread;
  }
  if (sendNotification) sendResultsChangedNotification(position->resultId, 0x10);
  return unreadChanged;
}

// Deletes rows of the table alone and leaves results_ as it is. A null pointer and an empty list
// differ: null deletes all rows of the search, an empty list deletes none. The count is taken in
// the null case; with a list the method returns 0.
std::int32_t RunningSearch::eraseMsgsFromSearchResultsTable(const std::vector<Guid>* folders) {
  constexpr const char* function = "RunningSearch::eraseMsgsFromSearchResultsTable";
  std::int32_t count = 0;
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    count = 0;
    if (folders != nullptr) {
      // The parent is looked up in OBJECT rather than taken from the parent_id stored with the
      // result, so the place recorded there decides. The statement is prepared once and run again
      // for each folder.
      const SqlClient::IStatementPtr statement = transaction.prepare(
          "delete from search_results where folder_id = ? and result_id IN (select ID from OBJECT where PARENT_ID = "
          "?)");
      for (const Guid& folder : *folders) {
        logDebug(__LINE__, function,
                 safeFormat(L"Search %s: erasing search result: folderId=%s", folderText(), folder.toWString()));
        sqlClientUtils::bindAndExecute(statement, folderId_.id, folder);
      }
    } else {
      const SqlClient::IStatementPtr statement = sqlClientUtils::bindAndExecute(
          transaction.prepare("delete from search_results where folder_id = ?"), folderId_.id);
      count = static_cast<std::int32_t>(statement->AffectedRows());
    }
  });
  return count;
}

// Counts in the set when it is loaded, which spares the query, and in the table otherwise. Three
// results of which two are unread are saved as contents 3 and unread 2 either way.
void RunningSearch::saveContentsCount() {
  std::int32_t contents = 0;
  std::int32_t unread = 0;
  if (resultsLoaded_) {
    contents = static_cast<std::int32_t>(results_.size());
    for (const SearchResult& entry : results_) unread += entry.unread ? 1 : 0;
  } else {
    inReadTransaction([&](DbTransaction& transaction) {
      const SqlClient::IStatementPtr row = sqlClientUtils::bindAndExecute(
          transaction.prepare("select count(*), sum(case when unread = 'T' then 1 else 0 end) from search_results "
                              "where folder_id = ?"),
          folderId_.id);
      // An aggregate without grouping gives one row even when the search has no results; the count
      // is then 0 and the sum is null. Both variables start at 0.
      if (row->Fetch()) {
        std::int64_t count = 0;
        std::int64_t sum = 0;
        row->Get(1, &count);
        row->Get(2, &sum);
        contents = static_cast<std::int32_t>(count);
        unread = static_cast<std::int32_t>(sum);
      }
    });
  }
  doSaveContentsCount(contents, unread);
}

void RunningSearch::doSaveContentsCount(std::int32_t contentCount, std::int32_t unreadCount) {
  constexpr const char* function = "RunningSearch::doSaveContentsCount";
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: saving contentCount=%d, unreadCount=%d", folderText(), contentCount, unreadCount));
  DbNotificationList events;
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    // If the block runs again after a failed attempt, the events of that attempt must not be sent
    // along with those of the run that succeeded.
    events = DbNotificationList();
    transaction.dbProc_save_search_content_counts(folderId_.version, contentCount, unreadCount);
    // Loaded after the counts are saved and in the same transaction, so the event describes the
    // folder with its new counts.
    accessor_.loadModifyEvent(folderId_.id, 0, events, transaction);
  });
  // Sent after the write has ended, so a listener that reads the folder at once does not meet the
  // old counts.
  accessor_.sendNotifications(events);
}

// ---- Notifications ------------------------------------------------------------------

void RunningSearch::fillResultNotification(ULONG change, const Guid& messageId, void* chain, NOTIFICATION& out) const {
  out = NOTIFICATION{};
  out.ulEventType = change;
  const EntryId message = EntryId::fromComponents(storeId_.id, otMessage, messageId);
  const EntryId folder = EntryId::fromComponents(storeId_.id, otFolder, folderId_.id);
  // The local entry ids end with this call, so the record needs copies. They are chained to the
  // buffer of the array, and freeing the array frees them too.
  InternalMapiAlloc::copyEntryId(message.data(), message.size(), &out.info.obj.lpEntryID, &out.info.obj.cbEntryID,
                                 chain, allocator());
  out.info.obj.ulObjType = MAPI_MESSAGE;
  // The parent is the search folder, not the folder that holds the message, because the message is
  // reported as a row of the search.
  InternalMapiAlloc::copyEntryId(folder.data(), folder.size(), &out.info.obj.lpParentID, &out.info.obj.cbParentID,
                                 chain, allocator());
}

// Serves both the completed search and the table reload. The two records are alike, event type
// included; the keys they are sent under tell them apart.
void RunningSearch::fillFolderNotification(void* chain, NOTIFICATION& out) const {
  out = NOTIFICATION{};
  out.ulEventType = 0x80;
  const EntryId folder = EntryId::fromComponents(storeId_.id, otFolder, folderId_.id);
  InternalMapiAlloc::copyEntryId(folder.data(), folder.size(), &out.info.obj.lpEntryID, &out.info.obj.cbEntryID, chain,
                                 allocator());
  out.info.obj.ulObjType = MAPI_FOLDER;
}

// The four senders below share this path: allocate count records, let fill write them, hand them
// to the engine. Exceptions end here as an HRESULT, so a caller that has already changed table and
// set is not thrown out of its work by a failed notification.
HRESULT RunningSearch::deliver(const char* function, const std::vector<std::string>& keys, ULONG count,
                               const std::function<void(NOTIFICATION*, void*)>& fill) noexcept {
  try {
    CDbNotificationEngine::NotificationArrayHolder array(allocator().freeBuffer);
    InternalMapiAlloc::allocNotificationArray(array.out(), count, allocator());
    // The array is passed twice on purpose: once as the records to write and once as the buffer
    // that further allocations are chained to.
    fill(array->notifications, array->notifications);
    const HRESULT hr = notificationEngine_->notifyWithKeyList(keys, array);
    // A failed result is raised so that it takes the same way through the handler below as an
    // exception.
    if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot deliver the search's notifications");
    return hr;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, __LINE__,
                                        function);
  }
}

HRESULT RunningSearch::sendResultsChangedNotification(const Guid& messageId, ULONG change) noexcept {
  constexpr const char* function = "RunningSearch::sendResultsChangedNotification";
  // Logging has its own try block because an exception leaving a noexcept function ends the
  // process, and a failed log line should not keep the notification from going out.
  try {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: sending results changed notification: objectId=%s, type=%08x", folderText(),
                        messageId.toWString(), change));
  } catch (const std::exception&) {
  }
  return deliver(function, {notificationKeyT(otMessage, folderId_.id)}, 1, [&](NOTIFICATION* records, void* chain) {
    fillResultNotification(change, messageId, chain, records[0]);
  });
}

HRESULT RunningSearch::sendResultsChangedNotifications(const std::vector<Guid>& messageIds, ULONG change) noexcept {
  constexpr const char* function = "RunningSearch::sendResultsChangedNotifications";
  try {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: sending results changed notifications: type=%08x", folderText(), change));
  } catch (const std::exception&) {
  }
  return deliver(function, {notificationKeyT(otMessage, folderId_.id)}, static_cast<ULONG>(messageIds.size()),
                 [&](NOTIFICATION* records, void* chain) {
                   // The array was sized from the same vector, so index i is valid in both; three
                   // ids fill records 0 to 2, delivered in one call.
                   for (std::size_t i = 0; i < messageIds.size(); ++i) {
                     fillResultNotification(change, messageIds[i], chain, records[i]);
                   }
                 });
}

HRESULT RunningSearch::sendSearchCompleteNotification() noexcept {
  constexpr const char* function = "RunningSearch::sendSearchCompleteNotification";
  try {
    logDebug(__LINE__, function, safeFormat(L"Search %s: sending search complete notification", folderText()));
  } catch (const std::exception&) {
  }
  // One record goes out under two keys, one made from the folder's id and one from the store's.
  return deliver(function, {notificationKey(1, folderId_.id), notificationKey(0, storeId_.id)}, 1,
                 [&](NOTIFICATION* records, void* chain) { fillFolderNotification(chain, records[0]); });
}

// Uses the same key as the result notifications, so it reaches whoever listens for changes of
// single results.
HRESULT RunningSearch::sendTableReloadNotification() noexcept {
  return deliver("RunningSearch::sendTableReloadNotification", {notificationKeyT(otMessage, folderId_.id)}, 1,
                 [&](NOTIFICATION* records, void* chain) { fillFolderNotification(chain, records[0]); });
}
