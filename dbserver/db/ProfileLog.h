#pragma once
// The profile's own log: a log object named after the profile (with its message
// service number, and the flag that is set when the profile type is 0) on the
// process's common log, with settings of its own, and the logger through which every
// database component of the profile writes.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILog.h"
#include "common/ILogger.h"
#include "common/ServerConfiguration.h"
#include "platform/com/ComPtr.h"

class CommonLog;

class ProfileLog {
 public:
  // Raises E_INVALIDARG for a null configuration and HResultException with the
  // failure's code when the log or its logger cannot be made.
  ProfileLog(const _ServerConfiguration* configuration, const std::wstring& profileName,
             const boost::shared_ptr<CommonLog>& commonLog);
  virtual ~ProfileLog();

  // The log with a reference for the caller; E_POINTER for a null out.
  HRESULT getLog(ILog** out) const;
  const boost::shared_ptr<ILogger>& logger() const noexcept { return logger_; }

 private:
  ComPtr<ILog> log_;
  boost::shared_ptr<ILogger> logger_;
};
