#pragma once
// Test support: an advise sink that counts the notifications it hears (a search folder's
// search-complete events, for the benchmarks) and lets a thread wait for a count.

#include <array>
#include <condition_variable>
#include <mutex>

#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/com/ComObject.h"

namespace vesk::testing {

class CompletionCountingSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CompletionCountingSink, IDbAdviseSink>()}; }
  HRESULT OnNotify(_NOTIFICATION_ARRAY*) override {
    {
      std::lock_guard guard(mutex);
      ++completed;
    }
    changed.notify_all();
    return S_OK;
  }
  void waitFor(int count) {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return completed >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int completed = 0;  // guarded by mutex
};

}  // namespace vesk::testing
