#include "comsupport/CommitOnReleaseStreamWrapper.h"

#include <exception>
#include <utility>

#include "platform/hresults.h"

namespace {

constexpr const char* kConstructor = "CommitOnReleaseStreamWrapper::CommitOnReleaseStreamWrapper";

}  // namespace

HRESULT CommitOnReleaseStreamWrapper::createWrapper(IStream* stream, IStream** out,
                                                    CommitFailureHandler onCommitFailure) noexcept {
  try {
    return createClonedWrapper(stream, std::make_shared<Shared>(std::move(onCommitFailure)), out);
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

HRESULT CommitOnReleaseStreamWrapper::createClonedWrapper(IStream* clone, std::shared_ptr<Shared> shared,
                                                          IStream** out) noexcept {
  if (out == nullptr) return E_FAIL;
  try {
    const auto wrapper =
        ComPtr<CommitOnReleaseStreamWrapper>::attach(new CommitOnReleaseStreamWrapper(clone, std::move(shared)));
    ComPtr<IStream> face;
    if (FAILED(wrapper->QueryInterface(IID_IStream, face.putVoid()))) return E_FAIL;
    *out = face.detach();
    return S_OK;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

CommitOnReleaseStreamWrapper::CommitOnReleaseStreamWrapper(IStream* stream, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), stream_(stream) {
  if (!stream_ || !shared_) VESK_HERE(kConstructor).raise(E_INVALIDARG);
  aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE(kConstructor));
  aggregateExternalConnection(true, connection_, VESK_HERE(kConstructor));
  ++shared_->openWrappers;
}

CommitOnReleaseStreamWrapper::~CommitOnReleaseStreamWrapper() {
  if (--shared_->openWrappers > 0) return;
  const HRESULT hr = stream_->Commit(STGC_DEFAULT);
  if (FAILED(hr) && shared_->onCommitFailure) shared_->onCommitFailure(hr);
}

HRESULT CommitOnReleaseStreamWrapper::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  return stream_->Read(pv, cb, pcbRead);
}

HRESULT CommitOnReleaseStreamWrapper::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  return stream_->Write(pv, cb, pcbWritten);
}

HRESULT CommitOnReleaseStreamWrapper::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  return stream_->Seek(dlibMove, dwOrigin, plibNewPosition);
}

HRESULT CommitOnReleaseStreamWrapper::SetSize(ULARGE_INTEGER libNewSize) { return stream_->SetSize(libNewSize); }

HRESULT CommitOnReleaseStreamWrapper::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                             ULARGE_INTEGER* pcbWritten) {
  return stream_->CopyTo(pstm, cb, pcbRead, pcbWritten);
}

HRESULT CommitOnReleaseStreamWrapper::Commit(DWORD grfCommitFlags) { return stream_->Commit(grfCommitFlags); }

HRESULT CommitOnReleaseStreamWrapper::Revert() { return stream_->Revert(); }

HRESULT CommitOnReleaseStreamWrapper::LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  return stream_->LockRegion(libOffset, cb, dwLockType);
}

HRESULT CommitOnReleaseStreamWrapper::UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  return stream_->UnlockRegion(libOffset, cb, dwLockType);
}

HRESULT CommitOnReleaseStreamWrapper::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  return stream_->Stat(pstatstg, grfStatFlag);
}

HRESULT CommitOnReleaseStreamWrapper::Clone(IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStream> clone;
  const HRESULT hr = stream_->Clone(clone.put());
  if (FAILED(hr)) {
    *ppstm = nullptr;
    return hr;
  }
  return createClonedWrapper(clone.get(), shared_, ppstm);
}
