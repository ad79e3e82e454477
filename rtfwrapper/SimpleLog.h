#pragma once
// SimpleLog: the log sink of the RTF conversion server. It writes each message with
// its tags into its queue of the process's common log, rotating the log file first
// when it has reached the settings' size limit (read again after every change of the
// log settings in the registry). It has no name and reports a fixed number in the
// flag slot of ILog; it cannot rename its files.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILog.h"
#include "common/Lock.h"
#include "comsupport/IUnknownImpl.h"
#include "config/Log/LoggerNotifier.h"

class CommonLog;

class SimpleLog : public IUnknownImpl<ILog>, public CLock {
 public:
  // A new sink, initialised as init does, as ILog. E_INVALIDARG for null settings or
  // a null out pointer; the failure of init.
  static HRESULT create(const std::wstring& profileName, ULONG serviceNumber, IUnknown* settings,
                        const boost::shared_ptr<CommonLog>& commonLog, ULONG reportedNumber, ILog** out) noexcept;

  SimpleLog() = default;
  ~SimpleLog() override;

  // Takes the settings (asked for ILogManager) and their size limit, registers for
  // settings changes and opens a queue of the common log for the profile name and
  // service number. E_INVALIDARG for null settings.
  HRESULT init(const std::wstring& profileName, ULONG serviceNumber, IUnknown* settings,
               const boost::shared_ptr<CommonLog>& commonLog, ULONG reportedNumber) noexcept;

  HRESULT logMessage(int severity, int facility, int threadId, LPCWSTR text) override;
  HRESULT getLogManager(ILogManager** out) override;
  HRESULT getName(BSTR* name) override;
  HRESULT setFileNames(LPCWSTR name, LPCWSTR backupName) override;
  HRESULT getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) override;
  // The reported number; E_INVALIDARG for a null out pointer.
  HRESULT getFlag(int* flag) override;
  HRESULT flush() override;

 private:
  ComPtr<ILogManager> settings_;            // guarded by the object's lock
  ULONG sizeLimit_ = 8000000;               // guarded by the object's lock
  std::wstring name_;                       // guarded by the object's lock
  boost::shared_ptr<CommonLog> commonLog_;  // guarded by the object's lock
  int logId_ = 0;                           // guarded by the object's lock
  ULONG reportedNumber_ = 0;                // guarded by the object's lock
  boost::shared_ptr<LoggerNotifier> notifier_;
  LogChangeCounter changeCounter_{0};
  int seenCounter_ = 0;  // guarded by the object's lock
};
