/*
 * Implements the message store object: it opens entries and the root folder, restores deleted
 * objects, lists the folder tree and finds ids. A store is made by create and then tied to its row
 * by bindToDatabase or createInDatabase, which must come before normal use. The entry points hop
 * to a program thread, where their AS_ methods do the work under objectLock_, mostly inside
 * guarded, which turns exceptions into result codes. Connection, ids and transactions come from
 * the shared property object. A separate low-priority thread can run a warm-up search, and it must
 * end before the inner objects are released.
 */
#include "dbserver/objects/CDbMsgStore.h"

#include <boost/make_shared.hpp>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/FTSIndexingTask.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/StoredMessageSource.h"
#include "dbserver/objects/WriteRetryLoop.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/props/StorePropsObject.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "CDbMsgStore";
constexpr ULONG kMapiModify = 0x1;
constexpr ULONG kMapiBestAccess = 0x10;
constexpr ULONG kHierarchyFromRoot = 0x1;
constexpr ULONG kHierarchyNamesOnly = 0x2;
constexpr ULONG kHierarchyAllTags = 0x4;
constexpr ULONG kPrDepth = 0x30050003;
constexpr ULONG kPrEntryId = 0x0FFF0102;
constexpr ULONG kPrIpmSubtreeEntryId = 0x35E00102;

// The tags of a hierarchy row after PR_DEPTH.
constexpr ULONG kHierarchyTags[] = {0x3001001F, 0x0FFF0102, 0x0E090102, 0xAF050003, 0xAF060003, 0xAF330003,
                                    0xAF260014, 0xAF08000B, 0xAF01000B, 0xAF0D000B, 0xAF0A0003, 0x36010003,
                                    0xAF190003, 0xAF1A000B, 0x3613001F, 0x10F4000B, 0xAF300102, 0xAF310102};

void logDebug(const boost::shared_ptr<ILogger>& logger, int line, const char* function, const std::wstring& text) {
  // The level is tested first so that a disabled log costs no call to the logger. Callers have
  // built the text by then, so this does not save the formatting.
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
    logger->log(logSeverity::debug, logFacility::database, kFile, line, function, text, S_OK);
  }
}

}  // namespace

// ---- The warm-up thread

class CDbMsgStore::DbMsgStoreThread final : public Thread {
 public:
  // The store owns the thread and stops it before it goes.
  explicit DbMsgStoreThread(CDbMsgStore* store) : Thread(false, std::string()), store_(store) {}
  // The thread is stopped here and not left to the base destructor, because by then this class's
  // execute and store_ would already be gone while the thread might still use them.
  ~DbMsgStoreThread() override { shutDown(); }

 protected:
  void execute() override {
    // The termination event goes along so that the search can notice a stop request between two
    // rows.
    if (store_ != nullptr) store_->doPerformPresearch(getTerminationEvent());
  }

 private:
  CDbMsgStore* const store_;
};

// ---- Creation and binding

void CDbMsgStore::create(IUnknown* connection, const Guid& storeId, bool readOnly, ComPtr<CDbMsgStore>& out,
                         int typeCode) {
  constexpr const char* function = "CDbMsgStore::create";
  // Cleared first, so a caller that catches the exception holds no store from an earlier call.
  out.reset();
  if (connection == nullptr || typeCode != otStore) VESK_HERE(function).raise(E_INVALIDARG);
  ComPtr<ComObject<CDbMsgStore>> made;
  const HRESULT hr = ComObject<CDbMsgStore>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create store object");
  // The reference is moved from one holder to the other by detach and attach without being counted
  // again, so store is the sole owner.
  ComPtr<CDbMsgStore> store = ComPtr<CDbMsgStore>::attach(static_cast<CDbMsgStore*>(made.detach()));
  // The property object was made in FinalConstruct, which creating the ComObject has run. If init
  // raises, store releases the half-made object and out stays empty, as it is assigned last.
  store->propsObject_->init(store.get(), connection, storeId, readOnly, typeCode);
  out = std::move(store);
}

