#pragma once
// CDbServerModule: the COM server module of the backend. It initialises COM for the
// main thread (multithreaded), does the registration switches, and runs the server:
// the class object of AppServer registered suspended, the idle monitor started, the
// class object resumed, then the main thread waits for the quit the monitor posts.
//
// Idle shutdown: the module lock count (ComModule) falling to 0 sets the activity flag
// and wakes the monitor. The monitor waits until the event stays quiet for the idle
// time-out, then, with no activity and no lock, suspends the class objects and looks
// at the count once more: still 0, it posts WM_QUIT; an activation that slipped in
// makes it resume the class objects and wait again. Times come from the replaceable
// clock (platform/kernel/Clock.h).

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/Handle.h"
#include "platform/wintypes.h"

class CDbServerModule {
 public:
  // The switches, each after '-' or '/' in any case.
  enum class Command { Serve, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser };

  static constexpr DWORD kIdleTimeoutMs = 5000;
  // After the class objects are revoked, before COM goes (delayed shutdown).
  static constexpr DWORD kPauseMs = 1000;

  // `modulePath` is the program's path that the registration writes.
  explicit CDbServerModule(std::wstring modulePath);
  virtual ~CDbServerModule();
  CDbServerModule(const CDbServerModule&) = delete;
  CDbServerModule& operator=(const CDbServerModule&) = delete;

  // The command of a command line (the words after the program's name); other tokens
  // are ignored.
  static Command parseCommandLine(const std::vector<std::wstring>& words);

  // Initialises COM, then registers, removes or serves as the words say, and
  // uninitialises COM: S_OK or the first failing HRESULT.
  HRESULT winMain(const std::vector<std::wstring>& words);

  // Serves until the idle quit; the calling thread is the main thread and needs COM.
  HRESULT run();

  // Runs on the main thread once the class object is live, before the wait for the
  // quit; a failure ends the run with it (the class object revoked).
  void setServingHandler(std::function<HRESULT()> handler) { servingHandler_ = std::move(handler); }

  // The thread id of the serving main thread, 0 when none serves.
  DWORD mainThreadId() const noexcept { return mainThreadId_.load(); }

 protected:
  // The monitor's suspension of the class objects; a seam for tests that let an
  // activation slip in right after it.
  virtual HRESULT suspendClassObjects();

 private:
  class IdleMonitor;

  // The idle handler of the module lock count.
  void onIdle() noexcept;

  const std::wstring modulePath_;
  std::function<HRESULT()> servingHandler_;
  std::atomic<DWORD> mainThreadId_{0};
  std::atomic<bool> activity_{false};
  // Made before the monitor starts and closed after it has ended; set by onIdle.
  UniqueHandle idleEvent_;
};
