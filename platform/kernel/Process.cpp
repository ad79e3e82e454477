/*
 * Turns a process id into a waitable handle by holding a pidfd, which poll reports as readable
 * once the process has ended. Opening checks the id, gets the pidfd and hands it to an object that
 * goes into the handle table; waits then query that object or watch its descriptor. Ending a
 * process works on the current one alone.
 */
#include "platform/kernel/Process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernel/Handle.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/detail/ProcessObject.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

using namespace vesk::kernel::detail;

namespace {

// A process watched through its pidfd, which turns readable when the process ends.
class ProcessObject final : public KernelObject {
 public:
  // Takes ownership of the pidfd, which the destructor closes.
  ProcessObject(DWORD processId, int pidfd) : processId_(processId), pidfd_(pidfd) {}
  ~ProcessObject() override { ::close(pidfd_); }

  bool isSignalledFor(ThreadRecord&) override {
    // Remembers the end once seen, as an ended process stays signalled. The zero timeout keeps the
    // test from blocking, and a failed poll counts as still running.
    if (!ended_) {
      pollfd polled{pidfd_, POLLIN, 0};
      ended_ = ::poll(&polled, 1, 0) == 1;
    }
    return ended_;
  }
  // A wait consumes nothing here, and a process is never reported as abandoned.
  bool acquireFor(ThreadRecord&) override { return false; }
  int descriptor() const noexcept override { return pidfd_; }

  DWORD processId() const noexcept { return processId_; }

 private:
  const DWORD processId_;
  const int pidfd_;
  bool ended_ = false;
};

}  // namespace

namespace vesk::kernel::detail {

std::shared_ptr<KernelObject> openProcessObject(DWORD processId) noexcept {
  // Ids above 0x7FFFFFFF would turn negative as a pid_t: 0xFFFFFFF0 would become -16.
  if (processId == 0 || processId > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u);
  if (pidfd < 0) {
    const int error = errno;
    SetLastError(error == ESRCH || error == EINVAL ? ERROR_INVALID_PARAMETER : win32ErrorFromErrno(error));
    return nullptr;
  }
  try {
    // If the allocation throws, no object owns the pidfd yet, so the handler has to close it.
    return std::make_shared<ProcessObject>(processId, static_cast<int>(pidfd));
  } catch (const std::bad_alloc&) {
    ::close(static_cast<int>(pidfd));
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

}  // namespace vesk::kernel::detail

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) noexcept {
  std::shared_ptr<KernelObject> process = openProcessObject(processId);
  return process ? insertHandle(std::move(process)) : nullptr;
}

DWORD GetProcessId(HANDLE process) noexcept {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  const std::lock_guard guard(kernelLock());
  const auto object = findHandleOfLocked<ProcessObject>(process);
  return object ? object->processId() : 0;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept {
  // A handle that is no process gives id 0, which never equals the current id, so it ends in
  // access denied too.
  if (process != GetCurrentProcess() && GetProcessId(process) != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::_exit(static_cast<int>(exitCode));
}
