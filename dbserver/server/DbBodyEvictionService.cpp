/*
 * Runs the group's periodic cache work on one thread that sleeps on its termination event between
 * rounds. A short first phase repeats only the report requests; after it, each run takes the
 * collected access times from the group and then, store by store, saves them, requests report
 * bodies and evicts. That order lets the eviction see the times just saved. The group is locked
 * anew for each round, and a round without a group does nothing. A store that fails does not stop
 * the others: its access times go back to the group, and its report requests stay pending.
 */
#include "dbserver/server/DbBodyEvictionService.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <mutex>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "platform/com/Apartment.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/threads/Thread.h"

namespace {

constexpr ULONG kGlobalSection = 0;
constexpr std::int16_t kDownloadDateId = static_cast<std::int16_t>(0xAF36);

// One lock for the freed-bytes counters of every group of the process.
std::mutex& freedBytesLock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static std::mutex lock;
  return lock;
}

}  // namespace

class DbBodyEvictionService::EvictionThread : public Thread {
 public:
  explicit EvictionThread(DbBodyEvictionService& service) : Thread(false, "BodyEvictionService"), service_(service) {}
  // Shut down here and not left to the base class, because execute() is this class's override and
  // must not run once this part of the object is destroyed.
  ~EvictionThread() override { shutDown(); }

 protected:
  void execute() override { service_.execute(getTerminationEvent()); }

 private:
  // Not owned: the service has to outlive the thread, which its destructor ensures by resetting
  // thread_ first.
  DbBodyEvictionService& service_;
};

DbBodyEvictionService::DbBodyEvictionService(const boost::shared_ptr<ConnectionGroup>& group) : DbGroupService(group) {}

// The thread works on the service's maps and its pending set, so it has to end before those
// members are destroyed.
DbBodyEvictionService::~DbBodyEvictionService() { thread_.reset(); }

void DbBodyEvictionService::startEvictionThread() {
  auto thread = std::make_shared<EvictionThread>(*this);
  thread_ = thread;
  if (!thread->run()) {
    // Read at once, before another call can overwrite it. HRESULT_FROM_WIN32(0) would be S_OK, so
    // a missing error code becomes E_FAIL.
    const DWORD error = GetLastError();
    VESK_HERE("DbBodyEvictionService::startEvictionThread")
        .raise(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL, L"Cannot start body eviction service");
  }
}

void DbBodyEvictionService::execute(HANDLE terminationEvent) {
  constexpr const char* function = "DbBodyEvictionService::EvictionThread::execute";
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  logLine(logSeverity::debug, function, __LINE__, L"Body eviction service thread starting");
  DWORD result = WAIT_TIMEOUT;
  // The wait comes first, so the first request is made ten seconds after the start. A round that
  // leaves nothing to do ends the loop with the result still WAIT_TIMEOUT, which lets the eviction
  // phase begin; any other wait result skips that phase.
  for (int round = 0; round < kRestoreRounds; ++round) {
    result = WaitForSingleObject(terminationEvent, kRestoreWaitMs);
    if (result != WAIT_TIMEOUT || !restoreReportBodies()) break;
  }
  if (result == WAIT_TIMEOUT) {
    while ((result = WaitForSingleObject(terminationEvent, kEvictionWaitMs)) == WAIT_TIMEOUT) runEvictionService();
  }
  logLine(logSeverity::debug, function, __LINE__,
          safeFormat(L"Body eviction service thread exiting (waitResult=%u)", result));
  // Every successful CoInitializeEx, S_FALSE included, needs its CoUninitialize; a failed one must
  // not get any.
  if (SUCCEEDED(com)) CoUninitialize();
}

bool DbBodyEvictionService::restoreReportBodies() {
  const auto group = lockGroup();
  if (!group) return false;
  bool more = false;
  try {
    std::vector<StoreRecord> stores;
    group->getConnectionStoreMap()->getStores(0, stores);
    for (const StoreRecord& store : stores) {
      // Caught per store, so that one store without a usable connection does not keep the rest
      // from being asked.
      try {
        if (!requestReportBodies(*group, store.storeGuid, group->getDbConnection(store.storeGuid, false, false))) {
          more = true;
        }
      } catch (const std::exception& error) {
        handleException(error, "DbBodyEvictionService::restoreReportBodies", __LINE__);
        pendingReportStores_.insert(store.storeGuid);
        more = true;
      }
    }
  } catch (const std::exception& error) {
    handleException(error, "DbBodyEvictionService::restoreReportBodies", __LINE__);
    more = true;
  }
  return more;
}

