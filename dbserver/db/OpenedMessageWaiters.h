#pragma once
// The waiters through which an opening of a root message gets its access, and the
// entry lock of a message held by the hard side.
//
// The entry lock is re-entrant and owned by an opener (the token of the opening
// connection), not by a thread: openings run on pooled workers and the last release
// of a guard runs on whatever thread drops it. A further hard opening by the owner
// joins at once, another opener waits, and any thread may leave the lock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace detail {

// Who opened a message: the identity of the opening connection, never dereferenced.
using OpenerToken = const void*;

class EntryLock {
 public:
  // Whether enter would not wait: the lock is free or held by the opener.
  bool canEnter(OpenerToken opener);
  // Enters once more for the opener, waiting (without a time limit) while another
  // opener holds the lock.
  void enter(OpenerToken opener);
  // Leaves one entry; from any thread.
  void leave();
  // Waits (without a time limit) until nobody holds the lock.
  void waitUntilFree();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  OpenerToken owner_ = nullptr;  // guarded by mutex_
  std::uint64_t depth_ = 0;      // entries of the owner; guarded by mutex_
};

class WaiterBase {
 public:
  virtual ~WaiterBase() = default;
  // True once access is there; false for an immediate refusal.
  virtual bool wait() = 0;
  virtual bool isRefused() const = 0;
  virtual bool isImmediate() const = 0;
};

// The answer of a soft opening, or of any opening that needs no lock: granted or
// refused at once.
class FakeWaiterObject : public WaiterBase {
 public:
  explicit FakeWaiterObject(bool refused) : refused_(refused) {}

  bool wait() override { return !refused_; }
  bool isRefused() const override { return refused_; }
  bool isImmediate() const override { return true; }

 private:
  const bool refused_;
};

// A waiter on a message's entry lock. A granted one enters the lock for its opener
// and holds it until it is destroyed (that is how the hard side holds a message). A
// refused one waits until the lock is free and holds nothing: its owner then asks for
// access again, so a refusal can never be turned into access beside the holder.
class RealWaiterObject : public WaiterBase {
 public:
  RealWaiterObject(std::shared_ptr<EntryLock> lock, OpenerToken opener, bool refused)
      : lock_(std::move(lock)), opener_(opener), refused_(refused) {}
  ~RealWaiterObject() override;
  RealWaiterObject(const RealWaiterObject&) = delete;
  RealWaiterObject& operator=(const RealWaiterObject&) = delete;

  bool wait() override;
  bool isRefused() const override { return refused_; }
  bool isImmediate() const override { return false; }

 private:
  const std::shared_ptr<EntryLock> lock_;  // outlives a removed state
  const OpenerToken opener_;
  const bool refused_;
  std::mutex mutex_;
  bool acquired_ = false;  // the lock is entered; guarded by mutex_
};

// A real waiter on the lock for the hard kind (2), a fake one for every other kind.
std::shared_ptr<WaiterBase> makeWaiter(const std::shared_ptr<EntryLock>& lock, int connectionKind, OpenerToken opener,
                                       bool refused);

}  // namespace detail
