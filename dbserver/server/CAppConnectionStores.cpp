// The connection's creation, deletion and opening of stores and the opening of objects
// by id, the store list and the calendar folder of a store.

#include <boost/shared_ptr.hpp>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/namedprops/DbNamedPropTags.h"
#include "dbserver/namedprops/NamedPropDefinitions.h"
#include "dbserver/objects/CDbMsgStore.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/server/CAppConnection.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"

namespace {

// Backs the connection's calls that create, delete, list and open stores and open objects by id.
// Opening a store or an object loads its row in a read transaction, and createObjectImpl turns
// that row into an object through the maker registered for its kind, so the transaction is
// committed after the object is made. Folder and calendar lookups go back through the connection's
// own openObject and openStore and so follow the same mode rules. Failures inside a call are
// thrown, and its catch block turns them into the returned HRESULT, after dropping a
// half-delivered out pointer where there can be one.
constexpr const char* kSource = "CAppConnection";
constexpr ULONG kModify = 0x1;
// Used as a mask: 0x1, 0x10 and 0x11 all count as writing. The refusal of read-only objects in
// createObjectImpl compares with kModify alone, so 0x11 is not refused there.
constexpr ULONG kWriting = 0x11;
// Makes AS_openObject record the access to a message and fetch the rest of a headers-only one,
// both on a soft connection. It is taken out of the mode before an object is made.
constexpr ULONG kDownloadHeadersOnly = 0x100;
// Lets AS_openStore refuse an id that the group's store map does not hold, before any row is read.
constexpr ULONG kKnownStoreOnly = 0x200;
// The profile-section DWORD that lets a headers-only message open with its text body at
// once while the rest is downloaded.
constexpr ULONG kOpenWithTextBodyTag = 0x67300003;
constexpr ULONG kPrIpmAppointmentEntryId = 0x36D00102;
// Call flags of the synchronizator's fetch: 0 in the background, 8 before the reopen.
constexpr ULONG kFetchInBackground = 0;
constexpr ULONG kFetchNow = 8;
constexpr LONG kFetchPriority = 4;

std::string braced(const Guid& id) { return id.toString(); }

// A guard kept with the loaded row for the message object.
boost::shared_ptr<void> carry(std::shared_ptr<OpenMessageGuard> guard) {
  // The pointer is read before the guard is moved into the deleter; afterwards get() would give
  // null. The deleter owns the guard, so it lives until the last copy of the returned pointer is
  // gone.
  OpenMessageGuard* raw = guard.get();
  return boost::shared_ptr<void>(raw, [kept = std::move(guard)](void*) mutable { kept.reset(); });
}

// The type of the object that one of the stores holds under the id; otUnknown when none
// holds it.
_ObjectType typeInStores(IUnknown* connection, const Guid& id, const std::vector<StoreRecord>& stores) {
  // The stores are tried in the given order and the first one holding the id decides. Each has its
  // own accessor and read transaction.
  for (const StoreRecord& store : stores) {
    DbAccessor accessor;
    accessor.init(connection, store.storeGuid, Guid());
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(TransactionKind::read);
    try {
      const ObjectLoadInfo row = accessor.loadObjectLoadInfo(id, *transaction);
      accessor.commitTransaction(*transaction);
      return row.objectType;
    } catch (const HResultException& failure) {
      // Not found in one store means trying the next. Another failure ends the search, so that an
      // unreadable store is not taken for one without the object.
      if (failure.getHResult() != MAPI_E_NOT_FOUND) throw;
    }
  }
  return otUnknown;
}

}  // namespace

// ---- Helpers

HRESULT CAppConnection::handleOpeningException(const std::exception& error, int line, const char* function) noexcept {
  // A busy result goes straight back to the caller without passing through handleException. For an
  // exception of another type the cast gives null and the ordinary handling applies.
  if (const auto* failure = dynamic_cast<const HResultException*>(&error);
      failure != nullptr && failure->getHResult() == VESK_E_BUSY) {
    return VESK_E_BUSY;
  }
  return handleException(error, line, function);
}

void CAppConnection::registerWithIndexing(const char* function) {
  ConnectionGroup& owner = group(function);
  // A group without an indexing service is left alone. Both creating and opening a store end here,
  // so the same group can be handed to the service repeatedly.
  if (const auto& service = owner.getIndexingService()) service->addConnectionGroup(group_, logger_);
}

