#pragma once
// Starting other programs. A program and its arguments are given apart and would reach
// the program as they are: there is no command text to split and no shell. The
// programs the system starts (the shell of the start-up registration, the mail client
// after a migration) have no counterpart on this system, so the launcher is a stand-in:
// it records every start and every wait and answers as scripted, by default "started
// and ended at once". A scripted time-out is answered at once; the wait's limit is
// recorded.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Wait.h"
#include "platform/winerror.h"

class ProcessLauncher {
 public:
  // How the next start goes.
  struct Answer {
    DWORD startError = ERROR_SUCCESS;  // not ERROR_SUCCESS: the start fails with this code
    bool endsInTime = true;            // whether a wait sees the program end
  };

  // One start, as asked, with the limits of the waits made on it (milliseconds).
  struct Launch {
    std::wstring program;
    std::vector<std::wstring> arguments;
    DWORD startError = ERROR_SUCCESS;
    std::vector<DWORD> waits;
  };

  // A started program. Dropping it closes its handles; the program itself goes on.
  class Process {
   public:
    // WAIT_OBJECT_0 once the program has ended, WAIT_TIMEOUT when it did not end within
    // `milliseconds`.
    DWORD waitForEnd(DWORD milliseconds);

   private:
    friend class ProcessLauncher;
    Process(ProcessLauncher& launcher, std::size_t generation, std::size_t index, bool endsInTime)
        : launcher_(launcher), generation_(generation), index_(index), endsInTime_(endsInTime) {}

    ProcessLauncher& launcher_;
    std::size_t generation_;  // the launcher's record it belongs to
    std::size_t index_;
    bool endsInTime_;
  };

  // The process's launcher.
  static ProcessLauncher& instance();

  // Starts `program` with `arguments`: ERROR_SUCCESS with the process in `process`, or
  // the system's error code with `process` empty.
  DWORD start(const std::wstring& program, const std::vector<std::wstring>& arguments,
              std::unique_ptr<Process>& process);

  // The answers of the next starts, in order, after those already queued.
  void script(Answer answer);
  // Every start so far.
  std::vector<Launch> launches() const;
  // Forgets the starts and the queued answers.
  void reset();

 private:
  ProcessLauncher() = default;

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;    // guarded by mutex_
  std::vector<Launch> launches_;  // guarded by mutex_
  std::size_t generation_ = 0;    // guarded by mutex_; counts the resets
};
