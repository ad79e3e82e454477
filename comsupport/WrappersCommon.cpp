/*
 * Implements the wrappers around storages, streams and element enumerators, all built through one
 * factory template that turns exceptions into HRESULTs. Methods that return a new object first
 * receive it in a local pointer, then pass it to the matching create together with a parent.
 * References run only from child to parent, so a storage wrapper lives until the last object
 * obtained through it is released, and no cycle arises. The remaining methods forward directly.
 */
#include "comsupport/WrappersCommon.h"

#include <new>
#include <utility>

#include "common/HResultException.h"
#include "comsupport/ImplVersion.h"
#include "platform/hresults.h"

namespace {

// Makes a wrapper, checks it and hands out its interface I; `out` then holds the only
// reference.
template <class Wrapper, class I, class Wrapped, class... Args>
HRESULT makeWrapper(I** out, Wrapped* wrapped, Args&&... args) noexcept {
  // The order matters: once out is known to be usable it is cleared, so each later failure leaves
  // the caller with null.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (wrapped == nullptr) return E_INVALIDARG;
  // The function is noexcept, so an exception of a type not caught below would end the process. A
  // wrapper's constructor must keep to these two.
  try {
    // Adopts the reference the new object starts with. QueryInterface adds the caller's, and this
    // one is dropped on return; on an early return it is the last, and the wrapper is destroyed.
    const auto wrapper = ComPtr<Wrapper>::attach(new Wrapper(wrapped, std::forward<Args>(args)...));
    // A constructor can complete and still leave a wrapper that must not be handed out, so the
    // verdict is asked for before any interface leaves.
    const HRESULT hr = wrapper->check();
    if (FAILED(hr)) return hr;
    return wrapper->QueryInterface(iidOf<I>(), reinterpret_cast<void**>(out));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const HResultException& e) {
    return e.getHResult();
  }
}

}  // namespace

HRESULT StorageWrapper::create(IStorage* storage, IUnknown* parent, IStorage** out) noexcept {
  return makeWrapper<StorageWrapper>(out, storage, parent);
}

// The base takes its references on the storage and the parent first, so if either aggregation
// raises, they are released again as the exception unwinds. The argument true selects the
// data-object kind of connection.
StorageWrapper::StorageWrapper(IStorage* storage, IUnknown* parent) : WrapperBase(storage, parent) {
  aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE("StorageWrapper::StorageWrapper"));
  aggregateExternalConnection(true, connection_, VESK_HERE("StorageWrapper::StorageWrapper"));
}

HRESULT StorageWrapper::CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                     IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStream> stream;
  // The stream lands in a local pointer, so the caller never sees the unwrapped object. That
  // pointer's reference goes on return, leaving the one the wrapper took.
  const HRESULT hr = wrapped_->CreateStream(pwcsName, grfMode, reserved1, reserved2, stream.put());
  if (FAILED(hr)) {
    *ppstm = nullptr;
    return hr;
  }
  // This wrapper becomes the parent, so the storage stays alive while the client holds only the
  // stream. Passing false keeps the IImplVersion test in the StreamWrapper constructor active.
  return StreamWrapper::create(stream.get(), static_cast<IStorage*>(this), ppstm, false);
}

HRESULT StorageWrapper::OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                   IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStream> stream;
  const HRESULT hr = wrapped_->OpenStream(pwcsName, reserved1, grfMode, reserved2, stream.put());
  if (FAILED(hr)) {
    *ppstm = nullptr;
    return hr;
  }
  return StreamWrapper::create(stream.get(), static_cast<IStorage*>(this), ppstm, false);
}

HRESULT StorageWrapper::CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                      IStorage** ppstg) {
  if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStorage> storage;
  const HRESULT hr = wrapped_->CreateStorage(pwcsName, grfMode, reserved1, reserved2, storage.put());
  if (FAILED(hr)) {
    *ppstg = nullptr;
    return hr;
  }
  // Nesting forms a chain: a stream opened in a sub-storage holds the sub-storage's wrapper, which
  // holds this one.
  return create(storage.get(), static_cast<IStorage*>(this), ppstg);
}

HRESULT StorageWrapper::OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                    DWORD reserved, IStorage** ppstg) {
  if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStorage> storage;
  const HRESULT hr = wrapped_->OpenStorage(pwcsName, pstgPriority, grfMode, snbExclude, reserved, storage.put());
  if (FAILED(hr)) {
    *ppstg = nullptr;
    return hr;
  }
  return create(storage.get(), static_cast<IStorage*>(this), ppstg);
}

HRESULT StorageWrapper::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) {
  if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IEnumSTATSTG> enumerator;
  const HRESULT hr = wrapped_->EnumElements(reserved1, reserved2, reserved3, enumerator.put());
  if (FAILED(hr)) {
    *ppenum = nullptr;
    return hr;
  }
  // The enumerator wrapper keeps its parent as an IStorage rather than an IUnknown, so this is
  // passed without a cast.
  return EnumSTATSTGWraper::create(enumerator.get(), this, ppenum);
}

