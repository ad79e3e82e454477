#pragma once
// GlobalObject: what the whole backend process shares. The connection groups (one per
// profile and message service, kept weakly: their connections own them), the one
// full-text indexing service (kept weakly: the groups own it), the shared log of the
// COM users, the common log (kept weakly), the performance monitor, the cleanup period,
// the optimisation switches, the cookies and remembered passwords that clients park
// here, the migration flag and the process's out-of-thread caller.
//
// The program makes one instance before its COM server starts and publishes it
// (publish); from then on the cache databases' process-state questions (optimisation
// switches, migration flag) are answered by it. It is destroyed after the server has
// stopped and shutdown has run.
//
// Locks: the connection lock is held by the application server around a whole
// connect; the global lock (the process's DbProcess::globalLock) guards every member
// below unless its comment says otherwise. Order: the connection lock, then the global
// lock. The connection lock also comes before a connection group's locks (a connect
// counts its connection into its group under it), so no holder of a group's state lock
// takes it. A connection group's locks are never taken under the global lock (a group
// may hold its state lock while it takes the global lock).
//
// Passwords are kept in memory for configurations that do not keep their own; nothing
// here logs, raises or records one.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/ILog.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "common/ServerConfiguration.h"
#include "dbserver/db/DbProcessState.h"
#include "dbserver/server/PerformanceMonitor.h"
#include "platform/com/ComPtr.h"

class CommonLog;
class ConnectionGroup;
class FTSIndexingService;
class IConnectionGroupFactory;
class OutOfThreadCaller;

class GlobalObject : public DbProcess::IProcessState {
 public:
  // Takes the process's out-of-thread caller and makes the start-up adjustments of the
  // registry (updateRegistryPermissions). A failure to make their logger raises.
  GlobalObject();
  ~GlobalObject() override;
  GlobalObject(const GlobalObject&) = delete;
  GlobalObject& operator=(const GlobalObject&) = delete;

  // The published instance (null before publish and after it was withdrawn).
  static GlobalObject* instance() noexcept;
  // Publishes `object` (null: withdraws the published one) and makes it answer the cache
  // databases' process state (null: their default again).
  static void publish(GlobalObject* object);

  PerformanceMonitor& getPerformanceMonitor() noexcept { return performanceMonitor_; }
  const CLock& getConnectionLock() const noexcept { return connectionLock_; }

  // ---- Logs
  // The shared log with a reference for the caller, made on first demand (a log object
  // with an empty name over a new log manager and the common log). The failing step's
  // HRESULT, keeping nothing; E_POINTER for a null out pointer.
  HRESULT getLog(ILog** out);
  // Reverses one getLog: releases and clears the holder's pointer; the last holder also
  // releases the shared log. A null holder or an empty pointer does nothing.
  void releaseLog(ILog** holder);
  // The live common log, or a new one (empty when none can be made).
  boost::shared_ptr<CommonLog> getCommonLog();

  // ---- Connection groups
  // What new groups start and hold (the application server's components); without one,
  // no group can be made.
  void setConnectionGroupFactory(const boost::shared_ptr<IConnectionGroupFactory>& factory);
  // The live group of the profile and service number, or none.
  boost::shared_ptr<ConnectionGroup> findConnectionGroup(const std::wstring& profileName, LONG serviceNumber);
  // The live group of the profile and the configuration's service number: S_OK when it
  // accepts the configuration, VESK_W_DIFFERENT_CONFIG_RUNNING when it runs another.
  // Without one, a new group over the indexing service (the live one, else a new one);
  // a failure comes back as its HRESULT with `group` empty and nothing registered.
  HRESULT getOrCreateConnectionGroup(const std::wstring& profileName, const _ServerConfiguration* configuration,
                                     boost::shared_ptr<ConnectionGroup>& group,
                                     const boost::shared_ptr<ILogger>& logger);
  // Asks every live group to drop all its pools and make them again: S_OK, or the first
  // failure (the other groups are still asked).
  HRESULT reinitializeConnectionPools();

