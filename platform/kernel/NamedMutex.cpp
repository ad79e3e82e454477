#include "platform/kernel/detail/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/TempFiles.h"
#include "platform/files/UniqueFd.h"
#include "platform/kernel/detail/KernelObject.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

using vesk::files::UniqueFd;

namespace vesk::kernel::detail {
namespace {

// The first byte of the lock file says whether a holder has it: '1' from the moment a
// process takes the lock until it releases it. A holder that dies leaves '1' behind
// while the kernel drops its lock, which is how the next taker learns of abandonment.
constexpr char kHeld = '1';
constexpr char kFree = '0';

// How often a wait for a mutex held in another process looks again (no event tells a
// process that a lock of another one was dropped).
constexpr long kRetryNanoseconds = 10'000'000;

class NamedMutexObject;

// The named mutexes open in this process, so that every handle of one name is one
// object here (ownership among threads is kept in the object, the lock file only
// orders processes). Guarded by openMutexesLock(), which is never held while
// kernelLock() is taken.
std::mutex& openMutexesLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::weak_ptr<NamedMutexObject>>& openMutexes() {
  static std::map<std::string, std::weak_ptr<NamedMutexObject>> mutexes;
  return mutexes;
}

class NamedMutexObject final : public KernelObject, public std::enable_shared_from_this<NamedMutexObject> {
 public:
  NamedMutexObject(std::string fileName, UniqueFd file, UniqueFd retry)
      : fileName_(std::move(fileName)), file_(std::move(file)), retry_(std::move(retry)) {}

  ~NamedMutexObject() override {
    const std::lock_guard guard(openMutexesLock());
    const auto found = openMutexes().find(fileName_);
    if (found != openMutexes().end() && found->second.expired()) openMutexes().erase(found);
  }

  bool isSignalledFor(ThreadRecord& thread) override {
    if (owner_ != nullptr) return owner_ == &thread;
    drainRetry();
    if (!locked_ && ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0) locked_ = true;
    // Held elsewhere: look again now and then while someone waits.
    if (!locked_) armRetry(true);
    return locked_;
  }

  bool acquireFor(ThreadRecord& thread) override {
    if (owner_ == nullptr) {
      thread.owned.push_back(shared_from_this());
      owner_ = &thread;
      char marker = kFree;
      const bool abandonedElsewhere = ::pread(file_.get(), &marker, 1, 0) == 1 && marker == kHeld;
      abandoned_ = abandoned_ || abandonedElsewhere;
      writeMarker(kHeld);
    }
    ++recursion_;
    return std::exchange(abandoned_, false);
  }

  int descriptor() const noexcept override { return retry_.get(); }

  void ownerEnded() noexcept override {
    owner_ = nullptr;
    recursion_ = 0;
    // The marker stays set: whoever takes the lock next sees the abandonment.
    unlock();
    wakeWaiters();
  }

  void waitEnded(ThreadRecord&) noexcept override {
    // A wait may have taken the lock file while testing and then chosen another object.
    if (owner_ == nullptr) unlock();
    armRetry(false);
  }

  bool release(ThreadRecord& thread, std::shared_ptr<KernelObject>& released) noexcept {
    if (owner_ != &thread) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--recursion_ == 0) {
      owner_ = nullptr;
      writeMarker(kFree);
      unlock();
      const auto found = std::find_if(thread.owned.begin(), thread.owned.end(),
                                      [this](const auto& object) { return object.get() == this; });
      if (found != thread.owned.end()) {
        released = std::move(*found);
        thread.owned.erase(found);
      }
      wakeWaiters();
    }
    return true;
  }

 private:
  void writeMarker(char marker) noexcept {
    if (::pwrite(file_.get(), &marker, 1, 0) == 1) ::fdatasync(file_.get());
  }

  void unlock() noexcept {
    if (locked_) ::flock(file_.get(), LOCK_UN);
    locked_ = false;
  }

  void armRetry(bool on) noexcept {
    if (retryArmed_ == on) return;
    itimerspec period{};
    if (on) {
      period.it_interval.tv_nsec = kRetryNanoseconds;
      period.it_value.tv_nsec = kRetryNanoseconds;
    }
    retryArmed_ = ::timerfd_settime(retry_.get(), 0, &period, nullptr) == 0 ? on : retryArmed_;
  }

