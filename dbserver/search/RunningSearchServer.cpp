// The mail server's hits of a running search in online mode: the conditions the server
// answers and the state read back from the marker rows of search_hits, the hits written
// after each answer, the own answers of changed messages, and the sub-select that starts
// the search from the server's lists.

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <cstdio>

#include "common/SafeFormat.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/SearchHitsTable.h"
#include "dbserver/search/SearchIndexes.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "dbserver/tables/QueryConstructor.h"
#include "platform/kernel/Time.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "RunningSearchServer";
// This and the intervals below are milliseconds, the unit of GetTickCount; 60000 is one minute.
constexpr DWORD kFirstRetryDelay = 60000;
constexpr DWORD kFirstRerunInterval = 60000;
constexpr DWORD kRerunDoublingLimit = 300000;
constexpr DWORD kLongestRerunInterval = 600000;
// Compared with serverNamedCount_: above this many hits serverListSubquery gives no list to start
// from.
constexpr std::uint64_t kMostNamedForServerList = 5000;

// Writes two upper-case digits per byte in the order of bytes(), so bytes 0A and FF become 0AFF
// and an id has 32 characters. The buffer holds two digits and the terminating null.
std::string upperHex(const Guid& id) {
  std::string out;
  char digits[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(id.bytes()[i]));
    out += digits;
  }
  return out;
}

}  // namespace

void RunningSearch::logWarning(int line, const char* function, const std::wstring& text) const {
  const auto& logger = accessor_.getLogger();
  if (logger && logger->isEnabled(1, logFacility::search)) {
    logger->log(1, logFacility::search, kFile, line, function, text, S_OK);
  }
}

// Sets the five flags together. When none differs, the existing messageQuery_ is kept; one
// difference is enough to drop it, so that no query made under the old flags goes on being used.
void RunningSearch::setServerFlags(bool exact, bool all, bool ownMarked, bool answered, bool perFolder) {
  ServerSearchConditions& conditions = *serverConditions_;
  if (exact == conditions.listsExact() && all == conditions.listsForAllFolders() &&
      ownMarked == conditions.ownAnswersMarked() && answered == conditions.serverAnswered() &&
      perFolder == conditions.listsPerMailFolder()) {
    return;
  }
  conditions.setListsExact(exact);
  conditions.setListsForAllFolders(all);
  conditions.setOwnAnswersMarked(ownMarked);
  conditions.setServerAnswered(answered);
  conditions.setListsPerMailFolder(perFolder);
  messageQuery_.reset();
}

// Starts the server side of the search afresh and reads its saved state back. serverConditions_
// stays null when there are no criteria, the group is gone or lacks the profile flag, no text
// condition is found, or the database fails. Null is a normal state: fillServerHits then does
// nothing and serverListSubquery returns an empty string.
void RunningSearch::loadServerConditions() {
  constexpr const char* function = "RunningSearch::loadServerConditions";
  serverConditions_.reset();
  messageQuery_.reset();
  pendingNewMessages_.clear();
  retryBaseTick_ = GetTickCount();
  retryDelay_ = kFirstRetryDelay;
  retryCount_ = 0;
  rerunInterval_ = 0;
  const boost::shared_ptr<ConnectionGroup> group = group_.lock();
  if (!criteria_ || !group || !group->isProfileFlagSet()) return;
  auto conditions = std::make_shared<ServerSearchConditions>(folderId_.id, criteria_->restriction.get());
  if (conditions->getCriteria().empty()) return;
  try {
    // The table has to exist before the marker reads below, which would otherwise fail for a store
    // that has not used it yet.
    searchHits::createTable(accessor_);
    changedIndexUsable_ = searchIndexes::ensureChangedObjectIndex(accessor_, storeId_.id);
    searchIndexes::ensurePropertyIndex(accessor_, storeId_.id);
    conditions->setListsExact(searchHits::hasRow(accessor_, folderId_.id, searchHits::kExactMarker));
    conditions->setListsForAllFolders(searchHits::hasRow(accessor_, folderId_.id, searchHits::kAllFoldersMarker));
    conditions->setOwnAnswersMarked(searchHits::hasRow(accessor_, folderId_.id, searchHits::kOwnAnswer));
    // This marker is read the other way round: its row means that no answer has come. A search
    // without any rows therefore counts as answered.
    conditions->setServerAnswered(!searchHits::hasRow(accessor_, folderId_.id, searchHits::kNoAnswerMarker));
    conditions->setListsPerMailFolder(searchHits::hasRow(accessor_, folderId_.id, searchHits::kMailFolder));
    // Assigned last, so the member is not set until all markers have been read.
    serverConditions_ = std::move(conditions);
  } catch (const std::exception& error) {
    serverConditions_.reset();
    logWarning(__LINE__, function,
               safeFormat(L"Search %s: no table for the server's answers, the store answers alone: %s", folderText(),
                          utf::utf8ToWide(error.what())));
    return;
  }
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: %d text conditions are answered by the server for messages kept as headers%s",
                      folderText(), static_cast<int>(serverConditions_->getCriteria().size()),
                      serverConditions_->serverAnswered()
                          ? L""
                          : L"; the search has no answer of the server yet, the store answers them"));
}

