#include "comsupport/VeskStreamWrapper.h"

#include "common/ErrorLocation.h"
#include "comsupport/StreamUtils.h"
#include "platform/hresults.h"

namespace {

IStream* checkedStream(IStream* stream) {
  if (stream == nullptr) VESK_HERE("VeskGenericStreamWrapperImpl::VeskGenericStreamWrapperImpl").raise(E_INVALIDARG);
  return stream;
}

}  // namespace

VeskGenericStreamWrapperImpl::VeskGenericStreamWrapperImpl(IStream* stream, ULONG trackingFlag)
    : trackingFlag_(trackingFlag), stream_(checkedStream(stream)) {}

HRESULT VeskGenericStreamWrapperImpl::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  return stream_->Read(pv, cb, pcbRead);
}

HRESULT VeskGenericStreamWrapperImpl::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  return stream_->Write(pv, cb, pcbWritten);
}

HRESULT VeskGenericStreamWrapperImpl::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  return stream_->Seek(dlibMove, dwOrigin, plibNewPosition);
}

HRESULT VeskGenericStreamWrapperImpl::SetSize(ULARGE_INTEGER libNewSize) { return stream_->SetSize(libNewSize); }

HRESULT VeskGenericStreamWrapperImpl::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                             ULARGE_INTEGER* pcbWritten) {
  return stream_->CopyTo(pstm, cb, pcbRead, pcbWritten);
}

HRESULT VeskGenericStreamWrapperImpl::Commit(DWORD grfCommitFlags) { return stream_->Commit(grfCommitFlags); }

HRESULT VeskGenericStreamWrapperImpl::Revert() { return stream_->Revert(); }

HRESULT VeskGenericStreamWrapperImpl::LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  return stream_->LockRegion(libOffset, cb, dwLockType);
}

HRESULT VeskGenericStreamWrapperImpl::UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  return stream_->UnlockRegion(libOffset, cb, dwLockType);
}

HRESULT VeskGenericStreamWrapperImpl::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  return stream_->Stat(pstatstg, grfStatFlag);
}

HRESULT VeskGenericStreamWrapperImpl::getVersion(ULONG* version) {
  if (version == nullptr) return E_POINTER;
  *version = 1;
  return S_OK;
}

VeskGenericStreamWrapper::VeskGenericStreamWrapper(IStream* stream, ULONG trackingFlag)
    : VeskStreamWrapperT(stream, trackingFlag, "VeskGenericStreamWrapper::VeskGenericStreamWrapper") {}

VeskDataStreamWrapper::VeskDataStreamWrapper(IStream* stream, ULONG trackingFlag)
    : VeskStreamWrapperT(stream, trackingFlag, "VeskDataStreamWrapper::VeskDataStreamWrapper") {}

HRESULT VeskDataStreamWrapper::getStreamData(IStreamData** out) {
  ComPtr<IStreamManager> manager;
  const HRESULT hr = stream_->QueryInterface(IID_IStreamManager, manager.putVoid());
  if (FAILED(hr)) return hr;
  return manager->getStreamData(out);
}

HRESULT createStreamWrapper(IStream* stream, ULONG trackingFlag, IStream** out) noexcept {
  if (stream == nullptr) return E_FAIL;
  const ComPtr<IStream> held(stream);
  ComPtr<IStreamManager> manager;
  if (SUCCEEDED(held->QueryInterface(IID_IStreamManager, manager.putVoid()))) {
    return VeskDataStreamWrapper::createWrapper(held.get(), trackingFlag, out);
  }
  return VeskGenericStreamWrapper::createWrapper(held.get(), trackingFlag, out);
}

HRESULT createWrappedStream(ULONG kind, IStream** out, ULONG trackingFlag, bool readOnly, bool autoCommit,
                            bool commitOnRelease) noexcept {
  ComPtr<IStream> stream;
  const HRESULT hr = streamUtils::createStream(kind, stream.put(), readOnly, autoCommit, commitOnRelease);
  if (hr != S_OK) return hr;
  return createStreamWrapper(stream.get(), trackingFlag, out);
}
