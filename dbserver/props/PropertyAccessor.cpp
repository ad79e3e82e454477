/*
 * Reads properties of one object into the caller's array of entries. getObjectProps sorts the
 * requested tags into object, special, computed and stored sets and passes each to its own fill
 * method. Stored and computed values are first gathered in a neutral format, from the cache, the
 * database or a computer; deliverValues then converts them, writes the entries and feeds the
 * cache. An entry tagged PR_NULL is still to be filled, and the object version must be known
 * before stored or computed values are read. mergeResult combines the partial results, so a
 * missing property yields a warning while other entries are still filled.
 */
#include "dbserver/props/PropertyAccessor.h"

#include <cstdio>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/props/ComputedQueryConstructor.h"
#include "dbserver/props/ObjectAccessor.h"
#include "dbserver/props/PropertyAccessorStatementKeeper.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/props/RowPropertySetters.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/IRow.h"

namespace {

// The cast turns the unsigned constant into a negative HRESULT, so it compares equal to a returned
// code and counts as FAILED.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
// Row flag of a property deleted on a client connection: hidden from clients.
constexpr USHORT kHiddenFromClients = 2;

ULONG typeOf(ULONG tag) { return PROP_TYPE(tag); }

// Picks the codes getObjectProps passes on: failures and the two warnings. Other success codes,
// such as S_FALSE, are turned into S_OK there.
bool isReadWarning(HRESULT hr) { return FAILED(hr) || hr == MAPI_W_ERRORS_RETURNED || hr == VESK_W_DB_SQL_ERROR; }

// Whether a value not found is missing because of a database error.
bool isDatabaseError(const PropTransferFormat& value) {
  // The tag type and storage mode are tested first, because err holds a meaningful code only in a
  // value that is itself an error.
  return typeOf(value.tag) == PT_ERROR && value.storageMode == PropTransferFormat::STORAGE_OWNED &&
         value.value.err == VESK_E_DB_SQL_ERROR;
}

// The contribution of a code written into an entry.
HRESULT contributionOf(HRESULT code, bool databaseError) {
  // A missing property must not fail the whole read, so it counts as a warning; which one depends
  // on whether a database error caused it. Codes not handled here, such as E_FAIL, pass through
  // and do make the result a failure.
  if (code == MAPI_E_NOT_FOUND) return databaseError ? VESK_W_DB_SQL_ERROR : MAPI_W_ERRORS_RETURNED;
  if (code == E_OUTOFMEMORY) return MAPI_W_ERRORS_RETURNED;
  return code;
}

}  // namespace

// The convertor gets the member logger_, not the parameter, which has been moved from by then.
// This needs logger_ to be declared before convertor_ in the class, as members are initialized in
// that order. The error reporter is kept as a plain pointer and must outlive this object.
PropertyAccessor::PropertyAccessor(boost::shared_ptr<ILogger> logger, ErrorReporter* errorReporter)
    : logger_(std::move(logger)), errorReporter_(errorReporter), convertor_(logger_) {}

HRESULT PropertyAccessor::mergeResult(HRESULT accumulated, HRESULT next) noexcept {
  // A failure outranks any success code, and of two failures the later one is kept.
  if (FAILED(accumulated)) return FAILED(next) ? next : accumulated;
  if (FAILED(next)) return next;
  // Both codes are non-negative here, so the larger one wins: S_FALSE (1) gives way to
  // MAPI_W_ERRORS_RETURNED, while a higher warning already recorded stays.
  if (next == MAPI_W_ERRORS_RETURNED) return accumulated >= next ? accumulated : next;
  if (next == VESK_W_DB_SQL_ERROR) return next;
  // Any other success code in next is dropped: merging S_FALSE into S_OK gives S_OK.
  return accumulated;
}

// ---- The whole read

