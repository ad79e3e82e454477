#pragma once
// The base class of every long-running thread of the system. A derived class gives
// the body (execute); run starts it on a thread of its own. A body loops until
// isTerminated, waiting on getTerminationEvent beside its own objects, and every
// derived destructor calls shutDown first, before it frees what the body uses.
//
// A thread may be run again once its body has returned (after shutDown, or on its
// own). A thread constructed with deleteWhenDone is destroyed by the library, through
// its virtual destructor, once its body has returned; its creator keeps no pointer to
// it after a successful run (runSelfDeleting hands the ownership over).

#include <memory>
#include <string>

#include "platform/kernel/Handle.h"
#include "platform/wintypes.h"

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

class Thread {
 public:
  // `name` is shown as the system thread name (its first 15 bytes) when not empty.
  Thread(bool deleteWhenDone, const std::string& name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Shuts the thread down if a derived destructor has not done so.
  virtual ~Thread();

  // Sets or clears the termination request; setting it signals the termination event.
  virtual void setTerminated(bool terminated);

  // Starts a thread that calls execute and returns true, with getId valid. True at
  // once, doing nothing, while the body runs. False when no thread could be made,
  // with the reason as the last error. Each new start clears the termination request.
  bool run();

  // Takes ownership of a thread made with deleteWhenDone and runs it; on failure the
  // thread is destroyed here and false returned (the last error says why).
  static bool runSelfDeleting(std::unique_ptr<Thread> thread);

  // A Windows thread priority (THREAD_PRIORITY_*), applied now when the body runs and
  // at every later start. False with the last error when the value is not one of them
  // (ERROR_INVALID_PARAMETER) or the system refuses it (raising a priority again
  // needs the right to do so).
  bool setPriority(int priority);

  // Returns when the body has returned (at once when it does not run, or when called
  // from the body itself).
  void waitFor();

  // The system id of the thread of the latest run (0 before the first).
  DWORD getId() const;

  bool isTerminated() const noexcept;
  const std::string& getName() const noexcept { return name_; }

 protected:
  // The thread body.
  virtual void execute() = 0;

  // Requests the end (isTerminated becomes true, the termination event is signalled)
  // and returns once the body has returned. From the body itself it only requests.
  void shutDown();

  // The manual-reset event that shutDown and setTerminated(true) signal.
  HANDLE getTerminationEvent() const noexcept { return terminationEvent_.get(); }

 private:
  struct Control;
  static void body(Thread* thread, std::shared_ptr<Control> control);
  void requestEnd(bool terminated) noexcept;

  const bool deleteWhenDone_;
  const std::string name_;
  UniqueHandle terminationEvent_;
  std::shared_ptr<Control> control_;
};

// Tells whether the calling thread is one of the system's own threads.
class ThreadLocalStorageHelper {
 public:
  // True on every thread started through Thread::run, false on all others.
  bool isMyThread() const noexcept;
};

ThreadLocalStorageHelper& threadLocalStorageHelper() noexcept;
