/*
 * Tells callers once when a registry key changes. Arming a watch stores the key's current stamps;
 * a later check compares them with the hive's, and a difference removes the watch and runs its
 * signal. Checks come from checkWatches and from a background thread that follows the hive folders
 * through inotify, while fireWatchesOf fires the watches of a handle without comparing. One
 * recursive mutex guards the watches and the folder table, and signals run while it is held.
 */
#include "platform/registry/ChangeWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/kernel/Event.h"
#include "platform/winerror.h"

namespace registry {
namespace {

constexpr DWORD kFilterBits =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

// What a watch compares: the latest stamps of the kinds of change it was asked for.
struct Stamps {
  std::uint64_t values = 0, names = 0, security = 0;
  bool operator==(const Stamps&) const = default;
};

// Keeps the largest stamp of each kind over the key and, when asked, the keys below it. A change
// shows only if it moves that maximum: with value stamps 4 and 9 the result is 9, and a new stamp
// of 10 shows where 7 would not. So this relies on new stamps being larger than earlier ones.
void collect(const Key& key, bool subtree, Stamps& stamps) {
  stamps.values = std::max(stamps.values, key.valuesStamp);
  stamps.names = std::max(stamps.names, key.namesStamp);
  stamps.security = std::max(stamps.security, key.securityStamp);
  if (subtree)
    for (const auto& subkey : key.subkeys) collect(*subkey, true, stamps);
}

// Kinds not asked for stay 0 on both sides of the comparison and so cannot fire the watch: stamps
// of 7 for values and 9 for names give 7 and 0 when only REG_NOTIFY_CHANGE_LAST_SET is set.
// Attribute changes share the security stamp.
Stamps stampsOf(const Key& key, bool subtree, DWORD filter) {
  Stamps all;
  collect(key, subtree, all);
  Stamps chosen;
  if (filter & REG_NOTIFY_CHANGE_LAST_SET) chosen.values = all.values;
  if (filter & REG_NOTIFY_CHANGE_NAME) chosen.names = all.names;
  if (filter & (REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_CHANGE_ATTRIBUTES)) chosen.security = all.security;
  return chosen;
}

// One armed request, good for one firing. The handle serves only to fire on closing; the key
// itself is found again through the location at each check.
struct Watch {
  std::uintptr_t handle;
  KeyLocation location;
  bool subtree;
  DWORD filter;
  Stamps seen;
  ChangeSignal signal;
};

class Watcher {
 public:
  static Watcher& instance() {
    static Watcher watcher;
    return watcher;
  }

  // The eventfd takes an eight-byte count, and any count in it ends the poll in run(). The thread
  // is joined before the descriptors are closed, because it still polls them until then.
  ~Watcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
  }

