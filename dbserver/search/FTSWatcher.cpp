/*
 * Checks, stops, starts and waits on the indexing service through the service control calls, and
 * finds and clears the daemon's files. A recovery takes the shared mutex, opens the service with
 * the recovery rights and hands it to recoverOpenedService, which either starts a stopped service
 * or runs stopForRestart and then startStep. One SERVICE_STATUS travels through these steps and is
 * refreshed by each wait, so later decisions rest on the state last read. What was done is
 * gathered in the caller's RecoveryOutcome, which also carries facts out of failed attempts.
 */
#include "dbserver/search/FTSWatcher.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/ModuleHelpers.h"
#include "common/SafeFormat.h"
#include "platform/LocalMemory.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Mutex.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/services/ServiceHandle.h"
#include "platform/services/ServiceRights.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

using services::UniqueServiceHandle;

namespace {

// Exactly the rights the recovery steps use: reading the start type, reading the state, starting
// and stopping. checkRecoveryRights opens the service with the same mask, so its answer holds for
// the real recovery; a step that needs another right must add it here.
constexpr DWORD kRecoveryAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
static_assert(kRecoveryAccess == 0x35);
constexpr DWORD kPollMs = 500;
// A restart can spend about 30 s waiting for the stop and then 10 s for the start, so roughly 40 s
// in all besides the service calls themselves. The recovery mutex stays held that long, and the
// calling thread is blocked.
constexpr DWORD kStopWaitMs = 30000;
constexpr DWORD kStartWaitMs = 10000;
constexpr DWORD kPendingStopWaitMs = 30000;
constexpr DWORD kConfigBufferSize = 8192;
constexpr char16_t kRecoveryMutexName[] = u"Global\\FTSMutex";

// A null logger is allowed and drops the line. The status passed on is S_OK even for errors, so a
// caller has to put the error code into the text.
void logLine(const boost::shared_ptr<ILogger>& logger, int severity, const char* function, const std::wstring& text) {
  if (logger && logger->isEnabled(severity, logFacility::search))
    logger->log(severity, logFacility::search, __FILE__, __LINE__, function, text, S_OK);
}

// The recovery mutex's descriptor: full access for this user alone. The mutex is a lock
// file of the user's own private folder, so no one else could reach it anyway.
std::wstring recoveryMutexSddl() {
  const std::wstring user = services::currentUserSid();
  return L"D:(A;OICI;GA;;;" + user + L")";
}

// Holds the recovery mutex until the end of the recovery.
class MutexHold {
 public:
  explicit MutexHold(UniqueHandle mutex) : mutex_(std::move(mutex)) {}
  // Releasing needs the thread that took the mutex, so a hold must end on the thread that made it.
  // An empty handle, left when no mutex could be made, is skipped. The body runs before the member
  // is destroyed, so the handle is still open here.
  ~MutexHold() {
    if (mutex_) ReleaseMutex(mutex_.get());
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  UniqueHandle mutex_;
};

// The recovery mutex, or none (logged) when it cannot be made.
UniqueHandle createRecoveryMutex(const boost::shared_ptr<ILogger>& logger) {
  static const char* const kFunction = "FTSWatcher::recoverIndexingService";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring sddl = recoveryMutexSddl();
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] Recovery: failed to create the security descriptor for the shared recovery mutex, "
                       L"error=%1%; continuing without cross-instance serialization",
                       GetLastError()));
    // An empty handle does not stop the recovery: the caller goes on without the lock, because
    // repairing the service matters more than keeping recoveries apart.
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // FALSE means that creating the mutex does not take it; ownership comes only from the caller's
  // wait. If the name already exists, the call opens that mutex, which is how separate processes
  // come to share one lock.
  UniqueHandle mutex(CreateMutexW(&attributes, FALSE, kRecoveryMutexName));
  // Read before LocalFree, which may overwrite the last error. The descriptor is needed only while
  // the mutex is created, so it is freed on success and failure alike.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!mutex) {
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] Recovery: failed to create the shared recovery mutex, error=%1%; continuing without "
                       L"cross-instance serialization",
                       error));
  }
  return mutex;
}

