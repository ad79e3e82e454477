#include "common/DialogUtils.h"

#include "common/SafeFormat.h"
#include "platform/hresults.h"

namespace DialogUtils {

namespace {

void logLine(const boost::shared_ptr<ILogger>& logger, unsigned facility, int line, const std::wstring& text) {
  if (!logger || !logger->isEnabled(logSeverity::debug, facility)) return;
  logger->log(logSeverity::debug, facility, __FILE__, line, "DialogUtils::killDialog", text, S_OK);
}

}  // namespace

void killDialog(const std::wstring&, DWORD processId, const boost::shared_ptr<ILogger>& logger,
                unsigned facility) noexcept {
  try {
    logLine(logger, facility, __LINE__, safeFormat(L"Just called for process 0x%x", processId));
    logLine(logger, facility, __LINE__, L"Finished unsuccessfully");
  } catch (const std::exception&) {
    // The outcome is told only through the log; a log that fails tells nothing.
  }
}

}  // namespace DialogUtils
