/*
 * Keeps the process-wide codec for the byte form of search criteria and sends loading, sizing and
 * writing through it. Callers copy the shared pointer under a mutex and work on the copy, so a
 * codec replaced meanwhile lives until the call using it ends. With none installed, the operations
 * that need one raise E_NOTIMPL. Records are allocated and freed with the same task memory
 * functions.
 */
#include "dbserver/search/SearchCriteria.h"

#include <mutex>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Guards the pointer alone; the codec's own work runs outside it.
std::mutex codecMutex;
std::shared_ptr<SearchCriteriaCodec> installedCodec;  // guarded by codecMutex

const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// The reference is good only as long as the caller's shared pointer, which has to outlive the use
// of the result.
SearchCriteriaCodec& requireCodec(const std::shared_ptr<SearchCriteriaCodec>& codec, const char* function) {
  if (!codec) VESK_HERE(function).raise(E_NOTIMPL, L"The search criteria format is not available");
  return *codec;
}

// Frees an allocation root when it goes.
struct RootHolder {
  void* root = nullptr;
  ~RootHolder() {
    if (root != nullptr) allocator().freeBuffer(root);
  }
};

}  // namespace

// Returns the codec that was installed before, so a caller can put it back later; null removes the
// current one.
std::shared_ptr<SearchCriteriaCodec> SearchCriteriaCodec::install(std::shared_ptr<SearchCriteriaCodec> codec) {
  const std::lock_guard guard(codecMutex);
  std::swap(installedCodec, codec);
  return codec;
}

std::shared_ptr<SearchCriteriaCodec> SearchCriteriaCodec::current() {
  const std::lock_guard guard(codecMutex);
  return installedCodec;
}

namespace SearchCriteriaLoader {

HRESULT load(DbAccessor& accessor, const Guid& folderId, const Guid&, SearchCriteria** out) noexcept {
  constexpr const char* function = "SearchCriteriaLoader::load";
  try {
    if (out == nullptr) VESK_HERE(function).raise(E_POINTER);
    // Checked only once the value is at hand, so a folder without criteria is reported as such
    // even when no codec is installed.
    const std::shared_ptr<SearchCriteriaCodec> codec = SearchCriteriaCodec::current();
    const boost::shared_ptr<DbTransaction> transaction = accessor.getTransaction(transactionKind::read);
    ObjectReadInfo folder;
    folder.object.id = folderId;
    HRESULT hr = accessor.getVisibleObjectVersion(folder.object, *transaction);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    RootHolder parent;
    // One byte is enough: the buffer serves as the parent that the property's data hangs from, and
    // parent frees both on every way out.
    InternalMapiAlloc::allocBuffer(&parent.root, 1, nullptr, allocator());
    SPropValue value{};
    // If the read leaves the value alone, this tag fails the comparison below and no blob is taken
    // from it.
    value.ulPropTag = PR_NULL;
    hr = accessor.getSingleStoredProp(folder, kSearchCriteriaTag, value, parent.root, *transaction, false);
    // A missing property can show as a return code or as an error value in a successful read; both
    // become the same failure.
    if (hr == MAPI_E_NOT_FOUND || (SUCCEEDED(hr) && PROP_TYPE(value.ulPropTag) == PT_ERROR)) {
      VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"PR_NAMED_SEARCH_CRITERIA not found");
    }
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    if (value.ulPropTag != kSearchCriteriaTag) VESK_HERE(function).raise(MAPI_E_INVALID_TYPE);
    *out = requireCodec(codec, function).read(value.Value.bin.lpb, value.Value.bin.cb);
    accessor.commitTransaction(*transaction);
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(accessor.getLogger(), accessor.getErrorReporter(), error, "SearchCriteria",
                                        __LINE__, function);
  }
}

SearchCriteria* makeEmpty() {
  void* record = nullptr;
  InternalMapiAlloc::allocBuffer(&record, sizeof(SearchCriteria), nullptr, allocator());
  return static_cast<SearchCriteria*>(record);
}

// Takes the root of a chain, which frees everything hanging from it; null is accepted.
void free(SearchCriteria* criteria) noexcept {
  if (criteria != nullptr) allocator().freeBuffer(criteria);
}

}  // namespace SearchCriteriaLoader

namespace SearchCriteriaWriter {

// Looks up the codec separately from write, so the codec must stay the same between sizing a
// buffer and filling it.
std::size_t getSize(const SearchCriteria& criteria) {
  return requireCodec(SearchCriteriaCodec::current(), "SearchCriteriaWriter::getSize").getSize(criteria);
}

BYTE* write(BYTE* buffer, const SearchCriteria& criteria) {
  return requireCodec(SearchCriteriaCodec::current(), "SearchCriteriaWriter::write").write(buffer, criteria);
}

}  // namespace SearchCriteriaWriter
