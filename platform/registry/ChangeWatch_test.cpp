/*
 * Checks one-shot key watches from arming to firing, and the refusals when a watch cannot be
 * armed. The tests arm a watch with a counting signal, a kernel event or a blocking call, then
 * change the registry through the Reg functions and look at what was signalled. A change made in
 * this process is checked while it is written, so the count can be read straight after the write.
 * A change by a child process is noticed on another thread and needs a wait with a limit. A fired
 * watch is spent, so a second signal needs a second arming.
 */
#include "platform/registry/ChangeWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Wait.h"
#include "platform/registry/Registry.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

using namespace std::chrono_literals;

// Counts how often a watch fired.
struct Fired {
  // Guards count, because a signal may run on a different thread from the test that reads it.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count > 0; });
  }
  int seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// The signal shares ownership of the counter, so a watch that outlives the scope that armed it and
// fires at the closing of its handle still has a live object to count in.
registry::ChangeSignal counter(const std::shared_ptr<Fired>& fired) {
  return [fired] {
    std::lock_guard lock(fired->mutex);
    ++fired->count;
    fired->changed.notify_all();
  };
}

// Opens the key when it exists and creates it otherwise; the caller has to close the handle. A
// failure is recorded but does not end the test.
HKEY createKey(HKEY root, const wchar_t* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS);
  return key;
}

// Writes through a handle of its own, so the close at the end does not fire a watch armed on the
// caller's handle. A path that does not exist yet is created first, which is a change of subkey
// names as well as of a value.
void setDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) {
  HKEY key = createKey(root, path);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(ChangeWatch, FiresOnceForTheKeysOwnValuesAndIsReArmed) {
  HKEY key = createKey(HKEY_CURRENT_USER, L"Software\\Watched");
  auto fired = std::make_shared<Fired>();
  ASSERT_EQ(registry::watchKeyChange(key, false, REG_NOTIFY_CHANGE_LAST_SET, counter(fired)), ERROR_SUCCESS);

  setDword(HKEY_CURRENT_USER, L"Software\\Watched\\Sub", L"inner", 1);  // a subkey and its value
  // The write created Sub and set a value in it. Neither counts here: the watch leaves out the
  // subtree, and its filter does not ask for subkey names.
  EXPECT_EQ(fired->seen(), 0);
  setDword(HKEY_CURRENT_USER, L"Software\\Watched", L"own", 1);
  EXPECT_EQ(fired->seen(), 1);
  setDword(HKEY_CURRENT_USER, L"Software\\Watched", L"own", 2);
  EXPECT_EQ(fired->seen(), 1);  // one-shot

  // The first watch is spent, so the step from 1 to 2 below must come from this one. Deleting a
  // value counts as a last-set change just as setting one does.
  ASSERT_EQ(registry::watchKeyChange(key, false, REG_NOTIFY_CHANGE_LAST_SET, counter(fired)), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, L"own"), ERROR_SUCCESS);
  EXPECT_EQ(fired->seen(), 2);
  RegCloseKey(key);
}

TEST(ChangeWatch, SignalsAnEventWhenAnotherProcessSetsAValue) {
  HKEY key = createKey(HKEY_CURRENT_USER, L"Software\\Talvo\\Mailbox Bridge", KEY_READ | KEY_WRITE | KEY_NOTIFY);
  // Auto-reset and unsignalled at first: a wait that succeeds also clears the event, so it can
  // serve the next watch without a reset.
  const UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event);
  // The final TRUE asks for the asynchronous form, which returns at once and signals the event
  // later.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);

  ASSERT_EQ(vesk::testing::runChild(
                {VESK_REG_TOOL, "set", "HKCU\\Software\\Talvo\\Mailbox Bridge\\Sub", "LogDebug", "dword", "1"}),
            0);
  // A write of this process checks every watch of the hive against the file the
  // child left, so a watch that was going to fire for the subkey has fired now.
  setDword(HKEY_CURRENT_USER, L"Software\\Elsewhere", L"x", 1);
  // A zero timeout polls without waiting. The event must still be clear, since the child wrote
  // below Sub and this watch does not cover the subtree.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);

  // The watch armed before the loop has not fired and serves the first round. The one armed at the
  // end of the second round is left for the close after the loop.
  for (const char* value : {"0x10", "0x20"}) {  // re-armed after each change
    ASSERT_EQ(vesk::testing::runChild(
                  {VESK_REG_TOOL, "set", "HKCU\\Software\\Talvo\\Mailbox Bridge", "LogDebug", "dword", value}),
              0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0) << value;
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  }
  RegCloseKey(key);  // closing the handle signals the watch still armed
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(ChangeWatch, WaitsForTheChangeWhenNotAsynchronous) {
  HKEY key = createKey(HKEY_CURRENT_USER, L"Software\\Waited");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_SUCCESS);
    returned = true;
  });
  // Change the key until the wait has seen a change made after it was armed.
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  // A write that lands before the waiter has armed its watch is missed, so one write would not do;
  // a later round releases the waiter.
  for (DWORD round = 0; !returned && std::chrono::steady_clock::now() < deadline; ++round) {
    setDword(HKEY_CURRENT_USER, L"Software\\Waited", L"v", round);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(returned);
  RegCloseKey(key);  // releases the wait if it is still armed
  // The join has to follow the close: if no write released the waiter, the close does, and joining
  // first would hang.
  waiter.join();
}

