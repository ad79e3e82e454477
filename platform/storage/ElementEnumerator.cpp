/*
 * Walks a shared list of element records with a cursor that belongs to one enumerator. Next and
 * Skip advance the cursor, Reset rewinds it, and Clone makes a second enumerator at the same place
 * over the same list. The mutex covers the cursor alone, since the list is const.
 */
#include "platform/storage/ElementEnumerator.h"

#include "platform/com/TaskMemory.h"
#include "platform/storage/ElementStat.h"
#include "platform/storage/ObjectCreation.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {

ElementEnumerator::ElementEnumerator(std::shared_ptr<const std::vector<ElementRecord>> elements, size_t position)
    : elements_(std::move(elements)), position_(position) {}

HRESULT ElementEnumerator::Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) {
  if (pceltFetched != nullptr) *pceltFetched = 0;
  // Without pceltFetched, S_FALSE could not tell a caller who asked for several elements how many
  // slots were filled.
  if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return STG_E_INVALIDPARAMETER;
  std::lock_guard guard(mutex_);
  ULONG fetched = 0;
  const HRESULT hr = guarded([&] {
    for (; fetched < celt && position_ < elements_->size(); ++fetched, ++position_) {
      const ElementRecord& element = (*elements_)[position_];
      rgelt[fetched] = element.stat;
      // Both counters advance only after this allocation, so a failure here leaves exactly the
      // finished slots to be freed and rolled back.
      rgelt[fetched].pwcsName = taskMemName(element.name);
    }
    return fetched == celt ? S_OK : S_FALSE;
  });
  if (FAILED(hr)) {
    // Nothing is handed out from a failed call.
    for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(rgelt[i].pwcsName);
    position_ -= fetched;
    fetched = 0;
  }
  if (pceltFetched != nullptr) *pceltFetched = fetched;
  return hr;
}

HRESULT ElementEnumerator::Skip(ULONG celt) {
  std::lock_guard guard(mutex_);
  const size_t left = elements_->size() - position_;
  // With 5 elements and the cursor at 3, Skip(2) returns S_OK and Skip(4) returns S_FALSE; both
  // end at 5.
  if (celt > left) {
    position_ = elements_->size();
    return S_FALSE;
  }
  position_ += celt;
  return S_OK;
}

HRESULT ElementEnumerator::Reset() {
  std::lock_guard guard(mutex_);
  position_ = 0;
  return S_OK;
}

HRESULT ElementEnumerator::Clone(IEnumSTATSTG** ppenum) {
  return guarded([&] {
    if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(mutex_);
    createObject<ElementEnumerator>(ppenum, elements_, position_);
    return S_OK;
  });
}

}  // namespace compoundFile
