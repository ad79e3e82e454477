/*
 * Turns SIGTERM and SIGINT into calls of a handler on an ordinary thread by way of a pipe. The
 * signal handler only writes a byte; watch() sleeps in poll, reads the bytes and calls onQuit_.
 * The destructor ends the thread with a different byte, then joins it and closes the pipe.
 */
#include "platform/system/QuitSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The write end of the live object's pipe, -1 without one.
std::atomic<int> signalPipe{-1};

constexpr char kSignalled = 's';
constexpr char kEnd = 'e';

extern "C" void onQuitSignal(int) {
  // The interrupted code may be about to read errno, so the write must not change it.
  const int saved = errno;
  if (const int fd = signalPipe.load(); fd >= 0) {
    const char byte = kSignalled;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit) : onQuit_(std::move(onQuit)) {
  // Non-blocking, so that a full pipe cannot hang the signal handler. Without a pipe no signal is
  // taken over.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalPipe = pipe_[1];
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previousTerm_);
  ::sigaction(SIGINT, &action, &previousInt_);
  thread_ = std::thread([this] { watch(); });
}

QuitSignals::~QuitSignals() {
  if (pipe_[1] < 0) return;
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  ::sigaction(SIGINT, &previousInt_, nullptr);
  signalPipe = -1;
  const char byte = kEnd;
  while (::write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void QuitSignals::watch() {
  pollfd ready{pipe_[0], POLLIN, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char bytes[16];
    const ssize_t n = ::read(pipe_[0], bytes, sizeof bytes);
    if (n <= 0) continue;
    bool signalled = false;
    for (ssize_t i = 0; i < n; ++i) {
      // The end byte wins over signal bytes read with it. Otherwise signals read together give one
      // call.
      if (bytes[i] == kEnd) return;
      signalled = true;
    }
    if (signalled && onQuit_) onQuit_();
  }
}