void CAppConnection::logOpening(const ObjectLoadInfo& row, ULONG mode, const char* function) {
  // Checked first so that the text is not formatted when nobody logs it.
  if (!logger_ || !logger_->isEnabled(logSeverity::debug, logFacility::database)) return;
  // A mode of 0 is logged as "openMode=0000 (read-only)" and a mode of 1 as "openMode=0001".
  logLine(logSeverity::debug, __LINE__, function,
          safeFormat("Opening %s %s,%u with openMode=%04x%s", std::string(objectTypeName(row.objectType)),
                     braced(row.object.id), static_cast<ULONG>(row.object.version), mode,
                     std::string((mode & kWriting) == 0 ? " (read-only)" : "")));
}

void CAppConnection::createObjectImpl(ObjectKind kind, ObjectLoadInfo& row, ULONG mode, DbTransaction& transaction,
                                      IDbMapiProps** out) {
  constexpr const char* function = "CAppConnection::createObjectImpl";
  // The kind selects the maker, while the error text shows the row's type; a search folder and a
  // generic folder without makers therefore report the same number.
  const ObjectMaker maker = ObjectMakers::get(kind);
  if (!maker) {
    VESK_HERE(function).raiseFormatted(E_NOTIMPL, "Open object of type %u not implemented",
                                       static_cast<ULONG>(row.objectType));
  }
  // The maker gets the transaction in which the row was loaded, so callers must keep it open until
  // this method returns.
  const ComPtr<IDbMapiProps> object =
      maker(ObjectMakeRequest{static_cast<IAppConnection*>(this), row, (mode & kWriting) == 0, transaction});
  // An exact comparison, not a mask: with mode 0x1 an object that reports itself read-only is
  // refused, with 0x11 it is handed out as it is. Callers must strip other bits first, since 0x101
  // would slip past this test.
  if (mode == kModify && object->isReadOnly() == S_OK) {
    VESK_HERE_SEVERITY(function, logSeverity::warning)
        .raise(E_ACCESSDENIED, L"Read-only object cannot be opened as read-write");
  }
  // The caller gets a reference of its own here; the local one is released on return.
  const HRESULT hr = object->QueryInterface(IID_IDbMapiProps, reinterpret_cast<void**>(out));
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
}

// ---- Stores