// With added null this is a full fill, which replaces all rows of the search; otherwise the answer
// for the added folders is merged into what is there. The answer is taken from given, then from
// handedAnswer_, and is fetched only when both are absent. Rows are written first and the flags in
// memory follow.
HRESULT RunningSearch::fillServerHits(const std::vector<Guid>* added, const ServerAnswer* given) {
  constexpr const char* function = "RunningSearch::fillServerHits";
  if (!serverConditions_) return S_OK;
  ServerSearchConditions& conditions = *serverConditions_;
  const bool addition = added != nullptr;
  std::optional<ServerAnswer> handed;
  // Swapped out before anything else, so a handed answer serves one call at most, even if given
  // takes precedence or the method returns early.
  handed.swap(handedAnswer_);
  if (given == nullptr && handed) given = &*handed;
  // Without this, a good answer for the added folders alone would set the answered flag for the
  // whole search at the end. It takes a full fill to get there.
  if (addition && !conditions.serverAnswered()) {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: no answer of the server yet, the added folders take the store's own answers",
                        folderText()));
    return S_OK;
  }
  ServerAnswer fetched;
  if (given == nullptr) {
    collectServerAnswer(added, fetched);
    given = &fetched;
  }
  const ServerAnswer& answer = *given;
  const bool ok = !FAILED(answer.hr);
  const bool hasMail = answer.hasMailFolders;
  bool exact = answer.exact;
  bool all = false;
  if (addition) {
    // A failed addition leaves the rows and flags of the earlier folders in place. A failed full
    // fill goes on instead, because it has to write the no-answer marker.
    if (!ok) {
      markServerAnswerMissing(answer.hr, false);
      return answer.hr;
    }
    if (!hasMail) {
      // The added folders bring no mail hits, yet the scope now holds folders the lists do not
      // cover. The single marker for all folders is therefore replaced by rows naming the mail
      // folders.
      if (conditions.listsForAllFolders()) {
        std::vector<Guid> mailFolders;
        mailFolderScope(nullptr, mailFolders, nullptr);
        inRetriedWrite(function, [&](DbTransaction& transaction) {
          searchHits::deleteKind(transaction, folderId_.id, searchHits::kAllFoldersMarker);
          searchHits::insertMailFolderRows(transaction, folderId_.id, mailFolders);
        });
        conditions.setListsForAllFolders(false);
        conditions.setListsPerMailFolder(!mailFolders.empty() || conditions.listsPerMailFolder());
        messageQuery_.reset();
      }
      return S_OK;
    }
    // An addition can lose exactness but not gain it: exact lists joined by a word-search answer
    // are no longer exact as a whole. The same holds for covering all folders.
    exact = exact && conditions.listsExact();
    all = hasMail && ok && answer.allMailFolders && conditions.listsForAllFolders();
  } else {
    all = hasMail && ok && answer.allMailFolders;
  }

  std::vector<Guid> rows;
  bool perFolder = addition && conditions.listsPerMailFolder();
  if (ok && hasMail && !all) {
    // The marker for all folders is about to be deleted, and the folders it stood for have no rows
    // of their own. They have to be named now together with the added ones; otherwise the answer's
    // folders are enough.
    if (addition && conditions.listsForAllFolders()) {
      mailFolderScope(nullptr, rows, nullptr);
    } else {
      rows = answer.mailFolders;
    }
    perFolder = !rows.empty() || perFolder;
  }
  const bool firstFill = !addition && searchHits::isFirstFillOfStore(storeId_.id);
  const bool byIndex = ok && !answer.exactFolders.empty() && searchIndexes::ensurePropertyIndex(accessor_, storeId_.id);

  std::int64_t longBodies = 0;
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    // The block may run more than once, and the number must come from the run that succeeded.
    longBodies = 0;
    if (addition) {
      if (!exact) searchHits::deleteKind(transaction, folderId_.id, searchHits::kExactMarker);
      if (!all) searchHits::deleteKind(transaction, folderId_.id, searchHits::kAllFoldersMarker);
      // Drops the old hits of messages lying in the answered folders, so the new ones replace
      // them. Rows with a negative cond are spared, as are hits in other folders.
      const SqlClient::IStatementPtr erase = transaction.prepare(
          "delete from search_hits h where h.folder_id = ? and h.cond >= 0 and exists (select 1 "
          "from object_with_parent_view o where o.id = h.object_id and o.parent_id = ?)");
      for (const Guid& folder : answer.mailFolders) sqlClientUtils::bindAndExecute(erase, folderId_.id, folder);
    } else {
      // This removes the markers too, which is why a full fill inserts them again below. An
      // addition inserts neither of the two, since a marker that still holds was simply not
      // deleted.
      sqlClientUtils::bindAndExecute(transaction.prepare("delete from search_hits where folder_id = ?"), folderId_.id);
      // On the first fill of the store, rows left by search folders that are no longer visible are
      // cleared out as well.
      if (firstFill) {
        transaction
            .prepare(
                "delete from search_hits h where not exists (select 1 from object_visible_view o where o.id "
                "= h.folder_id)")
            ->Execute();
      }
    }
    searchHits::insertBySid(transaction, folderId_.id, answer.hits, addition);
    if (ok && hasMail && !answer.exactFolders.empty()) {
      longBodies = searchHits::markLongBodyOwnAnswers(transaction, folderId_.id, answer.exactFolders, byIndex);
    }
    if (!addition && (exact || all)) {
      const SqlClient::IStatementPtr marker =
          transaction.prepare("insert into search_hits (folder_id, cond, object_id) values (?, ?, ?)");
      if (exact) sqlClientUtils::bindAndExecute(marker, folderId_.id, std::int32_t{searchHits::kExactMarker}, Guid());
      if (all) {
        sqlClientUtils::bindAndExecute(marker, folderId_.id, std::int32_t{searchHits::kAllFoldersMarker}, Guid());
      }
    }
    // Reached with a failure only in a full fill. The row keeps the state for the next
    // loadServerConditions, which then reads the search as not answered.
    if (!ok) searchHits::insertMarker(transaction, folderId_.id, searchHits::kNoAnswerMarker);
    searchHits::insertMailFolderRows(transaction, folderId_.id, rows);
  });
  // An addition adds to the earlier number: 4900 hits and 200 new ones make 5100, which is over
  // the limit of 5000 and switches serverListSubquery off.
  serverNamedCount_ = (addition ? serverNamedCount_ : 0) + answer.hits.size();
  if (!ok) markServerAnswerMissing(answer.hr, true);
  // A full fill has deleted the earlier own-answer rows, so only newly marked long bodies count;
  // an addition keeps the earlier state.
  const bool ownMarked = (addition && conditions.ownAnswersMarked()) || longBodies > 0;
  if (longBodies > 0) {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: %d messages held completely with a body longer than the server's exact search "
                        L"reads take the store's own answer",
                        folderText(), static_cast<long long>(longBodies)));
  }
  if (ok) {
    // A repeat is planned when the lists are not exact although some folders could be searched
    // exactly, or when an addition has cost the exactness or meets a repeat already planned.
    // Otherwise the interval goes back to 0.
    if (!exact && (!answer.exactFolders.empty() || (addition && (conditions.listsExact() || rerunInterval_ != 0)))) {
      // Successive inexact fills give 60000, 120000, 240000, 480000 and then 600000, where it
      // stays. The limit is tested before doubling, so 240000 is still doubled.
      rerunInterval_ = rerunInterval_ == 0                    ? kFirstRerunInterval
                       : rerunInterval_ < kRerunDoublingLimit ? rerunInterval_ * 2
                                                              : kLongestRerunInterval;
    } else {
      rerunInterval_ = 0;
    }
    rerunBaseTick_ = GetTickCount();
  }
  // Done after the write has succeeded; if it throws, the flags in memory keep their former
  // values.
  setServerFlags(exact, all, ownMarked, ok, perFolder);
  if (ok) {
    retryDelay_ = kFirstRetryDelay;
    retryCount_ = 0;
    const wchar_t* mode = nullptr;
    if (all) {
      mode = exact ? L"the server's exact lists answer for every message without a local change"
                   : L"the server's word-search lists answer for every message without a local change";
    } else if (perFolder) {
      mode = exact ? L"the server's exact lists answer for the messages of the mail folders without a local change, "
                     L"the store for the other folders"
                   : L"the server's word-search lists answer for the messages of the mail folders without a local "
                     L"change, the store for the other folders";
    } else {
      mode = exact ? L"the server's exact lists answer for messages kept as headers, some searched folders are not "
                     L"mail folders"
                   : L"the server's lists answer for messages kept as headers only";
    }
    logDebug(__LINE__, function, safeFormat(L"Search %s: %s", folderText(), mode));
  }
  return answer.hr;
}

