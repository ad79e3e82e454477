#pragma once
// Advise sinks for the notification tests: a recording sink that notes the thread of
// every call and what it got (and may run a hook first), and a sink that reaches
// another one through a client's proxy shim.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "comsupport/EntryId.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/com/ComObject.h"
#include "platform/com/Remoting.h"
#include "platform/testing/WaitBound.h"
#include "platform/threads/Thread.h"

namespace vesk::testing {

class RecordingAdviseSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  struct Record {
    ULONG eventType;
    ULONG alignPad;
    // Object notifications: the object type, which the tests also use as a label.
    ULONG objType;
    EntryId entryId;
    EntryId parentId;
  };
  struct Call {
    std::thread::id thread;
    bool onSystemThread;
    int sequence;  // from the shared counter, when one is given
    std::vector<Record> records;
  };

  static constexpr auto interfaceMap() { return std::array{comInterface<RecordingAdviseSink, IDbAdviseSink>()}; }

  explicit RecordingAdviseSink(std::atomic<int>* sequence = nullptr) : sequence_(sequence) {}

  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override {
    Call call{std::this_thread::get_id(),
              threadLocalStorageHelper().isMyThread(),
              sequence_ != nullptr ? ++*sequence_ : 0,
              {}};
    for (ULONG i = 0; i < notifications->count; ++i) {
      const NOTIFICATION& n = notifications->notifications[i];
      Record record{n.ulEventType, n.ulAlignPad, 0, {}, {}};
      if (n.ulEventType == 0x2) {
        record.entryId = EntryId(n.info.newmail.lpEntryID, n.info.newmail.cbEntryID);
        record.parentId = EntryId(n.info.newmail.lpParentID, n.info.newmail.cbParentID);
      } else if ((n.ulEventType & 0xFC) != 0) {
        record.objType = n.info.obj.ulObjType;
        record.entryId = EntryId(n.info.obj.lpEntryID, n.info.obj.cbEntryID);
        record.parentId = EntryId(n.info.obj.lpParentID, n.info.obj.cbParentID);
      }
      call.records.push_back(std::move(record));
    }
    if (hook) hook();
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
    return result.load();
  }

  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return calls_.size();
  }
  // Waits (bounded) until the sink has been called at least `count` times.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = vesk::testing::kWaitBound) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return calls_.size() >= count; });
  }

  // Runs in every call before it is recorded.
  std::function<void()> hook;
  std::atomic<HRESULT> result{S_OK};

 private:
  std::atomic<int>* sequence_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// A sink whose calls go through a proxy shim to another sink, as a client in another
// process is reached.
class ProxiedAdviseSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ProxiedAdviseSink, IDbAdviseSink>()}; }

  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override {
    ++calls;
    return proxy.call([&](IDbAdviseSink* sink) { return sink->OnNotify(notifications); });
  }

  ProxyShim<IDbAdviseSink> proxy;
  std::atomic<int> calls{0};
};

}  // namespace vesk::testing
