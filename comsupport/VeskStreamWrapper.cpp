/*
 * Builds wrappers around streams and picks the wrapper class by asking the stream for
 * IStreamManager. Construction failures travel as exceptions up to createWrapper, which turns them
 * into E_FAIL. The storage behind a stream is looked up through the inner stream on each request,
 * so no second pointer to it has to be kept.
 */
#include "comsupport/VeskStreamWrapper.h"

#include "common/ErrorLocation.h"
#include "comsupport/StreamUtils.h"
#include "platform/hresults.h"

namespace {

// Called from the initialiser list, so a null stream raises before the marshaler and the external
// connection are made.
IStream* checkedStream(IStream* stream) {
  if (stream == nullptr) VESK_HERE("VeskGenericStreamWrapperImpl::VeskGenericStreamWrapperImpl").raise(E_INVALIDARG);
  return stream;
}

}  // namespace

VeskGenericStreamWrapperImpl::VeskGenericStreamWrapperImpl(IStream* stream, ULONG trackingFlag)
    : trackingFlag_(trackingFlag), stream_(checkedStream(stream)) {}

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
  // Keeps the stream alive through the probe and the construction, until the wrapper has its own
  // reference.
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
  // Stricter than FAILED: a success code other than S_OK also ends here, without a wrapper.
  if (hr != S_OK) return hr;
  return createStreamWrapper(stream.get(), trackingFlag, out);
}
