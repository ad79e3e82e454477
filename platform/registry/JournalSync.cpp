/*
 * Gathers the paths of written files in a set and syncs them from one background thread, which the
 * first add starts. After waking, the thread waits for kDelay, so many writes to one file cost one
 * sync. The destructor stops and joins the thread, then syncs what is left.
 */
#include "platform/registry/JournalSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/files/UniqueFd.h"

namespace registry {
namespace {

constexpr auto kDelay = std::chrono::seconds(1);

void syncFile(const std::filesystem::path& file) {
  // A file that cannot be opened, such as one removed meanwhile, is skipped.
  const vesk::files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd) ::fdatasync(fd.get());
}

class Syncer {
 public:
  static Syncer& instance() {
    static Syncer syncer;
    return syncer;
  }

  void add(const std::filesystem::path& file) {
    std::lock_guard guard(mutex_);
    pending_.insert(file);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  ~Syncer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // The thread has been joined, so it no longer touches the set.
    for (const auto& file : pending_) syncFile(file);
  }

 private:
  Syncer() = default;

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) break;
      wake_.wait_for(lock, kDelay, [this] { return stopping_; });
      std::set<std::filesystem::path> files;
      files.swap(pending_);
      // Syncing may be slow; add must not wait for the disk.
      lock.unlock();
      for (const auto& file : files) syncFile(file);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::filesystem::path> pending_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;                       // started under mutex_
};

}  // namespace

void syncSoon(const std::filesystem::path& file) { Syncer::instance().add(file); }

}  // namespace registry
