#pragma once
// CLog: a log sink as a free-threaded COM object. It takes messages (severity,
// facility, thread id, text), rotates the process's log file when it has reached the
// size limit of the log's settings, and writes each message with its tags into its own
// queue of the CommonLog. The application server's log has an empty name; a profile's
// log is named after the profile and carries its message service number (for the
// program's own callers, beside ILog) and the flag that ILog's getFlag answers. A server
// object: it aggregates the free-threaded marshaler and an external connection of the
// server-objects kind.

#include <array>
#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILog.h"
#include "common/Lock.h"
#include "config/Log/LoggerNotifier.h"
#include "platform/com/ComObject.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class CommonLog;

// The class interface that reaches the implementation object.
VESK_DEFINE_IID(IID_CLog, 0x051E0095, 0x3925, 0x438F, 0xA2, 0x2D, 0x2C, 0xF7, 0x02, 0x94, 0xB2, 0x36);

class CLog : public ComObjectRoot, public ILog, public CLock {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CLog, ILog>(), comClassIdentity<CLog, ILog>(IID_CLog),
                      comAggregate<CLog>(IID_IMarshal, &CLog::marshaler_),
                      comAggregate<CLog>(IID_IExternalConnection, &CLog::connection_)};
  }

  // A new log, initialised as init does, asked for ILog. E_INVALIDARG for null
  // settings or a null out pointer.
  static HRESULT create(const std::wstring& name, ULONG serviceNumber, IUnknown* settings,
                        const boost::shared_ptr<CommonLog>& commonLog, int flag, ILog** out) noexcept;

  CLog() = default;
  ~CLog();

  HRESULT FinalConstruct();
  void FinalRelease();

  // Takes the settings (asked for ILogManager) and their size limit, registers for
  // settings changes, opens the log's queue in the common log and keeps the flag.
  HRESULT init(const std::wstring& name, ULONG serviceNumber, IUnknown* settings,
               const boost::shared_ptr<CommonLog>& commonLog, int flag) noexcept;
  // The display name that getName returns.
  void setName(const std::wstring& name);
  // The message service number given to init (0 for the common log).
  ULONG serviceNumber() const noexcept { return serviceNumber_; }

  HRESULT logMessage(int severity, int facility, int threadId, LPCWSTR text) override;
  HRESULT getLogManager(ILogManager** out) override;
  HRESULT getName(BSTR* name) override;
  // Names must be plain file names in the log folder (E_INVALIDARG otherwise).
  HRESULT setFileNames(LPCWSTR name, LPCWSTR backupName) override;
  // E_POINTER when an out pointer is null.
  HRESULT getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) override;
  // E_INVALIDARG for a null out pointer.
  HRESULT getFlag(int* flag) override;
  HRESULT flush() override;

 private:
  HRESULT AS_logMessage(int severity, int facility, int threadId, LPCWSTR text);
  HRESULT AS_getLogManager(ILogManager** out);
  HRESULT AS_getName(BSTR* name);
  HRESULT AS_setFileNames(LPCWSTR name, LPCWSTR backupName);
  HRESULT AS_getFileNames(BSTR* directory, BSTR* name, BSTR* backupName);
  HRESULT AS_getFlag(int* flag);
  HRESULT AS_flush();

  ComPtr<ILogManager> settings_;
  ULONG sizeLimit_ = 8000000;
  std::wstring name_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
  boost::shared_ptr<CommonLog> commonLog_;
  int queueId_ = 0;
  // Set by init, before the log is handed out.
  ULONG serviceNumber_ = 0;
  int flag_ = 0;
  LogChangeCounter changeCounter_{0};
  std::atomic<int> seenCounter_{0};
  boost::shared_ptr<LoggerNotifier> notifier_;
};