// Asks for the class's own interface id, so an object of another class gives null, as does a null
// argument. The reference added by QueryInterface is taken over by attach and not counted twice.
ComPtr<CDbMsgStore> CDbMsgStore::implementation(IUnknown* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CDbMsgStore, &found))) return nullptr;
  return ComPtr<CDbMsgStore>::attach(static_cast<CDbMsgStore*>(found));
}

ComPtr<IDbMapiProps> CDbMsgStore::makeFromRow(const ObjectMakeRequest& request) {
  ComPtr<CDbMsgStore> store;
  // The type code of the row is passed on, so create refuses a row that does not describe a store.
  create(request.connection, request.row.store.id, request.readOnly, store, static_cast<int>(request.row.objectType));
  store->bindToDatabase(request.row, request.transaction);
  // The returned pointer takes its own reference before the local one goes.
  return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(store.get()));
}

CDbMsgStore::~CDbMsgStore() = default;

HRESULT CDbMsgStore::FinalConstruct() {
  // The property object works with this store's objectLock_, so both guard their state with one
  // lock. It has to exist before the inner objects are aggregated.
  setPropsObject(boost::make_shared<StorePropsObject>(objectLock_));
  return aggregateInnerObjects();
}

void CDbMsgStore::FinalRelease() {
  // The warm-up ends before anything it uses goes; it takes the object lock only to get
  // its transaction, so the lock is not held here.
  storeThread_.reset();
  releaseInnerObjects();
}

// The cast holds because FinalConstruct puts a StorePropsObject, and no other kind, in this place.
StorePropsObject& CDbMsgStore::storeProps() const { return static_cast<StorePropsObject&>(*propsObject_); }

void CDbMsgStore::bindToDatabase(const ObjectLoadInfo& row, DbTransaction& transaction) {
  propsObject_->setupObjectFromDatabase(row);
  // The extra information is kept only when the cache is on and the transaction has a storage.
  // Without either, the store is bound just the same.
  if (!DbCache::isCacheDisabled() && transaction.getStorage()) {
    transaction.getStorage()->setVisibleObjectAdditionalInfo(row.object.version, row.object.id, false, row.softDeleted,
                                                             Guid(), false);
  }
}

HRESULT CDbMsgStore::createInDatabase(const Guid& storeId, const Guid& rootFolderId, int storeType,
                                      const std::wstring& displayName, ULONG flags) noexcept {
  constexpr const char* function = "CDbMsgStore::createInDatabase";
  return guarded(kFile, __LINE__, function, [&] {
    if (!storeId.isSet()) VESK_HERE(function).raise(E_INVALIDARG, L"storeId parameter is null");
    if (!rootFolderId.isSet()) VESK_HERE(function).raise(E_INVALIDARG, L"rootFolderId parameter is null");
    boost::shared_ptr<ConnectionGroup> group;
    ComPtr<IAppConnectionServices> services;
    // The connection group is reached through an internal interface of the bound connection. An
    // unbound store, or a connection that does not offer it, leaves group empty and ends in
    // MAPI_E_NOT_INITIALIZED.
    if (IUnknown* bound = propsObject_->getBoundConnection();
        bound != nullptr && SUCCEEDED(bound->QueryInterface(IID_CAppConnection, services.putVoid()))) {
      group = services->getConnectionGroup();
    }
    if (!group) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"Connection group pointer not valid");
    const CLock* creationLock = propsObject_->getLock();
    if (creationLock == nullptr) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"creation lock is not initialized");
    std::int64_t version = 0;
    ULONG storeBase = 0;
    Guid namespaceId;
    {
      // The creation lock covers just the making of the database. Its block ends before
      // objectLock_ is taken below, so the two guards are not held together.
      const CLockGuard guard(*creationLock);
      const HRESULT hr = group->createStoreDatabase(storeId, rootFolderId, storeType, displayName, flags, version,
                                                    storeBase, namespaceId);
      if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create store database");
    }
    // The row is put together from what createStoreDatabase returned instead of being read back. A
    // store belongs to itself, so object and store get the same id, version and base.
    ObjectLoadInfo row;
    row.object = VersionedId{storeId, version, storeBase};
    row.store = row.object;
    row.objectType = otStore;
    row.namespaceId = namespaceId;
    {
      const CLockGuard guard(objectLock_);
      propsObject_->setupObjectFromDatabase(row);
    }
    logDebug(propsObject_->getLogger(), __LINE__, function,
             safeFormat("Created MsgStore with id=%s, root folder id=%s", storeId.toString(), rootFolderId.toString()));
    return S_OK;
  });
}

