#pragma once
// IUnknown, the root of every COM interface of the system.

#include "platform/wintypes.h"

// Declares an interface's IID as a constant next to the interface.
#define VESK_DEFINE_IID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  inline constexpr IID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

VESK_DEFINE_IID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IUnknown; }

  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// The IID that belongs to an interface type, found through ADL or specialisation:
// interfaces declare `static constexpr const IID& iid() { return IID_X; }`.
template <class Interface>
constexpr const IID& iidOf() noexcept {
  return Interface::iid();
}