void DbBodyEvictionService::runEvictionService() {
  constexpr const char* function = "DbBodyEvictionService::runEvictionService";
  const auto group = lockGroup();
  if (!group) return;
  ConnectionGroup::StoreAccessTimes times;
  // The times now belong to this run: they have to be written or merged back, or they are lost.
  group->takeMessageAccessTimes(times);
  try {
    const bool online = group->isProfileFlagSet();
    DWORD keep = 0;
    DWORD limit = 0;
    if (online) {
      // The default of 100 applies only when the value is absent; a stored 0 is used as it is. An
      // absent size limit becomes 0.
      if (!VeskRegistryUtils::getDwordProp(group->getMapiProfileName(), kGlobalSection, kKeepCountTag, keep)) {
        keep = kDefaultKeepCount;
      }
      if (!VeskRegistryUtils::getDwordProp(group->getMapiProfileName(), kGlobalSection, kKeepSizeTag, limit)) limit = 0;
    } else {
      // Forgetting the complete runs makes the first run after a return to online mode examine the
      // stores in full.
      lastRuns_.clear();
    }
    std::vector<StoreRecord> stores;
    group->getConnectionStoreMap()->getStores(0, stores);
    for (const StoreRecord& record : stores) {
      const Guid& store = record.storeGuid;
      const auto storeTimes = times.find(store);
      const bool hasTimes = storeTimes != times.end();
      const bool pending = pendingReportStores_.count(store) != 0;
      if (!online && !hasTimes && !pending) continue;
      boost::shared_ptr<DbConnection> connection;
      try {
        connection = group->getDbConnection(store, false, false);
      } catch (const std::exception& error) {
        // The run goes on with a null connection: the calls below then merge the access times back
        // and mark the store as pending.
        handleException(error, function, __LINE__);
      }
      bool saved = false;
      if (hasTimes) {
        const ConnectionGroup::MessageAccessTimes mine = std::move(storeTimes->second);
        // Taken out before the save, because the save merges the times back itself when it fails;
        // the outer handler would otherwise merge them a second time.
        times.erase(storeTimes);
        saved = saveMessageAccessTimes(*group, store, connection, mine);
      }
      if (online || pending) requestReportBodies(*group, store, connection);
      if (online) runEvictionServiceForConnection(*group, store, connection, keep, limit, saved);
    }
  } catch (const std::exception& error) {
    handleException(error, function, __LINE__);
    // What is left in the map belongs to stores the run had not reached.
    for (const auto& [store, storeTimes] : times) group->mergeMessageAccessTimes(store, storeTimes);
  }
}

bool DbBodyEvictionService::saveMessageAccessTimes(ConnectionGroup& group, const Guid& store,
                                                   const boost::shared_ptr<DbConnection>& connection,
                                                   const ConnectionGroup::MessageAccessTimes& times) {
  constexpr const char* function = "DbBodyEvictionService::saveMessageAccessTimes";
  if (times.empty()) return false;
  if (!connection) {
    logLine(logSeverity::debug, function, __LINE__,
            safeFormat(L"BodyEvictionService: no database connection for store %s, the access times of %u opened "
                       L"messages are kept for the next run",
                       store.toWString(), static_cast<ULONG>(times.size())));
    group.mergeMessageAccessTimes(store, times);
    return false;
  }
  try {
    DbTransaction transaction(connection, DbTransactionKind::shared);
    ULONG written = 0;
    for (const auto& [message, time] : times) {
      const auto found = sqlClientUtils::bindAndExecute(
          transaction.prepare("select object_version from object_visible_view where id = ? and object_type = 'me'"),
          message);
      std::int64_t version = 0;
      // A message that is no longer visible in the store is passed over, and its time is dropped
      // with it.
      if (!found->Fetch() || found->Get("object_version", version)) continue;
      sqlClientUtils::bindAndExecute(transaction.prepare("execute procedure create_numeric_property(?, ?, 64, 0, ?)"),
                                     version, kDownloadDateId, std::int64_t{fileTimeToInt64(time)});
      ++written;
    }
    transaction.commit();
    logLine(logSeverity::debug, function, __LINE__,
            safeFormat(L"BodyEvictionService: access times saved for %u of %u opened messages", written,
                       static_cast<ULONG>(times.size())));
    return written > 0;
  } catch (const std::exception& error) {
    handleException(error, function, __LINE__);
    // All the times go back, including those handled before the failure, because they share one
    // transaction.
    group.mergeMessageAccessTimes(store, times);
    return false;
  }
}

void DbBodyEvictionService::addEvictedBytes(ConnectionGroup& group, std::int64_t bytes,
                                            const boost::shared_ptr<ILogger>& logger) {
  if (bytes <= 0 || !group.isProfileFlagSet()) return;
  DWORD value = 0;
  {
    // Reading, adding and writing back must be one step, or two groups' threads could start from
    // the same value and lose an addition.
    const std::lock_guard guard(freedBytesLock());
    if (!VeskRegistryUtils::getDwordProp(group.getMapiProfileName(), group.getServiceNumber(), kFreedBytesTag, value)) {
      value = 0;
    }
    // Added in 64 bits, so the sum cannot wrap before it is capped: 0x64003E8 plus 0x1FFFFFFFF
    // gives 0x2064003E7, which is stored as 0xFFFFFFFF.
    value = static_cast<DWORD>(
        std::min<std::uint64_t>(std::uint64_t{value} + static_cast<std::uint64_t>(bytes), 0xFFFFFFFFu));
    VeskRegistryUtils::setDwordProp(group.getMapiProfileName(), group.getServiceNumber(), kFreedBytesTag, value);
  }
  // The threshold is 104,857,600 bytes, logged as 102400 KB. The message is written outside the
  // lock, from the value this call stored.
  if (value >= kCompactionThreshold && logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
    logger->log(logSeverity::debug, logFacility::database, __FILE__, __LINE__, "DbBodyEvictionService::addEvictedBytes",
                safeFormat(L"BodyEvictionService: compaction threshold reached (cumulative freed=%u KB), will compact "
                           L"on next startup",
                           value / 1024),
                0);
  }
}

namespace DbBodyEvictionServiceCreator {

boost::shared_ptr<IDbBodyEvictionService> create(const boost::shared_ptr<ConnectionGroup>& group) {
  return boost::make_shared<DbBodyEvictionService>(group);
}

}  // namespace DbBodyEvictionServiceCreator