// Raises instead of returning null, so callers can use the result directly. A success code with an
// empty pointer becomes E_UNEXPECTED. The caller's name is passed in so that the error is placed
// at the method that asked.
ComPtr<IAppConnection> CDbMsgStore::connection(const char* function) const {
  ComPtr<IAppConnection> out;
  const HRESULT hr = propsObject_->getConnection(out.put());
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  if (!out) VESK_HERE(function).raise(E_UNEXPECTED, L"The store is not bound to a connection");
  return out;
}

// ---- Entry points

HRESULT CDbMsgStore::openEntry(GUID id, ULONG flags, IDbMapiProps** object) {
  return threadHop(this, &CDbMsgStore::AS_openEntry, id, flags, object);
}
HRESULT CDbMsgStore::openRootFolder(ULONG flags, IDbFolder** folder) {
  return threadHop(this, &CDbMsgStore::AS_openRootFolder, flags, folder);
}
HRESULT CDbMsgStore::undeleteObject(GUID id) { return threadHop(this, &CDbMsgStore::AS_undeleteObject, id); }
HRESULT CDbMsgStore::getCompleteHierarchy(ULONG flags, SRowSet** rows) {
  return threadHop(this, &CDbMsgStore::AS_getCompleteHierarchy, flags, rows);
}
HRESULT CDbMsgStore::setEntryID(ULONG size, BYTE* entryId) {
  return threadHop(this, &CDbMsgStore::AS_setEntryID, size, entryId);
}
HRESULT CDbMsgStore::getObjectIdFromSID(const char* sid, GUID* id) {
  return threadHop(this, &CDbMsgStore::AS_getObjectIdFromSID, sid, id);
}
HRESULT CDbMsgStore::getSyncInfo(ULONG count, const char** sids, ULONG* returned, _SyncInfo** infos) {
  return threadHop(this, &CDbMsgStore::AS_getSyncInfo, count, sids, returned, infos);
}
HRESULT CDbMsgStore::performPresearch() { return threadHop(this, &CDbMsgStore::AS_performPresearch); }

// ---- Implementations

HRESULT CDbMsgStore::AS_openEntry(GUID id, ULONG flags, IDbMapiProps** object) {
  constexpr const char* function = "CDbMsgStore::openEntry";
  const CLockGuard guard(objectLock_);
  // In a read-only store a request to modify is refused, and best access falls back to plain
  // reading: 0x10 becomes 0, while 0x11 is refused by the first test. In a writable store the
  // flags go on unchanged.
  if (propsObject_->isReadOnly()) {
    if ((flags & kMapiModify) != 0) return E_ACCESSDENIED;
    if ((flags & kMapiBestAccess) != 0) flags = 0;
  }
  return guarded(kFile, __LINE__, function,
                 [&] { return connection(function)->openObject(id, propsObject_->getStoreIdRef().id, flags, object); });
}

HRESULT CDbMsgStore::AS_openRootFolder(ULONG flags, IDbFolder** folder) {
  constexpr const char* function = "CDbMsgStore::openRootFolder";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    if (folder == nullptr) VESK_HERE(function).raise(E_POINTER, L"rootFolder pointer is NULL");
    *folder = nullptr;
    // Asking outright for write access to a read-only store is an error, but asking for the best
    // access is not.
    const bool readOnlyStore = propsObject_->isReadOnly();
    if (readOnlyStore && (flags & kMapiModify) != 0) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Folder cannot be opened read-write in read-only store");
    }
    // Best access is settled here, since the maker takes a plain read-only flag: 0x10 becomes 0x1
    // in a writable store and 0 in a read-only one.
    if ((flags & kMapiBestAccess) != 0) flags = readOnlyStore ? 0 : kMapiModify;
    // The folder class is reached through a registered maker, so this class needs only the
    // folder's interface. With none registered the call ends in E_NOTIMPL.
    const RootFolderMaker maker = ObjectMakers::getRootFolder();
    if (!maker) VESK_HERE(function).raiseFormatted(E_NOTIMPL, "Open object of type %u not implemented", 1u);
    const VersionedId& store = propsObject_->getStoreIdRef();
    const ComPtr<IDbFolder> made =
        maker(connection(function).get(), store.id, store.storeBase, (flags & kMapiModify) == 0);
    // The caller gets a reference of its own, and the local one is released on return.
    const HRESULT hr = made->QueryInterface(IID_IDbFolder, reinterpret_cast<void**>(folder));
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    return S_OK;
  });
}

