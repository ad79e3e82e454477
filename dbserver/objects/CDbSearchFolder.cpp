/*
 * Carries out a folder's operations when its normal contents are search results that live in other
 * folders. finishBind fetches the running search from the connection group, and the criteria
 * methods later store merged criteria and tell that search about them. Operations that change
 * found messages first pass the ids through changeableMessages and hand what remains to the base's
 * do... methods, with partialWhenSkipped adjusting the answer. The AS_ methods work under
 * objectLock_; AS_setSearchCriteria takes the running search's lock after it, and that order must
 * be kept. Failures are raised as exceptions and turned into an HRESULT at the method's edge.
 */
#include "dbserver/objects/CDbSearchFolder.h"

#include <memory>

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "common/SizeCast.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/IRunningSearch.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/CDbGenericFolder.h"
#include "dbserver/objects/WriteRetryLoop.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/FolderPropsObject.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/search/SearchCriteria.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "CDbSearchFolder";

// Flags of setSearchCriteria.
constexpr ULONG kStopSearch = 0x1;
// Stop and restart exclude each other, as do recursive and shallow: 0x3 and 0xC are refused with
// E_INVALIDARG. With neither flag of a pair given, the stored bit stays as it was.
constexpr ULONG kRestartSearch = 0x2;
constexpr ULONG kRecursiveSearch = 0x4;
constexpr ULONG kShallowSearch = 0x8;

// Becomes the last error text in place of the exception's own message when the search throws
// TooComplexException.
constexpr const wchar_t* kTooComplexText =
    L"\nYour search includes too many words or text fields.\nPlease retry with fewer words.";

// Lays out a count followed by its tags in static memory, in the shape of SPropTagArray, so that
// get() can hand it out without an allocation. The members must keep this order and nothing may be
// put before them, or the cast would read the wrong fields.
template <std::size_t N>
struct TagArray {
  ULONG cValues;
  ULONG tags[N];
  const SPropTagArray* get() const noexcept { return reinterpret_cast<const SPropTagArray*>(this); }
};

// The 31 is written twice and both must change with the list. More tags than N do not compile, but
// fewer would leave zero tags at the end that a reader going by cValues still visits.
constexpr TagArray<31> kSearchContentsColumns{
    31, {0x0E03001F, 0x0E04001F, 0x0FFF0102, 0x0E1B000B, 0x0FF60102, 0x30080040, 0x0FF80102, 0x001A001F,
         0x0E070003, 0x0E080003, 0x0E170003, 0x0FFE0003, 0x0E090102, 0x0FF90102, 0x0FFB0102, 0x0FFA0102,
         0x00390040, 0x00710102, 0x0070001F, 0x00170003, 0x0E060040, 0x0E1D001F, 0x00260003, 0x0C1A001F,
         0x00360003, 0x0037001F, 0x10900003, 0x0042001F, 0x10800003, 0x36030003, 0xAF0F0003}};

// AS_getSearchCriteria copies the restriction with these functions, so its caller has to free it
// with the matching task memory ones.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

using CriteriaHolder = std::unique_ptr<SearchCriteria, decltype(&SearchCriteriaLoader::free)>;

}  // namespace

// ---- Creation

ComPtr<CDbFolder> CDbSearchFolder::makeChild(BasePropsObject& parent) {
  // The folder is created as its own class and then brought back to the CDbFolder implementation
  // through its IDbFolder interface, since the caller works with folders of either kind.
  ComPtr<CDbSearchFolder> folder;
  create(parent, &folder, otFolder);
  return implementation(static_cast<IDbFolder*>(folder.get()));
}

const SPropTagArray* CDbSearchFolder::searchContentsColumns() { return kSearchContentsColumns.get(); }

// ---- Answers to the base

void CDbSearchFolder::finishBind(bool clientOnly) {
  constexpr const char* function = "CDbSearchFolder::finishBind";
  // A hard connection that opens an existing folder (the synchronizator) runs no search.
  if (clientOnly && !propsObject_->isClientConnection()) return;
  const ComPtr<IAppConnection> owner = connection(function);
  ComPtr<IAppConnectionServices> services;
  const HRESULT hr = owner->QueryInterface(IID_CAppConnection, services.putVoid());
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  const boost::shared_ptr<ConnectionGroup> group = services->getConnectionGroup();
  // Without a group there is no search to attach, so the bind fails here instead of leaving a
  // folder whose criteria could never be handed on.
  if (!group) VESK_HERE(function).raise(E_UNEXPECTED, L"Connection is not initialized");
  runningSearch_ = group->getRunningSearch(propsObject_->getObjectIdRef(), propsObject_->getStoreIdRef());
}