bool queryStatus(SC_HANDLE service, SERVICE_STATUS& status, const boost::shared_ptr<ILogger>& logger) {
  if (QueryServiceStatus(service, &status)) return true;
  logLine(logger, logSeverity::error, "recoverOpenedService",
          safeFormat(L"[FTS] Recovery: failed to query VESKIndexingService status, error=%1%", GetLastError()));
  return false;
}

// Expects a service that was last seen stopped. True means that it runs, is still coming up when
// the wait ends, or was already started by someone else; the caller need not tell these apart.
bool startStep(SC_HANDLE service, RecoveryOutcome& outcome, const boost::shared_ptr<ILogger>& logger) {
  static const char* const kFunction = "recoverOpenedService";
  // With the default of -1 nothing is logged here. The owed-attempts line depends on this too:
  // downSeconds -1 with 2 attempts left logs neither line, while 40 and 2 logs both.
  if (outcome.downSeconds >= 0) {
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] VESKIndexingService is not running (down for %1% seconds), starting it",
                       outcome.downSeconds));
    if (outcome.owedStartAttemptsLeft >= 0) {
      logLine(logger, logSeverity::warning, kFunction,
              safeFormat(L"[FTS] Recovery: starting VESKIndexingService after the restart's stop completed (%1% owed "
                         L"start attempts left)",
                         outcome.owedStartAttemptsLeft));
    }
  }
  // Set before the call, so a refused start counts as an attempt as well.
  outcome.startAttempted = true;
  if (StartServiceA(service, 0, nullptr)) {
    SERVICE_STATUS status{};
    // A slow start is no failure: if the service is still pending after the wait, it is left to
    // finish. A status query that failed leaves state 0 and so ends in the error below.
    if (FTSWatcher::waitForServiceState(service, SERVICE_RUNNING, kStartWaitMs, status) ||
        status.dwCurrentState == SERVICE_START_PENDING)
      return true;
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] Recovery: VESKIndexingService did not reach the running state (state=%1%)",
                       status.dwCurrentState));
    return false;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_SERVICE_ALREADY_RUNNING) return true;
  // Only this refusal marks the start as not allowed; other errors leave the flag alone, so a
  // caller can tell a configured obstacle from a failure that may pass.
  if (error == ERROR_SERVICE_DISABLED) outcome.startNotAllowed = true;
  logLine(logger, logSeverity::error, kFunction,
          safeFormat(L"[FTS] Recovery: failed to start VESKIndexingService, error=%1%", error));
  return false;
}