HRESULT PropertyAccessor::getObjectProps(const SpecialStoragePtr& specialStorage, ObjectReadInfo& object, ULONG count,
                                         const ULONG* tags, SPropValue* values, void* parent,
                                         DbTransaction& transaction, bool truncateLongValues) {
  const PropertySetTraits& traits = PropertySetTraits::forObjectType(object.objectType);
  // Each set maps a property id to the positions that ask for it. If 0x6701001E stands at position
  // 0 and 0x6701001F at position 4, the set holds 0x6701 with {0, 4}; a stored value is then
  // fetched once and delivered to both.
  RequestSet objects, special, computed, stored;
  for (ULONG i = 0; i < count; ++i) {
    // An entry that already carries a tag was filled earlier and is left as it is.
    if (values[i].ulPropTag != PR_NULL) continue;
    const ULONG tag = tags[i];
    const USHORT id = static_cast<USHORT>(PROP_ID(tag));
    // The order of these tests decides who answers a tag that fits several groups: object, then
    // special, then computed, and stored for the rest. A PT_OBJECT tag goes to the object set even
    // if the traits do not know it, and is answered there as not found.
    if (typeOf(tag) == PT_OBJECT || (typeOf(tag) == PT_UNSPECIFIED && traits.isObjectProp(tag)))
      objects[id].push_back(i);
    else if (traits.hasSpecialSetter(tag))
      special[id].push_back(i);
    else if (traits.hasFlags(tag, 1))
      computed[id].push_back(i);
    else if (tag != PR_NULL)
      stored[id].push_back(i);
  }
  if (logger_ && logger_->isEnabled(logSeverity::debug, logFacility::database))
    logGetPropsRequest(object, stored, computed, special, objects);

  // Version 0 means not yet resolved. The lookup has to come before the fill calls, because
  // fillStoredProperties and fillComputedProperties raise E_INVALIDARG for version 0.
  if (object.object.version == 0) {
    const HRESULT hr = ObjectAccessor(logger_, errorReporter_).getVisibleObjectVersion(object.object, transaction);
    if (FAILED(hr)) VESK_HERE("PropertyAccessor::getObjectProps").raise(hr);
  }

  const HRESULT r1 = fillRawSpecialProperties(object, tags, values, parent, traits, special);
  const HRESULT r2 = fillObjectProperties(tags, values, traits, objects);
  HRESULT early = mergeResult(r1, r2);
  if (!isReadWarning(early)) early = S_OK;

  HRESULT late = S_OK;
  // A request with only object or special properties touches neither the property cache nor the
  // property queries.
  if (!stored.empty() || !computed.empty()) {
    HRESULT r3 = fillStoredProperties(object, tags, values, parent, stored, transaction, truncateLongValues);
    if (!isReadWarning(r3)) r3 = S_OK;
    const HRESULT r4 = fillComputedProperties(specialStorage, object, tags, values, parent, traits, computed,
                                              transaction, truncateLongValues);
    late = mergeResult(r3, r4);
  }
  return mergeResult(early, late);
}

// Reads one property through the same path as the stored set of getObjectProps, without sorting it
// by traits, so the caller must know that the property is stored. Being noexcept, it turns
// standard exceptions, its own argument refusals included, into the returned code.
HRESULT PropertyAccessor::getSingleStoredProp(const ObjectReadInfo& object, ULONG tag, SPropValue& value, void* parent,
                                              DbTransaction& transaction, bool truncateLongValues) noexcept {
  try {
    if (value.ulPropTag != PR_NULL) VESK_HERE("PropertyAccessor::getSingleStoredProp").raise(E_INVALIDARG);
    if (object.object.version == 0)
      VESK_HERE("PropertyAccessor::getSingleStoredProp").raise(E_INVALIDARG, L"Object version must not be 0");
    if (logger_ && logger_->isEnabled(logSeverity::debug, logFacility::database)) {
      logger_->log(logSeverity::debug, logFacility::database, __FILE__, __LINE__,
                   "PropertyAccessor::getSingleStoredProp",
                   safeFormat("Getting single property: object=%u, tag=%08x", object.object.version, tag), S_OK);
    }
    // A request set with a single id whose only position is 0, matching the one-element tags array
    // and the single value.
    const RequestSet requests{{static_cast<USHORT>(PROP_ID(tag)), {0}}};
    const ULONG tags[] = {tag};
    return fillStoredProperties(object, tags, &value, parent, requests, transaction, truncateLongValues);
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "PropertyAccessor::getSingleStoredProp");
  }
}