  void drainRetry() noexcept {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const auto ignored = ::read(retry_.get(), &expirations, sizeof expirations);
  }

  const std::string fileName_;
  const UniqueFd file_;
  const UniqueFd retry_;
  ThreadRecord* owner_ = nullptr;  // guarded by kernelLock()
  unsigned long recursion_ = 0;    // guarded by kernelLock()
  bool locked_ = false;            // this process holds the lock file; guarded by kernelLock()
  bool abandoned_ = false;         // guarded by kernelLock()
  bool retryArmed_ = false;        // guarded by kernelLock()
};

bool fail(DWORD error) noexcept {
  SetLastError(error);
  return false;
}

// Opens (or makes) the lock file: never through a link, a plain file of this user,
// closed to everyone else whatever security the caller asked for.
UniqueFd openLockFile(const std::string& fileName) {
  const UniqueFd folder(tempfiles::detail::openPrivateFolder());
  if (!folder) return {};
  UniqueFd file(::openat(folder.get(), fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file) {
    if (errno == ELOOP)
      fail(ERROR_ACCESS_DENIED);
    else
      setLastErrorFromErrno();
    return {};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    setLastErrorFromErrno();
    return {};
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) {
    fail(ERROR_ACCESS_DENIED);
    return {};
  }
  if ((status.st_mode & 0777) != 0600 && ::fchmod(file.get(), 0600) != 0) {
    setLastErrorFromErrno();
    return {};
  }
  return file;
}

UniqueFd makeRetryTimer() {
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) setLastErrorFromErrno();
  return timer;
}

}  // namespace

std::optional<bool> releaseIfNamedMutexLocked(KernelObject& object, ThreadRecord& thread,
                                              std::shared_ptr<KernelObject>& released) noexcept {
  auto* const named = dynamic_cast<NamedMutexObject*>(&object);
  if (named == nullptr) return std::nullopt;
  return named->release(thread, released);
}

std::string namedMutexFileName(const std::wstring& name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result = "mutex.";
  for (const char byte : utf::wideToUtf8(name)) {
    const auto unit = static_cast<unsigned char>(byte);
    if ((unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') || (unit >= '0' && unit <= '9') || unit == '_' ||
        unit == '-' || unit == '.') {
      result += byte;
    } else {
      result += '%';
      result += kDigits[unit >> 4];
      result += kDigits[unit & 0xF];
    }
  }
  return result;
}

HANDLE createNamedMutex(BOOL initialOwner, const std::wstring& name) noexcept {
  try {
    const std::string fileName = namedMutexFileName(name);
    std::shared_ptr<NamedMutexObject> mutex;
    bool existed = false;
    {
      const std::lock_guard guard(openMutexesLock());
      if (const auto found = openMutexes().find(fileName); found != openMutexes().end()) mutex = found->second.lock();
      existed = mutex != nullptr;
    }
    if (!mutex) {
      UniqueFd file = openLockFile(fileName);
      if (!file) return nullptr;
      struct stat status {};
      existed = ::fstat(file.get(), &status) == 0 && status.st_size > 0;
      if (!existed) {
        const char marker = kFree;
        if (::pwrite(file.get(), &marker, 1, 0) != 1) {
          setLastErrorFromErrno();
          return nullptr;
        }
      }
      UniqueFd retry = makeRetryTimer();
      if (!retry) return nullptr;
      auto made = std::make_shared<NamedMutexObject>(fileName, std::move(file), std::move(retry));
      const std::lock_guard guard(openMutexesLock());
      // Another thread may have opened the same name meanwhile: one object per name.
      auto& slot = openMutexes()[fileName];
      mutex = slot.lock();
      if (mutex) {
        existed = true;
      } else {
        slot = made;
        mutex = std::move(made);
      }
    }
    const HANDLE handle = insertHandle(mutex);
    if (handle == nullptr) return nullptr;
    if (initialOwner != FALSE) {
      const std::lock_guard guard(kernelLock());
      // Windows gives ownership only to the creator of a new mutex; one held elsewhere is
      // simply opened.
      if (mutex->isSignalledFor(currentThreadRecord())) mutex->acquireFor(currentThreadRecord());
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

}  // namespace vesk::kernel::detail
