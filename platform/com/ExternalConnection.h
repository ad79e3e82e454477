#pragma once
// IExternalConnection: how the stub manager tells an object about the references
// that clients in other apartments or processes hold on it.

#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_IExternalConnection, 0x00000019, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

inline constexpr DWORD EXTCONN_STRONG = 0x1;
inline constexpr DWORD EXTCONN_WEAK = 0x2;
inline constexpr DWORD EXTCONN_CALLABLE = 0x4;

struct IExternalConnection : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IExternalConnection; }

  // Both return the object's count of connections of that type after the change.
  virtual DWORD AddConnection(DWORD extconn, DWORD reserved) = 0;
  virtual DWORD ReleaseConnection(DWORD extconn, DWORD reserved, BOOL lastReleaseCloses) = 0;

 protected:
  ~IExternalConnection() = default;
};
