#pragma once
// What the cache databases ask of the application server's process-wide state: the
// optimisation switches and the migration flag. The application server installs its
// own answer when it starts; until then the default reads the DWORD "Database
// Optimizations Disabled" once (missing: 0) and keeps the migration flag itself.
//
// The global lock is the one testAndSetMigrationRunning takes; a caller may hold it
// around work that must not meet a starting migration (the reinitialisation of pools).

#include <boost/shared_ptr.hpp>
#include <mutex>

#include "platform/wintypes.h"

namespace DbProcess {

// Bits of "Database Optimizations Disabled".
inline constexpr DWORD kReturnConnectionsToPool = 1;
inline constexpr DWORD kReuseCachedStatements = 2;
inline constexpr DWORD kMessageCreation = 4;

class IProcessState {
 public:
  virtual ~IProcessState() = default;
  // True when the bit of "Database Optimizations Disabled" is clear.
  virtual bool isDatabaseOptimizationEnabled(DWORD bit) = 0;
  // Under the global lock: whether a migration runs in this process; with set, marks
  // one as running.
  virtual bool testAndSetMigrationRunning(bool set) = 0;
};

// The process's global lock.
std::recursive_mutex& globalLock();

// The state in use.
boost::shared_ptr<IProcessState> processState();
// Installs a state (empty: the default) and answers the one it replaces.
boost::shared_ptr<IProcessState> installProcessState(boost::shared_ptr<IProcessState> state);

inline bool isDatabaseOptimizationEnabled(DWORD bit) { return processState()->isDatabaseOptimizationEnabled(bit); }
inline bool testAndSetMigrationRunning(bool set) { return processState()->testAndSetMigrationRunning(set); }

}  // namespace DbProcess
