#pragma once
// IStreamManager: how the server reaches the storage behind one of its streams (to mark
// it read-only, or to register the listener that writes a committed stream back).

#include "comsupport/StreamData.h"

VESK_DEFINE_IID(IID_IStreamManager, 0x1A5A2A2F, 0x465E, 0x4C08, 0xAD, 0xEC, 0xF3, 0x35, 0x41, 0x23, 0x79, 0x96);

struct IStreamManager : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IStreamManager; }

  // The stream's storage, with a new reference.
  virtual HRESULT getStreamData(IStreamData** out) = 0;

 protected:
  ~IStreamManager() = default;
};
