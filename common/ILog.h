#pragma once
// The COM interfaces of the log, also used by other processes and by the outside
// libraries: ILog, the sink that takes messages, and ILogManager, the settings of a
// log (size limit and the facility masks of warning, debug and info). Slot order is
// binding.

#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_ILog, 0x47323FA0, 0x8DD7, 0x4BD9, 0x9C, 0xEE, 0xF6, 0x64, 0x78, 0xF2, 0x17, 0xEE);
VESK_DEFINE_IID(IID_ILogManager, 0x68169311, 0x6B1C, 0x4742, 0x96, 0x99, 0xE6, 0x3A, 0x96, 0xAF, 0xF7, 0x60);

struct ILogManager : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ILogManager; }

  // Sizes of 1000000 or less are refused (S_FALSE), as is the current one.
  virtual HRESULT setLogMaxSize(ULONG size) = 0;
  virtual HRESULT getLogMaxSize(ULONG* size) = 0;
  // S_FALSE when all three masks are unchanged.
  virtual HRESULT setLevels(ULONG warning, ULONG debug, ULONG info) = 0;
  // info may be null.
  virtual HRESULT getLevels(ULONG* warning, ULONG* debug, ULONG* info) = 0;
  virtual HRESULT reserved1() = 0;
  virtual HRESULT reserved2() = 0;
  // Reads the settings from the registry again.
  virtual HRESULT reload() = 0;
  // The object's identity, made when it is constructed.
  virtual HRESULT getId(GUID* id) = 0;

 protected:
  ~ILogManager() = default;
};

struct ILog : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ILog; }

  virtual HRESULT logMessage(int severity, int facility, int threadId, LPCWSTR text) = 0;
  virtual HRESULT getLogManager(ILogManager** out) = 0;
  // The display name; a null BSTR for an empty one.
  virtual HRESULT getName(BSTR* name) = 0;
  // Names the log file and its backup (plain names in the log folder; empty for the
  // defaults). S_FALSE once the file is open.
  virtual HRESULT setFileNames(LPCWSTR name, LPCWSTR backupName) = 0;
  // The log folder, the file name and the backup name (empty while no backup exists);
  // S_OK when the file is open, S_FALSE otherwise.
  virtual HRESULT getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) = 0;
  // The flag the log was made with: 0 for the common log; for a profile's log 1 when
  // the profile type is 0, else 0. Read by the outside libraries and the mail provider.
  virtual HRESULT getFlag(int* flag) = 0;
  // S_OK when the open file was flushed.
  virtual HRESULT flush() = 0;

 protected:
  ~ILog() = default;
};
