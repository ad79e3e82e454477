// How store changes reach a running search: the sink's notifications become queued
// events on the committing thread; the search event thread then brings single results
// up to date, expands the searched folders again, and asks about new messages in
// batches.

#include <algorithm>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "platform/hresults.h"

namespace {

constexpr const char* kFile = "RunningSearchUpdates";

// Event bits: created, deleted, modified, moved, copied, search complete.
constexpr ULONG kObjectEvents = 0xFC;
constexpr ULONG kObjectDeleted = 0x08;
constexpr ULONG kFolderChanges = 0x6C;
constexpr ULONG kArrivals = 0x64;

constexpr const wchar_t* kUninitialized = L"Uninitialized RunningSearch should never get a notification";

}  // namespace

HRESULT RunningSearch::onNotify(_NOTIFICATION_ARRAY* notifications) {
  constexpr const char* function = "RunningSearch::onNotify";
  if (isStopped() || notifications == nullptr) return S_OK;
  try {
    for (ULONG i = 0; i < notifications->count; ++i) {
      const NOTIFICATION& notification = notifications->notifications[i];
      const ULONG type = notification.ulEventType;
      if ((type & 0xFF & kObjectEvents) == 0 || type > 0xFF) continue;
      const OBJECT_NOTIFICATION& object = notification.info.obj;
      if (object.ulObjType != MAPI_FOLDER && object.ulObjType != MAPI_MESSAGE) {
        VESK_HERE(function).raiseFormatted(
            MAPI_E_UNEXPECTED_TYPE,
            "Object notification of unexpected type (%d, neither message or folder) arrived to RunningSearch",
            static_cast<int>(object.ulObjType));
      }
      const Guid objectId(EntryId::getObjectGuid(object.cbEntryID, object.lpEntryID));
      if (object.ulObjType == MAPI_FOLDER) {
        if (objectId == folderId_.id) {
          if (type == kObjectDeleted) {
            folderDeleted_.exchange(1);
            onStopSearch();
            eventQueue_.stop();
          }
        } else if ((type & kFolderChanges) != 0) {
          eventQueue_.addEvent(searchEvent::folderChange, Guid());
        }
      } else {
        eventQueue_.addEvent((type & kArrivals) != 0 ? searchEvent::messageArrival : searchEvent::messageChange,
                             objectId);
      }
    }
  } catch (const std::exception& error) {
    return DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, __LINE__,
                                        function);
  }
  return S_OK;
}

void RunningSearch::processMessageNotification(const Guid& messageId) {
  if (!criteria_) VESK_HERE("RunningSearch::processMessageNotification").raise(E_FAIL, kUninitialized);
  loadSearchResults();
  const SearchResult found = performIncrementalSearch(messageId);
  const auto position = results_.find(messageId);
  if (position == results_.end()) {
    if (found.resultId.isSet()) {
      addSearchResult(found, true, true);
      saveContentsCount();
    }
  } else if (!found.resultId.isSet()) {
    eraseSearchResult(position, true);
    saveContentsCount();
  } else if (modifySearchResult(position, found, true)) {
    saveContentsCount();
  }
}

SearchResult RunningSearch::performIncrementalSearch(const Guid& messageId) {
  constexpr const char* function = "RunningSearch::performIncrementalSearch";
  SearchResult result;
  inReadTransaction([&](DbTransaction& transaction) {
    const SqlClient::IStatementPtr rows = prepareSearchStatement(transaction, nullptr, true, messageId, nullptr);
    rows->Execute();
    while (rows->Fetch()) {
      Guid id;
      sqlClientUtils::getNotNull(rows, "id", id, VESK_E_DATABASE);
      if (!result.resultId.isSet()) {
        sqlClientUtils::getNotNull(rows, "parent_id", result.parentId, VESK_E_DATABASE);
        result.resultId = id;
        if (rows->Get("unread", &result.unread))
          VESK_HERE(function).raise(MAPI_E_CORRUPT_DATA, L"Column unread is null");
      } else if (id != result.resultId) {
        VESK_HERE(function).raiseFormatted(
            MAPI_E_CORRUPT_STORE,
            "More than one distinct row returned when searching for message %s in search folder %s",
            messageId.toString(), folderId_.id.toString());
      }
    }
  });
  return result;
}

void RunningSearch::processFolderNotification() {
  if (!criteria_) VESK_HERE("RunningSearch::processFolderNotification").raise(E_FAIL, kUninitialized);
  std::vector<Guid> searched = criteria_->expandFolders(accessor_, folderId_.id);
  std::vector<Guid> top;
  for (const Guid& folder : criteria_->folders) {
    if (folder != folderId_.id) top.push_back(folder);
  }
  std::vector<Guid> removed;
  std::vector<Guid> added;
  for (const Guid& folder : searchedFolders_) {
    if (std::find(searched.begin(), searched.end(), folder) == searched.end()) removed.push_back(folder);
  }
  for (const Guid& folder : searched) {
    if (std::find(searchedFolders_.begin(), searchedFolders_.end(), folder) == searchedFolders_.end()) {
      added.push_back(folder);
    }
  }
  if (removed.empty() && added.empty()) return;
  messageQuery_.reset();
  searchedFolders_ = std::move(searched);
  topFolders_ = std::move(top);
  performSearch(false, &removed, &added);
  DWORD wait = 0;
  if (retryDue(&wait) && wait == 0) retryServerAnswer();
}

void RunningSearch::processNewMessages() {
  std::set<Guid> batch;
  batch.swap(pendingNewMessages_);
  if (!serverConditions_ || !criteria_ || batch.empty()) return;
  // Without an answer of the server the store answers alone. Asking the server about
  // the batch comes with the server's hits (searches with server conditions).
  for (const Guid& message : batch) processMessageNotification(message);
  textIdWaits_.clear();
  DWORD wait = 0;
  if (retryDue(&wait) && wait == 0) retryServerAnswer();
}