  // ---- Settings and switches
  // Milliseconds; 0 lets the cleanup service use its default.
  void setCleanupPeriod(ULONG milliseconds);
  ULONG getCleanupPeriod();
  // True when none of `bits` is set in "Database Optimizations Disabled" (read once).
  bool isDatabaseOptimizationEnabled(DWORD bits) override;
  // Whether a migration was running; with set, one is marked as running.
  bool testAndSetMigrationRunning(bool set) override;
  // Whether a migration was running; clears the flag.
  bool clearMigrationRunning();

  // ---- Cookies (null names raise E_INVALIDARG and change nothing)
  // Without overwrite an existing value stays and the answer is false; otherwise the
  // value is stored and the answer is true.
  bool putCookie(const wchar_t* key, const wchar_t* name, LONG value, bool overwrite);
  // The stored value and true, or 0 and false. A null out pointer raises E_INVALIDARG.
  bool getCookie(const wchar_t* key, const wchar_t* name, LONG* value);

  // ---- Remembered passwords, by (profile name, service number)
  // Keeps the configuration's password (empty when it has none). E_INVALIDARG for a null
  // configuration or profile name.
  HRESULT rememberPassword(const _ServerConfiguration* configuration);
  // Keeps an empty password for the configuration's key; the same checks.
  HRESULT forgetPassword(const _ServerConfiguration* configuration);
  // For a configuration that does not keep its password: puts a copy of the remembered
  // one in its place, when there is one. S_OK; E_INVALIDARG for a null configuration,
  // E_OUTOFMEMORY when the copy cannot be made (the configuration unchanged).
  HRESULT restorePassword(_ServerConfiguration* configuration);

  // Stops the indexing service if it is still alive.
  void shutdown();

  // The start-up adjustments: app-package read access to the Explorer keys and the
  // broker registration, logged to the shared log.
  void updateRegistryPermissions();

 protected:
  // Makes the shared log: a log object with an empty name over a new log manager and the
  // common log. (Not called through the derived class while constructing.)
  virtual HRESULT createSharedLog(ComPtr<ILog>& out);

 private:
  using GroupKey = std::pair<std::wstring, LONG>;

  // Under the global lock; `indexing` receives the service the group is made over.
  HRESULT createConnectionGroup(const GroupKey& key, const std::wstring& profileName,
                                const _ServerConfiguration* configuration,
                                boost::shared_ptr<FTSIndexingService>& indexing,
                                boost::shared_ptr<ConnectionGroup>& group, const boost::shared_ptr<ILogger>& logger);

  // The process's global lock.
  std::recursive_mutex& globalLock_;
  // Serialises the creation of client connections; not taken here.
  CLock connectionLock_;
  ComPtr<ILog> sharedLog_;                // guarded by globalLock_
  ULONG sharedLogUsers_ = 0;              // guarded by globalLock_
  boost::weak_ptr<CommonLog> commonLog_;  // guarded by globalLock_
  // Its own atomics and start-once exchange guard it.
  PerformanceMonitor performanceMonitor_;
  std::map<GroupKey, boost::weak_ptr<ConnectionGroup>> groups_;  // guarded by globalLock_
  boost::shared_ptr<IConnectionGroupFactory> groupFactory_;      // guarded by globalLock_
  ULONG cleanupPeriod_ = 0;                                      // guarded by globalLock_
  // Written once under optimizationMaskRead_, read without a lock afterwards.
  DWORD optimizationMask_ = 0;
  std::once_flag optimizationMaskRead_;
  std::map<GroupKey, std::u16string> passwords_;                  // guarded by globalLock_
  std::map<std::wstring, std::map<std::wstring, LONG>> cookies_;  // guarded by globalLock_
  bool migrationRunning_ = false;                                 // guarded by globalLock_
  // Keeps the caller and its pool alive for the life of the process; set once.
  std::shared_ptr<OutOfThreadCaller> outOfThreadCaller_;
  boost::weak_ptr<FTSIndexingService> indexingService_;  // guarded by globalLock_
};
