/*
 * Implements IMarshal for an object that is called directly from any thread of its process. For
 * in-process contexts it names CLSID_InProcFreeMarshaler and a size, and the stream operations
 * return E_NOTIMPL. The class is built for aggregation: it has a nondelegating IUnknown with its
 * own count, which the creator receives, and an IMarshal that is obtained from it and belongs to
 * the outer object's identity.
 */
#include <atomic>
#include <new>

#include "platform/com/Aggregation.h"
#include "platform/com/Marshal.h"
#include "platform/com/Remoting.h"
#include "platform/hresults.h"

namespace {

bool isInProcess(DWORD destContext) noexcept { return destContext == MSHCTX_INPROC || destContext == MSHCTX_CROSSCTX; }

class FreeThreadedMarshaler final : public OuterDelegating<IMarshal>, public INondelegatingUnknown {
 public:
  // Without an outer object the marshaler is its own, so outer_ is not null. No reference is taken
  // on it: the outer object owns the marshaler, and a counted pointer back would keep both alive.
  explicit FreeThreadedMarshaler(IUnknown* outer) noexcept : outer_(outer != nullptr ? outer : innerUnknown()) {}

  HRESULT GetUnmarshalClass(REFIID, void*, DWORD destContext, void*, DWORD, CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    if (!isInProcess(destContext)) return E_NOTIMPL;
    *clsid = CLSID_InProcFreeMarshaler;
    return S_OK;
  }

  HRESULT GetMarshalSizeMax(REFIID, void*, DWORD destContext, void*, DWORD, DWORD* size) override {
    if (size == nullptr) return E_POINTER;
    if (!isInProcess(destContext)) return E_NOTIMPL;
    // The flags, the interface pointer and a reserved identifier.
    *size = sizeof(DWORD) + sizeof(void*) + sizeof(GUID);
    return S_OK;
  }

  HRESULT MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
  HRESULT UnmarshalInterface(IStream*, REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }

  // In-process callers hold plain pointers; only external clients can be cut.
  HRESULT DisconnectObject(DWORD) override {
    ComPtr<IUnknown> identity;
    if (FAILED(outer_->QueryInterface(IID_IUnknown, identity.putVoid()))) return E_FAIL;
    return StubManager::disconnect(identity.get());
  }

 private:
  IUnknown* outerUnknown() const noexcept override { return outer_; }

  HRESULT nondelegatingQueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
      nondelegatingAddRef();
      *out = innerUnknown();
      return S_OK;
    }
    if (iid == IID_IMarshal) {
      IMarshal* marshal = this;
      // Counted through the pointer handed out, not on count_ directly as for IUnknown above.
      marshal->AddRef();
      *out = marshal;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG nondelegatingAddRef() override { return ++count_; }
  ULONG nondelegatingRelease() override {
    const ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }

  // Starts at 1 for the creator, so CoCreateFreeThreadedMarshaler hands out innerUnknown() without
  // an AddRef.
  std::atomic<ULONG> count_{1};
  IUnknown* const outer_;
};

}  // namespace

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  auto* marshaler = new (std::nothrow) FreeThreadedMarshaler(outer);
  if (marshaler == nullptr) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  *out = marshaler->innerUnknown();
  return S_OK;
}