// From here through Stat no call returns an interface pointer, so there is nothing to wrap and the
// result goes back as it came.
HRESULT StorageWrapper::CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) {
  return wrapped_->CopyTo(ciidExclude, rgiidExclude, snbExclude, pstgDest);
}

HRESULT StorageWrapper::MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                      DWORD grfFlags) {
  return wrapped_->MoveElementTo(pwcsName, pstgDest, pwcsNewName, grfFlags);
}

HRESULT StorageWrapper::Commit(DWORD grfCommitFlags) { return wrapped_->Commit(grfCommitFlags); }

HRESULT StorageWrapper::Revert() { return wrapped_->Revert(); }

HRESULT StorageWrapper::DestroyElement(const OLECHAR* pwcsName) { return wrapped_->DestroyElement(pwcsName); }

HRESULT StorageWrapper::RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) {
  return wrapped_->RenameElement(pwcsOldName, pwcsNewName);
}

HRESULT StorageWrapper::SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                        const FILETIME* pmtime) {
  return wrapped_->SetElementTimes(pwcsName, pctime, patime, pmtime);
}

HRESULT StorageWrapper::SetClass(REFCLSID clsid) { return wrapped_->SetClass(clsid); }

HRESULT StorageWrapper::SetStateBits(DWORD grfStateBits, DWORD grfMask) {
  return wrapped_->SetStateBits(grfStateBits, grfMask);
}

// A name string in the STATSTG is the caller's to free, as with an unwrapped storage.
HRESULT StorageWrapper::Stat(STATSTG* pstatstg, DWORD grfStatFlag) { return wrapped_->Stat(pstatstg, grfStatFlag); }

HRESULT StreamWrapper::create(IStream* stream, IUnknown* parent, IStream** out, bool wrapAlways) noexcept {
  return makeWrapper<StreamWrapper>(out, stream, parent, wrapAlways);
}

StreamWrapper::StreamWrapper(IStream* stream, IUnknown* parent, bool wrapAlways) : WrapperBase(stream, parent) {
  // The test runs before anything is aggregated. A stream that answers leaves connection_ null,
  // and check reads that as the sign to refuse it.
  if (!wrapAlways) {
    ComPtr<IImplVersion> version;
    if (SUCCEEDED(stream->QueryInterface(IID_IImplVersion, version.putVoid()))) return;
  }
  aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE("StreamWrapper::StreamWrapper"));
  aggregateExternalConnection(true, connection_, VESK_HERE("StreamWrapper::StreamWrapper"));
}

HRESULT StreamWrapper::check() const {
  const HRESULT hr = WrapperBase::check();
  if (FAILED(hr)) return hr;
  // A null connection_ can only mean the early return in the constructor, because a failure to
  // make the connection raises instead. Any new path that leaves it null would be reported as
  // VESK_E_EXISTS too.
  return connection_ ? S_OK : VESK_E_EXISTS;
}

HRESULT StreamWrapper::Clone(IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStream> clone;
  const HRESULT hr = wrapped_->Clone(clone.put());
  if (FAILED(hr)) {
    *ppstm = nullptr;
    return hr;
  }
  // The clone gets this wrapper's parent, not this wrapper, so it does not depend on the stream it
  // came from. Passing true skips the IImplVersion test: a stream that was itself wrapped
  // regardless of its answer can still be cloned.
  return create(clone.get(), parent_.get(), ppstm, true);
}

HRESULT EnumSTATSTGWraper::create(IEnumSTATSTG* enumerator, IStorage* parent, IEnumSTATSTG** out) noexcept {
  return makeWrapper<EnumSTATSTGWraper>(out, enumerator, parent);
}

EnumSTATSTGWraper::EnumSTATSTGWraper(IEnumSTATSTG* enumerator, IStorage* parent) : WrapperBase(enumerator, parent) {
  aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE("EnumSTATSTGWraper::EnumSTATSTGWraper"));
  aggregateExternalConnection(true, connection_, VESK_HERE("EnumSTATSTGWraper::EnumSTATSTGWraper"));
}

// S_FALSE, which COM enumerators return when fewer than celt elements are left, passes through
// along with the fetched count.
HRESULT EnumSTATSTGWraper::Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) {
  return wrapped_->Next(celt, rgelt, pceltFetched);
}

HRESULT EnumSTATSTGWraper::Skip(ULONG celt) { return wrapped_->Skip(celt); }

HRESULT EnumSTATSTGWraper::Reset() { return wrapped_->Reset(); }

HRESULT EnumSTATSTGWraper::Clone(IEnumSTATSTG** ppenum) {
  if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IEnumSTATSTG> clone;
  const HRESULT hr = wrapped_->Clone(clone.put());
  if (FAILED(hr)) {
    *ppenum = nullptr;
    return hr;
  }
  // Sharing the parent keeps the storage wrapper alive for the clone even after this enumerator is
  // released.
  return create(clone.get(), parent_.get(), ppenum);
}
