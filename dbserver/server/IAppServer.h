#pragma once
// IAppServer: the one class of the backend that clients create. It connects a client to
// a mail profile (an IAppConnection), removes a profile's cache, hands out
// synchronizators, extended errors and the shared log, and registers client processes
// for watching. Slot order is binding.

#include "common/DbError.h"
#include "common/ILog.h"
#include "common/ServerConfiguration.h"
#include "platform/com/Unknown.h"
#include "platform/syncengine/ISynchronizator.h"

struct IAppConnection;
using SyncEngine::ISynchronizator;

// How a connection uses the profile: 1 a client of the mail client's store provider
// (soft), 2 the synchronizator's own (hard); every other value counts as hard.
enum _ConnectionType : LONG { connectionSoft = 1, connectionHard = 2 };

VESK_DEFINE_IID(IID_IAppServer, 0x65ABA069, 0x3C53, 0x4B62, 0x9D, 0xCB, 0xF0, 0xD0, 0xA2, 0x20, 0x25, 0x49);
// The class of the application server, and its class identity.
VESK_DEFINE_IID(CLSID_AppServer, 0x0F1BE71C, 0xDFE7, 0x41B1, 0x8D, 0x52, 0xC7, 0x6A, 0x05, 0x4D, 0x1E, 0xAE);
VESK_DEFINE_IID(IID_CAppServer, 0xD2D56B53, 0x7E4D, 0x44A8, 0x8A, 0x78, 0x46, 0xB7, 0x05, 0x2E, 0x0F, 0x1B);

// Flags of connect and create.
inline constexpr ULONG kCreateCommonDatabase = 1;
inline constexpr ULONG kExistingCacheAllowed = 2;
inline constexpr ULONG kRemoveCacheNeedingMigration = 4;
inline constexpr ULONG kUseDatabaseTemplate = 8;

struct IAppServer : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IAppServer; }

  virtual HRESULT connect(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                          IAppConnection** connection) = 0;
  virtual HRESULT create(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                         IAppConnection** connection) = 0;
  virtual HRESULT append(_ServerConfiguration* configuration, _ConnectionType kind, IAppConnection** connection) = 0;
  virtual HRESULT migrate(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                          const wchar_t* caption) = 0;
  virtual HRESULT remove(const wchar_t* profileName, ULONG serviceNumber, BOOL noteSynchronization) = 0;
  virtual HRESULT getSynchronizator(_ServerConfiguration* configuration, int standalone,
                                    ISynchronizator** synchronizator) = 0;
  virtual HRESULT getError(HRESULT hr, _DbError** error) = 0;
  virtual HRESULT reinitializeConnectionPools() = 0;
  virtual HRESULT setCleanupPeriod(ULONG milliseconds) = 0;
  virtual HRESULT resetNotificationSwitch() = 0;
  virtual HRESULT setClientProcessId(ULONG processId, ULONGLONG processHandle, BOOL watch) = 0;
  virtual HRESULT getProcessId(ULONG* processId) = 0;
  virtual HRESULT getLog(ILog** log) = 0;
  // S_OK when every store (but the one left out, when given) is synchronized, else S_FALSE.
  virtual HRESULT profileIsSynchronized(const wchar_t* profileName, ULONG serviceNumber, GUID* leftOut) = 0;
  virtual HRESULT beginCompaction(_ServerConfiguration* configuration, long* storeCount) = 0;
  virtual HRESULT compactNextStore(BSTR* storeFile) = 0;
  virtual HRESULT getCompactionProgress(long* percent, BSTR* statusText) = 0;
  virtual HRESULT cancelCompaction() = 0;
  virtual HRESULT endCompaction() = 0;

 protected:
  ~IAppServer() = default;
};