HRESULT CDbMsgStore::AS_undeleteObject(GUID id) {
  constexpr const char* function = "CDbMsgStore::undeleteObject";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    HRESULT result = S_FALSE;
    std::vector<FTSIndexingTask> tasks;
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::restart, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // The body may run again after a failed attempt, so what the earlier attempt
                     // gathered is thrown away. Otherwise a message could be queued twice, or S_OK
                     // be returned for a row that was rolled back.
                     result = S_FALSE;
                     tasks.clear();
                     DbTransaction::PreparedUndeleteObjectStatement undelete = transaction.prepareUndeleteObject(id);
                     Guid undeleted;
                     // The statement hands back one restored id per fetch. With none the result
                     // stays S_FALSE, which tells the caller that nothing was restored.
                     while (undelete.fetch(undeleted)) {
                       propsObject_->loadCreateEvent(undeleted, false, events, transaction);
                       // Deleting took the message out of the full-text index: it goes back in
                       // as it is visible again, read in this transaction.
                       const ObjectLoadInfo row = propsObject_->loadObjectLoadInfo(undeleted, transaction);
                       // Messages alone get an indexing task. An object of another kind, such as a
                       // folder, gets just its creation event.
                       if (row.objectType == otMessage) {
                         StoredMessageSource message(*propsObject_, row, transaction);
                         tasks.push_back(FTSIndexingTask::createUpdate(propsObject_->getNamespaceId(), message, 0,
                                                                       false, propsObject_->getLogger()));
                       }
                       result = S_OK;
                     }
                   });
    // The tasks are queued after the retry loop has returned, so a failure that leaves the loop as
    // an exception queues nothing. Without an indexing queue they are dropped and the call still
    // succeeds.
    if (!tasks.empty()) {
      if (const auto indexing = propsObject_->getIndexingQueue()) {
        for (const FTSIndexingTask& task : tasks) indexing->addTask(task);
      }
    }
    return result;
  });
}

