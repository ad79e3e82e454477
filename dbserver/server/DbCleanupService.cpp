#include "dbserver/server/DbCleanupService.h"

#include <boost/make_shared.hpp>
#include <set>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "config/AttachAging/AttachAgingSupport.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbCacheMainStorage.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/server/DbBodyEvictionService.h"
#include "dbserver/server/GlobalObject.h"
#include "platform/com/Apartment.h"
#include "platform/hresults.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/threads/Thread.h"
#include "sqlclient/Values.h"

namespace {

// A row the pass needs is held by a writer's transaction.
struct RowsLockedByWriter {};

// Runs the statements, turning a lock conflict into RowsLockedByWriter.
template <class Work>
void withoutWaiting(Work&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    if (DbUtilities::exceptionToHResult(error) == VESK_E_BUSY) throw RowsLockedByWriter{};
    throw;
  }
}

bool isTrue(const SqlClient::IStatementPtr& statement, const char* column) {
  std::string value;
  return !statement->Get(column, value) && value == "T";
}

}  // namespace

class DbCleanupService::CleanupThread : public Thread {
 public:
  explicit CleanupThread(DbCleanupService& service) : Thread(false, "CleanupService"), service_(service) {}
  ~CleanupThread() override { shutDown(); }

 protected:
  void execute() override { service_.execute(getTerminationEvent()); }

 private:
  DbCleanupService& service_;
};

DbCleanupService::DbCleanupService(const boost::shared_ptr<ConnectionGroup>& group)
    : DbCleanupService(group, Settings{}) {}

DbCleanupService::DbCleanupService(const boost::shared_ptr<ConnectionGroup>& group, Settings settings)
    : DbGroupService(group), settings_(std::move(settings)) {}

DbCleanupService::~DbCleanupService() { thread_.reset(); }

void DbCleanupService::startCleanupThread() {
  auto thread = std::make_shared<CleanupThread>(*this);
  thread_ = thread;
  if (!thread->run()) {
    const DWORD error = GetLastError();
    VESK_HERE("DbCleanupService::startCleanupThread")
        .raise(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL, L"Cannot start cleanup service");
  }
}

ULONG DbCleanupService::cleanupPeriod() const {
  if (settings_.cleanupPeriod) return settings_.cleanupPeriod();
  GlobalObject* global = GlobalObject::instance();
  return global != nullptr ? global->getCleanupPeriod() : 0;
}

AttachAgingSupport::AttachAgingKeeper& DbCleanupService::aging() const {
  return settings_.aging != nullptr ? *settings_.aging : AttachAgingSupport::AttachAgingKeeper::instance();
}

void DbCleanupService::execute(HANDLE terminationEvent) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  logLine(logSeverity::debug, "DbCleanupService::CleanupThread::execute", __LINE__, L"Cleanup service thread starting");
  unsigned slice = 1;
  WaitTime wait = computeWaitTime(slice);
  DWORD result = 0;
  while ((result = WaitForSingleObject(terminationEvent, wait.milliseconds)) == WAIT_TIMEOUT) {
    slice = wait.lastSlice ? 1 : slice + 1;
    runCleanupService(!wait.lastSlice, wait.attachmentDue);
    wait = computeWaitTime(slice);
  }
  logLine(logSeverity::debug, "DbCleanupService::CleanupThread::execute", __LINE__,
          safeFormat(L"Cleanup service thread exiting (waitResult=%u)", result));
  if (SUCCEEDED(com)) CoUninitialize();
}

DbCleanupService::WaitTime DbCleanupService::computeWaitTime(unsigned slice) {
  WaitTime wait;
  const ULONG period = cleanupPeriod();
  const DWORD interval =
      aging().getCleanupInterval(!firstAttachmentPassDone_, period != 0 ? period : kDefaultAttachmentIntervalMs);
  wait.milliseconds = period != 0 ? period : kDefaultPeriodMs;
  if (wait.milliseconds > kSliceMs) {
    const DWORD slices = (wait.milliseconds + kSliceMs - 1) / kSliceMs;
    wait.lastSlice = slice == slices;
    wait.milliseconds /= slices;
  }
  ++slicesSinceAttachmentPass_;
  if (std::uint64_t{slicesSinceAttachmentPass_} * kSliceMs > interval) {
    if (const auto group = lockGroup()) {
      firstAttachmentPassDone_ = true;
      slicesSinceAttachmentPass_ = 0;
      wait.attachmentDue = aging().getAgingDays(group->getMapiProfileName(), group->getServiceNumber(), true) != 0;
    }
  }
  return wait;
}

void DbCleanupService::runCleanupService(bool partial, bool attachmentDue) {
  const auto group = lockGroup();
  if (!group) return;
  try {
    bool updated = runCleanupServiceForConnection(group->getCommonDbConnection(false), true, false);
    std::vector<StoreRecord> stores;
    group->getConnectionStoreMap()->getStores(0, stores);
    for (const StoreRecord& store : stores) {
      if (runCleanupServiceForConnection(group->getDbConnection(store.storeGuid, true, false), partial,
                                         attachmentDue)) {
        updated = true;
      }
    }
    if (updated) group->reinitializeDbConnectionPools(true);
  } catch (const std::exception& error) {
    handleException(error, "DbCleanupService::runCleanupService", __LINE__);
  }
}