CDbTableStrategyPtr CDbSearchFolder::createContentsStrategy(bool associated) {
  ComPtr<IAppConnection> owner;
  propsObject_->getConnection(owner.put());
  // Associated messages belong to this folder itself and are read like those of a generic folder;
  // the other rows come from the search results. getDefaultContentsColumns makes the same split,
  // so the two must stay in step.
  if (associated) {
    return CDbGenericTableStrategy::create(owner.get(), propsObject_->getObjectIdRef(), propsObject_->getStoreIdRef(),
                                           tableKind::associatedContents);
  }
  return CDbSearchTableStrategy::create(owner.get(), propsObject_->getObjectIdRef(), propsObject_->getStoreIdRef());
}

const SPropTagArray* CDbSearchFolder::getDefaultContentsColumns(bool associated) const {
  return associated ? CDbGenericFolder::associatedContentsColumns() : searchContentsColumns();
}

// ---- Tables and refusals

HRESULT CDbSearchFolder::AS_getContentsTable(int associated, IDbTable** table) {
  const CLockGuard guard(objectLock_);
  return doGetContentsTable(associated != 0, table);
}

// The parameters of these refusals are unnamed because none is read: a null out pointer is no
// problem and nothing is written through one.
HRESULT CDbSearchFolder::AS_getHierarchyTable(int, IDbTable**) {
  return refuseUnderLock(kFile, "CDbSearchFolder::AS_getHierarchyTable",
                         L"getHierarchyTable cannot be used in search folder");
}
HRESULT CDbSearchFolder::AS_createFolder(GUID*, wchar_t*, int, int, IDbFolder**) {
  return refuseUnderLock(kFile, "CDbSearchFolder::AS_createFolder", L"createFolder cannot be used in search folder");
}
HRESULT CDbSearchFolder::AS_createLocalFolder(GUID*, wchar_t*, int, IDbFolder**) {
  return refuseUnderLock(kFile, "CDbSearchFolder::AS_createLocalFolder",
                         L"createLocalFolder cannot be used in search folder");
}
HRESULT CDbSearchFolder::AS_copyFolder(GUID, IDbFolder*, wchar_t*, int, int) {
  return refuseUnderLock(kFile, "CDbSearchFolder::AS_copyFolder", L"copyFolder cannot be used in search folder");
}
HRESULT CDbSearchFolder::AS_deleteFolder(GUID, int, int) {
  return refuseUnderLock(kFile, "CDbSearchFolder::AS_deleteFolder", L"deleteFolder cannot be used in search folder");
}

HRESULT CDbSearchFolder::AS_createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) {
  if (associated == 0) {
    return refuseUnderLock(kFile, "CDbSearchFolder::AS_createMessage",
                           L"Non-associated message cannot be created in search folder");
  }
  const CLockGuard guard(objectLock_);
  // Zero was refused above, so the message is always created as an associated one.
  return doCreateMessage(id, true, flags, message);
}

// ---- Emptying

HRESULT CDbSearchFolder::AS_emptyFolder(int deleteAssociated) {
  constexpr const char* function = "CDbSearchFolder::AS_emptyFolder";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    // Checked before any transaction starts, so a refused call deletes nothing.
    if (propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning).raise(E_ACCESSDENIED, L"Cannot empty read-only folder");
    }
    const Guid folderId = propsObject_->getObjectIdRef().id;
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::restart, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // The list is read inside the transaction that deletes, so an attempt that
                     // starts over works from the results as they are then and not from an earlier
                     // list.
                     const std::vector<Guid> found = listContentsIds(transaction);
                     // Prepared once and executed for each id. The statement goes by message id,
                     // which is why messages from several folders can be deleted in one pass.
                     DbTransaction::PreparedDeleteMessageStatement remove =
                         transaction.prepareDeleteMessage(true, Guid(), false, false);
                     for (const Guid& id : found) {
                       bool deleted = false;
                       std::int64_t version = 0;
                       bool wasSoftDeleted = false;
                       remove.execute(id, deleted, version, wasSoftDeleted);
                       // Only a message that this call really deleted yields an event; one that
                       // was already gone is passed over without failing the rest.
                       if (deleted) propsObject_->loadDeleteEvent(version, wasSoftDeleted, events, transaction);
                     }
                     if (deleteAssociated != 0) {
                       const SqlClient::IStatementPtr rows = transaction.prepare(
                           "select del_was_softdeleted, del_object_version from empty_folder(?, ?)");
                       sqlClientUtils::bindAndExecute(rows, folderId, true);
                       // The select runs the deletion, and each row it returns describes one
                       // deleted object, so the rows are fetched to the end to gather all the
                       // events.
                       while (rows->Fetch()) {
                         bool wasSoftDeleted = false;
                         propsObject_->loadDeleteEvents(rows, events, transaction, wasSoftDeleted);
                       }
                     }
                   });
    return S_OK;
  });
}