HRESULT CDbMsgStore::AS_getCompleteHierarchy(ULONG flags, SRowSet** rows) {
  constexpr const char* function = "CDbMsgStore::getCompleteHierarchy";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    if (rows == nullptr) return E_POINTER;
    *rows = nullptr;
    EntryId rootEntryId;
    // The listing starts at the root folder when flag 0x1 is set, otherwise at the folder named by
    // the store's own IPM subtree property.
    if ((flags & kHierarchyFromRoot) != 0) {
      ComPtr<IDbFolder> root;
      HRESULT hr = openRootFolder(0, root.put());
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      hr = readEntryIdProp(rootEntryId, root.get(), kPrEntryId);
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
    } else {
      const HRESULT hr = readEntryIdProp(rootEntryId, this, kPrIpmSubtreeEntryId);
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
    }
    const Guid rootId(rootEntryId.getObjectGuid());
    // Names only wins over all tags: flags 0x2 and 0x6 both give 2, 0x4 gives 18, and neither bit
    // gives 17, which leaves out the last tag of the table.
    const ULONG tagCount = (flags & kHierarchyNamesOnly) != 0 ? 2 : (flags & kHierarchyAllTags) != 0 ? 18 : 17;
    // An SPropTagArray is a count followed by the tags, so 17 tags need 18 ULONGs. The vector owns
    // the block, so nothing has to be freed by hand.
    std::vector<ULONG> tagBlock(1 + tagCount);
    auto* tags = reinterpret_cast<SPropTagArray*>(tagBlock.data());
    tags->cValues = tagCount;
    // The shorter lists are the front part of the table, so its order matters: the two tags for
    // names only must stay first, and the one for the full list last.
    std::copy_n(kHierarchyTags, tagCount, tags->aulPropTag);

    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    RowSetHolder rowSet(alloc.freeBuffer);
    ULONG capacity = 32;
    InternalMapiAlloc::allocSRowSet(rowSet.out(), capacity, nullptr, alloc);
    // From here cRows counts the rows filled so far, while capacity holds the number there is room
    // for.
    rowSet->cRows = 0;

    const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
    SqlClient::IStatementPtr statement = transaction->prepare("select out_level, out_id from get_folder_subtree(?)");
    sqlClientUtils::bindAndExecute(statement, rootId);
    while (statement->Fetch()) {
      std::int32_t level = 0;
      Guid folderId;
      sqlClientUtils::getNotNull(statement, "out_level", level, VESK_E_DATABASE);
      sqlClientUtils::getNotNull(statement, "out_id", folderId, VESK_E_DATABASE);
      logDebug(propsObject_->getLogger(), __LINE__, function,
               safeFormat("Subtree item: depth=%u, id=%s", static_cast<ULONG>(level), folderId.toString()));
      ComPtr<IDbMapiProps> folder;
      // This goes through the public entry point while objectLock_ is held, as does the call for
      // the root folder above. It depends on the hop staying on this thread and on the lock
      // letting its holder in again, as another thread would wait for the lock held here.
      HRESULT hr = openEntry(folderId, 0, folder.put());
      if (FAILED(hr)) {
        VESK_HERE(function).raiseFormatted(hr, "Cannot open object id=%s at level %u", folderId.toString(),
                                           static_cast<ULONG>(level));
      }
      _SPropValueArray* values = nullptr;
      hr = folder->getProps(tags, &values);
      if (FAILED(hr)) {
        VESK_HERE(function).raiseFormatted(hr, "Cannot retrieve properties of object id=%s", folderId.toString());
      }
      // Takes charge of the values at once, so they are freed at the end of the pass and also when
      // one of the checks below raises.
      const MapiArrayHolder<_SPropValueArray> held(alloc.freeBuffer, values);
      // The copy below reads values by position up to tagCount, so a shorter answer would be read
      // past its end.
      if (values == nullptr || values->count != tagCount) {
        VESK_HERE(function).raiseFormatted(VESK_E_DATABASE, "Asked for %u properties, got %u", tagCount,
                                           values == nullptr ? 0u : values->count);
      }
      // The room doubles when it is used up, so the 33rd folder takes it from 32 to 64. The holder
      // lets go of the block first because growing may move it, and then takes the new one.
      if (rowSet->cRows == capacity) {
        capacity *= 2;
        SRowSet* grown = rowSet.release();
        InternalMapiAlloc::reallocSRowSet(&grown, capacity, nullptr, alloc);
        rowSet.reset(grown);
      }
      // Each row's values are one chain of their own, as the row set's release expects.
      SRow& row = rowSet->aRow[rowSet->cRows];
      // The row is reached after the growth step, as a reference taken earlier could point into
      // the old block. It has one value more than there are tags, because the depth comes first.
      row = SRow{};
      InternalMapiAlloc::allocSProp(&row.lpProps, tagCount + 1, nullptr, alloc);
      row.cValues = tagCount + 1;
      // Counted as soon as its value block exists and before the copies, so that if a copy raises,
      // the row set's release covers this row too.
      ++rowSet->cRows;
      row.lpProps[0].ulPropTag = kPrDepth;
      row.lpProps[0].Value.l = level;
      for (ULONG i = 0; i < tagCount; ++i) {
        // Value i goes to place i + 1 behind the depth. Passing lpProps ties the memory of texts
        // and binaries to the row's own block, so they are freed along with it.
        InternalMapiAlloc::copySProp(&values->props[i], &row.lpProps[i + 1], row.lpProps, alloc);
      }
    }
    // The rows are handed over after the commit, so if it raises, the caller keeps the null set at
    // the start and the holder frees the rows.
    propsObject_->commitTransaction(*transaction);
    *rows = rowSet.release();
    return S_OK;
  });
}