bool DbCleanupService::runCleanupServiceForConnection(const boost::shared_ptr<DbConnection>& connection, bool partial,
                                                      bool attachmentDue) {
  if (!connection) return false;
  bool updated = false;
  try {
    DbTransaction transaction(connection, DbTransactionKind::shared);
    updated = isTrue(transaction.execProc("update_statistics"), "is_updated");
    try {
      if (!partial) {
        transaction.commitRetaining();
        performCleanup(connection);
        transaction.execProc("cleanup_folders");
        transaction.execProc("scan_for_failed_conversions");
      }
      if (attachmentDue) performAttachmentCleanup(connection, transaction);
    } catch (const RowsLockedByWriter&) {
      logLine(logSeverity::warning, "DbCleanupService::runCleanupServiceForConnection", __LINE__,
              L"CleanupService: rows of the pass are locked by a writer, the next slice tries again");
    }
    transaction.commit();
  } catch (const std::exception& error) {
    handleException(error, "DbCleanupService::runCleanupServiceForConnection", __LINE__);
  }
  return updated;
}

void DbCleanupService::performCleanup(const boost::shared_ptr<DbConnection>& connection) {
  constexpr const char* function = "DbCleanupService::performCleanup";
  const auto group = lockGroup();
  if (!group) {
    logLine(logSeverity::warning, function, __LINE__, L"Connection group is already released");
    return;
  }
  const std::shared_ptr<OpenedMessages>& registry = group->getOpenedMessages();
  if (!registry) return;

  ULONG read = 0, processed = 0, postponed = 0, removedObjects = 0;
  std::int64_t freedBytes = 0;
  std::size_t excluded = 0;
  {
    // Nobody opens or closes a message until the pass is committed.
    const CLockGuard opened(registry->registryLock());
    const std::set<Guid> openedIds = registry->getOpenedMessages();
    excluded = openedIds.size();
    withoutWaiting([&] {
      DbTransaction pass(connection, DbTransactionKind::readWrite);
      const auto scheduled = pass.prepare("select first 1000 id, rdb$db_key as rowkey from scheduled_cleanups");
      scheduled->Execute();
      while (scheduled->Fetch()) {
        ++read;
        Guid id;
        sqlClientUtils::getNotNull(scheduled, "id", id, VESK_E_DATABASE);
        SqlClient::DBKey rowKey;
        scheduled->Get("rowkey", rowKey);
        if (openedIds.count(id) == 0) {
          const auto removed = sqlClientUtils::bindAndExecute(
              pass.prepare("select del_object_version, del_size from perform_cleanup_for(?)"), id);
          while (removed->Fetch()) {
            std::int64_t version = 0;
            if (!removed->Get("del_object_version", version))
              connection->getMainStorage()->lockingDeleteObject(version);
            std::int64_t size = 0;
            if (!removed->Get("del_size", size)) freedBytes += size;
            ++removedObjects;
          }
          ++processed;
        } else {
          sqlClientUtils::bindAndExecute(pass.prepare("insert into postponed_cleanups (id) values (?)"), id);
          ++postponed;
        }
        const auto remove = pass.prepare("delete from scheduled_cleanups where rdb$db_key = ?");
        remove->Set(1, rowKey);
        remove->Execute();
      }
      if (read == 0) pass.execProc("schedule_postponed_cleanups");
      pass.commit();
    });
  }

  logLine(logSeverity::warning, function, __LINE__,
          safeFormat(L"CleanupService: %u read, %u processed, %u postponed, %u excluded, %u KB deleted", read,
                     processed, postponed, static_cast<ULONG>(excluded), static_cast<ULONG>(freedBytes / 1024)));
  DbBodyEvictionService::addEvictedBytes(*group, freedBytes, getLogger());
  if (removedObjects != 0) {
    if (const auto& indexing = group->getIndexingService()) {
      indexing->addRemovedObjectsEvent(connection->getNamespaceGuid(), removedObjects);
    }
  }
}

void DbCleanupService::performAttachmentCleanup(const boost::shared_ptr<DbConnection>& connection,
                                                DbTransaction& transaction) {
  constexpr const char* function = "DbCleanupService::performAttachmentCleanup";
  const auto group = lockGroup();
  if (!group) {
    logLine(logSeverity::warning, function, __LINE__, L"Connection group is already released");
    return;
  }
  std::vector<std::int64_t> versions;
  std::optional<std::int64_t> skipped;
  if (const std::shared_ptr<OpenedMessages>& registry = group->getOpenedMessages()) {
    const CLockGuard opened(registry->registryLock());
    withoutWaiting([&] {
      DbTransaction pass(connection, DbTransactionKind::readWrite);
      auto candidates = pass.prepareAttachmentCleanup(registry->getOpenedMessages(), group->getMapiProfileName(),
                                                      group->getServiceNumber());
      candidates.execute();
      versions.reserve(kAttachmentCandidatesPerPass);
      std::int64_t version = 0;
      while (versions.size() < kAttachmentCandidatesPerPass && candidates.fetch(version)) versions.push_back(version);
      skipped = candidates.getFirstSkippedVersion();
      pass.commit();
    });
  }
  if (!versions.empty()) {
    transaction.removeAgedAttachments(versions, skipped);
    transaction.commitRetaining();
  }
  logLine(logSeverity::warning, function, __LINE__,
          safeFormat(L"CleanupService: %u old messages with attachments cleared", static_cast<ULONG>(versions.size())));
}

namespace DbCleanupServiceCreator {

boost::shared_ptr<IDbCleanupService> create(const boost::shared_ptr<ConnectionGroup>& group) {
  return boost::make_shared<DbCleanupService>(group);
}

}  // namespace DbCleanupServiceCreator