// Records that the store's own answer counts for this message. The insert does all the checks
// itself: the object must be visible, be a message, carry no headers-only property whose flag bit
// 2 is clear, and have no such row yet. A second call therefore adds nothing.
void RunningSearch::markOwnAnswer(const Guid& messageId) {
  constexpr const char* function = "RunningSearch::markOwnAnswer";
  int added = 0;
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    const SqlClient::IStatementPtr insert = transaction.prepare(
        "insert into search_hits (folder_id, cond, object_id) select cast(? as char(16) character set octets), "
        "cast(? as smallint), o.id from object_visible_view o where o.id = ? and o.object_type = 'me' and not exists "
        "(select 1 from property hs where hs.object_version = o.object_version and hs.prop_id = ? and hs.prop_type "
        "= ? and bin_and(hs.flags, 2) = 0) and not exists (select 1 from search_hits h where h.folder_id = ? and "
        "h.cond = ? and h.object_id = o.id)");
    const std::int32_t cond = searchHits::kOwnAnswer;
    sqlClientUtils::bindAndExecute(insert, folderId_.id, cond, messageId, searchHits::kHeadersOnlyPropId,
                                   searchHits::kHeadersOnlyPropType, folderId_.id, cond);
    added = insert->AffectedRows();
  });
  // Only the first mark changes the flag and drops the query; later ones are just further rows
  // under the same flag.
  if (added > 0 && serverConditions_ && !serverConditions_->ownAnswersMarked()) {
    serverConditions_->setOwnAnswersMarked(true);
    messageQuery_.reset();
  }
}

