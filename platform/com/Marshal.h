#pragma once
// IMarshal and the free-threaded marshaler. The free-threaded marshaler is an inner
// object aggregated by objects that may be called directly from every apartment of
// the process; it answers IMarshal for its outer object, and its DisconnectObject
// disconnects the outer object's external clients as the standard marshaler does.
// There is no transport between processes: the marshaler describes in-process
// marshaling only, and the calls that write or read marshaled data in a stream, or
// that ask for another destination context, answer E_NOTIMPL.

#include "platform/com/Unknown.h"

struct IStream;

VESK_DEFINE_IID(IID_IMarshal, 0x00000003, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(CLSID_InProcFreeMarshaler, 0x0000033A, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Destination contexts of marshaling.
inline constexpr DWORD MSHCTX_LOCAL = 0;
inline constexpr DWORD MSHCTX_NOSHAREDMEM = 1;
inline constexpr DWORD MSHCTX_DIFFERENTMACHINE = 2;
inline constexpr DWORD MSHCTX_INPROC = 3;
inline constexpr DWORD MSHCTX_CROSSCTX = 4;

// Marshaling flags.
inline constexpr DWORD MSHLFLAGS_NORMAL = 0;
inline constexpr DWORD MSHLFLAGS_TABLESTRONG = 1;
inline constexpr DWORD MSHLFLAGS_TABLEWEAK = 2;
inline constexpr DWORD MSHLFLAGS_NOPING = 4;

struct IMarshal : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMarshal; }

  virtual HRESULT GetUnmarshalClass(REFIID iid, void* object, DWORD destContext, void* destContextData, DWORD flags,
                                    CLSID* clsid) = 0;
  virtual HRESULT GetMarshalSizeMax(REFIID iid, void* object, DWORD destContext, void* destContextData, DWORD flags,
                                    DWORD* size) = 0;
  virtual HRESULT MarshalInterface(IStream* stream, REFIID iid, void* object, DWORD destContext, void* destContextData,
                                   DWORD flags) = 0;
  virtual HRESULT UnmarshalInterface(IStream* stream, REFIID iid, void** out) = 0;
  virtual HRESULT ReleaseMarshalData(IStream* stream) = 0;
  virtual HRESULT DisconnectObject(DWORD reserved) = 0;

 protected:
  ~IMarshal() = default;
};

// Makes a free-threaded marshaler aggregated into `outer` and gives its inner
// (non-delegating) IUnknown, which the outer object holds and enters for IID_IMarshal.
// Without an outer object the marshaler stands alone. E_INVALIDARG without `out`.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** out) noexcept;
