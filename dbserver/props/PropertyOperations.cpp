// The property operations every kind of property object shares: the property list,
// reads of chosen or all properties, writes and deletes in write attempts, and the
// synchronizator's changed lists.

#include <string>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/BasePropsObject.h"
#include "dbserver/props/PropValueChecks.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Lists, reads, writes and deletes an object's properties, with myObjectId_ choosing the stored
// version and typeCode_ the rules of its kind. Reads open one read transaction, check that the
// object exists, build their result in a holder and hand it to the caller only after the commit.
// Writes run as a body given to runWriteAttempts, which may start it again, so problems and events
// are gathered inside it and passed on once it has succeeded. A property that is refused becomes a
// problem entry while the rest go on, but a busy result ends the whole attempt. The public calls
// turn exceptions into an HRESULT through DbUtilities::handleException.
constexpr const char* kFile = "PropertyOperations";

constexpr ULONG kDeliveryTime = 0x0E060040;  // PR_MESSAGE_DELIVERY_TIME
constexpr ULONG kMessageSid = 0xAF000102;    // PR_NAMED_MSG_SID
// An attachment's stored embedded-object data, never listed.
constexpr ULONG kAttachDataObjStorage = 0xAF1B0102;
// A property id without its type, compared through PROP_ID, so an attachment's data matches in its
// binary form 0x37010102 as well as in its object form 0x3701000D.
constexpr USHORT kAttachDataId = 0x3701;

// The cache filter of a subset: a row passes when its flags masked equal the mode.
struct SubsetFilter {
  // The same choice is held twice: mode and mask for the cache, condition for the SQL text. Both
  // must be changed together, or the list would depend on whether the cache answered.
  USHORT mode;
  USHORT mask;
  const char* condition;
};

// Maps a subset to its filter and raises E_INVALIDARG for an unknown one. Bit 2 of a row's flags
// marks a deleted property. A row with flags 3 is in the deleted subset (3 & 2 = 2), but not in
// the existing one, nor in the changed one, which wants exactly 1.
SubsetFilter subsetFilter(int subset, const char* function) {
  switch (subset) {
    // With mask 0 the masked flags are 0 whatever the row holds, so they equal mode 0 and no row
    // is filtered out; the SQL likewise gets no where clause.
    case storedSubset::all: return {0, 0, ""};
    case storedSubset::changed: return {1, 0x7FFF, " where p.flags = 1"};
    case storedSubset::deleted: return {2, 2, " where bin_and(p.flags,2) = 2"};
    case storedSubset::existing: return {0, 2, " where bin_and(p.flags,2) = 0"};
    default: raiseHResult(E_INVALIDARG, kFile, __LINE__, function, L"Undefined value for subset");
  }
}

// Whether a tag of the subset is left out of an object's stored list: the SID and the
// delivery time belong only to a message's full and existing lists, the embedded-object
// data never to an attachment's.
bool skippedInList(ULONG tag, int typeCode, int subset) {
  // For these two tags the answer is settled here: a message's changed and deleted lists leave
  // them out, and so do the lists of other kinds.
  if (tag == kDeliveryTime || tag == kMessageSid)
    return !(typeCode == otMessage && (subset == storedSubset::all || subset == storedSubset::existing));
  return tag == kAttachDataObjStorage && typeCode == otAttachment;
}

// A null logger counts as disabled. Callers ask this first, both because logDebug uses the logger
// without a test and because building the tag texts costs work that is wasted when nothing is
// logged.
bool debugEnabled(const boost::shared_ptr<ILogger>& logger) {
  return logger && logger->isEnabled(logSeverity::debug, logFacility::database);
}