// Clears hits and markers of the search in the table; the flags and the count in memory are not
// touched. Errors are handed to the handler and do not reach the caller, and a store without the
// table has nothing to do.
void RunningSearch::eraseServerHits() {
  constexpr const char* function = "RunningSearch::eraseServerHits";
  try {
    if (!searchHits::tableExists(accessor_)) return;
    inRetriedWrite(function, [&](DbTransaction& transaction) {
      sqlClientUtils::bindAndExecute(transaction.prepare("delete from search_hits where folder_id = ?"), folderId_.id);
    });
  } catch (const std::exception& error) {
    DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// An empty string means the search cannot start from the lists: the index for changed objects is
// not usable, there are no conditions, too many hits are named, or the conditions no longer fit
// the restriction.
std::string RunningSearch::serverListSubquery() const {
  if (!changedIndexUsable_ || !serverConditions_ || !criteria_ || serverNamedCount_ > kMostNamedForServerList ||
      !serverConditions_->hasCriteria(criteria_->restriction.get())) {
    return {};
  }
  // Joins the objects named in search_hits with the locally changed ones, for which the lists may
  // be out of date. UNION drops ids found on both sides. There is no filter on cond, so messages
  // marked for the own answer are included. The folder id is written as a hex literal, which
  // leaves the caller no parameter to bind.
  return "(SELECT sh.object_id AS id FROM search_hits sh WHERE sh.folder_id = x'" + upperHex(folderId_.id) +
         "' UNION SELECT oc.id FROM object oc WHERE " + searchIndexes::changedObjectExpression("oc.") + " = 1) srv_c";
}
