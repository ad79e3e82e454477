#pragma once
// DbBodyEvictionService: the connection group's body eviction, on a thread of its own
// ("BodyEvictionService"). In online mode (a profile setting) the cache keeps the
// bodies of only the most recent messages of each store, and the service drops the
// bodies of the older ones. It also writes the access times the group collected into
// the opened messages (so that they count as recent), asks the synchronizator to
// download the bodies of report messages of which only the headers are cached, and
// adds the bytes it frees to the profile's freed-bytes counter, whose threshold marks
// the point for a compaction at the next start-up.
//
// After its start the service makes the report requests again for at most a minute
// (six rounds of 10 s), then runs every minute.
//
// A candidate is checked against the opened-message registry and evicted while the
// registry's lock is held, in a transaction of its own that does not wait on row locks
// and is committed before the lock is left: a message opened meanwhile keeps its body,
// and a writer that waits for the registry lock while holding the candidate's rows
// makes the candidate wait for the next run.
//
// Threads: the state lives on the service's thread only and needs no lock; the
// freed-bytes counter is updated under one process-wide lock.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/Guid.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/GroupServices.h"
#include "dbserver/server/DbGroupService.h"
#include "platform/wintypes.h"

class DbConnection;
class DbTransaction;

class DbBodyEvictionService : public IDbBodyEvictionService, public DbGroupService {
 public:
  // Profile-section values: online mode, keep count and size limit in the profile-wide
  // section (0), the freed-bytes counter in the group's service section.
  static constexpr ULONG kOnlineModeTag = 0x672C000B;
  static constexpr ULONG kFreedBytesTag = 0x672D0003;
  static constexpr ULONG kKeepCountTag = 0x672E0003;
  static constexpr ULONG kKeepSizeTag = 0x672F0003;
  static constexpr DWORD kDefaultKeepCount = 100;
  static constexpr DWORD kCompactionThreshold = 0x6400000;

  static constexpr int kRestoreRounds = 6;
  static constexpr DWORD kRestoreWaitMs = 10000;
  static constexpr DWORD kEvictionWaitMs = 60000;
  static constexpr std::size_t kMaxOpenedMessages = 128;
  static constexpr std::int32_t kCandidatesPerRun = 500;
  static constexpr std::int32_t kReportsPerQuery = 500;
  static constexpr ULONG kRequestsPerCall = 100;
  static constexpr DWORD kReportRecheckMs = 599999;
  static constexpr DWORD kReportForgetMs = 7200000;
  static constexpr DWORD kReportBackOffMs = 180000;

  // The last complete run of a store.
  struct RunState {
    std::int64_t generator = 0;
    DWORD keep = 0;
    DWORD limit = 0;
    friend bool operator==(const RunState&, const RunState&) = default;
  };
  // The download requests of one report message.
  struct ReportRequest {
    DWORD tick = 0;
    ULONG count = 0;
  };
  // A store whose last report query left nothing to request.
  struct ReportState {
    std::int64_t generator = 0;
    DWORD tick = 0;
  };

  // Raises the HRESULT of the group's log or of its logger.
  explicit DbBodyEvictionService(const boost::shared_ptr<ConnectionGroup>& group);
  // Ends the thread (a run in progress ends first).
  ~DbBodyEvictionService() override;

  // Raises "Cannot start body eviction service" with the thread's failure.
  void startEvictionThread() override;

  // One round of the restore phase; whether more is to do.
  bool restoreReportBodies();
  // One run of the eviction phase over every store.
  void runEvictionService();
  // Writes the access times into the messages; true when at least one was written.
  // Times not written are merged back into the group.
  bool saveMessageAccessTimes(ConnectionGroup& group, const Guid& store,
                              const boost::shared_ptr<DbConnection>& connection,
                              const ConnectionGroup::MessageAccessTimes& times);
  // Asks the synchronizator for the bodies of the store's headers-only reports; false
  // when the store must be asked again.
  bool requestReportBodies(ConnectionGroup& group, const Guid& store,
                           const boost::shared_ptr<DbConnection>& connection);
  // The folder that the entry-id property of the store or a folder names.
  std::optional<Guid> getFolderIdFromEntryId(DbTransaction& transaction, ULONG tag);
  // Evicts the bodies of the store's older messages.
  void runEvictionServiceForConnection(ConnectionGroup& group, const Guid& store,
                                       const boost::shared_ptr<DbConnection>& connection, DWORD keep, DWORD limit,
                                       bool accessTimesSaved);

  // Adds the bytes to the freed-bytes counter of the group's service section while the
  // profile is in online mode (saturating at 0xFFFFFFFF); from the threshold on, every
  // addition logs that a compaction is due at the next start-up.
  static void addEvictedBytes(ConnectionGroup& group, std::int64_t bytes, const boost::shared_ptr<ILogger>& logger);

  // The service's state, for diagnostics.
  const std::map<Guid, RunState>& getLastRuns() const noexcept { return lastRuns_; }
  const std::map<Guid, ReportRequest>& getReportRequests() const noexcept { return reportRequests_; }
  const std::map<Guid, ReportState>& getReportStates() const noexcept { return reportStates_; }
  const std::set<Guid>& getPendingReportStores() const noexcept { return pendingReportStores_; }

 private:
  class EvictionThread;
  struct Candidate;
  enum class Outcome { Open, Changed, Evicted };

  void execute(HANDLE terminationEvent);
  // Checks the candidate and evicts its body under the registry lock, adding what went.
  Outcome evictCandidate(const boost::shared_ptr<DbConnection>& connection, OpenedMessages& registry,
                         const Candidate& candidate, const Guid& drafts, const Guid& outbox, std::int64_t& freedBytes,
                         ULONG& subObjects);

  std::map<Guid, RunState> lastRuns_;
  std::map<Guid, ReportRequest> reportRequests_;
  std::map<Guid, ReportState> reportStates_;
  std::set<Guid> pendingReportStores_;
  std::shared_ptr<EvictionThread> thread_;
};

namespace DbBodyEvictionServiceCreator {
// The group's body-eviction service, not yet started.
boost::shared_ptr<IDbBodyEvictionService> create(const boost::shared_ptr<ConnectionGroup>& group);
}  // namespace DbBodyEvictionServiceCreator