// ---- Object placeholders and special setters

HRESULT PropertyAccessor::fillObjectProperties(const ULONG* tags, SPropValue* values, const PropertySetTraits& traits,
                                               const RequestSet& requests) {
  HRESULT result = S_OK;
  for (const auto& [id, positions] : requests) {
    for (ULONG i : positions) {
      const ULONG tag = tags[i];
      // A PT_UNSPECIFIED tag needs no second look at the traits, since getObjectProps puts it in
      // this set only after isObjectProp has accepted it.
      if ((typeOf(tag) == PT_OBJECT && traits.isObjectProp(tag)) || typeOf(tag) == PT_UNSPECIFIED) {
        // Object properties are not read here; the entry only says that one exists. The id is kept
        // and the type replaced, so 0x37010000 becomes 0x3701000D.
        values[i].ulPropTag = (tag & 0xFFFF0000u) | PT_OBJECT;
        values[i].Value.x = 1;
      } else {
        DbUtilities::setErrorProp(tag, values[i], MAPI_E_NOT_FOUND);
        result = MAPI_W_ERRORS_RETURNED;
      }
    }
  }
  return result;
}

HRESULT PropertyAccessor::fillRawSpecialProperties(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values,
                                                   void* parent, const PropertySetTraits& traits,
                                                   const RequestSet& requests) {
  HRESULT result = S_OK;
  for (const auto& [id, positions] : requests) {
    const SpecialPropertySetter* setter = traits.getSpecialSetter(id);
    // getObjectProps chose this set by tag, while the setter is looked up by id. If none is found,
    // the fake setter takes its place, so each position still goes through setValue instead of a
    // null pointer.
    if (setter == nullptr) {
      if (logger_) {
        logger_->log(logSeverity::error, logFacility::database, __FILE__, __LINE__,
                     "PropertyAccessor::fillRawSpecialProperties",
                     safeFormat("Property 0x%04x has no SpecialPropSetter", id), S_OK);
      }
      setter = &FakeSpecialPropertySetter::instance;
    }
    for (ULONG i : positions)
      if (!setter->setValue(tags[i], object, values[i], parent)) result = MAPI_W_ERRORS_RETURNED;
  }
  return result;
}

// ---- Stored values

HRESULT PropertyAccessor::fillStoredProperties(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values,
                                               void* parent, const RequestSet& requests, DbTransaction& transaction,
                                               bool truncateLongValues) {
  // The version is the key under which values are looked up in and written to the cache, so 0
  // cannot be accepted.
  if (object.object.version == 0)
    VESK_HERE("PropertyAccessor::fillStoredProperties").raise(E_INVALIDARG, L"objectVersion must not be 0");
  std::vector<ComputedPropValue> gathered;
  gathered.reserve(36);
  // Carries the open work between the next two calls: the cache pass adds the ids it could not
  // answer, and the database pass queries them. The calls must stay in this order.
  PropertyAccessorStatementKeeper keeper;
  fillStoredFromCache(object, parent, requests, transaction, truncateLongValues, keeper, gathered);
  fillStoredFromDatabase(object, parent, transaction, truncateLongValues, keeper, gathered);
  return deliverValues(object, tags, values, parent, requests, transaction, gathered);
}

void PropertyAccessor::fillStoredFromCache(const ObjectReadInfo& object, void* parent, const RequestSet& requests,
                                           DbTransaction& transaction, bool truncateLongValues,
                                           PropertyAccessorStatementKeeper& keeper,
                                           std::vector<ComputedPropValue>& gathered) {
  const boost::shared_ptr<DbCache::Storage>& storage = transaction.getStorage();
  const bool useCache = storage && !DbCache::isCacheDisabled();
  for (const auto& [id, positions] : requests) {
    ComputedPropValue found;
    if (useCache) {
      // The lookup asks for PT_UNSPECIFIED, so a cached value of another type than the requested
      // one also counts as found; deliverValues converts it later.
      storage->getPropertyValue(parent, object.object.version, PROP_TAG(PT_UNSPECIFIED, id), 0, truncateLongValues,
                                found.value, transaction.isClientConnection());
    }
    // Only an empty value sends the id to the database. A cached "not found" is an answer too and
    // saves the query. With the cache off, found stays untouched and the id goes to the keeper.
    if (found.value.state == PropTransferFormat::STATE_EMPTY)
      keeper.addProperty(id);
    else
      gathered.push_back(std::move(found));
  }
}

