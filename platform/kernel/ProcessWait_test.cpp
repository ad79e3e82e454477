/*
 * Stresses the moment between building a list of handles and blocking on it. A waiter thread waits
 * on a stop event, a change event and the listed processes, while the test adds a sleeping child,
 * signals the change and kills the child at once. The mutex guards the shared list, and the
 * counter tells the test that an end was noticed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Wait.h"
#include "platform/testing/WaitBound.h"

extern char** environ;

namespace {

pid_t spawnSleeper() {
  pid_t pid = -1;
  char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
  EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// A waiter that keeps waiting on a list of process handles, as a process watcher does,
// must see a process that ends just while it enters a new wait.
TEST(ProcessWait, EndWhileEnteringTheWaitIsSeen) {
  const UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::mutex mutex;
  std::vector<HANDLE> processes;
  std::atomic<int> ended{0};
  std::thread waiter([&] {
    for (;;) {
      std::vector<HANDLE> handles{stop.get(), changed.get()};
      {
        const std::lock_guard guard(mutex);
        handles.insert(handles.end(), processes.begin(), processes.end());
      }
      const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
      if (result == WAIT_OBJECT_0) return;
      // Index 1 is the change event, which just restarts the loop to copy the list again. With one
      // process listed there are 3 handles, and index 2 is that process.
      if (result < WAIT_OBJECT_0 + 2 || result >= WAIT_OBJECT_0 + handles.size()) continue;
      const std::lock_guard guard(mutex);
      // Taken off the list before it is closed, under the mutex, so the next copy holds no closed
      // handle.
      std::erase(processes, handles[result - WAIT_OBJECT_0]);
      CloseHandle(handles[result - WAIT_OBJECT_0]);
      ++ended;
    }
  });

  int missed = 0;
  for (int round = 0; round < 150 && missed == 0; ++round) {
    const pid_t child = spawnSleeper();
    {
      const std::lock_guard guard(mutex);
      processes.push_back(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child)));
    }
    // Read before the kill, so this round's end cannot already be included.
    const int before = ended;
    // Wakes the waiter just before the kill, so the child dies about when the waiter goes back
    // into its wait.
    SetEvent(changed.get());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    while (ended == before && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended == before) ++missed;
  }
  SetEvent(stop.get());
  waiter.join();
  EXPECT_EQ(missed, 0);
  for (HANDLE process : processes) CloseHandle(process);
}

}  // namespace