HRESULT CDbMsgStore::AS_setEntryID(ULONG size, BYTE* entryId) {
  const CLockGuard guard(objectLock_);
  // Checking and storing the entry id are left to the property object. This method adds the lock.
  return storeProps().setEntryID(size, entryId);
}

HRESULT CDbMsgStore::AS_getObjectIdFromSID(const char* sid, GUID* id) {
  constexpr const char* function = "CDbMsgStore::getObjectIdFromSID";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    if (sid == nullptr || id == nullptr || sid[0] == '\0') return E_INVALIDARG;
    // At most 46 characters are read, so a longer text is looked up by its first 46, and one
    // without an end mark is not read without limit.
    const std::string text(sid, strnlen(sid, 46));
    const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
    Guid found;
    transaction->dbProc_find_id_according_sid(text, found);
    // An unknown sid shows as an unset id, not as a failed call. It is logged as a warning, and
    // the caller's id is written only on success.
    if (!found.isSet()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(MAPI_E_NOT_FOUND, L"find_id_according_sid returned null found_id");
    }
    propsObject_->commitTransaction(*transaction);
    *id = found;
    return S_OK;
  });
}

HRESULT CDbMsgStore::AS_performPresearch() {
  constexpr const char* function = "CDbMsgStore::performPresearch";
  return guarded(kFile, __LINE__, function, [&] {
    std::shared_ptr<DbMsgStoreThread> thread;
    {
      // The lock covers the test and the assignment together, so of two callers at the same time
      // one starts the thread and the other gets S_FALSE. The pointer stays set when the search
      // has finished, so a later call gets S_FALSE too.
      const CLockGuard guard(objectLock_);
      if (storeThread_) return S_FALSE;
      storeThread_ = std::make_shared<DbMsgStoreThread>(this);
      thread = storeThread_;
    }
    // The priority is lowered before the start, so the search does not begin at normal priority.
    // The local pointer keeps the thread object alive now that the lock has been let go.
    thread->setPriority(THREAD_PRIORITY_LOWEST);
    if (!thread->run()) VESK_HERE(function).raise(HRESULT_FROM_WIN32(GetLastError()), L"Cannot start warm-up thread");
    return S_OK;
  });
}

void CDbMsgStore::doPerformPresearch(HANDLE terminationEvent) noexcept {
  constexpr const char* function = "CDbMsgStore::doPerformPresearch";
  try {
    boost::shared_ptr<DbTransaction> transaction;
    {
      // The lock is held just while the transaction is fetched. The search itself can be long and
      // runs without it, so other calls on the store are not held up.
      const CLockGuard guard(objectLock_);
      transaction = propsObject_->getTransaction(TransactionKind::read);
    }
    // The rows found are thrown away, as the search is run for the reading it causes and not for
    // its result.
    DbTransaction::PreparedFindByContentStatement search = transaction->prepareFindByContent(L"ab");
    try {
      // A timeout of 0 makes this a mere look at the event: WAIT_TIMEOUT means that no stop was
      // asked for. It is looked at before each fetch, so a stop takes effect once the fetch in
      // progress returns.
      while (WaitForSingleObject(terminationEvent, 0) == WAIT_TIMEOUT) {
        // Gives the rest of the time slice to other threads that are ready to run.
        Sleep(0);
        if (!search.fetch()) break;
      }
    } catch (const std::exception& error) {
      // A failed fetch is logged here and goes no further, so the statement is still closed below.
      // Errors from getting the transaction, preparing or closing reach the outer handler, since
      // an exception must not leave this noexcept method.
      DbUtilities::handleException(propsObject_->getLogger(), nullptr, error, kFile, __LINE__, function);
    }
    search.close();
  } catch (const std::exception& error) {
    DbUtilities::handleException(propsObject_->getLogger(), nullptr, error, kFile, __LINE__, function);
  }
}
