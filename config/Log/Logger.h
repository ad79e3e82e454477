#pragma once
// The logger of the program's components: a StaticLogger whose change counter is
// registered with the process's LoggerNotifier, so that its masks are reloaded at the
// next isEnabled after every change of the log settings in the registry.

#include <boost/shared_ptr.hpp>

#include "config/Log/LoggerNotifier.h"
#include "config/Log/StaticLogger.h"

class Logger : public StaticLogger {
 public:
  Logger();
  // Binds the log; with watch, registers for settings changes. A failure to take the
  // bound log back raises.
  Logger(ILog* log, bool watch);
  ~Logger() override;

  bool isEnabled(int severity, unsigned facility) override;

  // Unregisters, binds the log and, with watch, registers for its settings' changes
  // (staying unregistered when that fails). S_OK when a log is bound, else E_POINTER.
  HRESULT setLog(ILog* log, bool watch);

 private:
  LogChangeCounter changeCounter_{0};
  std::atomic<int> seenCounter_{0};
  boost::shared_ptr<LoggerNotifier> notifier_;
  bool registered_ = false;
};

// A new watching Logger on the log (which may be null: the logger then writes
// nothing) in out. Failures come back as HRESULTs: an HResultException's code (E_FAIL
// for 0), E_OUTOFMEMORY for std::bad_alloc, E_FAIL for any other exception.
HRESULT createLogger(boost::shared_ptr<ILogger>& out, ComPtr<ILog> log);