void PropertyAccessor::fillStoredFromDatabase(const ObjectReadInfo& object, void* parent, DbTransaction& transaction,
                                              bool truncateLongValues, PropertyAccessorStatementKeeper& keeper,
                                              std::vector<ComputedPropValue>& gathered) {
  // Must follow the last addProperty call, since the rows are fetched for the ids collected by
  // then.
  keeper.prepare(transaction, object);
  ComputedPropValue current;
  bool started = false;
  USHORT currentId = 0;
  SqlClient::IRowPtr row;
  USHORT id = 0;
  ULONG type = 0;
  std::string column;
  while (keeper.next(row, id, type, column)) {
    // A change of id closes the value being built, so the rows of one property have to arrive
    // together. A multi-valued property may bring several rows, which are added to the same
    // current value.
    if (!started || id != currentId) {
      if (started && current.value.tag != PR_NULL) gathered.push_back(std::move(current));
      // The old value may have been moved from, so the next property starts from a fresh one.
      current = ComputedPropValue();
      currentId = id;
      started = true;
    }
    // Once a property has turned into an error, its remaining rows are skipped, so that they
    // cannot overwrite the error with a partial value.
    if (typeOf(current.value.tag) == PT_ERROR) continue;
    const HRESULT hr = rowToPropTransferFormat(PROP_TAG(type, id), row, true, current.value, parent, truncateLongValues,
                                               column.empty() ? nullptr : column.c_str());
    // Judged again after each row, so the last row read decides. A database error comes back as
    // VESK_W_DB_SQL_ERROR and fails this test, which keeps a read that may succeed next time out
    // of the cache.
    const bool cacheable =
        (hr == S_OK || hr == MAPI_W_ERRORS_RETURNED) && (current.value.state == PropTransferFormat::STATE_VALUE ||
                                                         current.value.state == PropTransferFormat::STATE_NOT_FOUND);
    current.cacheTarget = cacheable ? kCachedForObject : kNotCached;
  }
  // No further id change follows the last property, so its value is added here.
  if (started && current.value.tag != PR_NULL) gathered.push_back(std::move(current));

  // Ids without a row are recorded as not found and cached for the object, so the next read can be
  // answered without a query.
  std::vector<USHORT> missing;
  keeper.getMissingProperties(missing);
  for (USHORT absent : missing) {
    ComputedPropValue notFound;
    notFound.value.setNotFound(PROP_TAG(PT_ERROR, absent));
    notFound.cacheTarget = kCachedForObject;
    gathered.push_back(std::move(notFound));
  }
}

