/*
 * Keeps each service's state and locks in small files of the user's private folder. Every access
 * opens its file through openServiceFile, which checks what it opened before handing it out. The
 * host lock shows whether a supervisor lives, and the state text is believed only while that lock
 * is taken. Locks belong to the open descriptors, so closing one, also by the end of its process,
 * frees its lock.
 */
#include "platform/services/ServiceState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/TempFiles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

using vesk::files::UniqueFd;

namespace services {
namespace {

std::string fileName(const std::string& name, const char* kind) {
  // Service names hold no "/" (isValidServiceName); "%" is escaped so that names map
  // one to one.
  std::string result = "service.";
  // For example, "a%b" with kind "state" gives "service.a%25b.state".
  for (const char c : name) {
    if (c == '%')
      result += "%25";
    else
      result += c;
  }
  return result + "." + kind;
}

bool lockFile(int fd, int operation) {
  // A signal may interrupt a waiting flock; the wait then starts again.
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

UniqueFd openServiceFile(const std::string& name, const char* kind) {
  const UniqueFd folder(tempfiles::detail::openPrivateFolder());
  if (!folder) return {};
  UniqueFd file(::openat(folder.get(), fileName(name, kind).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    // O_NOFOLLOW makes the open fail with ELOOP when the name is a symbolic link.
    if (errno == ELOOP)
      SetLastError(ERROR_ACCESS_DENIED);
    else
      setLastErrorFromErrno();
    return {};
  }
  struct stat status {};
  // The checks use the open descriptor and not the name, so they hold for the very file that is
  // returned. A link count other than 1 means that the file has another name or none.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      status.st_nlink != 1) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  if ((status.st_mode & 0777) != 0600 && ::fchmod(file.get(), 0600) != 0) {
    setLastErrorFromErrno();
    return {};
  }
  return file;
}

ServiceState readServiceState(const std::string& name) {
  ServiceState result;
  const UniqueFd host = openServiceFile(name, "host");
  // The host's lock is free: no host runs, whatever the state file says.
  if (!host || ::flock(host.get(), LOCK_SH | LOCK_NB) == 0) return result;
  const UniqueFd file = openServiceFile(name, "state");
  if (!file || !lockFile(file.get(), LOCK_SH)) return result;
  // One byte less than the buffer is read, so the text always ends in a zero for sscanf.
  char text[96] = {};
  const ssize_t count = ::pread(file.get(), text, sizeof text - 1, 0);
  ::flock(file.get(), LOCK_UN);
  unsigned state = 0;
  unsigned processId = 0;
  int hostId = 0;
  // The result is filled only from a complete line with a state from 1 to 7; otherwise it stays
  // stopped.
  if (count > 0 && std::sscanf(text, "%u %u %d", &state, &processId, &hostId) == 3 && state >= 1 && state <= 7) {
    result.state = state;
    result.processId = processId;
    result.hostId = hostId;
  }
  return result;
}

bool writeServiceState(const std::string& name, const ServiceState& state) {
  const UniqueFd file = openServiceFile(name, "state");
  if (!file) return false;
  if (!lockFile(file.get(), LOCK_EX)) {
    setLastErrorFromErrno();
    return false;
  }
  // The longest line has 34 characters: two numbers of 10 digits, one of 11 with its sign, two
  // spaces and the line feed.
  char text[96];
  const int length = std::snprintf(text, sizeof text, "%u %u %d\n", static_cast<unsigned>(state.state),
                                   static_cast<unsigned>(state.processId), static_cast<int>(state.hostId));
  // Truncating first leaves no tail of a longer old line. The exclusive lock hides the empty
  // moment from readers.
  const bool written = ::ftruncate(file.get(), 0) == 0 && ::pwrite(file.get(), text, length, 0) == length;
  if (!written) setLastErrorFromErrno();
  ::flock(file.get(), LOCK_UN);
  return written;
}

bool HostLock::acquire(const std::string& name) {
  UniqueFd file = openServiceFile(name, "host");
  if (!file) return false;
  // A reader tests the lock for a moment now and then; a host holds it for good.
  for (int attempt = 0; ::flock(file.get(), LOCK_EX | LOCK_NB) != 0; ++attempt) {
    // 200 pauses of 5 ms give a passing reader, or a host about to end, roughly one second to let
    // go.
    if (attempt == 200) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    ::usleep(5000);
  }
  file_ = std::move(file);
  return true;
}

ControlLock::ControlLock(const std::string& name) {
  UniqueFd file = openServiceFile(name, "control");
  // On failure file_ stays empty, so the caller has to ask held() before relying on the lock.
  if (file && lockFile(file.get(), LOCK_EX)) file_ = std::move(file);
}

}  // namespace services
