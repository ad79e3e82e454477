#pragma once
// The module lock count: every live COM object of the process holds one lock from its
// construction to its destruction, and IClassFactory::LockServer adds its own. The
// server's idle shutdown watches the count reach zero.

#include <functional>

#include "platform/wintypes.h"

class ComModule {
 public:
  // Both return the count after the change.
  static LONG lock() noexcept;
  static LONG unlock() noexcept;
  static LONG lockCount() noexcept;

  // Runs on the unlocking thread each time an unlock brings the count to zero (no
  // lock of the module is held while it runs; it must not throw). An empty handler
  // removes it.
  static void setIdleHandler(std::function<void()> handler);
};

// One module lock for the lifetime of the holder.
class ModuleLockHolder {
 public:
  ModuleLockHolder() noexcept { ComModule::lock(); }
  ModuleLockHolder(const ModuleLockHolder&) noexcept { ComModule::lock(); }
  ModuleLockHolder& operator=(const ModuleLockHolder&) noexcept { return *this; }
  ~ModuleLockHolder() { ComModule::unlock(); }
};