// ---- Message operations: by id, as far as each message's own folder allows

std::vector<GUID> CDbSearchFolder::changeableMessages(ULONG count, const GUID* ids, bool& skipped) {
  // Works by looking up each message's parent folder and turning the rights on that folder into
  // access bits. The ids keep their order and duplicates are kept. A connection that is not a
  // client's gets the whole list back without a lookup.
  skipped = false;
  std::vector<GUID> kept(ids, ids + count);
  if (!propsObject_->isClientConnection() || count == 0) return kept;
  kept.clear();
  // One read transaction serves all the ids, so a long list does not open one per message.
  const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
  for (ULONG i = 0; i < count; ++i) {
    Guid parent;
    if (FAILED(propsObject_->getVisibleObjectParentId(Guid(ids[i]), &parent, *transaction))) {
      kept.push_back(ids[i]);  // the operation reports a message it cannot find
      continue;
    }
    const ObjectLoadInfo row = propsObject_->loadObjectLoadInfo(parent, *transaction);
    // With access 0 the message is left out, and so it is with exactly MAPI_ACCESS_READ. Read
    // together with any further bit, such as modify, keeps it.
    const std::uint32_t access = folderRightsToAccess(static_cast<std::uint32_t>(row.objectRights));
    // As a folder opened with these rights: unreadable, or read-only.
    if ((access & MAPI_ACCESS_READ) == 0 || access == MAPI_ACCESS_READ) {
      skipped = true;
      continue;
    }
    kept.push_back(ids[i]);
  }
  propsObject_->commitTransaction(*transaction);
  return kept;
}

namespace {

// The base's answer for the kept messages, partial when some were left out.
HRESULT partialWhenSkipped(HRESULT hr, bool skipped) {
  // A failure goes through unchanged, because it says more than the skipping does: skipped with
  // S_OK becomes MAPI_W_PARTIAL_COMPLETION, while skipped with E_ACCESSDENIED stays
  // E_ACCESSDENIED.
  return skipped && SUCCEEDED(hr) ? MAPI_W_PARTIAL_COMPLETION : hr;
}

}  // namespace

HRESULT CDbSearchFolder::AS_deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) {
  constexpr const char* function = "CDbSearchFolder::AS_deleteMessages";
  const CLockGuard guard(objectLock_);
  // A null list goes to the base as it came, since changeableMessages builds a vector from the
  // pointer and would read through null for a count above 0.
  if (ids == nullptr) return doDeleteMessages(count, ids, forceSoftDelete != 0, setSoftDeleteTime != 0, true);
  return guarded(kFile, __LINE__, function, [&] {
    bool skipped = false;
    const std::vector<GUID> kept = changeableMessages(count, ids, skipped);
    // The base is not called with an empty list. Two ids that are both skipped answer
    // MAPI_W_PARTIAL_COMPLETION; a count of 0 skips nothing and answers S_OK.
    if (kept.empty()) return skipped ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    return partialWhenSkipped(doDeleteMessages(size_cast<ULONG>(kept.size()), kept.data(), forceSoftDelete != 0,
                                               setSoftDeleteTime != 0, true),
                              skipped);
  });
}

HRESULT CDbSearchFolder::AS_copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) {
  constexpr const char* function = "CDbSearchFolder::AS_copyMessages";
  const CLockGuard guard(objectLock_);
  // A copy leaves the source message as it is, so it needs no right to change it and is not
  // filtered. Only a move, which takes the message out of its own folder, goes through the check
  // below.
  if (move == 0 || ids == nullptr) return doCopyMessages(count, ids, destination, move != 0, true, nullptr);
  return guarded(kFile, __LINE__, function, [&] {
    bool skipped = false;
    const std::vector<GUID> kept = changeableMessages(count, ids, skipped);
    if (kept.empty()) return skipped ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    return partialWhenSkipped(
        doCopyMessages(size_cast<ULONG>(kept.size()), kept.data(), destination, true, true, nullptr), skipped);
  });
}

HRESULT CDbSearchFolder::AS_copyMessage(GUID id, IDbFolder* destination, GUID* newId) {
  const CLockGuard guard(objectLock_);
  // A single copy is a list of one. As it is no move, it also works for messages in read-only
  // folders.
  return doCopyMessages(1, &id, destination, false, true, newId);
}