HRESULT PropertyAccessor::rowToPropTransferFormat(ULONG tag, const SqlClient::IRowPtr& row, bool readFlags,
                                                  PropTransferFormat& target, void* parent, bool truncateLongValues,
                                                  const char* columnName) {
  if (parent == nullptr) return E_INVALIDARG;
  if (typeOf(target.tag) == PT_ERROR) return MAPI_W_ERRORS_RETURNED;
  HRESULT hr = S_OK;
  try {
    // A named column holds one field and cannot supply several values. The mask looks at both
    // multi-value bits: 0x1003 is refused, while 0x3003, which asks for a single instance, passes.
    if (columnName != nullptr && (tag & 0x3000) == MV_FLAG) {
      VESK_HERE("PropertyAccessor::rowToPropTransferFormat")
          .raiseFormatted(MAPI_E_CORRUPT_DATA, "Can't ask for pre-set field (%s) and multi-value tag (%08x)",
                          columnName, tag);
    }
    // Clears the instance bit and drops the id: 0x67013003 gives the type 0x1003.
    ULONG type = tag & 0xDFFF;
    // Without a named column the row states its own type, which replaces the one in the tag.
    // mv_index is only checked for being present here.
    if (columnName == nullptr) {
      std::int16_t rowType = 0;
      if (row->Get("prop_type", rowType)) {
        VESK_HERE("PropertyAccessor::rowToPropTransferFormat")
            .raiseFormatted(VESK_E_DATABASE, "Column %s in statement result is null", "prop_type");
      }
      std::int32_t index = 0;
      sqlClientUtils::getNotNull(row, "mv_index", index, VESK_E_DATABASE);
      // Going through USHORT stops a negative row type from spreading sign bits into the id half
      // of the tag built below.
      type = static_cast<USHORT>(rowType);
    }
    hr = convertor_.rowFieldToTransferFormat(row, readFlags, columnName, (tag & 0xFFFF0000u) | type, target, parent,
                                             truncateLongValues);
  } catch (const std::exception& error) {
    hr = DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                      "PropertyAccessor::rowToPropTransferFormat");
  }
  if (SUCCEEDED(hr)) return hr;
  // From here on failures become the state of the value. A missing value is an ordinary outcome,
  // so its warning still allows fillStoredFromDatabase to cache it.
  if (hr == MAPI_E_NOT_FOUND) {
    target.setNotFound(tag);
    return MAPI_W_ERRORS_RETURNED;
  }
  // The value is marked not found and also given the error code, which lets isDatabaseError tell
  // an SQL error from a plain absence at delivery.
  if (hr == VESK_E_DB_SQL_ERROR || hr == kFileNotFound) {
    if (logger_) {
      logger_->log(
          logSeverity::error, logFacility::database, __FILE__, __LINE__, "PropertyAccessor::rowToPropTransferFormat",
          safeFormat("Obtaining property 0x%08x failed with database error 0x%08x - corrupted or unreadable database?",
                     tag, static_cast<ULONG>(hr)),
          S_OK);
    }
    target.setNotFound(tag);
    target.setError(tag, hr);
    return VESK_W_DB_SQL_ERROR;
  }
  // The warning is the same as for a missing value, so the code alone does not tell them apart;
  // deliverValues goes by the state and excludes out of memory from the cache.
  if (hr == E_OUTOFMEMORY) {
    target.setError(tag, E_OUTOFMEMORY);
    return MAPI_W_ERRORS_RETURNED;
  }
  target.setError(tag, hr);
  return hr;
}

// ---- Computed values

HRESULT PropertyAccessor::fillComputedProperties(const SpecialStoragePtr& specialStorage, const ObjectReadInfo& object,
                                                 const ULONG* tags, SPropValue* values, void* parent,
                                                 const PropertySetTraits& traits, const RequestSet& requests,
                                                 DbTransaction& transaction, bool truncateLongValues) {
  if (object.object.version == 0)
    VESK_HERE("PropertyAccessor::fillComputedProperties").raise(E_INVALIDARG, L"objectVersion must not be 0");
  std::vector<ComputedPropValue> gathered;
  gathered.reserve(12);
  std::vector<ULONG> needQuery;
  for (const auto& [id, positions] : requests) {
    const PropertyComputer& computer = traits.getComputer(id);
    ComputedPropValue computed;
    // The tag carries the computer's own type, not the requested one; deliverValues does the
    // conversion. A value left empty means that a query is needed.
    computer.computeWithoutQuery(specialStorage, transaction, parent, PROP_TAG(computer.getPropType(), id), object,
                                 truncateLongValues, computed.value, transaction.isClientConnection());
    if (computed.value.state == PropTransferFormat::STATE_EMPTY)
      needQuery.push_back(id);
    else
      gathered.push_back(std::move(computed));
  }
  // The remaining ids share one query and one row. If the query text comes out empty, nothing is
  // executed and the computers are given a null row.
  if (!needQuery.empty()) {
    const std::string query = ComputedQueryConstructor::createQuery(needQuery, traits);
    const SqlClient::IRowPtr row = query.empty()
                                       ? SqlClient::IRowPtr()
                                       : ComputedQueryConstructor::executeQuery(query, transaction, object.object);
    for (ULONG id : needQuery) {
      const PropertyComputer& computer = traits.getComputer(static_cast<USHORT>(id));
      // The computer adds to gathered itself, so it may add nothing for its id; the loop after the
      // delivery answers such entries.
      computer.computeFromRow(specialStorage, row, parent, PROP_TAG(computer.getPropType(), id), object,
                              truncateLongValues, gathered);
    }
  }
  HRESULT result = deliverValues(object, tags, values, parent, requests, transaction, gathered);
  // A computer that leaves its value empty answers the property as not found, so that no
  // requested entry is left PR_NULL.
  for (const auto& [id, positions] : requests) {
    for (ULONG i : positions) {
      if (values[i].ulPropTag != PR_NULL) continue;
      DbUtilities::setErrorProp(tags[i], values[i], MAPI_E_NOT_FOUND);
      result = mergeResult(result, MAPI_W_ERRORS_RETURNED);
    }
  }
  return result;
}

