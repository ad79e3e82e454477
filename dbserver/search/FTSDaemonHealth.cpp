// FTSIndexingServiceImpl: the search daemon's health. Statements count their connection
// failures; a health step once per pass of the indexing loop probes a quiet daemon and
// restarts or starts its service when it hangs or has been down a while. Rows whose
// statements keep bringing the daemon down are charged and at last skipped.

#include <numeric>

#include "common/SafeFormat.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/FTSWatcher.h"
#include "platform/kernel/Clock.h"

namespace {

// Compared with the sum over all counters, so failures of different kinds of statement add up to a
// hang.
constexpr ULONG kHangFailures = 3;
// Serves twice: as the silence before a routine probe, and as the age of the last contact at which
// a restart is preceded by another probe.
constexpr std::int64_t kQuietSeconds = 60;
// Age alone does not expire a failure; the daemon must also have answered after it.
constexpr std::int64_t kFailureLifeSeconds = 600;
constexpr std::int64_t kRecoveryGapSeconds = 600;
// Replaces the longer recovery gap while a start is owed, so that a service stopped by a recovery
// is not left down for 600 s between tries.
constexpr std::int64_t kOwedStartGapSeconds = 60;
constexpr std::int64_t kDownLongSeconds = 60;
constexpr ULONG kOwedStarts = 5;
// A row is skipped when its count exceeds this, that is from the fourth charge on.
constexpr ULONG kRowCharges = 3;
constexpr std::size_t kFailedRows = 20;
constexpr unsigned kProbeTimeoutSeconds = 5;

// MySQL client errors: no connection to the host, server gone away, connection lost during the
// query. Any other number counts as an answer from the daemon.
bool isConnectionLost(unsigned errorNumber) {
  return errorNumber == 2003 || errorNumber == 2006 || errorNumber == 2013;
}

}  // namespace

// Seconds on the installed clock, never 0 (0 marks a time not set).
std::int64_t FTSIndexingServiceImpl::now() {
  // Milliseconds become whole seconds; the added 1 turns a clock reading of 0 into 1.
  return static_cast<std::int64_t>(vesk::kernel::currentClock()->now() / 1000) + 1;
}

// The counters are read one after another, so a sum taken while statements run may mix slightly
// different moments.
ULONG FTSIndexingServiceImpl::failureSum() const {
  ULONG sum = 0;
  for (const auto& counter : failures_) sum += counter.load();
  return sum;
}

bool FTSIndexingServiceImpl::isDaemonCountedNotAnswering() const { return failureSum() >= kHangFailures; }

// ---- Answers and failures -----------------------------------------------------------------

void FTSIndexingServiceImpl::recordDaemonAnswer(int counter, const Guid& namespaceId, std::int64_t objectVersion) {
  // An answer clears its own counter alone; failures in the others stay until they expire, are
  // subtracted after a probe or are forgotten after a restart. Version 0 means that no row was
  // involved.
  const std::int64_t at = now();
  lastContact_ = at;
  lastAnswer_ = at;
  failures_[counter] = 0;
  if (objectVersion != 0) clearSuspectRow(namespaceId, objectVersion);
}

void FTSIndexingServiceImpl::recordQueryFailure(unsigned errorNumber, int counter, std::int64_t objectVersion,
                                                const Guid& namespaceId) {
  const std::int64_t at = now();
  lastContact_ = at;
  if (isConnectionLost(errorNumber)) {
    // The time is stored before the count is raised. expireFailures reads them the other way
    // round, so it cannot pair a raised count with the older time.
    failureTimes_[counter] = at;
    ++failures_[counter];
    if (objectVersion != 0) trackSuspectRow(namespaceId, objectVersion);
  } else {
    // An error such as 1064 was sent by a living daemon, so it resets the counter like a success.
    lastAnswer_ = at;
    failures_[counter] = 0;
  }
}

// ---- Suspect and failed rows ----------------------------------------------------------------

void FTSIndexingServiceImpl::trackSuspectRow(const Guid& namespaceId, std::int64_t objectVersion) {
  // Charges a row only when it lost the connection both before and after a restart. The flag is
  // then lowered, so further losses without another restart add nothing.
  if (suspectNamespace_ == namespaceId && suspectObjectVersion_ == objectVersion && suspectAfterRestart_)
    chargeFailedRow(objectVersion);
  suspectNamespace_ = namespaceId;
  suspectObjectVersion_ = objectVersion;
  suspectAfterRestart_ = false;
}

void FTSIndexingServiceImpl::clearSuspectRow(const Guid& namespaceId, std::int64_t objectVersion) {
  if (suspectObjectVersion_ == 0) return;
  const bool same = suspectNamespace_ == namespaceId && suspectObjectVersion_ == objectVersion;
  if (!same) {
    // After a restart, the success of another row says nothing about the suspect, which stays
    // flagged until its own next attempt.
    if (suspectAfterRestart_) return;
    // With no restart in between, another row got through where the suspect did not, which points
    // to the suspect itself.
    chargeFailedRow(suspectObjectVersion_);
  }
  suspectNamespace_ = Guid();
  suspectObjectVersion_ = 0;
  suspectAfterRestart_ = false;
}

