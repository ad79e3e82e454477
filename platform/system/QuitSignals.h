#pragma once
// SIGTERM and SIGINT as a request to quit. While the object lives, each such signal runs
// its handler on a thread of the object's, never in the signal's own context, so that a
// program ends through the same steps as its own quit (its sockets and lock files
// removed). The signals' earlier dispositions come back when it goes. One at a time per
// process.

#include <csignal>
#include <functional>
#include <thread>

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> onQuit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void watch();

  std::function<void()> onQuit_;
  int pipe_[2] = {-1, -1};
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
  std::thread thread_;
};
