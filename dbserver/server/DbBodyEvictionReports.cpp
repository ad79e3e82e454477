// The download requests of report messages of which only the headers are cached.

#include <algorithm>
#include <vector>

#include "common/SafeFormat.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/server/DbBodyEvictionService.h"
#include "dbserver/server/DbBodyEvictionStatements.h"
#include "platform/kernel/Time.h"
#include "platform/syncengine/ISynchronizator.h"

namespace {

// The ids lie above 0x7FFF, so the cast makes them negative (0xAF0F becomes -20721), and they are
// bound to the query as signed 16-bit values.
constexpr std::int16_t kHeadersOnlyId = static_cast<std::int16_t>(0xAF0F);
constexpr std::int16_t kSyncNeverId = static_cast<std::int16_t>(0xAF0D);
constexpr std::int16_t kConversionFailureId = static_cast<std::int16_t>(0xAF19);
constexpr LONG kRequestPriority = 3;

// The synchronizator the group holds, as its interface; none when there is no
// synchronizator or it does not answer.
ComPtr<SyncEngine::ISynchronizator> groupSynchronizator(ConnectionGroup& group) {
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
  if (const ComPtr<IUnknown> held = group.peekSynchronizator()) {
    if (FAILED(held->QueryInterface(SyncEngine::IID_ISynchronizator, synchronizator.putVoid()))) {
      synchronizator.reset();
    }
  }
  return synchronizator;
}

}  // namespace

bool DbBodyEvictionService::requestReportBodies(ConnectionGroup& group, const Guid& store,
                                                const boost::shared_ptr<DbConnection>& connection) {
  constexpr const char* function = "DbBodyEvictionService::requestReportBodies";
  const ComPtr<SyncEngine::ISynchronizator> synchronizator = connection ? groupSynchronizator(group) : nullptr;
  if (!synchronizator) {
    // The periodic run visits pending stores even while the profile is offline, so the request is
    // made up for once both the connection and the synchronizator exist.
    pendingReportStores_.insert(store);
    return false;
  }
  try {
    std::vector<Guid> reports;
    std::int64_t generator = 0;
    {
      DbTransaction transaction(connection, DbTransactionKind::shared);
      // Read in the same transaction as the reports, so the number kept in a state belongs to the
      // rows that state was drawn from.
      generator = evictionStatements::readGenerator(transaction);
      const auto state = reportStates_.find(store);
      // The unsigned difference of the ticks stays right when the tick counter wraps. At 599,999
      // ms the state still holds; one millisecond later the store is queried again.
      if (state != reportStates_.end() && state->second.generator == generator &&
          GetTickCount() - state->second.tick <= kReportRecheckMs) {
        transaction.commit();
        return true;
      }
      // Dropped before the query, so that a failure below leaves no old state to cut the next call
      // short.
      reportStates_.erase(store);
      const auto found =
          sqlClientUtils::bindAndExecute(transaction.prepare(evictionStatements::kReports), kReportsPerQuery,
                                         kHeadersOnlyId, kSyncNeverId, kSyncNeverId, kConversionFailureId);
      while (found->Fetch()) {
        Guid id;
        sqlClientUtils::getNotNull(found, "id", id, VESK_E_DATABASE);
        reports.push_back(id);
      }
      transaction.commit();
    }

    const DWORD now = GetTickCount();
    if (reports.empty()) {
      reportStates_[store] = {generator, now};
      pendingReportStores_.erase(store);
      return true;
    }
    // An accepted request is only queued, so the store stays pending until a query finds no
    // headers-only report left.
    pendingReportStores_.insert(store);
    // The map is shared by all stores, so this also clears reports of other stores. A forgotten
    // report starts again with the three-minute wait.
    std::erase_if(reportRequests_, [now](const auto& entry) { return now - entry.second.tick >= kReportForgetMs; });

    ULONG requested = 0, askedEarlier = 0, repeated = 0;
    HRESULT refused = S_OK;
    for (const Guid& id : reports) {
      if (requested == kRequestsPerCall) break;
      const auto earlier = reportRequests_.find(id);
      if (earlier != reportRequests_.end()) {
        // Stored counts start at 1, so the subtraction cannot wrap. Counts 1 to 5 wait 3, 6, 12,
        // 24 and 48 minutes; higher counts stay at 48.
        const ULONG doublings = std::min<ULONG>(earlier->second.count - 1, 4);
        if (now - earlier->second.tick < (kReportBackOffMs << doublings)) {
          ++askedEarlier;
          if (earlier->second.count > 1) ++repeated;
          continue;
        }
      }
      const HRESULT hr = synchronizator->queueObjectRequestEx(id, store, _SynchronizatorCallFlags{0},
                                                              _QueueRequestPriority{kRequestPriority}, 1);
      // Success codes other than S_OK, such as S_FALSE, count as a refusal too.
      if (hr != S_OK) {
        refused = hr;
        break;
      }
      const ULONG count = earlier != reportRequests_.end() ? earlier->second.count : 0;
      reportRequests_[id] = {now, count + 1};
      ++requested;
    }
    if (refused != S_OK) {
      // Reports asked for once so far lose their record, so the next call asks for them without a
      // wait; those asked for more often keep their back-off.
      std::erase_if(reportRequests_, [](const auto& entry) { return entry.second.count == 1; });
    } else if (requested == 0 && repeated == reports.size()) {
      // Recorded only when every report found is inside a back-off after at least two requests. A
      // report asked for once is due after three minutes, which the ten-minute short cut would
      // delay.
      reportStates_[store] = {generator, now};
    }

    logLine(logSeverity::debug, function, __LINE__,
            safeFormat(L"BodyEvictionService: %u headers-only report messages, download requested for %u, %u asked "
                       L"for earlier",
                       static_cast<ULONG>(reports.size()), requested, askedEarlier));
    if (refused != S_OK) {
      logLine(logSeverity::debug, function, __LINE__,
              safeFormat(L"BodyEvictionService: the synchronizer did not take the request (0x%08x), the reports are "
                         L"asked for again later",
                         static_cast<ULONG>(refused)));
    }
    return refused == S_OK;
  } catch (const std::exception& error) {
    handleException(error, function, __LINE__);
    pendingReportStores_.insert(store);
    return false;
  }
}
