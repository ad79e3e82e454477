/*
 * Writes the daemon's messages to standard error and to a log file held in one process-wide
 * descriptor. The mutex guards that descriptor and keeps lines from different threads apart.
 * report writes to both places, note only to the file; until openDaemonLog has succeeded, and
 * again after closeDaemonLog, the file part does nothing.
 */
#include "platform/searchd/DaemonLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace vesk::searchd {
namespace {

std::mutex logMutex;
int logFd = -1;  // guarded by logMutex

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up without telling the caller, so a full disk loses log text but does not fail the
    // operation being reported.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void openDaemonLog(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::error_code error;
  // Must precede the open, which then starts a new file; the rename replaces an earlier ".1".
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)) &&
      std::filesystem::file_size(file, error) > kMaxLogBytes)
    std::filesystem::rename(file, std::filesystem::path(file).concat(".1"), error);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the log file " + file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const std::lock_guard guard(logMutex);
  // Swapped only after the new file is open, so a failed reopening leaves the previous log in use.
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
}

void closeDaemonLog() {
  const std::lock_guard guard(logMutex);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

namespace {

// Needs logMutex.
void writeToFile(const std::string& line) {
  if (logFd < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The stamp takes 24 characters and the terminating null.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC ", &utc);
  writeAll(logFd, stamp + line);
}

}  // namespace

void report(const std::string& text) {
  const std::string line = "vesk-searchd: " + text + "\n";
  const std::lock_guard guard(logMutex);
  writeAll(STDERR_FILENO, line);
  writeToFile(line);
}

void note(const std::string& text) {
  const std::lock_guard guard(logMutex);
  writeToFile("vesk-searchd: " + text + "\n");
}

}  // namespace vesk::searchd