HRESULT CAppConnection::AS_createStore(GUID* storeId, GUID* rootFolderId, _StoreTypes type, const wchar_t* owner,
                                       ULONG flags, IDbMsgStore** store) {
  constexpr const char* function = "CAppConnection::AS_createStore";
  try {
    if (store == nullptr) VESK_HERE(function).raise(E_POINTER, L"newStore pointer is NULL");
    *store = nullptr;
    if (owner == nullptr || *owner == L'\0')
      VESK_HERE(function).raise(E_INVALIDARG, L"store owner name is not specified");
    // A null id means that a new one is generated. It is not written back through the parameter,
    // so the caller learns it from the store object.
    const Guid id = storeId != nullptr ? Guid(*storeId) : Guid::create();
    const Guid rootId = rootFolderId != nullptr ? Guid(*rootFolderId) : Guid::create();
    ComPtr<CDbMsgStore> made;
    CDbMsgStore::create(static_cast<IAppConnection*>(this), id, false, made, otStore);
    // The object comes first and then writes its own store to the database, together with the root
    // folder id chosen above.
    const HRESULT hr = made->createInDatabase(id, rootId, static_cast<int>(type), owner, flags);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    const HRESULT query = made->QueryInterface(IID_IDbMsgStore, reinterpret_cast<void**>(store));
    if (FAILED(query)) VESK_HERE(function).raise(query);
    // Indexing and the pending limit follow the database step, so a failed creation reaches
    // neither.
    registerWithIndexing(function);
    applyPendingLimit(id);
    return S_OK;
  } catch (const std::exception& error) {
    // A step after the interface was handed out can still throw. The reference is then released,
    // so that a failed call leaves null in the out pointer.
    if (store != nullptr && *store != nullptr) {
      (*store)->Release();
      *store = nullptr;
    }
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_deleteStore(GUID storeId) {
  constexpr const char* function = "CAppConnection::AS_deleteStore";
  try {
    const HRESULT hr = group(function).deleteStore(Guid(storeId));
    // Raised here so that a returned failure takes the same way through handleException as a
    // thrown one.
    if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot delete store");
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_openStore(GUID storeId, ULONG openMode, IDbMsgStore** store) {
  constexpr const char* function = "CAppConnection::AS_openStore";
  try {
    if (store == nullptr) VESK_HERE(function).raise(E_POINTER);
    *store = nullptr;
    const Guid id(storeId);
    const bool knownOnly = (openMode & kKnownStoreOnly) != 0;
    // The bit has done its work in knownOnly and must not reach createObjectImpl: 0x201 becomes
    // 0x1, which equals kModify there.
    openMode &= ~kKnownStoreOnly;
    const auto map = group(function).getConnectionStoreMap();
    // Without a store map no store counts as known, so a call with kKnownStoreOnly fails as not
    // found.
    const bool known = map && map->hasStore(id);
    if (knownOnly && !known) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(MAPI_E_NOT_FOUND, "Trying to access non-existing store %s", braced(id));
    }
    // An id that is no store's may name another object of the profile's stores.
    if (!known && map) {
      std::vector<StoreRecord> stores;
      map->getStores(0, stores);
      const _ObjectType type = typeInStores(static_cast<IAppConnection*>(this), id, stores);
      // A type of otUnknown is let through: the load of the store row below then decides, and an
      // id that exists nowhere ends as not found instead of an invalid argument.
      if (type != otUnknown && type != otStore) {
        VESK_HERE(function).raiseFormatted(E_INVALIDARG, "Object %s is not store", braced(id));
      }
    }
    DbAccessor accessor;
    // The store's own id serves as the accessor's store id, as a store's row lies in its own
    // database.
    accessor.init(static_cast<IAppConnection*>(this), id, Guid());
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(TransactionKind::read);
    ObjectLoadInfo row = accessor.loadStoreLoadInfo(id, *transaction);
    // Needed besides the search above, which is skipped for known ids and when there is no map.
    if (row.objectType != otStore) {
      VESK_HERE(function).raiseFormatted(E_INVALIDARG, "Object %s is not store", braced(id));
    }
    logOpening(row, openMode, function);
    ComPtr<IDbMapiProps> object;
    createObjectImpl(ObjectKind::store, row, openMode, *transaction, object.put());
    accessor.commitTransaction(*transaction);
    const HRESULT hr = object->QueryInterface(IID_IDbMsgStore, reinterpret_cast<void**>(store));
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    registerWithIndexing(function);
    return S_OK;
  } catch (const std::exception& error) {
    if (store != nullptr && *store != nullptr) {
      (*store)->Release();
      *store = nullptr;
    }
    return handleOpeningException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_getStores(ULONG flags, ULONG* count, GUID** ids) {
  constexpr const char* function = "CAppConnection::AS_getStores";
  try {
    if (count == nullptr || ids == nullptr) VESK_HERE(function).raise(E_POINTER);
    // Bit 0x1 wins over 0x2, so flags of 0x3 ask for kind 1; with neither bit the kind is 0.
    const std::int32_t kind = (flags & 0x1) != 0 ? 1 : (flags & 0x2) != 0 ? 2 : 0;
    std::vector<StoreRecord> stores;
    if (const auto map = group(function).getConnectionStoreMap()) map->getStores(kind, stores);
    // Runs before the allocation because the block and the count are taken from the list it
    // leaves.
    keepLimitedStores(stores);
    // The block passes to the caller, who frees it with CoTaskMemFree. Two stores take 32 bytes.
    // Both out parameters are set after the allocation has succeeded, so on failure they keep
    // their old values.
    auto* block = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * stores.size()));
    if (block == nullptr) {
      VESK_HERE(function).raiseFormatted(E_OUTOFMEMORY, "Cannot allocate ObjectId array with %u elements",
                                         static_cast<ULONG>(stores.size()));
    }
    for (std::size_t i = 0; i < stores.size(); ++i) block[i] = stores[i].storeGuid;
    *count = static_cast<ULONG>(stores.size());
    *ids = block;
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// ---- Objects

HRESULT CAppConnection::AS_openFolder(GUID folderId, GUID storeId, ULONG openMode, IDbFolder** folder) {
  constexpr const char* function = "CAppConnection::AS_openFolder";
  try {
    if (folder == nullptr) VESK_HERE(function).raise(E_POINTER);
    *folder = nullptr;
    ComPtr<IDbMapiProps> object;
    const HRESULT hr = static_cast<IAppConnection*>(this)->openObject(folderId, storeId, openMode, object.put());
    // Returned as it is, without raising it again, because openObject has already handled the
    // failure.
    if (FAILED(hr)) return hr;
    // Any object kind can come back from openObject; this query is what rejects a message or a
    // store. The opened object is then released with the local pointer.
    const HRESULT query = object->QueryInterface(IID_IDbFolder, reinterpret_cast<void**>(folder));
    if (FAILED(query)) VESK_HERE(function).raise(query, L"The object is not a folder");
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_openObject(GUID objectId, GUID storeId, ULONG openMode, IDbMapiProps** object) {
  constexpr const char* function = "CAppConnection::AS_openObject";
  try {
    if (object == nullptr) VESK_HERE(function).raise(E_POINTER);
    *object = nullptr;
    const Guid id(objectId);
    const Guid store(storeId);
    // The given mode is kept for the tests of 0x100, while mode goes on without it: 0x101 becomes
    // 0x1 and so still equals kModify in createObjectImpl.
    const ULONG givenMode = openMode;
    ULONG mode = openMode & ~kDownloadHeadersOnly;
    const bool writing = (mode & kWriting) != 0;

    std::shared_ptr<OpenMessageGuard> guard;
    // The guard is asked for before the row is read, when the id may still turn out to be a folder
    // or a store.
    const HRESULT opened = openMessage(id, writing, false, guard);
    if (FAILED(opened)) VESK_HERE(function).raise(opened);
    // The result is kept and not raised yet, because it matters for messages alone and the type is
    // not known until the row is loaded.
    const HRESULT waited = writing && guard ? guard->wait() : S_OK;

    DbAccessor accessor;
    accessor.init(static_cast<IAppConnection*>(this), store, Guid());
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(TransactionKind::read);
    ObjectLoadInfo row = accessor.loadObjectLoadInfo(id, *transaction);
    logOpening(row, mode, function);

    if (row.objectType == otMessage && (givenMode & kDownloadHeadersOnly) != 0 && isSoft()) {
      group(function).recordMessageAccess(store, id);
    }
    if (row.objectType == otMessage || row.objectType == otAssociatedMessage) {
      if (FAILED(waited)) {
        if (waited == MAPI_E_BUSY && !isSoft()) {
          VESK_HERE_SEVERITY(function, logSeverity::debug)
              .raiseFormatted(waited,
                              "Cannot open message %s in hard connection: probably opened RW in soft connection",
                              braced(id));
        }
        VESK_HERE(function).raiseFormatted(waited, "OpenMessageGuard::wait() failed for message %s in %s connection",
                                           braced(id), std::string(isSoft() ? "soft" : "hard"));
      }
      // The row carries the guard to the maker, so the message object can keep it beyond this
      // call.
      if (guard) row.callerData = carry(guard);
    } else if (guard) {
      // Neither kind of message, so the guard is given up before the object is made, and a failed
      // wait is ignored.
      guard->release();
      guard.reset();
    }

    switch (row.objectType) {
      case otStore: createObjectImpl(ObjectKind::store, row, mode, *transaction, object); break;
      case otFolder:
        // A folder type of 2 gives a search folder, any other value a generic one.
        createObjectImpl(row.folderType == 2 ? ObjectKind::searchFolder : ObjectKind::genericFolder, row, mode,
                         *transaction, object);
        break;
      case otMessage:
        // A hard connection skips this branch and opens a headers-only message in the mode asked
        // for.
        if (row.headersOnly && isSoft()) {
          ComPtr<SyncEngine::ISynchronizator> synchronizator;
          // Without 0x100, or when no synchronizator can be had, nothing is fetched and the
          // headers are opened as they are, read-only.
          if ((givenMode & kDownloadHeadersOnly) != 0 &&
              SUCCEEDED(static_cast<IAppConnection*>(this)->getSynchronizator(0, synchronizator.put())) &&
              synchronizator) {
            DWORD withTextBody = 0;
            const ConnectionGroup& owner = group(function);
            // Four conditions must hold: the row's value is 2, modifying is not asked, the profile
            // has the DWORD, and it is not 0. With mode 0x101 the second fails, and the message is
            // fetched first.
            const bool textBodyFirst =
                row.headersOnlyValue == 2 && (mode & kModify) == 0 &&
                VeskRegistryUtils::getDwordProp(owner.getMapiProfileName(), owner.getServiceNumber(),
                                                kOpenWithTextBodyTag, withTextBody) &&
                withTextBody != 0;
            if (textBodyFirst) {
              logLine(logSeverity::debug, __LINE__, function,
                      safeFormat("Message %s opened with its text body, the rest is downloaded in the background",
                                 braced(id)));
              synchronizator->queueObjectRequestEx(id, store, static_cast<_SynchronizatorCallFlags>(kFetchInBackground),
                                                   static_cast<_QueueRequestPriority>(kFetchPriority), 1);
              synchronizator.reset();
            } else {
              // Fetched now, then opened again as it is after the download.
              if (guard) guard->release();
              row.callerData.reset();
              guard.reset();
              accessor.commitTransaction(*transaction);
              synchronizator->queueObjectRequestEx(id, store, static_cast<_SynchronizatorCallFlags>(kFetchNow),
                                                   static_cast<_QueueRequestPriority>(kFetchPriority), 1);
              // The mode no longer has 0x100, so the second call cannot fetch again and the
              // recursion ends after one step. A message that still has just its headers then
              // opens read-only, or is refused when 0x1 is set.
              const HRESULT reopened = static_cast<IAppConnection*>(this)->openObject(objectId, storeId, mode, object);
              return reopened;
            }
          }
          // Refuses 0x1 and 0x11. A mode of 0x10 passes and is turned into 0 below.
          if ((mode & kModify) != 0) {
            VESK_HERE_SEVERITY(function, logSeverity::warning)
                .raise(E_ACCESSDENIED, L"Cannot open headers-only message for write");
          }
          // Makes createObjectImpl ask for a read-only object and skip its read-write check.
          mode = 0;
        }
        createObjectImpl(ObjectKind::message, row, mode, *transaction, object);
        break;
      case otAssociatedMessage: createObjectImpl(ObjectKind::message, row, mode, *transaction, object); break;
      default:
        VESK_HERE(function).raiseFormatted(E_NOTIMPL, "Open object of type %u not implemented",
                                           static_cast<ULONG>(row.objectType));
    }
    accessor.commitTransaction(*transaction);
    return S_OK;
  } catch (const std::exception& error) {
    if (object != nullptr && *object != nullptr) {
      (*object)->Release();
      *object = nullptr;
    }
    return handleOpeningException(error, __LINE__, function);
  }
}

// ---- The calendar folder of a store

HRESULT CAppConnection::AS_getCalendarFolderId(GUID storeId, GUID* folderId) {
  constexpr const char* function = "CAppConnection::AS_getCalendarFolderId";
  try {
    if (folderId == nullptr) VESK_HERE(function).raise(E_POINTER);
    ComPtr<IDbMsgStore> store;
    HRESULT hr = static_cast<IAppConnection*>(this)->openStore(storeId, 0, store.put());
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    ComPtr<IDbFolder> root;
    hr = store->openRootFolder(0, root.put());
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    EntryId calendar;
    // The root folder is asked first; the inbox is a second source, tried when the root lacks the
    // property.
    hr = readEntryIdProp(calendar, root.get(), kPrIpmAppointmentEntryId);
    if (hr == MAPI_E_NOT_FOUND) {
      // The inbox id is a named property, so its tag is looked up for this connection and not
      // written as a constant.
      const ULONG inboxTag =
          DbNamedPropTags::getPropertyTag(NamedPropDefinitions::inboxEntryId, static_cast<IAppConnection*>(this));
      EntryId inbox;
      const HRESULT found = readEntryIdProp(inbox, store.get(), inboxTag);
      if (SUCCEEDED(found)) {
        ComPtr<IDbMapiProps> inboxFolder;
        hr = store->openEntry(inbox.getObjectGuid(), 0, inboxFolder.put());
        if (FAILED(hr)) VESK_HERE(function).raise(hr);
        // Overwrites the root's not found, so that both ways end in the same checks below. If the
        // store has no inbox id either, hr keeps that first result.
        hr = readEntryIdProp(calendar, inboxFolder.get(), kPrIpmAppointmentEntryId);
      } else if (found != MAPI_E_NOT_FOUND) {
        VESK_HERE(function).raise(found);
      }
    }
    // A store without a calendar is an expected answer, so it is logged at debug level and
    // returned without raising. The caller's folderId stays untouched.
    if (hr == MAPI_E_NOT_FOUND) {
      logLine(logSeverity::debug, __LINE__, function, L"Calendar EID can't be found in this store");
      return MAPI_E_NOT_FOUND;
    }
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    *folderId = calendar.getObjectGuid();
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}
