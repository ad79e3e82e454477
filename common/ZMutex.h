#pragma once
// A critical-section mutex for process-wide state, with replaceable lock operations.

#include <mutex>

namespace talvo::tiny {

class ZMutex {
 public:
  ZMutex() = default;
  ZMutex(const ZMutex&) = delete;
  ZMutex& operator=(const ZMutex&) = delete;
  virtual ~ZMutex();

  // Waits as long as needed.
  virtual void lock();
  // Enters only when no waiting is needed; true when entered (also when already held here).
  virtual bool tryLock();
  virtual void unlock();

  // Further entries to the three operations above. Each only calls its operation
  // through the table, so a derived class that replaces lock, tryLock or unlock changes
  // them too.
  virtual void enter();
  virtual void acquire();
  virtual bool tryEnter();
  virtual bool tryAcquire();
  virtual void take();
  virtual void leave();

 private:
  std::recursive_mutex section_;
};

}  // namespace talvo::tiny