void logDebug(const boost::shared_ptr<ILogger>& logger, int line, const char* function, const std::wstring& text) {
  logger->log(logSeverity::debug, logFacility::database, kFile, line, function, text, S_OK);
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// Fills a tag array from the set that collectPropTags gathers in one read transaction. The array
// stays in its holder until the commit has gone through, so a failure before that frees it and
// leaves the caller's pointer untouched.
HRESULT BasePropsObject::getPropList(SPropTagArray** out) {
  constexpr const char* function = "BasePropsObject::getPropList";
  try {
    if (out == nullptr) raiseHResult(E_POINTER, kFile, __LINE__, function);
    const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
    ensureObjectExists(*transaction);
    PropTagSet tags;
    const HRESULT collected = collectPropTags(tags, true, *transaction);
    if (FAILED(collected)) raiseHResult(collected, kFile, __LINE__, function);
    MapiBufferHolder<SPropTagArray> array(MapiAlloc::taskMemoryFunctions().freeBuffer);
    makePropTagArray(tags, array.out());
    commitTransaction(*transaction);
    *out = array.release();
    if (debugEnabled(getLogger())) {
      logDebug(getLogger(), __LINE__, function,
               safeFormat("getPropList in %s %s,%u: %u props:%s", objectTypeName(typeCode_), myObjectId_.id.toString(),
                          myObjectId_.version, tags.size(), tagListText(tags)));
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// Gathers tags from three sources: the computed ones in the descriptor map, the kind's
// object-valued tags, and the stored rows. For a list the stored rows are limited to existing
// ones; getAllProps passes false and takes rows whatever their flags.
HRESULT BasePropsObject::collectPropTags(PropTagSet& tags, bool forList, DbTransaction& transaction) {
  // A descriptor alone does not put a tag on the list: it must be computed and must not carry
  // DESC_NOT_LISTED. Rows with other flags describe stored properties, which appear only if the
  // object has them.
  for (const auto& [tag, flags] : getFlagsMap())
    if ((flags & DESC_COMPUTED) != 0 && (flags & DESC_NOT_LISTED) == 0) tags.insert(tag);
  // A kind without object-valued tags may give a null list; otherwise the loop relies on the
  // closing kDescriptorEnd, since no length is passed.
  for (const ULONG* tag = getObjectValuedTags(); tag != nullptr && *tag != kDescriptorEnd; ++tag) tags.insert(*tag);
  return getStoredPropSet(tags, forList ? storedSubset::existing : storedSubset::all, transaction);
}

// Adds to the tags already in the set rather than replacing them, which lets collectPropTags put
// its own tags in first. The cache is asked when the transaction has a storage that is not
// disabled, and the database is read otherwise.
HRESULT BasePropsObject::getStoredPropSet(PropTagSet& tags, int subset, DbTransaction& transaction) {
  const boost::shared_ptr<DbCache::Storage>& storage = transaction.getStorage();
  if (storage && !storage->isDisabled()) {
    const HRESULT cached = getStoredPropSetFromCache(tags, subset, transaction);
    if (cached == S_OK) return cached;
  }
  return getStoredPropSetFromDatabase(tags, subset, transaction);
}

// Passes the filter as mode and mask, so the cache picks the rows by their flags. What comes back
// still goes through skippedInList, because tags that do not belong in this kind's list can be
// among them.
HRESULT BasePropsObject::getStoredPropSetFromCache(PropTagSet& tags, int subset, DbTransaction& transaction) {
  const SubsetFilter filter = subsetFilter(subset, "BasePropsObject::getStoredPropSetFromCache");
  std::vector<ULONG> cached;
  const DbCache::ObjectState state = transaction.getStorage()->getCachedPropTags(
      transaction, myObjectId_.version, filter.mode, filter.mask, true, typeCode_ == otMessage, cached);
  if (state != DbCache::OBJECT_LOADED_FULLY) return S_OK;
  for (const ULONG tag : cached)
    if (!skippedInList(tag, typeCode_, subset)) tags.insert(tag);
  return S_OK;
}

// Builds the query from the filter's condition and, for a message's full and existing lists, two
// more selects for tags that are kept outside the property rows.
HRESULT BasePropsObject::getStoredPropSetFromDatabase(PropTagSet& tags, int subset, DbTransaction& transaction) {
  constexpr const char* function = "BasePropsObject::getStoredPropSetFromDatabase";
  const SubsetFilter filter = subsetFilter(subset, function);
  std::string sql = "select prop_id, prop_type from property_by_version_view_proc_x(?) p";
  sql += filter.condition;
  // Must match the rule in skippedInList, so that the cache and the database give the SID and the
  // delivery time to the same lists.
  const bool withSidAndDeliveryTime =
      typeCode_ == otMessage && (subset == storedSubset::all || subset == storedSubset::existing);
  if (withSidAndDeliveryTime) {
    // The numbers are the two tags split into signed 16-bit halves: -20736 is 0xAF00 and 258 is
    // 0x0102, giving 0xAF000102; 3590 is 0x0E06 and 64 is 0x0040, giving 0x0E060040. Each is
    // listed only if its table has a row for this version, and the delivery time only when it is
    // not null.
    sql +=
        " union select -20736 as prop_id, 258 as prop_type from sid where object_version = ?"
        " union select 3590 as prop_id, 64 as prop_type from object where object_version = ? and delivery_time is "
        "not null";
  }
  const SqlClient::IStatementPtr statement = transaction.prepare(sql);
  const std::int64_t version = myObjectId_.version;
  statement->Set(1, version);
  // The second and third placeholders exist only when the extra selects were appended, so the same
  // condition guards both steps.
  if (withSidAndDeliveryTime) {
    statement->Set(2, version);
    statement->Set(3, version);
  }
  statement->Execute();
  while (statement->Fetch()) {
    std::int16_t id = 0;
    std::int16_t type = 0;
    for (auto [column, target] : {std::pair{"prop_id", &id}, std::pair{"prop_type", &type}}) {
      // Get reports a null column by returning true. Half a tag would name a different property,
      // so this fails the read instead of skipping the row.
      if (statement->Get(column, *target))
        VESK_HERE(function).raiseFormatted(VESK_E_DATABASE, "Column %s in statement result is null", column);
    }
    // The columns are signed, so each half goes through USHORT first. An id of -20736 becomes
    // 0xAF00 and, with type 258, the tag 0xAF000102. Without the cast a negative type would be
    // sign-extended and its upper bits would overwrite the id.
    const ULONG tag = (static_cast<ULONG>(static_cast<USHORT>(id)) << 16) | static_cast<USHORT>(type);
    if (tag == kAttachDataObjStorage && typeCode_ == otAttachment) continue;
    tags.insert(tag);
  }
  return S_OK;
}

// A null tags pointer asks for all properties. The result can be a success code other than S_OK,
// which is passed on together with the array.
HRESULT BasePropsObject::getProps(const SPropTagArray* tags, _SPropValueArray** out) {
  constexpr const char* function = "BasePropsObject::getProps";
  try {
    if (out == nullptr) raiseHResult(E_POINTER, kFile, __LINE__, function);
    prepareForGetProps(tags, out);
    // Only a request for exactly one binary or Unicode string property on a transacted object
    // prepares stream access, and it does so before the read transaction is opened.
    if (isTransacted() && tags != nullptr && tags->cValues == 1) {
      const ULONG type = PROP_TYPE(tags->aulPropTag[0]);
      if (type == PT_BINARY || type == PT_UNICODE)
        prepareStreamAccess(static_cast<USHORT>(PROP_ID(tags->aulPropTag[0])), false);
    }
    const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
    ensureObjectExists(*transaction);
    MapiArrayHolder<_SPropValueArray> read(MapiAlloc::taskMemoryFunctions().freeBuffer);
    HRESULT result = S_OK;
    if (tags != nullptr) {
      checkPropTagArrayForGetProps(tags);
      result = getChosenProps(tags->cValues, tags->aulPropTag, read.out(), *transaction);
    } else {
      result = getAllProps(read.out(), *transaction);
    }
    // Reached also when getChosenProps returned a failure code instead of raising it. Such a read
    // leaves the holder empty, so the code is returned below and the caller's pointer is not set
    // here.
    commitTransaction(*transaction);
    if (!read) return result;
    if (debugEnabled(getLogger())) {
      const _SPropValueArray& values = *read.get();
      std::vector<ULONG> valueTags;
      ULONG errors = 0;
      for (ULONG i = 0; i < values.count; ++i) {
        valueTags.push_back(values.props[i].ulPropTag);
        // A property that could not be read has the type PT_ERROR in its returned tag, so counting
        // these gives the number of problems without a separate list.
        if (PROP_TYPE(values.props[i].ulPropTag) == PT_ERROR) ++errors;
      }
      logDebug(
          getLogger(), __LINE__, function,
          safeFormat("getProps finished in %s %s, %u, all=%s, softConnection=%s, %u values (%s), %u problems",
                     objectTypeName(typeCode_), myObjectId_.id.toString(), myObjectId_.version, yesNo(tags == nullptr),
                     yesNo(isClientConnection()), values.count, tagListText(values.count, valueTags.data()), errors));
    }
    *out = read.release();
    return result;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// Reads the given tags into a new array with one slot per tag. getProps passes the caller's tags
// and getAllProps the collected ones, so both reads share the same object data and refusals.
HRESULT BasePropsObject::getChosenProps(ULONG count, const ULONG* tags, _SPropValueArray** out,
                                        DbTransaction& transaction) {
  const auto refuse = VESK_HERE_SEVERITY("BasePropsObject::getChosenProps", logSeverity::warning);
  // An empty request is refused rather than answered with an empty array. This holds for
  // getAllProps too, which would pass 0 if it had collected no tag.
  if (count == 0) refuse.raise(E_INVALIDARG, L"propTagCount is 0");
  if (tags == nullptr) refuse.raise(E_INVALIDARG, L"propTagArray is NULL");
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiArrayHolder<_SPropValueArray> array(alloc.freeBuffer);
  InternalMapiAlloc::allocSPropValueArray(array.out(), count, alloc);

  ObjectReadInfo info;
  info.object = myObjectId_;
  info.objectType = static_cast<std::uint32_t>(typeCode_);
  info.store = myStoreId_;
  // The 64-bit time is split into the two halves of a FILETIME: 0x01D0000012345678 gives the low
  // part 0x12345678 and the high part 0x01D00000. The unsigned cast keeps the shift free of sign
  // bits.
  const auto modified = static_cast<std::uint64_t>(getLastModificationTime());
  info.lastModificationTime.dwLowDateTime = static_cast<DWORD>(modified);
  info.lastModificationTime.dwHighDateTime = static_cast<DWORD>(modified >> 32);
  info.readOnly = readOnly_;
  info.access = access_;
  info.isClientConnection = isClientConnection();
  info.mvInstanceIndex = 0;
  info.reportDatabaseErrors = info.isClientConnection;

  const HRESULT result =
      getObjectProps(info, count, tags, array->props, array->props, transaction, /*truncateLongValues=*/false);
  // A failed read keeps its array: the caller gets nothing to free.
  if (FAILED(result)) return result;
  // The count is the number of tags asked for, not of values found, so a slot holding an error is
  // counted as well.
  array->count = count;
  *out = array.release();
  return result;
}

// Raises failures, which getProps then handles as exceptions, and returns plain S_OK otherwise. A
// success code with a warning from getChosenProps therefore does not reach the caller here, while
// a read of chosen tags passes it on.
HRESULT BasePropsObject::getAllProps(_SPropValueArray** out, DbTransaction& transaction) {
  constexpr const char* function = "BasePropsObject::getAllProps";
  PropTagSet tags;
  const HRESULT collected = collectPropTags(tags, false, transaction);
  if (FAILED(collected)) raiseHResult(collected, kFile, __LINE__, function);
  const std::vector<ULONG> list(tags.begin(), tags.end());
  const HRESULT read = getChosenProps(static_cast<ULONG>(list.size()), list.data(), out, transaction);
  if (FAILED(read)) raiseHResult(read, kFile, __LINE__, function);
  return S_OK;
}

// Writes the values one by one in a single attempt. S_OK does not mean that each value was stored:
// refused ones are reported in problemsOut by their index in the input. The synchronizing form is
// closed to client connections and neither marks the object as changed nor raises a modify event.
HRESULT BasePropsObject::setProps(const _SPropValueArray* values, SPropProblemArray** problemsOut, bool synchronizing) {
  constexpr const char* function = "BasePropsObject::setProps";
  try {
    if (synchronizing && isClientConnection()) {
      raiseHResult(E_ACCESSDENIED, kFile, __LINE__, function, L"setSyncProps cannot be used in client connection");
    }
    if (values == nullptr) raiseHResult(E_POINTER, kFile, __LINE__, function);
    checkPropValueArrayForSetProps(values);

    std::vector<PropProblem> problems;
    DbNotificationList events;
    const HRESULT written =
        runWriteAttempts(synchronizing ? TransactionKind::write : TransactionKind::clientWrite, kFile, __LINE__,
                         function, [&](DbTransaction& transaction) {
                           // The body may run more than once. Without this reset, problems and
                           // events of an attempt that was given up would be reported again beside
                           // those of the next one.
                           problems.clear();
                           events = DbNotificationList();
                           ensureWritableObjectVersion(transaction, synchronizing);
                           bool changed = false;
                           for (ULONG i = 0; i < values->count; ++i)
                             if (SUCCEEDED(setPropsOne(transaction, &values->props[i], i, problems))) changed = true;
                           // One successful value is enough to mark the object, and the marking
                           // belongs to the same attempt as the values. If all were refused, the
                           // object stays unmarked and no event is collected.
                           if (changed && !synchronizing) {
                             markObjectChanged(transaction);
                             collectModifyEvent(transaction, events);
                           }
                         });
    if (FAILED(written)) return written;
    // Sent only after the attempts have succeeded, so listeners are not told of a change from an
    // attempt that failed.
    sendNotifications(events);
    makeProblemArray(problems, problemsOut);
    if (debugEnabled(getLogger())) {
      std::vector<ULONG> tags;
      for (ULONG i = 0; i < values->count; ++i) tags.push_back(values->props[i].ulPropTag);
      const bool hard = getBoundConnection() != nullptr && !isClientConnection();
      logDebug(getLogger(), __LINE__, function,
               safeFormat("%ssetProps in %s %s, %u: %u values (%s), %u problems", hard ? "hard " : "",
                          objectTypeName(typeCode_), myObjectId_.id.toString(), myObjectId_.version, values->count,
                          tagListText(values->count, tags.data()), problems.size()));
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// Stores one value by the route its tag calls for and adds a problem for a result other than S_OK.
// It catches nothing, so an exception from a store ends the attempt for all values, unlike in
// deleteSingleProp.
HRESULT BasePropsObject::setPropsOne(DbTransaction& transaction, const SPropValue* value, ULONG index,
                                     std::vector<PropProblem>& problems) {
  const ULONG tag = value->ulPropTag;
  HRESULT result = S_OK;
  // Tested before isObjectProp, so a tag that satisfies both is stored here and not refused as
  // computed.
  if (isAttachDataTag(tag)) {
    result = storeProp(myObjectId_.version, value, transaction, 2);
    if (result == S_OK) {
      // Follows the store and runs only when it gave S_OK, so a refused value does not cost the
      // attachment the data it had.
      deleteAttachDataWithout(0, transaction);
      onPropertyChanged(tag, propertyChange::written, transaction);
    }
  } else if (isObjectProp(tag)) {
    problems.push_back({index, tag, MAPI_E_COMPUTED});
    return MAPI_E_COMPUTED;
  } else {
    // A tag with DESC_OWN_STORE goes to the kind's own storeSpecialProp; others, including tags
    // without a descriptor, become stored rows of this version. The change hook follows either
    // way, but only on S_OK.
    result = hasFlags(tag, DESC_OWN_STORE) ? storeSpecialProp(value, transaction)
                                           : storeProp(myObjectId_.version, value, transaction, 2);
    if (result == S_OK) onPropertyChanged(tag, propertyChange::written, transaction);
  }
  if (result != S_OK) {
    // A lock conflict or a concurrent insert fails the attempt, so that it is tried again.
    if (result == VESK_E_BUSY || result == VESK_E_MAYBE_CONCURRENT)
      raiseHResult(result, kFile, __LINE__, "BasePropsObject::setPropsOne");
    problems.push_back({index, tag, result});
  }
  return result;
}

// Follows the pattern of setProps: problems and events start empty in each attempt, one successful
// delete marks the object, and synchronizing deletes leave out the marking and the event.
HRESULT BasePropsObject::deleteProps(const SPropTagArray* tags, SPropProblemArray** problemsOut, bool synchronizing) {
  constexpr const char* function = "BasePropsObject::deleteProps";
  try {
    if (synchronizing && isClientConnection()) {
      raiseHResult(E_ACCESSDENIED, kFile, __LINE__, function, L"deleteSyncProps cannot be used in client connection");
    }
    if (tags == nullptr) raiseHResult(E_POINTER, kFile, __LINE__, function);

    std::vector<PropProblem> problems;
    DbNotificationList events;
    const HRESULT deleted = runWriteAttempts(synchronizing ? TransactionKind::write : TransactionKind::clientWrite,
                                             kFile, __LINE__, function, [&](DbTransaction& transaction) {
                                               problems.clear();
                                               events = DbNotificationList();
                                               ensureWritableObjectVersion(transaction, synchronizing);
                                               bool changed = false;
                                               for (ULONG i = 0; i < tags->cValues; ++i) {
                                                 const ULONG tag = tags->aulPropTag[i];
                                                 const HRESULT result = deleteSingleProp(tag, transaction);
                                                 if (SUCCEEDED(result)) {
                                                   changed = true;
                                                 } else if (result == VESK_E_BUSY) {
                                                   // deleteSingleProp turns exceptions into codes, so a
                                                   // busy database arrives here as a result. It is
                                                   // raised again to fail the attempt; as a problem
                                                   // entry it would let the attempt finish without this
                                                   // delete.
                                                   raiseHResult(result, kFile, __LINE__, function);
                                                 } else {
                                                   problems.push_back({i, tag, result});
                                                 }
                                               }
                                               if (changed && !synchronizing) {
                                                 markObjectChanged(transaction);
                                                 collectModifyEvent(transaction, events);
                                               }
                                             });
    if (FAILED(deleted)) return deleted;
    sendNotifications(events);
    makeProblemArray(problems, problemsOut);
    if (debugEnabled(getLogger())) {
      logDebug(getLogger(), __LINE__, function,
               safeFormat("deleteProps in %s %s,%u: %u props (%s), %u problems", objectTypeName(typeCode_),
                          myObjectId_.id.toString(), myObjectId_.version, tags->cValues,
                          tagListText(tags->cValues, tags->aulPropTag), problems.size()));
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// Deletes one property and returns the outcome as a code even when a step throws. One failing tag
// can thus become a problem entry in deleteProps while the remaining tags are still tried.
HRESULT BasePropsObject::deleteSingleProp(ULONG tag, DbTransaction& transaction) {
  try {
    HRESULT result = S_OK;
    // Comes before the object test because attachment data in object form would otherwise be open
    // to the refusal below. Comparing only the id lets the caller delete the data under any type.
    if (typeCode_ == otAttachment && PROP_ID(tag) == kAttachDataId) {
      result = deleteAttachEmbeddedMessage(transaction);
    } else if (isObjectProp(tag)) {
      // Object-valued properties cannot be deleted through this call. The code differs from the
      // one for writing them, which setPropsOne reports as MAPI_E_COMPUTED.
      return E_ACCESSDENIED;
    } else {
      result = hasFlags(tag, DESC_OWN_DELETE) ? deleteSpecialProp(tag, transaction)
                                              : deleteSingleStoredProp(tag, transaction);
    }
    if (result == S_OK) onPropertyChanged(tag, propertyChange::deleted, transaction);
    return result;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__,
                                        "BasePropsObject::deleteSingleProp");
  }
}

// Gives the synchronizator the changed and the deleted tags, both read in one transaction. Only
// stored rows are listed, so computed and object-valued tags do not appear. Either pointer may be
// null, and that list is then not read.
HRESULT BasePropsObject::getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted) {
  constexpr const char* function = "BasePropsObject::getChangedPropList";
  try {
    if (isClientConnection()) {
      raiseHResult(E_ACCESSDENIED, kFile, __LINE__, function,
                   L"getChangedPropList cannot be used in client connections");
    }
    const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
    ensureObjectExists(*transaction);
    const MapiFreeBufferFn freeBuffer = MapiAlloc::taskMemoryFunctions().freeBuffer;
    MapiBufferHolder<SPropTagArray> changedArray(freeBuffer);
    MapiBufferHolder<SPropTagArray> deletedArray(freeBuffer);
    for (auto [out, subset, array] : {std::tuple{changed, storedSubset::changed, &changedArray},
                                      std::tuple{deleted, storedSubset::deleted, &deletedArray}}) {
      if (out == nullptr) continue;
      PropTagSet tags;
      const HRESULT listed = getStoredPropSet(tags, subset, *transaction);
      if (FAILED(listed)) raiseHResult(listed, kFile, __LINE__, function);
      makePropTagArray(tags, array->out());
    }
    commitTransaction(*transaction);
    // Both pointers are set only after both lists are built and the commit is done, so a failure
    // in the second list does not leave the caller owning the first.
    if (changed != nullptr) *changed = changedArray.release();
    if (deleted != nullptr) *deleted = deletedArray.release();
    if (debugEnabled(getLogger())) {
      logDebug(getLogger(), __LINE__, function,
               safeFormat("getChangedPropList in %s %s,%u", objectTypeName(typeCode_), myObjectId_.id.toString(),
                          myObjectId_.version));
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// Has the database procedure process the object's change flags, with hasMoved and propsChanged
// handed on as they are. Client connections are refused whatever synchronizing says; it only
// chooses the transaction kind and the writability check.
HRESULT BasePropsObject::clearChangedPropList(long hasMoved, long propsChanged, int synchronizing) {
  constexpr const char* function = "BasePropsObject::clearChangedPropList";
  try {
    if (isClientConnection()) {
      raiseHResult(E_ACCESSDENIED, kFile, __LINE__, function,
                   L"clearChangedPropList cannot be used in client connections");
    }
    HRESULT result = S_OK;
    const HRESULT cleared =
        runWriteAttempts(synchronizing != 0 ? TransactionKind::write : TransactionKind::clientWrite, kFile, __LINE__,
                         function, [&](DbTransaction& transaction) {
                           ensureWritableObjectVersion(transaction, synchronizing != 0);
                           std::int32_t errorCode = 0;
                           transaction.dbProc_process_changed_flags(
                               myObjectId_.id, myObjectId_.version, static_cast<_ObjectType>(typeCode_),
                               static_cast<std::int32_t>(hasMoved), static_cast<std::int32_t>(propsChanged), errorCode);
                           // A nonzero code from the procedure is kept as the answer instead of
                           // being raised, so it does not by itself fail the attempt. The caller
                           // gets VESK_E_COLLISION at the end. Each attempt sets the value anew,
                           // so the last one decides.
                           result = errorCode != 0 ? VESK_E_COLLISION : S_OK;
                         });
    if (FAILED(cleared)) return cleared;
    if (debugEnabled(getLogger())) {
      logDebug(getLogger(), __LINE__, function,
               safeFormat("clearChangedPropList in %s %s,%u", objectTypeName(typeCode_), myObjectId_.id.toString(),
                          myObjectId_.version));
    }
    return result;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}
