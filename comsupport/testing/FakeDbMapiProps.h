#pragma once
// A scripted IDbMapiProps for tests of code that reads properties of backend objects:
// it records the tags it is asked for and answers with a result code and copies of
// the given values in task memory, as the real objects do.

#include <atomic>
#include <vector>

#include "comsupport/IDbMapiProps.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "platform/hresults.h"

namespace vesk::testing {

class FakeDbMapiProps : public DbMapiPropsDefaults {
 public:
  // What getProps answers: a failure returns result and no values; a success returns
  // answer (or a null array when answerNull is set).
  HRESULT result = S_OK;
  std::vector<SPropValue> answer;
  bool answerNull = false;

  // The tags of each call.
  std::vector<std::vector<ULONG>> askedTags;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDbMapiProps) {
      *object = static_cast<IDbMapiProps*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  ULONG references() const { return references_; }

  HRESULT getProps(SPropTagArray* tags, _SPropValueArray** values) override {
    if (tags == nullptr || values == nullptr) return E_INVALIDARG;
    askedTags.emplace_back(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    if (FAILED(result)) return result;
    if (answerNull) {
      *values = nullptr;
      return result;
    }
    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    MapiArrayHolder<_SPropValueArray> copy(alloc.freeBuffer);
    InternalMapiAlloc::allocSPropValueArray(copy.out(), static_cast<ULONG>(answer.size()), alloc);
    for (std::size_t i = 0; i < answer.size(); ++i) {
      InternalMapiAlloc::copySProp(&answer[i], &copy->props[i], copy.get(), alloc);
    }
    *values = copy.release();
    return result;
  }

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace vesk::testing