HRESULT CDbSearchFolder::AS_getMessageStatus(GUID id, ULONG* status) {
  const CLockGuard guard(objectLock_);
  return doGetMessageStatus(id, status, true);
}

HRESULT CDbSearchFolder::AS_setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) {
  constexpr const char* function = "CDbSearchFolder::AS_setMessageStatus";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    bool skipped = false;
    // The returned ids are not needed: with one id, skipped alone tells the outcome. A message
    // that cannot be found is not skipped, so doSetMessageStatus gets to report it. When skipped,
    // oldStatus is not written.
    changeableMessages(1, &id, skipped);
    if (skipped) return MAPI_W_PARTIAL_COMPLETION;
    return doSetMessageStatus(id, newStatus, mask, oldStatus, true);
  });
}

HRESULT CDbSearchFolder::AS_setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) {
  constexpr const char* function = "CDbSearchFolder::AS_setReadFlags";
  const CLockGuard guard(objectLock_);
  // An empty list is passed on too, unlike in AS_deleteMessages, so that the base decides what it
  // means. Filtered here, it would end as an empty kept list and return S_OK without reaching the
  // base.
  if (ids == nullptr || count == 0) return doSetReadFlags(count, ids, flags, sender, true);
  return guarded(kFile, __LINE__, function, [&] {
    bool skipped = false;
    const std::vector<GUID> kept = changeableMessages(count, ids, skipped);
    if (kept.empty()) return skipped ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    return partialWhenSkipped(doSetReadFlags(size_cast<ULONG>(kept.size()), kept.data(), flags, sender, true), skipped);
  });
}

// ---- Criteria

void CDbSearchFolder::storeCriteria(const SearchCriteria& criteria, const char* function) {
  const std::size_t size = SearchCriteriaWriter::getSize(criteria);
  // Flattened once, before the loop. The value only points into this buffer, so the buffer has to
  // outlive every attempt.
  std::vector<BYTE> buffer(size);
  SearchCriteriaWriter::write(buffer.data(), criteria);
  SPropValue value{};
  value.ulPropTag = kSearchCriteriaTag;
  value.Value.bin.cb = size_cast<ULONG>(size);
  value.Value.bin.lpb = buffer.data();
  writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::restart, kFile, __LINE__, function,
                 [&](DbTransaction& transaction, DbNotificationList&) {
                   const HRESULT hr =
                       propsObject_->storeProp(propsObject_->getObjectIdRef().version, &value, transaction, 2);
                   // storeProp reports by HRESULT, so a failure is raised to keep the loop from
                   // taking the attempt for a success.
                   if (FAILED(hr)) VESK_HERE(function).raise(hr);
                 });
}

