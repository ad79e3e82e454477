/*
 * Keeps a logger's masks in step with the log settings without reading them at each call. The
 * notifier raises changeCounter_ from its own thread, and isEnabled reloads when that differs from
 * seenCounter_.
 */
#include "config/Log/Logger.h"

#include <boost/make_shared.hpp>

#include "common/HResultException.h"
#include "platform/hresults.h"

Logger::Logger() = default;

Logger::Logger(ILog* log, bool watch) { setLog(log, watch); }

Logger::~Logger() {
  // The notifier holds the bare address of changeCounter_, so it must be withdrawn before the
  // member goes away.
  if (registered_) notifier_->unregisterLogger(&changeCounter_);
}

bool Logger::isEnabled(int severity, unsigned facility) {
  const int changes = changeCounter_.load();
  // Stores the count read before the load, so a change that arrives during it causes another
  // reload next time. After a failed load the old count stays and the next call tries again.
  if (changes != seenCounter_.load(std::memory_order_relaxed) && SUCCEEDED(loadConfiguration())) seenCounter_ = changes;
  return StaticLogger::isEnabled(severity, facility);
}

HRESULT Logger::setLog(ILog* log, bool watch) {
  // The counter leaves the old log's entry before the new log is bound, so changes are not counted
  // for both.
  if (registered_) {
    notifier_->unregisterLogger(&changeCounter_);
    registered_ = false;
  }
  StaticLogger::setLog(log);
  if (watch && hasLog()) {
    if (!notifier_) notifier_ = LoggerNotifier::instance();
    const ComPtr<ILog> bound = getLog();
    ComPtr<ILogManager> settings;
    if (SUCCEEDED(bound->getLogManager(settings.put())))
      registered_ = SUCCEEDED(notifier_->registerLogger(settings.get(), &changeCounter_));
  }
  return hasLog() ? S_OK : E_POINTER;
}

HRESULT createLogger(boost::shared_ptr<ILogger>& out, ComPtr<ILog> log) {
  try {
    out = boost::make_shared<Logger>(log.get(), true);
    return S_OK;
  } catch (const HResultException& error) {
    const HRESULT hr = error.getHResult();
    // A zero code would read as S_OK although no logger was made.
    return hr != 0 ? hr : E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}
