/*
 * Fetches the criteria blob of a folder and rebuilds it as a record that the caller owns and
 * releases with free. load finds the folder's visible version, reads the property, commits, checks
 * the value's type and then hands the bytes to SearchCriteriaReader. Failures on the way are
 * raised as exceptions, which a single catch turns into the returned HRESULT.
 */
#include <cstring>

#include <boost/shared_ptr.hpp>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/search/SearchCriteria.h"
#include "platform/hresults.h"

namespace SearchCriteriaLoader {

HRESULT load(DbAccessor& accessor, const Guid& folderId, const Guid&, SearchCriteria** out) noexcept {
  constexpr const char* function = "SearchCriteriaLoader::load";
  // Past this check *out is cleared, and it stays null after a failure because the reader sets it
  // only on success.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    SPropValue* rawValue = nullptr;
    InternalMapiAlloc::allocSProp(&rawValue, 1, nullptr, alloc);
    // Owns the value and the data hung from it. The reader builds a chain of its own, so the
    // record outlives this holder.
    const MapiBufferHolder<SPropValue> value(alloc.freeBuffer, rawValue);
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(TransactionKind::read);
    ObjectReadInfo folder;
    folder.object.id = folderId;
    HRESULT hr = accessor.getVisibleObjectVersion(folder.object, *transaction);
    if (FAILED(hr)) raiseHResult(hr, __FILE__, __LINE__, function, nullptr);
    hr = accessor.getSingleStoredProp(folder, kSearchCriteriaTag, *value.get(), value.get(), *transaction, false);
    if (FAILED(hr)) raiseHResult(hr, __FILE__, __LINE__, function, nullptr);
    // The blob is already in memory, so the checks and the parsing need no open transaction.
    accessor.commitTransaction(*transaction);
    // The read can succeed and still carry an error as its value. Not found means a folder without
    // criteria and gets its own code; other errors pass on unchanged.
    if (PROP_TYPE(value.get()->ulPropTag) == PT_ERROR) {
      if (value.get()->Value.err == MAPI_E_NOT_FOUND) {
        VESK_HERE_SEVERITY(function, 1).raise(MAPI_E_NOT_INITIALIZED, L"PR_NAMED_SEARCH_CRITERIA not found");
      }
      VESK_HERE(function).raise(value.get()->Value.err, L"Error retrieving PR_NAMED_SEARCH_CRITERIA");
    }
    // bin is the valid member of the value's union only for this type; with another one, its
    // pointer and length would be meaningless.
    if (PROP_TYPE(value.get()->ulPropTag) != PT_BINARY) {
      VESK_HERE(function).raiseFormatted(MAPI_E_INVALID_TYPE,
                                         "PR_NAMED_SEARCH_CRITERIA fetch returned unexpected type: tag=%08x",
                                         value.get()->ulPropTag);
    }
    SearchCriteriaReader::read(value.get()->Value.bin.lpb, value.get()->Value.bin.cb, out);
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(accessor.getLogger(), accessor.getErrorReporter(), error, __FILE__, __LINE__,
                                        function);
  }
}

SearchCriteria* makeEmpty() {
  void* record = nullptr;
  InternalMapiAlloc::allocBuffer(&record, sizeof(SearchCriteria), nullptr, MapiAlloc::taskMemoryFunctions());
  // All zero bytes make a valid record: no restriction, a folder count of 0 with a null list, and
  // no state bits.
  std::memset(record, 0, sizeof(SearchCriteria));
  return static_cast<SearchCriteria*>(record);
}

// For records from load or makeEmpty, which come from this same allocator.
void free(SearchCriteria* criteria) noexcept {
  if (criteria != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(criteria);
}

}  // namespace SearchCriteriaLoader
