/*
 * Hands out the process state in use, an installed one or else a default built on first use, and
 * swaps installed states under a mutex of its own. That mutex is separate from the global lock,
 * which guards the default's migration flag.
 */
#include "dbserver/db/DbProcessState.h"

#include <boost/make_shared.hpp>

#include "config/Registry/RegistrySettings.h"

namespace DbProcess {

namespace {

class DefaultProcessState final : public IProcessState {
 public:
  bool isDatabaseOptimizationEnabled(DWORD bit) override {
    // A set bit switches an optimisation off: a value of 5 disables bits 1 and 4 and leaves 2
    // enabled.
    return (registrySettings::databaseOptimizationsDisabled() & bit) == 0;
  }
  bool testAndSetMigrationRunning(bool set) override {
    // Reading and setting share one hold of the lock, so of two callers passing set only the first
    // gets false.
    std::lock_guard guard(globalLock());
    const bool running = migrationRunning_;
    if (set) migrationRunning_ = true;
    return running;
  }

 private:
  bool migrationRunning_ = false;  // guarded by globalLock()
};

std::mutex& stateMutex() {
  static std::mutex mutex;
  return mutex;
}

boost::shared_ptr<IProcessState>& defaultState() {
  static boost::shared_ptr<IProcessState> state = boost::make_shared<DefaultProcessState>();
  return state;
}

boost::shared_ptr<IProcessState>& installedState() {
  static boost::shared_ptr<IProcessState> state;  // guarded by stateMutex()
  return state;
}

}  // namespace

std::recursive_mutex& globalLock() {
  static std::recursive_mutex lock;
  return lock;
}

boost::shared_ptr<IProcessState> processState() {
  std::lock_guard guard(stateMutex());
  return installedState() ? installedState() : defaultState();
}

boost::shared_ptr<IProcessState> installProcessState(boost::shared_ptr<IProcessState> state) {
  std::lock_guard guard(stateMutex());
  // After the swap, state holds the former one, empty if the default was in use.
  std::swap(installedState(), state);
  return state;
}

}  // namespace DbProcess
