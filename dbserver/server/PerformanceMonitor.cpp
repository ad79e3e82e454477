/*
 * Connects to the counters server once, then lets a background thread send it two running totals.
 * start lets one caller through to doStart, which makes the server, pushes once as a trial, runs
 * the thread and only then sets monitoring_, the flag that opens both counters. Destruction goes
 * the other way: the thread ends first, because it still calls push through server_, which is
 * released after it.
 */
#include "dbserver/server/PerformanceMonitor.h"

#include "common/ErrorLocation.h"
#include "config/Registry/RegistrySettings.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/hresults.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/threads/Thread.h"

namespace {
constexpr DWORD kPushPeriodMs = 500;
}  // namespace

class PerformanceMonitor::MonitoringThread final : public Thread {
 public:
  explicit MonitoringThread(PerformanceMonitor& monitor) : Thread(false, "MonitoringThread"), monitor_(monitor) {}
  // The stop belongs here and not in the base destructor: by then execute's override and monitor_
  // would be gone while the loop might still run.
  ~MonitoringThread() override { shutDown(); }

 protected:
  // One wait serves as timer and stop signal: a timeout means 500 ms have passed and a push is
  // due, while the termination event ends the loop at once, without a last push. A refused push is
  // passed over; the next one carries the full totals again.
  void execute() override {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (WaitForSingleObject(getTerminationEvent(), kPushPeriodMs) == WAIT_TIMEOUT) monitor_.push();
    // S_FALSE (already initialized) counts as success too and needs its CoUninitialize.
    if (SUCCEEDED(com)) CoUninitialize();
  }

 private:
  PerformanceMonitor& monitor_;
};

PerformanceMonitor::PerformanceMonitor() = default;

PerformanceMonitor::~PerformanceMonitor() {
  stopMonitoringThread();
  releaseServer();
}

void PerformanceMonitor::start(const boost::shared_ptr<ILogger>& logger) {
  // exchange gives 0 to exactly one caller, even when several race, and nothing sets the flag
  // back.
  if (startAttempted_.exchange(1) == 0) doStart(logger);
}

void PerformanceMonitor::doStart(const boost::shared_ptr<ILogger>& logger) {
  const char* const function = "PerformanceMonitor::doStart";
  if (!registrySettings::perfCountersEnabled()) return;
  try {
    ComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(CLSID_VeskPerfCounters, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.putVoid());
    // Compared with S_OK instead of SUCCEEDED, so a success code such as S_FALSE also fails the
    // start; the same holds for the two checks below.
    if (hr != S_OK) VESK_HERE(function).raise(hr, L"Cannot connect to VeskPerfCounters server");
    hr = unknown->QueryInterface(IID_IVeskPerfCounters, server_.putVoid());
    if (hr != S_OK) VESK_HERE(function).raise(hr, L"Interface to VeskPerfCounters server not known");
    hr = push();
    if (hr != S_OK) VESK_HERE(function).raise(hr, L"Cannot push performance data to VeskPerfCounters server");
    auto thread = std::make_shared<MonitoringThread>(*this);
    if (!thread->run()) {
      // Read before any other call can change it. An error of 0 would turn into S_OK, so E_FAIL
      // stands in for it.
      const DWORD error = GetLastError();
      VESK_HERE(function).raise(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL,
                                L"Cannot start performance monitoring thread");
    }
    thread_ = std::move(thread);
    // Last step: the release pairs with the acquire in isMonitoring, so a thread that sees 1 also
    // sees server_ and thread_ set.
    monitoring_.store(1, std::memory_order_release);
    if (logger->isEnabled(logSeverity::debug, logFacility::database)) {
      logger->log(logSeverity::debug, logFacility::database, __FILE__, __LINE__, function,
                  L"Performance monitoring successfully started", S_OK);
    }
  } catch (const HResultException& error) {
    logger->log(logSeverity::error, logFacility::database, __FILE__, __LINE__, function, error.message(),
                error.getHResult());
  }
}

bool PerformanceMonitor::incrementCounter() noexcept {
  if (!isMonitoring()) return false;
  newMessageSaves_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool PerformanceMonitor::addToCounter(LONG value) noexcept {
  if (!isMonitoring()) return false;
  reportedValues_.fetch_add(value, std::memory_order_relaxed);
  return true;
}

HRESULT PerformanceMonitor::push() noexcept {
  // Two separate loads: a push may hold a save whose reported value follows only in the next one.
  // Nothing is reset, so no count is lost by that.
  const PerformanceData data{newMessageSaves_.load(std::memory_order_relaxed),
                             reportedValues_.load(std::memory_order_relaxed)};
  return server_->pushPerformanceData(data);
}

void PerformanceMonitor::stopMonitoringThread() noexcept { thread_.reset(); }

void PerformanceMonitor::releaseServer() noexcept { server_.reset(); }