TEST(ChangeWatch, FiltersAndSubtreeChooseWhatCounts) {
  struct Case {
    const char* what;
    bool subtree;
    DWORD filter;
    bool firesForSubkeyValue;
    bool firesForNewSubkey;
    bool firesForOwnValue;
  };
  const Case cases[] = {
      {"own values", false, REG_NOTIFY_CHANGE_LAST_SET, false, false, true},
      {"values of the subtree", true, REG_NOTIFY_CHANGE_LAST_SET, true, false, true},
      {"subkey names", false, REG_NOTIFY_CHANGE_NAME, false, true, false},
      {"thread-agnostic names", false, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_THREAD_AGNOSTIC, false, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Each row gets a key of its own, Software\Filters0 to Software\Filters3, so that New does not
    // exist yet when a row creates it.
    const std::wstring path = L"Software\\Filters" + std::to_wstring(round++);
    HKEY key = createKey(HKEY_CURRENT_USER, path.c_str());
    // Old must be there before a watch is armed. Otherwise the "subkey value" change would also
    // create a subkey and fire the name filters.
    setDword(HKEY_CURRENT_USER, (path + L"\\Old").c_str(), L"v", 0);
    // Gives each change a new watch and a new counter. A watch that did not fire stays armed and
    // may fire on a later change, but it then counts in its own counter and leaves the later check
    // alone.
    auto check = [&](const char* change, bool expected, auto&& makeChange) {
      auto fired = std::make_shared<Fired>();
      ASSERT_EQ(registry::watchKeyChange(key, c.subtree, c.filter, counter(fired)), ERROR_SUCCESS);
      makeChange();
      EXPECT_EQ(fired->seen(), expected ? 1 : 0) << c.what << ", " << change;
    };
    check("subkey value", c.firesForSubkeyValue,
          [&] { setDword(HKEY_CURRENT_USER, (path + L"\\Old").c_str(), L"v", 1); });
    // New is created without a value, so it must not count as a value change even when the subtree
    // is watched.
    check("new subkey", c.firesForNewSubkey, [&] { RegCloseKey(createKey(key, L"New")); });
    // The empty path opens the watched key itself through a second handle.
    check("own value", c.firesForOwnValue, [&] { setDword(key, L"", L"v", 1); });
    RegCloseKey(key);  // fires what is still armed
  }
}

TEST(ChangeWatch, FiresWhenTheKeyGoesOrTheHandleCloses) {
  HKEY doomed = createKey(HKEY_CURRENT_USER, L"Software\\Doomed");
  auto deleted = std::make_shared<Fired>();
  ASSERT_EQ(registry::watchKeyChange(doomed, false, REG_NOTIFY_CHANGE_LAST_SET, counter(deleted)), ERROR_SUCCESS);
  // The filter names value changes alone, yet deleting the key must fire the watch as well.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Doomed"), ERROR_SUCCESS);
  EXPECT_EQ(deleted->seen(), 1);
  // The handle is still open but its key is gone, so arming is refused and the counter is not
  // touched.
  EXPECT_EQ(registry::watchKeyChange(doomed, false, REG_NOTIFY_CHANGE_LAST_SET, counter(deleted)), ERROR_KEY_DELETED);
  RegCloseKey(doomed);

  HKEY closing = createKey(HKEY_CURRENT_USER, L"Software\\Closing");
  auto closed = std::make_shared<Fired>();
  ASSERT_EQ(registry::watchKeyChange(closing, false, REG_NOTIFY_CHANGE_LAST_SET, counter(closed)), ERROR_SUCCESS);
  // Nothing in the key has changed, so the count of 1 comes from the close alone.
  RegCloseKey(closing);
  EXPECT_EQ(closed->seen(), 1);
}

TEST(ChangeWatch, ASignalMayCloseAHandleWhoseWatchIsNextInLine) {
  HKEY first = createKey(HKEY_CURRENT_USER, L"Software\\Reentered");
  HKEY second = createKey(HKEY_CURRENT_USER, L"Software\\Reentered\\Other");
  auto secondFired = std::make_shared<Fired>();
  // Closes the other handle from inside the signal, while the check that runs it may still have
  // the watch of that handle ahead of it.
  ASSERT_EQ(registry::watchKeyChange(first, false, REG_NOTIFY_CHANGE_LAST_SET, [second] { RegCloseKey(second); }),
            ERROR_SUCCESS);
  ASSERT_EQ(registry::watchKeyChange(second, false, REG_NOTIFY_CHANGE_LAST_SET, counter(secondFired)), ERROR_SUCCESS);
  // Changes the parent key alone. The watch on Other has no change to report, so its count must
  // come from the close, and must not be doubled by the check that is still running.
  setDword(first, L"", L"v", 1);
  EXPECT_EQ(secondFired->seen(), 1);  // fired by the close
  EXPECT_EQ(RegCloseKey(second), ERROR_INVALID_HANDLE);
  RegCloseKey(first);
}

TEST(ChangeWatch, AWatchArmedWhileItsHandleClosesIsRefusedOrFired) {
  // Signals run under the watch list's lock: a signal that closes the handle while
  // another thread is arming a watch on it holds that thread between looking the
  // handle up and adding its watch.
  HKEY key = createKey(HKEY_CURRENT_USER, L"Software\\Racing");
  HKEY trigger = createKey(HKEY_CURRENT_USER, L"Software\\Racing\\Trigger");
  std::mutex mutex;
  std::condition_variable stepped;
  // These flags order the two threads: the watcher goes on once inSignal is set, and the signal
  // goes on to close the key once arming is set.
  bool inSignal = false, arming = false;
  ASSERT_EQ(registry::watchKeyChange(trigger, false, REG_NOTIFY_CHANGE_LAST_SET,
                                     [&] {
                                       std::unique_lock lock(mutex);
                                       inSignal = true;
                                       stepped.notify_all();
                                       stepped.wait_for(lock, vesk::testing::kWaitBound, [&] { return arming; });
                                       lock.unlock();
                                       // The watcher sets its flag just before it calls
                                       // watchKeyChange, so the pause gives it time to get into
                                       // that call. This makes the overlap likely but not certain,
                                       // which is why either outcome is accepted below.
                                       std::this_thread::sleep_for(100ms);
                                       EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
                                     }),
            ERROR_SUCCESS);
  auto fired = std::make_shared<Fired>();
  LONG armed = ERROR_SUCCESS;
  std::thread watcher([&] {
    {
      std::unique_lock lock(mutex);
      stepped.wait_for(lock, vesk::testing::kWaitBound, [&] { return inSignal; });
      arming = true;
      stepped.notify_all();
    }
    armed = registry::watchKeyChange(key, false, REG_NOTIFY_CHANGE_LAST_SET, counter(fired));
  });
  setDword(trigger, L"", L"v", 1);
  // After the join, armed can be read without a lock.
  watcher.join();
  // If the watch was added first, the close fires it once; if the close came first, arming reports
  // an invalid handle.
  if (armed == ERROR_SUCCESS)
    EXPECT_EQ(fired->seen(), 1);  // a watch left on a closed handle would never fire
  else
    EXPECT_EQ(armed, ERROR_INVALID_HANDLE);
  RegCloseKey(trigger);
}

TEST(ChangeWatch, RefusesHandlesWithoutNotifyRightAndBadFilters) {
  HKEY key = createKey(HKEY_CURRENT_USER, L"Software\\NoNotify", KEY_QUERY_VALUE);
  auto fired = std::make_shared<Fired>();
  EXPECT_EQ(registry::watchKeyChange(key, false, REG_NOTIFY_CHANGE_LAST_SET, counter(fired)), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // Opened with full access this time, so the refusals below are due to the filter: zero selects
  // no change, and 0x40 is not an accepted bit.
  key = createKey(HKEY_CURRENT_USER, L"Software\\NoNotify");
  EXPECT_EQ(registry::watchKeyChange(key, false, 0, counter(fired)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registry::watchKeyChange(key, false, 0x40, counter(fired)), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

}  // namespace