// ---- Delivery

HRESULT PropertyAccessor::deliverValues(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values,
                                        void* parent, const RequestSet& requests, DbTransaction& transaction,
                                        const std::vector<ComputedPropValue>& gathered) {
  HRESULT result = S_OK;
  const bool client = transaction.isClientConnection();
  // One gathered value can serve several positions, each with its own type and outcome. An entry
  // that fails gets an error property and adds to the result, but the loop goes on to the others.
  for (const ComputedPropValue& gatheredValue : gathered) {
    const PropTransferFormat& v = gatheredValue.value;
    if (v.tag == PR_NULL) continue;
    const auto request = requests.find(static_cast<USHORT>(PROP_ID(v.tag)));
    // A value that nobody asked for skips the delivery but still reaches the cache step below.
    if (request != requests.end()) {
      for (ULONG i : request->second) {
        const ULONG tag = tags[i];
        HRESULT code = S_OK;
        bool databaseError = false;
        if (v.state == PropTransferFormat::STATE_NOT_FOUND || v.state == PropTransferFormat::STATE_EMPTY) {
          code = MAPI_E_NOT_FOUND;
          // The entry reads MAPI_E_NOT_FOUND either way; only the overall result shows a database
          // error, and only if the object asks for that.
          databaseError = object.reportDatabaseErrors && isDatabaseError(v);
        } else if (v.state == PropTransferFormat::STATE_OUT_OF_MEMORY) {
          code = E_OUTOFMEMORY;
        } else if ((v.flags & kHiddenFromClients) != 0 && client) {
          code = MAPI_E_NOT_FOUND;
        } else if (v.matchesTag(typeOf(tag))) {
          if (!v.copyToSPropValue(values[i])) code = E_FAIL;
        } else {
          PropTransferFormat converted;
          // For a multi-valued source the instance index of the object is passed along for the
          // conversion. Both S_OK and S_FALSE count as converted; any other outcome is reported as
          // not found.
          const HRESULT hr = v.convertTo(typeOf(tag), object.mvInstanceIndex, parent, converted, false);
          if (hr == S_OK || hr == S_FALSE)
            code = converted.copyToSPropValue(values[i]) ? S_OK : E_FAIL;
          else
            code = MAPI_E_NOT_FOUND;
        }
        if (code != S_OK) {
          DbUtilities::setErrorProp(tag, values[i], code);
          result = mergeResult(result, contributionOf(code, databaseError));
        }
      }
    }
    // The cache receives the value as gathered, before conversion and with its flags, so it does
    // not depend on the type this caller asked for.
    if (gatheredValue.cacheTarget != kNotCached && v.state != PropTransferFormat::STATE_OUT_OF_MEMORY)
      storeInCache(object, transaction, gatheredValue);
  }
  return result;
}

void PropertyAccessor::storeInCache(const ObjectReadInfo& object, DbTransaction& transaction,
                                    const ComputedPropValue& value) {
  if (value.value.state == PropTransferFormat::STATE_EMPTY) return;
  if (value.cacheTarget == kCachedForObject) {
    const boost::shared_ptr<DbCache::Storage>& storage = transaction.getStorage();
    if (!storage || DbCache::isCacheDisabled()) return;
    // Object values are filed under the object's version, store-wide ones below under the store's
    // version in the second storage, so the two kinds do not mix.
    storage->setPropertyValue(object.object.version, value.value.tag, value.value, false);
  } else if (value.cacheTarget == kCachedForStore) {
    const boost::shared_ptr<DbCache::Storage>& storage = transaction.getSecondStorage();
    if (storage) storage->setPropertyValue(object.store.version, value.value.tag, value.value, false);
  }
}

