#pragma once
// The free-threaded, client-tracked wrappers of the streams the server hands across its
// COM interfaces. A wrapper forwards every IStream call unchanged to the stream inside
// and adds the free-threaded marshaler, an external connection, and IImplVersion, by
// which other wrappers recognise a stream that carries both already. Streams that answer
// IStreamManager (DataStreams and wrappers of them) get VeskDataStreamWrapper, which
// forwards IStreamManager too, so that the storage behind the stream stays reachable;
// any other stream gets VeskGenericStreamWrapper.
//
// The tracking flag chooses the external connection: 0 the data-object kind, any other
// value the server-object kind. Clones are wrapped by the same class with the same flag.
//
// The wrappers hold no lock: calls go straight to the inner stream, which serialises
// them itself.

#include "comsupport/ForwardingStream.h"
#include "comsupport/IUnknownImpl.h"
#include "comsupport/ImplVersion.h"
#include "comsupport/StreamManager.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"

// The forwarding part of both wrappers.
class VeskGenericStreamWrapperImpl : public ForwardingStream<VeskGenericStreamWrapperImpl, VirtualStream>,
                                     public virtual IImplVersion {
 public:
  // Writes 1.
  HRESULT getVersion(ULONG* version) override;

  VeskGenericStreamWrapperImpl(const VeskGenericStreamWrapperImpl&) = delete;
  VeskGenericStreamWrapperImpl& operator=(const VeskGenericStreamWrapperImpl&) = delete;

  IStream* forwardedStream() const noexcept { return stream_.get(); }

 protected:
  // A null stream raises E_INVALIDARG.
  VeskGenericStreamWrapperImpl(IStream* stream, ULONG trackingFlag);
  virtual ~VeskGenericStreamWrapperImpl() = default;

  // Released in reverse order: the external connection, the marshaler, the inner stream.
  const ULONG trackingFlag_;
  ComPtr<IStream> stream_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};

// What the two wrapper classes share: construction with the aggregated objects, the
// factory and Clone.
template <class Wrapper, class... Entries>
class VeskStreamWrapperT : public IUnknownImpl<Entries...>, public VeskGenericStreamWrapperImpl {
 public:
  // S_OK and the wrapper's IStream, which holds the only reference, in `out`; E_FAIL for
  // any failure (a null stream, the marshaler or the external connection not made,
  // memory), `out` then left as it was.
  static HRESULT createWrapper(IStream* stream, ULONG trackingFlag, IStream** out) noexcept;

  // The inner stream's clone, wrapped by the same class with the same tracking flag.
  HRESULT Clone(IStream** ppstm) override;

 protected:
  // Failures to make the marshaler or the external connection are raised at `location`.
  VeskStreamWrapperT(IStream* stream, ULONG trackingFlag, const char* location);
};

class VeskGenericStreamWrapper final
    : public VeskStreamWrapperT<VeskGenericStreamWrapper, iui_::Virtual<IStream>, iui_::Virtual<IImplVersion>,
                                iui_::QI<ISequentialStream>, iui_::Aggreg<IMarshal>,
                                iui_::Aggreg<IExternalConnection>> {
 public:
  // Made by createWrapper.
  VeskGenericStreamWrapper(IStream* stream, ULONG trackingFlag);

 private:
  ~VeskGenericStreamWrapper() override = default;
};

class VeskDataStreamWrapper final
    : public VeskStreamWrapperT<VeskDataStreamWrapper, iui_::Virtual<IStream>, iui_::Virtual<IStreamManager>,
                                iui_::Virtual<IImplVersion>, iui_::QI<ISequentialStream>, iui_::Aggreg<IMarshal>,
                                iui_::Aggreg<IExternalConnection>> {
 public:
  // Made by createWrapper, over a stream that answers IStreamManager. Its clones are
  // wrapped by this class without asking them again.
  VeskDataStreamWrapper(IStream* stream, ULONG trackingFlag);

  // The inner stream's storage: its IStreamManager's answer (or its QueryInterface failure).
  HRESULT getStreamData(IStreamData** out) override;

 private:
  ~VeskDataStreamWrapper() override = default;
};

// Wraps `stream` by the class its answer for IStreamManager chooses. E_FAIL for any
// failure, `out` then left as it was.
HRESULT createStreamWrapper(IStream* stream, ULONG trackingFlag, IStream** out) noexcept;

// A new stream of the storage kind (0 memory, 1 temporary file, 2 adaptive), wrapped;
// `out` holds the only reference. A failure to make the stream (E_INVALIDARG for another
// kind) is returned as it came and `out` is left as it was; so is a failure to wrap it.
HRESULT createWrappedStream(ULONG kind, IStream** out, ULONG trackingFlag, bool readOnly, bool autoCommit,
                            bool commitOnRelease) noexcept;

// The template's members.

template <class Wrapper, class... Entries>
HRESULT VeskStreamWrapperT<Wrapper, Entries...>::createWrapper(IStream* stream, ULONG trackingFlag,
                                                               IStream** out) noexcept {
  if (out == nullptr) return E_FAIL;
  try {
    const auto wrapper = ComPtr<Wrapper>::attach(new Wrapper(stream, trackingFlag));
    ComPtr<IStream> face;
    if (FAILED(wrapper->QueryInterface(IID_IStream, face.putVoid()))) return E_FAIL;
    *out = face.detach();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

template <class Wrapper, class... Entries>
HRESULT VeskStreamWrapperT<Wrapper, Entries...>::Clone(IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  ComPtr<IStream> clone;
  const HRESULT hr = stream_->Clone(clone.put());
  if (FAILED(hr)) {
    *ppstm = nullptr;
    return hr;
  }
  return createWrapper(clone.get(), trackingFlag_, ppstm);
}

template <class Wrapper, class... Entries>
VeskStreamWrapperT<Wrapper, Entries...>::VeskStreamWrapperT(IStream* stream, ULONG trackingFlag, const char* location)
    : VeskGenericStreamWrapperImpl(stream, trackingFlag) {
  this->aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE(location));
  this->aggregateExternalConnection(trackingFlag == 0, connection_, VESK_HERE(location));
}