// The stop half of a restart; true once the service is stopped and may be started.
bool stopForRestart(SC_HANDLE service, SERVICE_STATUS& status, RecoveryOutcome& outcome,
                    const boost::shared_ptr<ILogger>& logger) {
  static const char* const kFunction = "recoverOpenedService";
  // The start type is checked before the stop, since a disabled service would stay down once
  // stopped. If the type cannot be read, the restart goes on. A service already stopped skips this
  // check and meets the start-type guard at the end instead.
  if (status.dwCurrentState != SERVICE_STOPPED) {
    DWORD startType = 0;
    if (getServiceStartType(service, startType, logger) && startType == SERVICE_DISABLED) {
      logLine(logger, logSeverity::error, kFunction,
              L"[FTS] Recovery: VESKIndexingService is disabled and cannot be started again once stopped; leaving it "
              L"untouched");
      outcome.startNotAllowed = true;
      return false;
    }
  }
  bool unconfirmed = false;
  // A service that is already stopping gets no second stop request; it only has to be waited for.
  // stopDelivered then stays false, because this recovery did not cause the stop.
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    // The process id has to be read now, as a stopped service no longer has one. A failed query is
    // tolerated and leaves processId as it was.
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process,
                             &needed))
      outcome.processId = process.dwProcessId;
    SERVICE_STATUS answer{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &answer)) {
      outcome.stopDelivered = true;
      // The answer carries the state after the request, often still stop-pending, and replaces the
      // older state so that the wait below is skipped only if the service has already stopped.
      status = answer;
    } else {
      const DWORD error = GetLastError();
      switch (error) {
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
          logLine(logger, logSeverity::warning, kFunction,
                  safeFormat(L"[FTS] Recovery: VESKIndexingService cannot accept the stop now (error=%1%, a pending "
                             L"state); retrying later",
                             error));
          return false;
        case ERROR_SERVICE_REQUEST_TIMEOUT:
          // A timed-out answer does not tell whether the stop arrived. The state is read afresh,
          // and the flag makes the code below decide from it between stopDelivered and
          // stopUnconfirmed.
          unconfirmed = true;
          logLine(logger, logSeverity::warning, kFunction,
                  safeFormat(L"[FTS] Recovery: the stop of VESKIndexingService is still in progress (error=%1%); "
                             L"waiting for it to stop",
                             error));
          if (!queryStatus(service, status, logger)) {
            outcome.stopUnconfirmed = true;
            return false;
          }
          break;
        // The service ended by itself between the status query and the request. The old state is
        // still in status, so the wait below queries again and returns at once when it reads
        // stopped.
        case ERROR_SERVICE_NOT_ACTIVE: break;
        default:
          logLine(logger, logSeverity::error, kFunction,
                  safeFormat(L"[FTS] Recovery: failed to send stop to VESKIndexingService, error=%1%", error));
          return false;
      }
    }
  }
  if (status.dwCurrentState != SERVICE_STOPPED &&
      !FTSWatcher::waitForServiceState(service, SERVICE_STOPPED, kStopWaitMs, status)) {
    if (unconfirmed) {
      // Stop-pending shows that the service is acting on the stop, so it counts as delivered
      // though it ran out of time. Any other state, including the 0 of a failed query, proves
      // nothing and is recorded as unconfirmed.
      if (status.dwCurrentState == SERVICE_STOP_PENDING)
        outcome.stopDelivered = true;
      else
        outcome.stopUnconfirmed = true;
    }
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] Recovery: VESKIndexingService did not stop within %1% ms (state=%2%); a manual "
                       L"service restart or reboot is required",
                       kStopWaitMs, status.dwCurrentState));
    return false;
  }
  // The service is stopped at this point, which settles the doubt about a timed-out request.
  if (unconfirmed) outcome.stopDelivered = true;
  // A service this recovery stopped is started again whatever its start type: a manually started
  // one that was running comes back. One found stopped or stopping may have been put down on
  // purpose, so it is started only if the guard agrees.
  if (!outcome.stopDelivered && !startTypeAllowsStart(service, logger)) {
    outcome.startNotAllowed = true;
    return false;
  }
  return true;
}

}  // namespace

bool isIndexingServiceRunning(DWORD* processId) {
  // Cleared first so that each early return leaves 0 and not an old process id.
  if (processId != nullptr) *processId = 0;
  const UniqueServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  // Asks only for the right to query the status, so the check also works for a user who may not
  // start or stop the service.
  const UniqueServiceHandle service(OpenServiceA(manager.get(), kIndexingServiceName, SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed) ||
      status.dwCurrentState != SERVICE_RUNNING)
    return false;
  if (processId != nullptr) *processId = status.dwProcessId;
  return true;
}

bool getServiceStartType(SC_HANDLE service, DWORD& startType, const boost::shared_ptr<ILogger>& logger) {
  // Eight-byte aligned, as the structure at its start needs.
  std::vector<std::uint64_t> buffer(kConfigBufferSize / sizeof(std::uint64_t));
  // The configuration's strings are written behind the structure in the same buffer, so the
  // structure's own size would not be enough. The 8192 bytes are held as 1024 elements of eight
  // bytes.
  auto* const config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  DWORD needed = 0;
  if (!QueryServiceConfigA(service, config, kConfigBufferSize, &needed)) {
    logLine(logger, logSeverity::error, "getServiceStartType",
            safeFormat(L"[FTS] Recovery: failed to query the VESKIndexingService configuration, error=%1%",
                       GetLastError()));
    return false;
  }
  // Written only on success; after a failure the caller's value is unchanged and must not be
  // relied on.
  startType = config->dwStartType;
  return true;
}

