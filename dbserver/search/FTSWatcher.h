#pragma once
// Watching and repairing the search daemon's service, "VESKIndexingService", through
// the service control calls: whether it runs and with which process, whether this user
// may start and stop it, and its recovery (a start of a stopped service, or a stop and
// a start of one whose daemon runs but no longer answers). Recoveries of all processes
// of the user go one at a time under the named mutex "Global\FTSMutex"; a process that
// finds it held gives up at once. Also where the daemon's files lie.
//
// Everything is static and keeps no state between calls; every wait polls the status
// every 500 ms on the installed clock. Log lines go to the given logger with the
// full-text facility.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "common/ILogger.h"
#include "platform/services/ServiceControl.h"

inline constexpr char kIndexingServiceName[] = "VESKIndexingService";

// What one recovery did, and two inputs of the caller that the log lines use.
struct RecoveryOutcome {
  // The stop was accepted, or the service stopped (or was still stopping when the wait
  // ran out) after a stop whose answer timed out.
  bool stopDelivered = false;
  // After a stop whose answer timed out, the stop could not be confirmed.
  bool stopUnconfirmed = false;
  bool startAttempted = false;
  // The service is disabled or not set to start automatically, or its start was
  // refused as disabled.
  bool startNotAllowed = false;
  // The service's process, read just before a stop request (0 when not read).
  std::uint32_t processId = 0;
  // Seconds the daemon has been unreachable, or -1; from 0 on the start is logged.
  std::int32_t downSeconds = -1;
  // Starts still owed after an earlier restart, or -1.
  std::int32_t owedStartAttemptsLeft = -1;
};

// True only when the service reads running; processId (may be null) is then its
// process, else 0.
bool isIndexingServiceRunning(DWORD* processId);

// The recovery proper on a service opened with query-config, query-status, start and
// stop access.
bool recoverOpenedService(SC_HANDLE service, bool restart, bool waitForPendingStop, bool skipStartTypeGuard,
                          RecoveryOutcome& outcome, const boost::shared_ptr<ILogger>& logger);

// The start-type guard: the configured start type (false, logged, when it cannot be
// read), and whether a stopped service may be started (yes when it starts
// automatically or its start type cannot be read).
bool getServiceStartType(SC_HANDLE service, DWORD& startType, const boost::shared_ptr<ILogger>& logger);
bool startTypeAllowsStart(SC_HANDLE service, const boost::shared_ptr<ILogger>& logger);

class FTSWatcher {
 public:
  // Whether recovery can work for this user (logged when not).
  static bool checkRecoveryRights(const boost::shared_ptr<ILogger>& logger);

  // Recovers the service: a plain start of a stopped service, or with `restart` a stop
  // and a start. `startOwed`: starts are owed after an earlier restart (a pending stop
  // is then awaited); `stopConfirmed`: that restart's stop reached the service (the
  // start-type guard is then skipped). `outcome` may be null.
  static bool recoverIndexingService(bool restart, const boost::shared_ptr<ILogger>& logger, bool startOwed,
                                     bool stopConfirmed, RecoveryOutcome* outcome = nullptr);

  // Polls until the service reads `wanted` (true) or `timeoutMs` passed or a status
  // query failed (false; a failed query leaves state 0 in `status`).
  static bool waitForServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs, SERVICE_STATUS& status);

  // The daemon's folder: "manticore" beside the program, or the folder that
  // VESK_SEARCHD_HOME names (tests point it into their own folder).
  static std::wstring getDaemonDirectory();
  // The daemon's configuration file in it: "config/manticore.conf".
  static std::wstring getConfigPath();

  // Removes the storage folder of a dropped table ("store/<table name>"); failures are
  // logged, never raised. Only a plain name (letters, digits, "_") is accepted, and a
  // link found there is removed without following it.
  static void cleanupStorage(const boost::shared_ptr<ILogger>& logger, const std::wstring& tableName);
};
