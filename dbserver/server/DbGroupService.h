#pragma once
// What the background services of a connection group share: the group, held by weak
// reference only (each pass first makes it strong and does nothing once it is gone),
// a logger over the group's log and an error reporter of the service's own.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <exception>
#include <string>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"

class ConnectionGroup;

class DbGroupService {
 public:
  // Raises the HRESULT of the group's log or of the logger made over it.
  explicit DbGroupService(const boost::shared_ptr<ConnectionGroup>& group);
  virtual ~DbGroupService() = default;
  DbGroupService(const DbGroupService&) = delete;
  DbGroupService& operator=(const DbGroupService&) = delete;

  ErrorReporter& getErrorReporter() noexcept { return errorReporter_; }
  const boost::shared_ptr<ILogger>& getLogger() const noexcept { return logger_; }

 protected:
  boost::shared_ptr<ConnectionGroup> lockGroup() const noexcept { return group_.lock(); }
  // A line of the database facility.
  void logLine(int severity, const char* function, int line, const std::wstring& text) const noexcept;
  // Logs the failure and records it in the service's reporter; its HRESULT.
  HRESULT handleException(const std::exception& error, const char* function, int line) noexcept;

 private:
  const boost::weak_ptr<ConnectionGroup> group_;
  boost::shared_ptr<ILogger> logger_;
  ErrorReporter errorReporter_;
};
