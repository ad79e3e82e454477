// The connection's store limits (the stores it shows and the values it gives them, kept
// in its special storage) and the reading of an object's properties without opening it.

#include <boost/shared_ptr.hpp>

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/server/CAppConnection.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// The store limit codes, compared with the LONG value of the type argument in AS_limitStores; a
// value outside 0 to 2 ends in its default branch.
constexpr LONG kDropAllLimits = 0;
constexpr LONG kLimitStore = 1;
constexpr LONG kRemoveLimit = 2;
constexpr ULONG kSpecialStorageSize = 1024;
// A type argument of 7 in AS_getVisibleObjectProperty means the caller leaves the type open, so it
// is looked up by object id.
constexpr int kTypeFromDatabase = 7;

// One allocator serves the pending limit copies and the arrays handed to callers; each array must
// be freed with the functions it was allocated with.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// A deep copy of the values, freed with the allocator's free function; an empty holder
// for none.
std::shared_ptr<_SPropValueArray> copyLimitValues(const _SPropValueArray* values) {
  if (values == nullptr) return {};
  _SPropValueArray* copy = nullptr;
  InternalMapiAlloc::copySPropValueArray(values, &copy, allocator());
  return std::shared_ptr<_SPropValueArray>(
      copy, [](_SPropValueArray* array) { InternalMapiAlloc::freeTwoRootArray(array, allocator().freeBuffer); });
}

// Frees a two-root array unless it was handed out.
struct ValueArrayHolder {
  _SPropValueArray* array = nullptr;
  ~ValueArrayHolder() {
    if (array != nullptr) InternalMapiAlloc::freeTwoRootArray(array, allocator().freeBuffer);
  }
};

}  // namespace

