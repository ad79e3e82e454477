#pragma once
// The COM interfaces of the notification engine: IDbAdviseSink, the callback of every
// subscriber, and IDbNotificationEngine, the engine as clients and the in-process
// components reach it. Slot order is binding.

#include "platform/com/Unknown.h"
#include "platform/mapi/MapiStructs.h"

struct IAppConnection;
struct _DbError;

VESK_DEFINE_IID(IID_IDbAdviseSink, 0x31873129, 0x5383, 0x47FA, 0x8D, 0xF5, 0x56, 0xBC, 0x23, 0x1B, 0x25, 0x36);
VESK_DEFINE_IID(IID_IDbNotificationEngine, 0x07977CB8, 0x6437, 0x4054, 0xAE, 0x14, 0xBA, 0x6F, 0xA5, 0x00, 0x94, 0xD8);

struct IDbAdviseSink : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IDbAdviseSink; }

  // The array belongs to the engine and is valid only during the call.
  virtual HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) = 0;

 protected:
  ~IDbAdviseSink() = default;
};

struct IDbNotificationEngine : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IDbNotificationEngine; }

  // Always MAPI_E_NO_SUPPORT: the engine has no connection.
  virtual HRESULT getConnection(IAppConnection** out) = 0;
  virtual HRESULT getLastError(long hr, _DbError** out) = 0;
  // Registers `sink` for arrays posted under exactly `key` that hold an event type of
  // `mask`; a synchronous sink is called on the posting thread. The new cookie (from 1,
  // never handed out twice) goes to `cookie`. E_POINTER for a null key, sink or cookie.
  virtual HRESULT subscribe(const char* key, ULONG mask, IDbAdviseSink* sink, int synchronous,
                            unsigned long long* cookie) = 0;
  // E_INVALIDARG for cookie 0, MAPI_E_NOT_FOUND for a cookie that is not registered.
  virtual HRESULT unsubscribe(unsigned long long cookie) = 0;
  // Posts a copy of the array under the one key; the caller keeps its array.
  virtual HRESULT notify(const char* key, _NOTIFICATION_ARRAY* notifications) = 0;

 protected:
  ~IDbNotificationEngine() = default;
};