bool startTypeAllowsStart(SC_HANDLE service, const boost::shared_ptr<ILogger>& logger) {
  DWORD startType = 0;
  // An unreadable type lets the start go ahead, as StartServiceA still refuses a disabled service
  // and startStep records that. A manual start type is turned down here, not only a disabled one.
  if (!getServiceStartType(service, startType, logger) || startType == SERVICE_AUTO_START) return true;
  logLine(logger, logSeverity::error, "startTypeAllowsStart",
          L"[FTS] Recovery: VESKIndexingService is stopped and not configured for automatic start; leaving it "
          L"stopped");
  return false;
}

bool recoverOpenedService(SC_HANDLE service, bool restart, bool waitForPendingStop, bool skipStartTypeGuard,
                          RecoveryOutcome& outcome, const boost::shared_ptr<ILogger>& logger) {
  SERVICE_STATUS status{};
  if (!queryStatus(service, status, logger)) return false;
  if (restart) {
    // A false return leaves the reason in outcome, and no start is tried. The two flags for
    // pending stops and the guard play no part in a restart.
    if (!stopForRestart(service, status, outcome, logger)) return false;
    return startStep(service, outcome, logger);
  }
  if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING) {
    if (outcome.downSeconds >= 0) {
      logLine(logger, logSeverity::warning, "recoverOpenedService",
              L"[FTS] Recovery: VESKIndexingService is already coming up again; no start needed");
    }
    return true;
  }
  // The result is not needed, because the wait leaves the last state in status and the next check
  // judges that. Without waitForPendingStop a stopping service counts as stuck straight away.
  if (waitForPendingStop && status.dwCurrentState == SERVICE_STOP_PENDING)
    FTSWatcher::waitForServiceState(service, SERVICE_STOPPED, kPendingStopWaitMs, status);
  if (status.dwCurrentState != SERVICE_STOPPED) {
    logLine(logger, logSeverity::error, "recoverOpenedService",
            safeFormat(L"[FTS] Recovery: VESKIndexingService is stuck in state %1% and cannot be started; a manual "
                       L"service restart or reboot is required",
                       status.dwCurrentState));
    return false;
  }
  // The guard is skipped only when both flags are set, that is when a start is owed and the
  // earlier stop is known to have arrived. With an owed start but an unconfirmed stop, a manual
  // service stays stopped and startNotAllowed is set.
  if (!(waitForPendingStop && skipStartTypeGuard) && !startTypeAllowsStart(service, logger)) {
    outcome.startNotAllowed = true;
    return false;
  }
  return startStep(service, outcome, logger);
}

bool FTSWatcher::checkRecoveryRights(const boost::shared_ptr<ILogger>& logger) {
  static const char* const kFunction = "FTSWatcher::checkRecoveryRights";
  const UniqueServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] Recovery rights: failed to connect to the service control manager, error=%1%",
                       GetLastError()));
    return false;
  }
  // Opening the service is the whole test: the rights are checked at this point, and nothing is
  // started or stopped.
  const UniqueServiceHandle service(OpenServiceA(manager.get(), kIndexingServiceName, kRecoveryAccess));
  if (service) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    logLine(logger, logSeverity::error, kFunction,
            L"[FTS] Recovery rights: this user may not start or stop VESKIndexingService, so a hung or stopped "
            L"indexing service cannot be recovered from this session; the installer's service permissions "
            L"(SetPermissionsManticore) are not in place, a VESK repair or upgrade run by an administrator applies "
            L"them");
    return false;
  }
  // A service that is not installed is no lack of rights, so it passes without a log line. Other
  // open errors are logged but pass too; only a refused access or an unreachable control manager
  // answers false.
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
  logLine(logger, logSeverity::error, kFunction,
          safeFormat(L"[FTS] Recovery rights: failed to open VESKIndexingService, error=%1%", error));
  return true;
}

