/*
 * Sets up the logging of a group's background services and routes their log lines and failures
 * through it. The logger is made once, in the constructor, and used for the whole life of the
 * service.
 */
#include "dbserver/server/DbGroupService.h"

#include "common/ErrorLocation.h"
#include "config/Log/Logger.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"

DbGroupService::DbGroupService(const boost::shared_ptr<ConnectionGroup>& group) : group_(group) {
  // Each failure raises out of the constructor, so a service exists only once createLogger has
  // succeeded. That is why logLine and handleException use logger_ without testing it.
  if (!group) VESK_HERE("DbGroupService::DbGroupService").raise(E_INVALIDARG);
  ComPtr<ILog> log;
  HRESULT hr = group->getLog(log.put());
  if (FAILED(hr)) VESK_HERE("DbGroupService::DbGroupService").raise(hr);
  hr = createLogger(logger_, log);
  if (FAILED(hr)) VESK_HERE("DbGroupService::DbGroupService").raise(hr);
}

void DbGroupService::logLine(int severity, const char* function, int line, const std::wstring& text) const noexcept {
  try {
    if (logger_->isEnabled(severity, logFacility::database)) {
      logger_->log(severity, logFacility::database, __FILE__, line, function, text, 0);
    }
  } catch (...) {
    // A line that cannot be written is not worth more than the work it reports.
  }
}

HRESULT DbGroupService::handleException(const std::exception& error, const char* function, int line) noexcept {
  return DbUtilities::handleException(logger_, &errorReporter_, error, __FILE__, line, function);
}
