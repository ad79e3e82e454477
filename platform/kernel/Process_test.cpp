/*
 * Checks process handles against real forked children: when they become signalled, which ids
 * cannot be opened, and how the current process is treated. The child blocks on a pipe, so the
 * test decides when it ends by closing the write end. Ending and reaping are separate steps, which
 * lets a test wait on a process that has ended but still has its exit status to collect.
 */
#include "platform/kernel/Process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// A child process that ends when its pipe is closed.
class Child {
 public:
  Child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      // Reads until end of file, which comes only after the child's own copy of the write end is
      // closed as well as the parent's.
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(7);
    }
    ::close(fds[0]);
    pipe_ = fds[1];
  }
  ~Child() {
    end();
    reap();
  }

  DWORD id() const { return static_cast<DWORD>(pid_); }
  // Safe to repeat: the descriptor is set to -1, so the destructor does not close it twice.
  void end() {
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = -1;
  }
  int reap() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    // Forgets the id so that a second call neither waits again nor touches a reused id; it then
    // returns 0.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

TEST(Process, HandleIsSignalledWhenTheProcessEnds) {
  Child child;
  const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, child.id()));
  ASSERT_TRUE(process);
  EXPECT_EQ(GetProcessId(process.get()), child.id());
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), process.get(), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0));
  const UniqueHandle duplicate(copy);

  const UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE handles[] = {event.get(), process.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 50), WAIT_TIMEOUT);
  child.end();
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 20000), WAIT_OBJECT_0 + 1);
  // The duplicate refers to the same process, and the earlier wait used nothing up, so it is
  // signalled too.
  EXPECT_EQ(WaitForSingleObject(duplicate.get(), 0), WAIT_OBJECT_0);
  // Watching does not reap: the exit status stays with the parent.
  EXPECT_EQ(WEXITSTATUS(child.reap()), 7);

  // An ended process does not keep a wait-all from blocking on the rest.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 30), WAIT_TIMEOUT);
  SetEvent(event.get());
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 20000), WAIT_OBJECT_0);
}

TEST(Process, OpeningAnAbsentProcessFails) {
  Child child;
  // Saved first, because reaping resets the id to -1.
  const DWORD gone = child.id();
  child.end();
  // Until it is reaped, an ended child still occupies its id and could be opened.
  child.reap();
  for (const DWORD id : {DWORD{0}, gone, DWORD{0xFFFFFFF0}}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, id), nullptr) << id;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << id;
  }
}

TEST(Process, CurrentProcessHasAPseudoHandleAndARealOne) {
  // Closing the pseudo handle succeeds and leaves it usable, as the next check shows.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  HANDLE real = nullptr;
  // Duplicating the pseudo handle gives a real handle that can be closed; it is not signalled
  // while this process runs.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &real, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  const UniqueHandle self(real);
  EXPECT_EQ(GetProcessId(self.get()), GetCurrentProcessId());
  EXPECT_EQ(WaitForSingleObject(self.get(), 0), WAIT_TIMEOUT);
}

}  // namespace