bool FTSWatcher::recoverIndexingService(bool restart, const boost::shared_ptr<ILogger>& logger, bool startOwed,
                                        bool stopConfirmed, RecoveryOutcome* outcome) {
  static const char* const kFunction = "FTSWatcher::recoverIndexingService";
  RecoveryOutcome local;
  // Gives the steps a record to write to even when the caller passed null, so they need no null
  // checks.
  RecoveryOutcome& record = outcome != nullptr ? *outcome : local;

  UniqueHandle mutex = createRecoveryMutex(logger);
  if (mutex) {
    // A wait of 0 ms only tries the lock. An abandoned mutex counts as taken: its last owner ended
    // without releasing it, and ownership has passed to this thread.
    const DWORD taken = WaitForSingleObject(mutex.get(), 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
      logLine(logger, logSeverity::debug, kFunction,
              L"[FTS] Recovery: another VESK instance is already recovering the indexing service");
      return false;
    }
  }
  // Made only after the lock was won, so the early return above never releases a mutex this thread
  // does not own. It is declared before the service handles and therefore destroyed after them,
  // which keeps the lock until the recovery is over.
  const MutexHold hold(std::move(mutex));

  const UniqueServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    logLine(logger, logSeverity::error, kFunction,
            safeFormat(L"[FTS] Recovery: failed to connect to the service control manager, error=%1%", GetLastError()));
    return false;
  }
  const UniqueServiceHandle service(OpenServiceA(manager.get(), kIndexingServiceName, kRecoveryAccess));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      logLine(logger, logSeverity::error, kFunction,
              L"[FTS] Recovery: access to VESKIndexingService denied; the service permissions do not grant this user "
              L"start/stop rights (a VESK reinstall or upgrade applies them)");
    } else {
      logLine(logger, logSeverity::error, kFunction,
              safeFormat(L"[FTS] Recovery: failed to open VESKIndexingService, error=%1%", error));
    }
    return false;
  }
  // stopConfirmed has an effect only together with an owed start; for a plain start the guard
  // applies whatever its value.
  return recoverOpenedService(service.get(), restart, startOwed && !restart, stopConfirmed, record, logger);
}

bool FTSWatcher::waitForServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs, SERVICE_STATUS& status) {
  const DWORD started = GetTickCount();
  if (!QueryServiceStatus(service, &status)) {
    status.dwCurrentState = 0;
    return false;
  }
  for (;;) {
    if (status.dwCurrentState == wanted) return true;
    // The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 0x200, or 512 ms. The state is tested before the time, so one reached at
    // the last poll still counts, and a timeout of 0 makes a single query. The wait can overrun by
    // about one poll.
    if (GetTickCount() - started >= timeoutMs) return false;
    Sleep(kPollMs);
    if (!QueryServiceStatus(service, &status)) {
      status.dwCurrentState = 0;
      return false;
    }
  }
}

std::wstring FTSWatcher::getDaemonDirectory() {
  // A variable that is set but empty counts as not set; otherwise the paths built from it would
  // start at the root.
  if (const char* folder = std::getenv("VESK_SEARCHD_HOME"); folder != nullptr && *folder != '\0')
    return utf::utf8ToWide(folder);
  return getModuleDirectory() + L"/manticore";
}

std::wstring FTSWatcher::getConfigPath() { return getDaemonDirectory() + L"/config/" + L"manticore.conf"; }

void FTSWatcher::cleanupStorage(const boost::shared_ptr<ILogger>& logger, const std::wstring& tableName) {
  const std::string path = utf::wideToUtf8(getDaemonDirectory()) + "/store/" + utf::wideToUtf8(tableName);
  const auto fail = [&](const std::string& why) {
    logLine(logger, logSeverity::error, "FTSWatcher::cleanupStorage",
            safeFormat(L"[FTS] Failed to remove mancticore storage directory %1%: %2%", utf::utf8ToWide(path),
                       utf::utf8ToWide(why)));
  };
  // The name comes from the index's own tables; anything but a plain name could reach
  // outside the storage folder.
  const bool plain = !tableName.empty() && std::all_of(tableName.begin(), tableName.end(), [](wchar_t c) {
    // Explicit ranges keep the test independent of the locale, so an accented letter is refused.
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
  });
  // An empty name would make the path the store folder itself and remove every table, and ".."
  // would reach the daemon's folder above it. Both are refused here before anything is deleted.
  if (!plain) {
    fail("not a plain table name");
    return;
  }
  try {
    // remove_all takes a link itself away, never what it points to.
    std::filesystem::remove_all(path);
  } catch (const std::exception& error) {
    fail(error.what());
  }
}
