// How store changes reach a running search: the sink's notifications become queued
// events on the committing thread; the search event thread then brings single results
// up to date, expands the searched folders again, and asks about new messages in
// batches.

#include <algorithm>
#include <string>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/SearchHitsTable.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"

namespace {

constexpr const char* kFile = "RunningSearchUpdates";

// Event bits: created, deleted, modified, moved, copied, search complete.
constexpr ULONG kObjectEvents = 0xFC;
constexpr ULONG kObjectDeleted = 0x08;
// Created 0x04, deleted 0x08, moved 0x20 and copied 0x40. Modified, 0x10, is left out, so a mere
// change to a folder's properties queues nothing.
constexpr ULONG kFolderChanges = 0x6C;
// Created, moved and copied. A deleted or modified message is queued as a messageChange instead.
constexpr ULONG kArrivals = 0x64;

// How often a new message without its server text id goes back into the batch.
constexpr std::uint32_t kMostTextIdWaits = 15;

constexpr const wchar_t* kUninitialized = L"Uninitialized RunningSearch should never get a notification";

}  // namespace

// Does no searching itself, because it runs on the committing thread: it sorts each notification
// into an event for the search event thread. An exception ends the loop, so the rest of the array
// is not queued, and it reaches the caller as an HRESULT.
HRESULT RunningSearch::onNotify(_NOTIFICATION_ARRAY* notifications) {
  constexpr const char* function = "RunningSearch::onNotify";
  if (isStopped() || notifications == nullptr) return S_OK;
  try {
    for (ULONG i = 0; i < notifications->count; ++i) {
      const NOTIFICATION& notification = notifications->notifications[i];
      const ULONG type = notification.ulEventType;
      // Tested before info.obj is read, because that union member is filled for object events
      // alone. Types above 0xFF are skipped even if their low bits would match.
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
        // Of the events on the search folder itself, just its deletion counts, and that ends the
        // search and its queue.
        if (objectId == folderId_.id) {
          if (type == kObjectDeleted) {
            folderDeleted_.exchange(1);
            onStopSearch();
            eventQueue_.stop();
          }
        } else if ((type & kFolderChanges) != 0 && !isKnownSearchFolder(objectId)) {
          // Carries no folder id, since the handler expands the whole set of folders again anyway.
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

// Once the connection group is gone the answer is false, so the folder is treated as an ordinary
// one.
bool RunningSearch::isKnownSearchFolder(const Guid& folderId) const {
  const boost::shared_ptr<ConnectionGroup> group = group_.lock();
  return group && group->isKnownSearchFolder(folderId);
}

// Compares the stored results with a fresh query for this one message: found but not listed is
// added, listed but not found is erased, and both is modified. A deleted message needs no case of
// its own, because its query returns no row. The contents count is saved just when a result was
// added or erased, or when modifySearchResult returns true.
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

// Returns a result whose resultId is unset when the message does not match; the caller tests that.
SearchResult RunningSearch::performIncrementalSearch(const Guid& messageId) {
  constexpr const char* function = "RunningSearch::performIncrementalSearch";
  SearchResult result;
  inReadTransaction([&](DbTransaction& transaction) {
    const SqlClient::IStatementPtr rows = prepareSearchStatement(transaction, nullptr, true, messageId, nullptr);
    rows->Execute();
    while (rows->Fetch()) {
      Guid id;
      sqlClientUtils::getNotNull(rows, "id", id, VESK_E_DATABASE);
      // The first row fills the result. Further rows with the same id are accepted, as nested top
      // folders can yield a message twice, but a different id means a corrupt store.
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

// Works out which folders entered and left the scope, and searches again just when there is such a
// difference. With A and B searched before and B and C now, removed holds A and added holds C.
void RunningSearch::processFolderNotification() {
  if (!criteria_) VESK_HERE("RunningSearch::processFolderNotification").raise(E_FAIL, kUninitialized);
  std::vector<Guid> searched = criteria_->expandFolders(accessor_, folderId_.id);
  std::vector<Guid> top;
  for (const Guid& folder : criteria_->folders) {
    // The search folder is kept out of its own scope.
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
  // The kept single-message query was built for the old scope. It must go, and the new folder
  // lists must be in place, before performSearch builds statements from them.
  messageQuery_.reset();
  searchedFolders_ = std::move(searched);
  topFolders_ = std::move(top);
  performSearch(false, &removed, &added);
  DWORD wait = 0;
  // A retry that is due later is not waited for here.
  if (retryDue(&wait) && wait == 0) retryServerAnswer();
}

// Asks the server about the collected new messages in one request, stores its hits, then brings
// each asked message up to date. Messages the server cannot be asked about yet return to the
// pending set for a later batch.
void RunningSearch::processNewMessages() {
  constexpr const char* function = "RunningSearch::processNewMessages";
  std::set<Guid> batch;
  // Empties the pending set first, so that what is put back below belongs to the next batch.
  batch.swap(pendingNewMessages_);
  if (!serverConditions_ || !criteria_ || batch.empty()) return;
  if (!serverConditions_->serverAnswered()) {
    // Without an answer from the server there are no lists to extend, so each message is tested at
    // once by its own query.
    for (const Guid& message : batch) processMessageNotification(message);
    textIdWaits_.clear();
    DWORD wait = 0;
    if (retryDue(&wait) && wait == 0) retryServerAnswer();
    return;
  }
  std::vector<Guid> mailFolders;
  if (!mailFolderScope(nullptr, mailFolders, nullptr)) return;
  std::set<std::string> mailTexts;
  // Lower case on both sides makes the comparison with the folder part of a sid ignore case.
  for (const Guid& folder : mailFolders) mailTexts.insert(asciiToLower(folder.toPlainString()));

  std::vector<std::string> sids;
  std::vector<Guid> asked;
  std::vector<Guid> waiting;
  inReadTransaction([&](DbTransaction& transaction) {
    const SqlClient::IStatementPtr statement = transaction.prepare(
        "select s.sid from sid s join object_visible_view o on o.object_version = "
        "s.object_version where o.id = ? and o.object_type = 'me'");
    for (const Guid& message : batch) {
      sqlClientUtils::bindAndExecute(statement, message);
      std::string sid;
      if (statement->Fetch() && !statement->IsNull("sid")) statement->Get("sid", sid);
      // The statement is reused, so it is closed before the next message is bound.
      statement->Close();
      // The part before the first slash names the folder: "f1/m7" gives "f1", and a sid without a
      // slash is compared whole. An empty sid, or a folder outside the mail scope, makes the
      // message wait.
      if (!sid.empty() && mailTexts.count(asciiToLower(sid.substr(0, sid.find('/')))) != 0) {
        sids.push_back(sid);
        asked.push_back(message);
        textIdWaits_.erase(message);
      } else {
        waiting.push_back(message);
      }
    }
  });
  for (const Guid& message : waiting) {
    // Counted before the test: misses 1 to 15 put the message back, and the 16th drops it together
    // with its counter.
    if (++textIdWaits_[message] > kMostTextIdWaits) {
      textIdWaits_.erase(message);
    } else {
      pendingNewMessages_.insert(message);
    }
  }
  // The waiting time of the next batch starts now, not when its messages first arrived.
  if (!pendingNewMessages_.empty()) firstPendingTick_ = GetTickCount();
  if (asked.empty()) return;

  std::vector<searchHits::Hit> hits;
  bool exact = false;
  std::vector<Guid> exactFolders;
  const HRESULT hr = requestServerHits(mailFolders, &sids, hits, exact, &exactFolders);
  if (FAILED(hr)) {
    // The messages are still tested singly, so a failed request does not keep them out of the
    // results.
    markServerAnswerMissing(hr, false);
    for (const Guid& message : asked) processMessageNotification(message);
    return;
  }
  // Exact hits may join lists that are not exact while the rerun interval has not passed. In the
  // other cases where the two differ, the hits just fetched are dropped and the whole search runs
  // again; an interval of 0 gives no such delay.
  if (exact && !serverConditions_->listsExact() && rerunInterval_ != 0 &&
      GetTickCount() - rerunBaseTick_ < rerunInterval_) {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: exact answer about %d new messages, the lists mix exact and word-search answers; "
                        L"the search runs again with new mail after %d s",
                        folderText(), static_cast<int>(asked.size()), static_cast<int>(rerunInterval_ / 1000)));
  } else if (exact != serverConditions_->listsExact()) {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: the server's way of matching changed, the search runs again", folderText()));
    messageQuery_.reset();
    performSearch(false, nullptr, nullptr);
    return;
  }
  std::set<std::string> exactTexts;
  for (const Guid& folder : exactFolders) exactTexts.insert(asciiToLower(folder.toPlainString()));
  std::vector<Guid> answered;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // A message counts as answered exactly when the whole answer is exact or its own folder is
    // among the exact ones. Only then does the lack of a hit prove that a condition does not
    // match.
    if (exact || exactTexts.count(asciiToLower(sids[i].substr(0, sids[i].find('/')))) != 0)
      answered.push_back(asked[i]);
  }
  std::set<std::string> named;
  for (const auto& hit : hits) named.insert(hit.second);
  const std::int32_t conditions = static_cast<std::int32_t>(serverConditions_->getCriteria().size());
  // The work may run again after a failed attempt, so it changes the database alone and leaves the
  // members as they are.
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    if (!answered.empty()) {
      const SqlClient::IStatementPtr erase =
          transaction.prepare("delete from search_hits where folder_id = ? and cond = ? and object_id = ?");
      for (const Guid& message : answered) {
        // Old hits go for every condition before the new ones are inserted, so a condition that no
        // longer matches loses its row. The other order would delete the new hits too.
        for (std::int32_t cond = 0; cond < conditions; ++cond) {
          sqlClientUtils::bindAndExecute(erase, folderId_.id, cond, message);
        }
      }
    }
    searchHits::insertBySid(transaction, folderId_.id, hits, !exact);
    // Removes the kOwnAnswer row unless the message is new, has a nested change or has a changed
    // body. A null flag counts as 'F', so it does not protect the row.
    const SqlClient::IStatementPtr keepChanged = transaction.prepare(
        "delete from search_hits h where h.folder_id = ? and h.cond = ? and h.object_id = ? and not exists (select 1 "
        "from object_visible_view o where o.id = h.object_id and (coalesce(o.is_new, 'F') = 'T' or "
        "coalesce(o.nested_changed, 'F') = 'T' or " +
        changedBodyCondition("o.") + "))");
    // Leaves out messages already handled above and those the server did not name, whose own
    // answer stays.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (std::find(answered.begin(), answered.end(), asked[i]) != answered.end() || named.count(sids[i]) == 0) {
        continue;
      }
      sqlClientUtils::bindAndExecute(keepChanged, folderId_.id, std::int32_t{searchHits::kOwnAnswer}, asked[i]);
    }
  });
  // Added after the commit, so a retried write does not count the hits twice.
  serverNamedCount_ += hits.size();
  // Comes after the commit because each call reads in a transaction of its own.
  for (const Guid& message : asked) processMessageNotification(message);
}
