#pragma once
// IImplVersion: answered by the server's own free-threaded, client-tracked stream
// wrappers. Other wrappers ask for it to recognise a stream that carries the marshaler
// and the external connection already.

#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_IImplVersion, 0x57CFDE99, 0x87F2, 0x4BE7, 0xA6, 0x03, 0xB7, 0x48, 0xFF, 0x00, 0x56, 0xCE);

struct IImplVersion : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IImplVersion; }

  // Writes the version of the wrapper (1).
  virtual HRESULT getVersion(ULONG* version) = 0;

 protected:
  ~IImplVersion() = default;
};
