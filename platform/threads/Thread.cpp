#include "platform/threads/Thread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/kernel/Event.h"
#include "platform/kernel/ThreadId.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

thread_local bool tIsMyThread = false;

// Windows priorities as nice values (lower is more urgent).
bool niceValueOf(int priority, int& nice) noexcept {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: nice = 19; return true;
    case THREAD_PRIORITY_LOWEST: nice = 10; return true;
    case THREAD_PRIORITY_BELOW_NORMAL: nice = 5; return true;
    case THREAD_PRIORITY_NORMAL: nice = 0; return true;
    case THREAD_PRIORITY_ABOVE_NORMAL: nice = -5; return true;
    case THREAD_PRIORITY_HIGHEST: nice = -10; return true;
    case THREAD_PRIORITY_TIME_CRITICAL: nice = -20; return true;
    default: return false;
  }
}

// On Linux the nice value of PRIO_PROCESS with a thread id is that thread's own.
bool applyPriority(DWORD threadId, int priority) noexcept {
  int nice = 0;
  niceValueOf(priority, nice);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0) return true;
  setLastErrorFromErrno();
  return false;
}

// A new thread inherits its creator's nice value; it should start at its own priority.
void startAtPriority(DWORD threadId, int priority) noexcept {
  int nice = 0;
  niceValueOf(priority, nice);
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
  if (errno == 0 && current != nice) applyPriority(threadId, priority);
}

DWORD threadCreationError(const std::system_error& error) noexcept {
  const int code = error.code().value();
  return code == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32ErrorFromErrno(code);
}

}  // namespace

// What the thread object and its running body share; the body holds it to the end,
// so that it never touches the thread object after announcing that it has returned.
// A waiter joins the system thread, so that a wait ends only once the thread has ended,
// its thread-local cleanups (those of the libraries it used) included, as waiting on a
// Windows thread does; a thread nobody waits for is let go when the last owner goes.
struct Thread::Control {
  ~Control() {
    if (handle.joinable()) handle.detach();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;                   // guarded by mutex
  DWORD id = 0;                           // guarded by mutex
  int priority = THREAD_PRIORITY_NORMAL;  // guarded by mutex
  std::thread handle;                     // guarded by mutex; the latest system thread
  std::atomic<bool> terminated{false};
};

Thread::Thread(bool deleteWhenDone, const std::string& name)
    : deleteWhenDone_(deleteWhenDone),
      name_(name),
      terminationEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      control_(std::make_shared<Control>()) {
  if (!terminationEvent_) throw std::bad_alloc();
}

Thread::~Thread() { shutDown(); }

void Thread::setTerminated(bool terminated) { requestEnd(terminated); }

void Thread::requestEnd(bool terminated) noexcept {
  control_->terminated = terminated;
  if (terminated) {
    SetEvent(terminationEvent_.get());
  } else {
    ResetEvent(terminationEvent_.get());
  }
}

bool Thread::run() {
  // A self-deleting thread may be gone by the time the body has started: after the
  // start only this copy of the shared part is used.
  const std::shared_ptr<Control> control = control_;
  std::unique_lock lock(control->mutex);
  if (control->running) return true;
  requestEnd(false);
  control->running = true;
  control->id = 0;
  try {
    // A thread that ended unwaited has nothing left to join.
    if (control->handle.joinable()) control->handle.detach();
    control->handle = std::thread(&Thread::body, this, control);
  } catch (const std::system_error& error) {
    control->running = false;
    SetLastError(threadCreationError(error));
    return false;
  } catch (const std::bad_alloc&) {
    control->running = false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  control->changed.wait(lock, [&control] { return control->id != 0 || !control->running; });
  return true;
}

bool Thread::runSelfDeleting(std::unique_ptr<Thread> thread) {
  if (!thread || !thread->deleteWhenDone_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!thread->run()) return false;
  // The body owns it now and deletes it when it returns.
  static_cast<void>(thread.release());
  return true;
}

void Thread::body(Thread* thread, std::shared_ptr<Control> control) {
  tIsMyThread = true;
  {
    const std::lock_guard guard(control->mutex);
    control->id = GetCurrentThreadId();
    startAtPriority(control->id, control->priority);
    if (!thread->name_.empty()) ::pthread_setname_np(::pthread_self(), thread->name_.substr(0, 15).c_str());
    control->changed.notify_all();
  }
  thread->execute();
  // Its destructor's shutDown sees that it runs on this thread and does not wait.
  if (thread->deleteWhenDone_) delete thread;
  const std::lock_guard guard(control->mutex);
  control->running = false;
  control->changed.notify_all();
}

bool Thread::setPriority(int priority) {
  int nice = 0;
  if (!niceValueOf(priority, nice)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::lock_guard guard(control_->mutex);
  control_->priority = priority;
  if (control_->running && control_->id != 0) return applyPriority(control_->id, priority);
  return true;
}

void Thread::waitFor() {
  std::thread ended;
  {
    std::unique_lock lock(control_->mutex);
    if (control_->id == GetCurrentThreadId()) return;
    control_->changed.wait(lock, [this] { return !control_->running; });
    ended = std::move(control_->handle);
  }
  if (ended.joinable()) ended.join();
}

void Thread::shutDown() {
  requestEnd(true);
  waitFor();
}

DWORD Thread::getId() const {
  const std::lock_guard guard(control_->mutex);
  return control_->id;
}

bool Thread::isTerminated() const noexcept { return control_->terminated; }

bool ThreadLocalStorageHelper::isMyThread() const noexcept { return tIsMyThread; }

ThreadLocalStorageHelper& threadLocalStorageHelper() noexcept {
  static ThreadLocalStorageHelper helper;
  return helper;
}