void FTSIndexingServiceImpl::chargeFailedRow(std::int64_t objectVersion) {
  log(logSeverity::error, "FTSIndexingService::chargeFailedRow",
      safeFormat(L"[FTS] Adding objectVersion %1% to the recent failed conversions", objectVersion));
  for (auto& [version, count] : failedRows_) {
    if (version == objectVersion) {
      ++count;
      return;
    }
  }
  // Drops the entry that was added first; a recount does not move an entry back. A row dropped
  // here starts again at 1.
  if (failedRows_.size() >= kFailedRows) failedRows_.erase(failedRows_.begin());
  failedRows_.emplace_back(objectVersion, 1);
}

bool FTSIndexingServiceImpl::isRowAttemptsExceeded(std::int64_t objectVersion) const {
  for (const auto& [version, count] : failedRows_)
    if (version == objectVersion) return count > kRowCharges;
  return false;
}

// ---- The probe ----------------------------------------------------------------------------

bool FTSIndexingServiceImpl::probeConnection() {
  const Handle probe = openHandle(kProbeTimeoutSeconds, discoverPort());
  if (!probe) return false;
  const char* version = mysql_get_server_info(probe.get());
  if (version == nullptr || *version == '\0') return false;
  const std::string query = "SHOW STATUS LIKE 'uptime'";
  if (mysql_real_query(probe.get(), query.data(), query.size()) != 0) {
    const unsigned errorNumber = mysql_errno(probe.get());
    // 2002, a failed connection through the local socket, is treated like 2003. Any other error of
    // the statement itself still shows a daemon that answers.
    return !isConnectionLost(errorNumber == 2002 ? 2003 : errorNumber);
  }
  if (MYSQL_RES* result = mysql_store_result(probe.get())) {
    mysql_free_result(result);
    return true;
  }
  // No result and no columns means the statement simply returned no rows set; columns without a
  // result mean that reading it failed.
  return mysql_field_count(probe.get()) == 0;
}

// ---- The health step ----------------------------------------------------------------------

void FTSIndexingServiceImpl::expireFailures(std::int64_t at) {
  // Once the threshold is reached nothing expires, so a hang seen during the recovery gap is still
  // there when the gap ends.
  if (failureSum() >= kHangFailures) return;
  const std::int64_t answered = lastAnswer_.load();
  for (std::size_t index = 0; index < failures_.size(); ++index) {
    ULONG count = failures_[index].load();
    const std::int64_t failedAt = failureTimes_[index].load();
    // Two failures at 0 s and an answer at 1 s are cleared at 601 s. The exchange succeeds only if
    // the count is unchanged, so a failure counted meanwhile is kept.
    if (count != 0 && at - failedAt >= kFailureLifeSeconds && failedAt < answered)
      failures_[index].compare_exchange_strong(count, 0);
  }
}

void FTSIndexingServiceImpl::clearOwedStart() {
  owedStartAttempts_ = 0;
  owedStartProcessId_ = 0;
  stopConfirmed_ = false;
}

void FTSIndexingServiceImpl::forgetFailuresAfterRestart() {
  for (auto& counter : failures_) counter = 0;
  // Marks the suspect as having lived through a restart; its next lost connection is then charged
  // by trackSuspectRow.
  suspectAfterRestart_ = suspectObjectVersion_ != 0;
}

