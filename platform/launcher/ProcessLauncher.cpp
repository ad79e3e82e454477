/*
 * Records each requested launch and answers it from a queue of scripted results, without starting
 * a program.
 */
#include "platform/launcher/ProcessLauncher.h"

ProcessLauncher& ProcessLauncher::instance() {
  static ProcessLauncher launcher;
  return launcher;
}

DWORD ProcessLauncher::start(const std::wstring& program, const std::vector<std::wstring>& arguments,
                             std::unique_ptr<Process>& process) {
  process.reset();
  Answer answer;
  std::size_t index = 0;
  std::size_t generation = 0;
  {
    const std::lock_guard guard(mutex_);
    // With no scripted answer left, the default Answer applies.
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    index = launches_.size();
    generation = generation_;
    // Recorded before the error check, so failed starts are listed too.
    launches_.push_back({program, arguments, answer.startError, {}});
  }
  if (answer.startError != ERROR_SUCCESS) return answer.startError;
  process.reset(new Process(*this, generation, index, answer.endsInTime));
  return ERROR_SUCCESS;
}

// Returns at once whatever the timeout, which is only noted in the launch's record.
DWORD ProcessLauncher::Process::waitForEnd(DWORD milliseconds) {
  {
    const std::lock_guard guard(launcher_.mutex_);
    // After reset() the index may lie past the end or name a later launch, so a Process of an
    // older generation records nothing.
    if (generation_ == launcher_.generation_) launcher_.launches_[index_].waits.push_back(milliseconds);
  }
  return endsInTime_ ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void ProcessLauncher::script(Answer answer) {
  const std::lock_guard guard(mutex_);
  answers_.push_back(answer);
}

std::vector<ProcessLauncher::Launch> ProcessLauncher::launches() const {
  const std::lock_guard guard(mutex_);
  return launches_;
}

void ProcessLauncher::reset() {
  const std::lock_guard guard(mutex_);
  answers_.clear();
  launches_.clear();
  ++generation_;
}
