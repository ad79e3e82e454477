/*
 * Keeps the published process object in a slot with its own mutex and builds the server's logger
 * on demand. The logger is a chain: settings, common log with its file names, a SimpleLog sink
 * over both, and a Logger on top. rtfWrapperLogger takes the object from the slot, lets go of the
 * slot's mutex and only then asks for the logger, which is under the object's own lock.
 */
#include "rtfwrapper/RtfWrapperGlobalObject.h"

#include <mutex>
#include <new>

#include "comsupport/OutOfThreadCaller.h"
#include "config/Log/CommonLog.h"
#include "config/Log/Logger.h"
#include "config/Log/NullLogger.h"
#include "platform/hresults.h"
#include "rtfwrapper/SimpleLog.h"
#include "rtfwrapper/SimpleLogManager.h"

namespace {

std::mutex publishedMutex;
std::shared_ptr<RtfWrapperGlobalObject> published;  // guarded by publishedMutex

}  // namespace

RtfWrapperGlobalObject::RtfWrapperGlobalObject() : caller_(OutOfThreadCaller::instance(true)) {}

RtfWrapperGlobalObject::~RtfWrapperGlobalObject() = default;

std::shared_ptr<RtfWrapperGlobalObject> RtfWrapperGlobalObject::instance() {
  const std::lock_guard guard(publishedMutex);
  return published;
}

void RtfWrapperGlobalObject::publish(std::shared_ptr<RtfWrapperGlobalObject> object) {
  // Declared before the guard, so it is destroyed after the mutex is released. The last reference
  // to the old object may go here, and its destructor then runs outside the lock.
  std::shared_ptr<RtfWrapperGlobalObject> previous;
  const std::lock_guard guard(publishedMutex);
  previous = std::exchange(published, std::move(object));
}

HRESULT RtfWrapperGlobalObject::getLogger(boost::shared_ptr<ILogger>& out) {
  CLockGuard guard(*this);
  if (logger_) {
    out = logger_;
    return S_OK;
  }
  try {
    ComPtr<ILogManager> settings;
    HRESULT hr = SimpleLogManager::create(settings.put());
    if (FAILED(hr)) return hr;
    boost::shared_ptr<CommonLog> commonLog;
    if (!createCommonLog(commonLog)) return E_FAIL;
    commonLog->setFileNames(L"rtfwrapper.log", L"rtfwrapper.log.1");
    ComPtr<ILog> log;
    hr = SimpleLog::create(L"", 0, settings.get(), commonLog, 0, log.put());
    if (FAILED(hr)) return hr;
    // Set only once every step has succeeded; after an early return logger_ is still empty and the
    // next call tries again.
    logger_ = boost::shared_ptr<ILogger>(new Logger(log.get(), true));
    out = logger_;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

void RtfWrapperGlobalObject::releaseLogger() {
  // Outlives the guard as in publish, so the logger's teardown does not run under the object's
  // lock.
  boost::shared_ptr<ILogger> released;
  CLockGuard guard(*this);
  released.swap(logger_);
}

boost::shared_ptr<ILogger> rtfWrapperLogger() {
  boost::shared_ptr<ILogger> logger;
  // The local pointer keeps the object alive during getLogger, even if another thread publishes a
  // different one meanwhile.
  if (const std::shared_ptr<RtfWrapperGlobalObject> global = RtfWrapperGlobalObject::instance();
      global && SUCCEEDED(global->getLogger(logger)) && logger)
    return logger;
  createNullLogger(logger);
  return logger;
}