  LONG arm(std::uintptr_t handle, KeyLocation location, bool subtree, DWORD filter, ChangeSignal signal) {
    std::lock_guard guard(mutex_);
    // A handle closed since it was looked up has fired its watches already: the
    // closing removes the handle before it fires, so either this sees it gone or the
    // firing sees this watch.
    KeyLocation current;
    if (locateHandle(reinterpret_cast<HKEY>(handle), current) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
    // Watch the folder first, so that no change made after the snapshot is missed.
    const LONG status = watchFolder(location.hive->folder());
    if (status != ERROR_SUCCESS) return status;
    Stamps seen;
    // A key already gone gives ERROR_KEY_DELETED and no watch is stored; the folder stays watched
    // for later calls.
    const LONG read = location.hive->read([&](const Tree& tree) -> LONG {
      const Key* key = findKey(tree, location);
      if (key == nullptr) return ERROR_KEY_DELETED;
      seen = stampsOf(*key, subtree, filter);
      return ERROR_SUCCESS;
    });
    if (read != ERROR_SUCCESS) return read;
    watches_.push_back(Watch{handle, std::move(location), subtree, filter, seen, std::move(signal)});
    return ERROR_SUCCESS;
  }

  // Signals run under the lock, so that a change checked by two threads at once has
  // signalled its watches before either check returns. They run after the walk over
  // the list, since a signal may arm or fire watches itself.
  void check(const std::filesystem::path& folder, Root root) {
    std::lock_guard guard(mutex_);
    std::vector<ChangeSignal> due;
    for (auto at = watches_.begin(); at != watches_.end();) {
      const Hive& hive = *at->location.hive;
      if (hive.root() != root || hive.folder() != folder) {
        ++at;
        continue;
      }
      // A key that is no longer in the tree counts as changed. When the hive cannot be read,
      // nothing is known and the watch stays armed.
      bool changed = false;
      const LONG status = at->location.hive->read([&](const Tree& tree) -> LONG {
        const Key* key = findKey(tree, at->location);
        changed = key == nullptr || !(stampsOf(*key, at->subtree, at->filter) == at->seen);
        return ERROR_SUCCESS;
      });
      if (status == ERROR_SUCCESS && changed) {
        due.push_back(std::move(at->signal));
        at = watches_.erase(at);
      } else {
        ++at;
      }
    }
    for (const ChangeSignal& signal : due) signal();
  }

  // Fires whatever the stamps say, and all watches of the handle, as a closed handle can have
  // several.
  void fireHandle(std::uintptr_t handle) {
    std::lock_guard guard(mutex_);
    std::vector<ChangeSignal> due;
    for (auto at = watches_.begin(); at != watches_.end();) {
      if (at->handle == handle) {
        due.push_back(std::move(at->signal));
        at = watches_.erase(at);
      } else {
        ++at;
      }
    }
    for (const ChangeSignal& signal : due) signal();
  }

 private:
  Watcher() = default;

  // Called with the mutex held. The first call makes both descriptors before it starts the thread,
  // which reads them without the lock. A folder already in the table needs no second inotify
  // watch.
  LONG watchFolder(const std::filesystem::path& folder) {
    if (inotify_ < 0) {
      inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (inotify_ < 0 || wake_ < 0) return ERROR_NOT_ENOUGH_MEMORY;
      thread_ = std::thread([this] { run(); });
    }
    for (const auto& [wd, watched] : folders_)
      if (watched == folder) return ERROR_SUCCESS;
    std::error_code error;
    // inotify can only watch a folder that exists. Errors of these steps are not looked at here:
    // if the folder is still missing, adding the watch fails and reports it.
    if (!std::filesystem::exists(folder, error)) {
      std::filesystem::create_directories(folder, error);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    // A file replaced by a rename shows as IN_MOVED_TO, one written in place as IN_CLOSE_WRITE.
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    if (wd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    folders_[wd] = folder;
    return ERROR_SUCCESS;
  }

  void run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is looked at first, so shutdown does not wait for pending events to be
      // handled.
      if (fds[1].revents != 0) return;
      std::vector<std::pair<std::filesystem::path, Root>> changed;
      // Reads until the non-blocking descriptor is empty, gathering the hives first so that a
      // burst of events costs one check for each hive.
      for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard guard(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          // Events vary in size: the fixed part of 16 bytes and then len bytes of padded name, so
          // a len of 16 moves on by 32. The step is taken before the continues below, which would
          // otherwise loop on the same event.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->mask & IN_Q_OVERFLOW) {
            // Events were dropped: any hive of any watched folder may have changed.
            for (const auto& [wd, watched] : folders_)
              for (Root root : {Root::ClassesRoot, Root::CurrentUser, Root::LocalMachine})
                changed.emplace_back(watched, root);
            continue;
          }
          auto folder = folders_.find(event->wd);
          if (folder == folders_.end()) continue;
          // The kernel has dropped this watch, for example because the folder was deleted. Without
          // its entry the next arm for that folder adds a new one.
          if (event->mask & IN_IGNORED) {
            folders_.erase(folder);
            continue;
          }
          // No name means that the event is about the folder itself, not a file in it.
          if (event->len == 0) continue;
          const std::string name = event->name;
          for (Root root : {Root::ClassesRoot, Root::CurrentUser, Root::LocalMachine})
            if (name == std::string(rootName(root)) + ".hive" || name == std::string(rootName(root)) + ".journal")
              changed.emplace_back(folder->second, root);
        }
      }
      // unique drops only neighbours that are equal, hence the sort.
      std::sort(changed.begin(), changed.end());
      changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
      for (const auto& [folder, root] : changed) check(folder, root);
    }
  }

  std::recursive_mutex mutex_;  // a signal may arm a new watch
  std::list<Watch> watches_;
  // From inotify watch descriptor to folder; guarded by mutex_.
  std::map<int, std::filesystem::path> folders_;
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

// At least one kind of change must be asked for: REG_NOTIFY_THREAD_AGNOSTIC is accepted beside one
// but refused alone, and is masked off before arming. The handle must have been opened with
// KEY_NOTIFY.
LONG watchKeyChange(HKEY key, bool watchSubtree, DWORD filter, ChangeSignal signal) {
  if ((filter & ~(kFilterBits | REG_NOTIFY_THREAD_AGNOSTIC)) != 0 || (filter & kFilterBits) == 0 || !signal)
    return ERROR_INVALID_PARAMETER;
  KeyLocation location;
  LONG status = locateHandle(key, location);
  if (status != ERROR_SUCCESS) return status;
  if ((location.access & KEY_NOTIFY) == 0) return ERROR_ACCESS_DENIED;
  return Watcher::instance().arm(reinterpret_cast<std::uintptr_t>(key), std::move(location), watchSubtree,
                                 filter & kFilterBits, std::move(signal));
}

// Signals that become due run on the calling thread, before this returns.
void checkWatches(const Hive& hive) { Watcher::instance().check(hive.folder(), hive.root()); }

void fireWatchesOf(HKEY key) { Watcher::instance().fireHandle(reinterpret_cast<std::uintptr_t>(key)); }

}  // namespace registry

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  try {
    if (asynchronous) {
      if (event == nullptr) return ERROR_INVALID_PARAMETER;
      return registry::watchKeyChange(key, watchSubtree != FALSE, filter, [event] { SetEvent(event); });
    }
    // Shared with the signal, which holds its own reference, so the state outlives this call if
    // the signalling thread is still inside notify_all when the waiter returns.
    struct Done {
      std::mutex mutex;
      std::condition_variable changed;
      bool fired = false;
    };
    auto done = std::make_shared<Done>();
    const LONG status = registry::watchKeyChange(key, watchSubtree != FALSE, filter, [done] {
      std::lock_guard lock(done->mutex);
      done->fired = true;
      done->changed.notify_all();
    });
    if (status != ERROR_SUCCESS) return status;
    std::unique_lock lock(done->mutex);
    // The flag covers a signal that fired before the wait began. There is no time limit, but
    // closing the handle through fireWatchesOf also ends the wait, with ERROR_SUCCESS.
    done->changed.wait(lock, [&] { return done->fired; });
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
