#pragma once
// The process's feed of two running totals to the performance-counters server: the
// number of new messages saved and the sum of values that clients report. Started once
// per process (by the first client connection); counting runs only when the setting
// "EnablePerfCounters" asks for it and the server answers, and a "MonitoringThread"
// then pushes both totals every 500 ms. A failed start is logged once and never tried
// again.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/ILogger.h"
#include "platform/com/ComPtr.h"
#include "platform/perfcounters/PerfCountersServer.h"

class PerformanceMonitor {
 public:
  PerformanceMonitor();
  // Stops the monitoring thread, then releases the server.
  ~PerformanceMonitor();
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  // The first call of the process starts the monitoring (doStart); later calls return at
  // once, possibly before the first has finished. The caller's thread needs a COM apartment.
  void start(const boost::shared_ptr<ILogger>& logger);

  // While monitoring, adds one new message save. Answers whether it is monitoring.
  bool incrementCounter() noexcept;
  // While monitoring, adds a reported value. Answers whether it is monitoring.
  bool addToCounter(LONG value) noexcept;

  bool isMonitoring() const noexcept { return monitoring_.load(std::memory_order_acquire) != 0; }

  // The steps of the destruction, for an owner that orders its own: the thread is shut
  // down and released, then the server.
  void stopMonitoringThread() noexcept;
  void releaseServer() noexcept;

  class MonitoringThread;

 private:
  void doStart(const boost::shared_ptr<ILogger>& logger);
  // The current totals, pushed to the server; its answer.
  HRESULT push() noexcept;

  std::atomic<int> startAttempted_{0};
  // Set once doStart has fully succeeded, after server_ and thread_ are in place.
  std::atomic<int> monitoring_{0};
  // Written by doStart before the thread runs and released after it stopped.
  ComPtr<IVeskPerfCounters> server_;
  std::atomic<LONG> newMessageSaves_{0};
  std::atomic<LONG> reportedValues_{0};
  // Written by doStart before monitoring_ is set; released by stopMonitoringThread.
  std::shared_ptr<MonitoringThread> thread_;
};