// Runs in a read transaction of its own. The version argument is written only after the commit, so
// on a failure the caller's value stays as it was. Exceptions come back as an HRESULT, which lets
// AS_limitStores tell a store that is not there yet from a real failure.
HRESULT CAppConnection::getObjectVersion(const Guid& storeId, const Guid& objectId, std::int64_t& version) noexcept {
  constexpr const char* function = "CAppConnection::getObjectVersion";
  try {
    const auto map = group(function).getConnectionStoreMap();
    if (!map || !map->hasStore(storeId)) return MAPI_E_NOT_FOUND;
    DbAccessor accessor;
    accessor.init(static_cast<IAppConnection*>(this), storeId, Guid());
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(TransactionKind::read);
    VersionedId object{objectId};
    const HRESULT hr = accessor.getVisibleObjectVersion(object, *transaction);
    if (FAILED(hr)) return hr;
    accessor.commitTransaction(*transaction);
    version = object.version;
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

void CAppConnection::rememberPendingLimit(const Guid& storeId, const _SPropValueArray* values) {
  // The values belong to the caller and are needed after the call returns, hence the deep copy.
  // Null values give an empty holder that is still stored: the entry itself says that the store is
  // to be limited, even without values.
  PendingLimit copy = copyLimitValues(values);
  const CLockGuard guard(storageLock_);
  pendingLimits_[storeId] = std::move(copy);
}

// Replays the remembered limit through AS_limitStores, which takes storageLock_ again; this relies
// on the lock being reentrant.
void CAppConnection::applyPendingLimit(const Guid& storeId) {
  const CLockGuard guard(storageLock_);
  const auto pending = pendingLimits_.find(storeId);
  if (pending == pendingLimits_.end()) return;
  // A holder of its own keeps the values alive during the call below, even if the map entry is
  // replaced meanwhile.
  const PendingLimit values = pending->second;
  GUID id = storeId;
  if (AS_limitStores(static_cast<_StoreLimitType>(kLimitStore), id, values.get()) == S_OK) {
    pendingLimits_.erase(storeId);
  }
}

void CAppConnection::keepLimitedStores(std::vector<StoreRecord>& stores) {
  const CLockGuard guard(storageLock_);
  // An empty map means no limit, not that no store may be shown, so the list stays whole.
  if (limitedStores_.empty()) return;
  std::vector<StoreRecord> kept;
  for (StoreRecord& record : stores) {
    // Stops once every limited store has been found: with two limited stores the loop ends after
    // the second match. This counts on a store appearing only once in the list. The order of the
    // list is kept.
    if (kept.size() == limitedStores_.size()) break;
    if (limitedStores_.contains(record.storeGuid)) kept.push_back(std::move(record));
  }
  stores = std::move(kept);
}

HRESULT CAppConnection::AS_limitStores(_StoreLimitType type, GUID storeId, _SPropValueArray* values) {
  constexpr const char* function = "CAppConnection::AS_limitStores";
  try {
    const Guid id(storeId);
    // Held for the whole operation, the version read included, so that the limited stores, their
    // versions and the special storage change together.
    const CLockGuard guard(storageLock_);
    switch (static_cast<LONG>(type)) {
      // Applies to the whole connection: the store id and the values are not looked at.
      case kDropAllLimits:
        specialStorage_.reset();
        limitedStores_.clear();
        return S_OK;
      case kLimitStore: {
        std::int64_t version = 0;
        // The special storage is keyed by version, not by GUID. A store limited before reuses its
        // remembered version, so new values land under the same key and no database read is
        // needed.
        if (const auto known = limitedStores_.find(id); known != limitedStores_.end()) {
          version = known->second;
        } else {
          // A store is also an object under its own GUID, hence the same id twice.
          const HRESULT hr = getObjectVersion(id, id, version);
          // The store may not have been made yet. The limit is kept for applyPendingLimit and the
          // caller gets S_OK.
          if (hr == MAPI_E_NOT_FOUND) {
            rememberPendingLimit(id, values);
            return S_OK;
          }
          if (FAILED(hr)) VESK_HERE(function).raise(hr);
          limitedStores_.emplace(id, version);
        }
        // Made on the first limit and shared by all limited stores of the connection.
        if (!specialStorage_ &&
            !DbCache::createSpecialStorage(kSpecialStorageSize, logger_, true, 0, specialStorage_)) {
          specialStorage_.reset();
          VESK_HERE(function).raise(E_FAIL, L"Can't initialize special cache");
        }
        // The invalidation is made final before the values go in: a commit repeats the
        // invalidations of its own round on the shared level, after moving the values.
        specialStorage_->invalidateObject(version);
        specialStorage_->commitToMainCache(0);
        // Without values the store is still limited; it only loses the values an earlier call gave
        // it.
        const ULONG count = values != nullptr ? values->count : 0;
        for (ULONG i = 0; i < count; ++i) {
          const SPropValue& value = values->props[i];
          specialStorage_->setPropertyValue(version, value.ulPropTag, PropTransferFormat(value, 0, 0, false), true);
        }
        specialStorage_->commitToMainCache(0);
        return S_OK;
      }
      case kRemoveLimit:
        if (const auto known = limitedStores_.find(id); known != limitedStores_.end()) {
          if (specialStorage_) specialStorage_->invalidateObject(known->second);
          limitedStores_.erase(known);
          return S_OK;
        }
        // A store without an active limit may still have a pending one. S_FALSE says there was
        // neither.
        return pendingLimits_.erase(id) != 0 ? S_OK : S_FALSE;
      default: VESK_HERE(function).raiseFormatted(E_INVALIDARG, "Unknown store limit type %d", static_cast<LONG>(type));
    }
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_getVisibleObjectProperty(GUID objectId, GUID storeId, _ObjectType type, SPropTagArray* tags,
                                                    _SPropValueArray** values) {
  constexpr const char* function = "CAppConnection::AS_getVisibleObjectProperty";
  try {
    if (tags == nullptr || values == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    DbAccessor::checkPropTagArrayForGetProps(tags);
    const Guid store(storeId);
    const Guid id(objectId);
    const auto map = group(function).getConnectionStoreMap();
    if (!map || !map->hasStore(store)) return MAPI_E_NOT_FOUND;
    DbAccessor accessor;
    accessor.init(static_cast<IAppConnection*>(this), store, Guid());
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(TransactionKind::read);
    ObjectReadInfo object;
    object.object.id = id;
    HRESULT hr = accessor.getVisibleObjectVersion(object.object, *transaction);
    // Not found is an expected answer and is returned directly; other failures are raised and pass
    // through handleException.
    if (hr == MAPI_E_NOT_FOUND) return hr;
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    int objectType = static_cast<int>(type);
    // For the store itself the type argument is overruled and the version just read serves as the
    // store's version too, which saves a second query.
    if (id == store) {
      objectType = otStore;
      object.store = object.object;
    } else {
      object.store.id = store;
      hr = accessor.getVisibleObjectVersion(object.store, *transaction);
      if (hr == MAPI_E_NOT_FOUND) return hr;
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      if (objectType == kTypeFromDatabase) {
        hr = accessor.getVisibleObjectType(id, &objectType, *transaction);
        if (FAILED(hr)) VESK_HERE(function).raise(hr);
      }
      // A client reads a message only as far as it could open it: the message's own
      // rights together with its folder's must grant reading.
      if (isSoft()) {
        const ObjectLoadInfo row = accessor.loadObjectLoadInfo(id, *transaction);
        // The type in the row decides, not the type argument, so a wrong argument cannot skip the
        // check. The rights are combined bit by bit: a right counts only if both message and
        // folder have it, so 0b011 with 0b110 leaves 0b010.
        if (row.objectType == otMessage &&
            (messageRightsToAccess(static_cast<std::uint32_t>(row.objectRights & row.parentRights)) &
             MAPI_ACCESS_READ) == 0) {
          VESK_HERE_SEVERITY(function, logSeverity::warning)
              .raiseFormatted(E_ACCESSDENIED, "Cannot open message id=%s: missing MAPI_ACCESS_READ right",
                              id.toString());
        }
      }
    }
    object.objectType = static_cast<std::uint32_t>(objectType);
    object.readOnly = true;
    object.access = 0;
    object.isClientConnection = true;
    ValueArrayHolder result;
    // One value per requested tag. The holder frees the array if anything below raises, the commit
    // included.
    InternalMapiAlloc::allocSPropValueArray(&result.array, tags->cValues, allocator());
    hr = accessor.getObjectProps(object, tags->cValues, tags->aulPropTag, result.array->props, result.array->props,
                                 *transaction, false);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    accessor.commitTransaction(*transaction);
    result.array->count = tags->cValues;
    *values = result.array;
    // Ownership has passed to the caller; without this reset the holder would free the array on
    // return.
    result.array = nullptr;
    // Returns the code of getObjectProps instead of a plain S_OK, so a success code that carries a
    // warning reaches the caller.
    return hr;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}