HRESULT PropertyAccessor::copyToSPropValue(bool isClientConnection, ULONG tag, ULONG elementIndex,
                                           const PropTransferFormat& source, SPropValue& value, void* parent,
                                           bool emptyIsNotFound, bool deep, bool reportDatabaseErrors) {
  HRESULT code = S_OK;
  bool databaseError = false;
  // If emptyIsNotFound is false, an empty source falls through to the E_FAIL branch unless it is
  // hidden from this client. A not-found source does the same when the tag is PR_NULL.
  if ((source.state == PropTransferFormat::STATE_NOT_FOUND ||
       (source.state == PropTransferFormat::STATE_EMPTY && emptyIsNotFound)) &&
      tag != PR_NULL) {
    code = MAPI_E_NOT_FOUND;
    databaseError = reportDatabaseErrors && isDatabaseError(source);
  } else if (source.state == PropTransferFormat::STATE_OUT_OF_MEMORY) {
    code = E_OUTOFMEMORY;
  } else if ((source.flags & kHiddenFromClients) != 0 && isClientConnection) {
    code = MAPI_E_NOT_FOUND;
  } else if (source.state != PropTransferFormat::STATE_VALUE) {
    code = E_FAIL;
  } else {
    code = copyConverted(source, tag, elementIndex, parent, value, deep);
    // Only failures go on to the lines below, which write an error property and turn a missing
    // value into a warning.
    if (SUCCEEDED(code)) return code;
  }
  DbUtilities::setErrorProp(tag, value, code);
  return contributionOf(code, databaseError);
}

HRESULT PropertyAccessor::copyConverted(const PropTransferFormat& source, ULONG tag, ULONG elementIndex, void* parent,
                                        SPropValue& value, bool deep) {
  // A deep copy goes through convertTo even if the types already match, because the direct copy
  // has no deep variant.
  if (!deep && source.matchesTag(typeOf(tag))) return source.copyToSPropValue(value) ? S_OK : E_FAIL;
  PropTransferFormat converted;
  const HRESULT hr = source.convertTo(typeOf(tag), elementIndex, parent, converted, deep);
  if (hr != S_OK && hr != S_FALSE) return MAPI_E_NOT_FOUND;
  return converted.copyToSPropValue(value) ? S_OK : E_FAIL;
}

// ---- The request log line

void PropertyAccessor::logGetPropsRequest(const ObjectReadInfo& object, const RequestSet& stored,
                                          const RequestSet& computed, const RequestSet& special,
                                          const RequestSet& objects) {
  std::wstring text;
  // An empty set is written as "; no stored props", a filled one as "; stored props: 0037 3001".
  const auto logPropSet = [&text](const RequestSet& set, const wchar_t* name) {
    if (set.empty()) {
      text += L"; no ";
      text += name;
      return;
    }
    text += L"; ";
    text += name;
    text += L":";
    for (const auto& entry : set) {
      // A space, four hex digits and the terminator take 6 of the 8 characters; a 16-bit id cannot
      // need more digits.
      wchar_t id[8];
      std::swprintf(id, 8, L" %04x", static_cast<unsigned>(entry.first));
      text += id;
    }
  };
  logPropSet(stored, L"stored props");
  logPropSet(computed, L"computed props");
  // The special and object sets are mentioned only when they hold something, while the stored and
  // computed sets always get a part of the line.
  if (!special.empty()) logPropSet(special, L"special props");
  if (!objects.empty()) logPropSet(objects, L"object props");
  // Uses logger_ without a null test: getObjectProps calls this only after checking the logger and
  // its debug level.
  logger_->log(
      logSeverity::debug, logFacility::database, __FILE__, __LINE__, "PropertyAccessor::getObjectProps",
      safeFormat("getObjectProps: %s-%s %s", object.object.id.toString(), objectTypeName(object.objectType), text),
      S_OK);
}
