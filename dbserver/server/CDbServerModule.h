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
// makes it resume the class objects and wait again. The store provider stand-in's
// sessions take part (setSessionHandlers): before the monitor looks at the count it
// stops taking sessions, each of which holds a lock, and takes them again when one
// slipped in; so a session either keeps the backend or reaches the next one.
//
// The run holds one lock from its start until it serves (the serving handler has run),
// so a backend that nobody uses ends through the idle quit too. Times come from the
// replaceable clock (platform/kernel/Clock.h).

#include <atomic>
#include <functional>
#include <mutex>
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

  // The stand-in's part in the monitor's suspend: `suspend` stops taking sessions,
  // `resume` takes them again.
  void setSessionHandlers(std::function<void()> suspend, std::function<HRESULT()> resume) {
    suspendSessions_ = std::move(suspend);
    resumeSessions_ = std::move(resume);
  }

  // Ends the run as the idle quit does (for SIGTERM and SIGINT), from any thread: the
  // class objects suspended and WM_QUIT posted to the main thread; a run that has not
  // reached its message loop yet ends before it.
  void quit() noexcept;
  bool quitRequested() const noexcept { return quitting_.load(); }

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
  std::function<void()> suspendSessions_;
  std::function<HRESULT()> resumeSessions_;
  // Orders the monitor's suspend step and quit.
  std::mutex suspendMutex_;
  std::atomic<bool> quitting_{false};
  std::atomic<DWORD> mainThreadId_{0};
  std::atomic<bool> activity_{false};
  // Made before the monitor starts and closed after it has ended; set by onIdle.
  UniqueHandle idleEvent_;
};