void FTSIndexingServiceImpl::maintainSearchdHealth(bool running, DWORD processId) {
  const std::int64_t at = now();
  if (!recoveryRightsTested_) {
    recoveryRightsTested_ = true;
    FTSWatcher::checkRecoveryRights(logger());
  }
  if (!running) {
    // Set at the first step that finds the service down and kept by later ones, so the down time
    // adds up.
    if (serviceDownSince_ == 0) serviceDownSince_ = at;
  } else {
    const bool restarted = processId != 0 && lastServiceProcessId_ != 0 && processId != lastServiceProcessId_;
    if (restarted && serviceDownSince_ == 0)
      log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
          safeFormat(L"[FTS] VESKIndexingService was restarted (process %1% -> %2%)", lastServiceProcessId_,
                     processId));
    if (serviceDownSince_ != 0 || restarted) forgetFailuresAfterRestart();
    if (processId != 0) lastServiceProcessId_ = processId;
    serviceDownSince_ = 0;
    // A running service settles the owed starts unless it is still the very process they were
    // noted for, which may not have ended yet.
    if (!(owedStartAttempts_ > 0 && owedStartProcessId_ != 0 && owedStartProcessId_ == processId)) clearOwedStart();
  }
  expireFailures(at);

  bool hangs = false;
  if (running) {
    if (failureSum() < kHangFailures && at - lastContact_.load() >= kQuietSeconds) {
      // Set before the probe, so a failed probe also waits another quiet period before the next.
      lastContact_ = at;
      if (probeConnection()) {
        recordDaemonAnswer(probeCounter, Guid(), 0);
      } else {
        failureTimes_[probeCounter] = at;
        ++failures_[probeCounter];
        log(logSeverity::error, "FTSIndexingService::maintainSearchdHealth",
            safeFormat(L"[FTS] searchd health probe failed (%1% connection failures counted, %2% from the probe)",
                       failureSum(), failures_[probeCounter].load()));
      }
    }
    // Read after the probe, so a third failed probe leads to a restart in the same step.
    hangs = failureSum() >= kHangFailures;
  }
  const bool startOwed = !running && owedStartAttempts_ > 0;
  const bool downLong = !running && serviceDownSince_ != 0 && at - serviceDownSince_ >= kDownLongSeconds;
  if (!hangs && !downLong && !startOwed) return;
  if (lastRecovery_ != 0 && at - lastRecovery_ < (startOwed ? kOwedStartGapSeconds : kRecoveryGapSeconds)) return;

  if (hangs) {
    if (at - lastContact_.load() >= kQuietSeconds) {
      // The counts are copied before the probe and only these are subtracted after an answer: with
      // 3 copied and 4 counted by then, 1 remains. A counter reset meanwhile is left alone.
      std::array<ULONG, 5> copied{};
      for (std::size_t index = 0; index < copied.size(); ++index) copied[index] = failures_[index].load();
      if (probeConnection()) {
        for (std::size_t index = 0; index < copied.size(); ++index) {
          ULONG current = failures_[index].load();
          while (copied[index] > 0 && current >= copied[index] &&
                 !failures_[index].compare_exchange_weak(current, current - copied[index])) {
          }
        }
        const std::int64_t answered = now();
        lastContact_ = answered;
        lastAnswer_ = answered;
        log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
            L"[FTS] searchd answers again, restart not needed");
        return;
      }
    }
    // Other statements may have been answered while the probe was waiting.
    if (failureSum() < kHangFailures) {
      log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
          L"[FTS] searchd answered before the restart request, restart not needed");
      return;
    }
  }

  // Set before the attempt, so a failed recovery also has to wait for the gap.
  lastRecovery_ = at;
  RecoveryOutcome outcome;
  if (hangs) {
    log(logSeverity::error, "FTSIndexingService::maintainSearchdHealth",
        safeFormat(L"[FTS] searchd is running but not answering (%1% connection failures counted), restarting "
                   L"VESKIndexingService",
                   failureSum()));
  } else {
    if (serviceDownSince_ != 0) outcome.downSeconds = static_cast<std::int32_t>(at - serviceDownSince_);
    if (startOwed) outcome.owedStartAttemptsLeft = static_cast<std::int32_t>(owedStartAttempts_);
  }
  const bool recovered = FTSWatcher::recoverIndexingService(hangs, logger(), startOwed, stopConfirmed_, &outcome);

  if (startOwed) {
    if (outcome.startNotAllowed) {
      log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
          L"[FTS] Recovery: the owed start of VESKIndexingService is dropped; the service is left as its start type "
          L"says");
      clearOwedStart();
    } else if (outcome.startAttempted && owedStartAttempts_ > 0) {
      // Only a start that was really attempted uses up one of the owed ones.
      --owedStartAttempts_;
    }
  }
  const bool stopped = outcome.stopDelivered || outcome.stopUnconfirmed;
  const DWORD owedProcess = outcome.processId != 0 ? outcome.processId : processId;
  const auto oweStarts = [&] {
    owedStartAttempts_ = kOwedStarts;
    owedStartProcessId_ = owedProcess;
    stopConfirmed_ = outcome.stopDelivered;
  };

  if (recovered) {
    forgetFailuresAfterRestart();
    serviceDownSince_ = 0;
    // Forgets the old process, so the next step does not report this restart as one made from
    // outside.
    lastServiceProcessId_ = 0;
    if (isIndexingServiceRunning(nullptr)) {
      clearOwedStart();
      log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
          L"[FTS] VESKIndexingService recovered; indexing and search resume automatically");
      return;
    }
    // Only a stop made here creates the debt; a service that was already down is left to the
    // slower retry.
    if (hangs && stopped) {
      oweStarts();
      log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
          safeFormat(L"[FTS] Recovery: VESKIndexingService start requested, not running yet (%1% owed start attempts "
                     L"left)",
                     owedStartAttempts_));
    }
  } else if (hangs && stopped) {
    oweStarts();
    if (!outcome.stopDelivered)
      log(logSeverity::warning, "FTSIndexingService::maintainSearchdHealth",
          L"[FTS] Recovery: the stop's delivery is not confirmed; the owed start keeps the start-type guard");
  }
}
