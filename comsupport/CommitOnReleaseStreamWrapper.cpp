/*
 * Forwards a client's calls to a wrapped stream and commits that stream when the last of a family
 * of wrappers goes. createWrapper starts a family with a fresh Shared, and Clone adds a wrapper to
 * the same Shared. Both go through createClonedWrapper, which turns standard exceptions of the
 * constructor into E_FAIL.
 */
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
    // The reference taken here goes to the caller; the local wrapper pointer drops its own on
    // return.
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
  // Counted after the steps that can raise: a throwing constructor runs no destructor, so an
  // earlier count would never come down and the family would never commit.
  ++shared_->openWrappers;
}

CommitOnReleaseStreamWrapper::~CommitOnReleaseStreamWrapper() {
  // The atomic decrement lets one destructor alone see 0, even when two wrappers go at once on
  // different threads.
  if (--shared_->openWrappers > 0) return;
  const HRESULT hr = stream_->Commit(STGC_DEFAULT);
  if (FAILED(hr) && shared_->onCommitFailure) shared_->onCommitFailure(hr);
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
