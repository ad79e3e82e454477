#pragma once
// A time bound for threaded tests: when the scope is not left within the limit, the
// test program reports what hung and aborts, rather than waiting for ever.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include "platform/testing/WaitBound.h"

namespace vesk::testing {

class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = kWaitBound)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (!doneChanged_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "Watchdog: '%s' did not finish within %lld ms\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}

  ~Watchdog() {
    {
      const std::lock_guard guard(mutex_);
      done_ = true;
    }
    doneChanged_.notify_all();
    thread_.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace vesk::testing