HRESULT CDbSearchFolder::AS_setSearchCriteria(_SRestrictionEx* restriction, ULONG folderCount, GUID* folders,
                                              ULONG flags) {
  constexpr const char* function = "CDbSearchFolder::AS_setSearchCriteria";
  const CLockGuard guard(objectLock_);
  // Merges the caller's changes into the stored criteria, checks the result, stores it and then
  // tells the running search. Stored state 0x1 (running) with flags 0x4 becomes 0x5. It has its
  // own handlers instead of guarded because too complex criteria need a text of their own.
  try {
    if (!propsObject_->isClientConnection()) VESK_HERE(function).raise(MAPI_E_NO_SUPPORT);
    const Guid& folderId = propsObject_->getObjectIdRef().id;
    logDebug(__LINE__, function,
             safeFormat("Setting search criteria for folder id=%s, restriction=%08x, flags=%08x", folderId.toString(),
                        restriction != nullptr ? restriction->rt : 0u, flags));
    SearchCriteria* loaded = nullptr;
    const HRESULT hr = SearchCriteriaLoader::load(*propsObject_, folderId, propsObject_->getStoreIdRef().id, &loaded);
    // Nothing stored yet is no error here: the first call starts from empty criteria and has to
    // supply both the restriction and the folders.
    if (hr == MAPI_E_NOT_INITIALIZED) {
      loaded = SearchCriteriaLoader::makeEmpty();
    } else if (FAILED(hr)) {
      VESK_HERE(function).raise(hr, L"Cannot load current search criteria");
    }
    const CriteriaHolder criteria(loaded, &SearchCriteriaLoader::free);
    // The caller's restriction and folder ids are pointed to, not copied. That is enough because
    // storeCriteria flattens them before this call returns.
    if (restriction != nullptr) criteria->restriction = restriction;
    // Without a list the count is ignored, so a null list with count 5 keeps the stored folders.
    if (folders != nullptr) {
      if (folderCount == 0) VESK_HERE(function).raise(E_INVALIDARG, L"folderIdList != NULL, but folderCount == 0");
      criteria->folderCount = folderCount;
      criteria->folderIds = folders;
    }
    if ((flags & kShallowSearch) != 0 && (flags & kRecursiveSearch) != 0)
      VESK_HERE(function).raise(E_INVALIDARG, L"Both SHALLOW_SEARCH and RECURSIVE_SEARCH are set");
    if ((flags & kRestartSearch) != 0 && (flags & kStopSearch) != 0)
      VESK_HERE(function).raise(E_INVALIDARG, L"Both RESTART_SEARCH and STOP_SEARCH are set");
    if ((flags & kRecursiveSearch) != 0) criteria->searchState |= kSearchRecursive;
    if ((flags & kShallowSearch) != 0) criteria->searchState &= ~kSearchRecursive;
    if ((flags & kRestartSearch) != 0) criteria->searchState |= kSearchRunning;
    if ((flags & kStopSearch) != 0) criteria->searchState &= ~kSearchRunning;
    // Tested after the merge, so a call with flags alone passes once earlier calls have stored the
    // rest. Up to here only the loaded copy has changed, and a refusal leaves the stored criteria
    // as they were.
    if (criteria->restriction == nullptr || criteria->folderCount == 0 || criteria->folderIds == nullptr)
      VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"Search criteria are only partially initialized");
    if (!runningSearch_) VESK_HERE(function).raise(E_UNEXPECTED, L"The folder has no running search");

    // Held from the store until the search has been told, so that no other holder of this lock
    // comes between the stored criteria and the call that announces them.
    const CLockGuard searchGuard(runningSearch_->getLock());
    storeCriteria(*criteria, function);
    // Goes by the merged state and not by the flags: first criteria given without a restart also
    // end in onStopSearch, and running criteria set without flags end in an update.
    if ((criteria->searchState & kSearchRunning) == 0) {
      runningSearch_->onStopSearch();
      return S_OK;
    }
    try {
      runningSearch_->onUpdateSearchCriteria();
    } catch (const std::exception&) {
      // Criteria the search refused are kept as stopped, so that no start of the group
      // runs them again.
      criteria->searchState &= ~kSearchRunning;
      storeCriteria(*criteria, function);
      // Rethrown as it is, so that its type still selects the handler below. A failure of the
      // second store would replace it.
      throw;
    }
    return S_OK;
  } catch (const DbUtilities::TooComplexException&) {
    propsObject_->getErrorReporter()->setLastError(MAPI_E_TOO_COMPLEX, function, kTooComplexText);
    return MAPI_E_TOO_COMPLEX;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(propsObject_->getLogger(), propsObject_->getErrorReporter(), error, kFile,
                                        __LINE__, function);
  }
}

HRESULT CDbSearchFolder::AS_getSearchCriteria(_SRestrictionEx** restriction, ULONG* folderCount, GUID** folders,
                                              ULONG* searchState) {
  constexpr const char* function = "CDbSearchFolder::AS_getSearchCriteria";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    SearchCriteria* loaded = nullptr;
    const HRESULT hr = SearchCriteriaLoader::load(*propsObject_, propsObject_->getObjectIdRef().id,
                                                  propsObject_->getStoreIdRef().id, &loaded);
    // Here missing criteria are reported: MAPI_E_NOT_INITIALIZED goes to the caller, where
    // AS_setSearchCriteria would start from empty ones.
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    const CriteriaHolder criteria(loaded, &SearchCriteriaLoader::free);
    // The results are built in locals and the outs are written only after the last step that can
    // fail, so a failed call hands out no memory. Copies are needed because the holder frees the
    // loaded criteria on return.
    _SRestrictionEx* copied = nullptr;
    if (restriction != nullptr)
      InternalMapiAlloc::copySRestriction(criteria->restriction, &copied, nullptr, allocator());
    GUID* ids = nullptr;
    if (folders != nullptr && criteria->folderCount != 0) {
      ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * criteria->folderCount));
      if (ids == nullptr) {
        // Nothing owns the copied restriction yet, so it must be freed by hand before the raise.
        if (copied != nullptr) allocator().freeBuffer(copied);
        VESK_HERE(function).raise(E_OUTOFMEMORY);
      }
      std::copy(criteria->folderIds, criteria->folderIds + criteria->folderCount, ids);
    }
    if (restriction != nullptr) *restriction = copied;
    if (folderCount != nullptr) *folderCount = criteria->folderCount;
    if (folders != nullptr) *folders = ids;
    if (searchState != nullptr) *searchState = criteria->searchState;
    return S_OK;
  });
}
