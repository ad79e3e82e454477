// The eviction of message bodies in one store database.

#include <string>
#include <vector>

#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/DbCacheMainStorage.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/server/DbBodyEvictionService.h"
#include "dbserver/server/DbBodyEvictionStatements.h"
#include "platform/hresults.h"

namespace es = evictionStatements;

namespace {

// Only the upper 16 bits are used for the lookup, as the property id: 0x36D70102 >> 16 is 0x36D7.
// The whole tag appears in the log lines.
constexpr ULONG kDraftsEntryIdTag = 0x36D70102;
constexpr ULONG kOutboxEntryIdTag = 0x35E20102;

// The part shared by the query that finds how many messages to keep and the query that skips them.
// Both must filter and order alike, since the row count of the first is used as the skip of the
// second. The text is built once, on the first call.
const std::string& candidateBody() {
  static const std::string text =
      std::string(es::kFrom) + es::kFolder + es::kWhere + es::kPlace + es::kClean + es::kOrder;
  return text;
}

// A column for which Get answers true has no value and counts as 0 bytes, so a message may lack
// some of its bodies.
std::int64_t sizeColumn(const SqlClient::IStatementPtr& statement, const char* column) {
  std::int64_t size = 0;
  return statement->Get(column, size) ? 0 : size;
}

void removeFromCache(DbConnection& connection, std::int64_t version) {
  if (!DbCache::isCacheDisabled()) connection.getMainStorage()->lockingDeleteObject(version);
}

}  // namespace

// A message as it was listed. The version is what evictCandidate checks again before it removes
// anything, and bodyBytes is the sum of the three body sizes at listing time.
struct DbBodyEvictionService::Candidate {
  Guid id;
  std::int64_t version = 0;
  std::int64_t bodyBytes = 0;
};

// Goes through the objects that hold the property until one has an entry id that can be taken
// apart, and returns the folder in it. An empty result means that no holder had a usable one; the
// caller goes on without it.
std::optional<Guid> DbBodyEvictionService::getFolderIdFromEntryId(DbTransaction& transaction, ULONG tag) {
  constexpr const char* function = "DbBodyEvictionService::getFolderIdFromEntryId";
  const auto holders = sqlClientUtils::bindAndExecute(transaction.prepare(es::kEntryIdHolders), es::propId(tag >> 16));
  ULONG holder = 0, rejected = 0;
  std::optional<Guid> folder;
  while (!folder && holders->Fetch()) {
    ++holder;
    std::string bytes;
    // A missing or empty value is passed over without being counted as rejected.
    if (holders->Get("binary", bytes) || bytes.empty()) continue;
    try {
      // The SBinary borrows the string's buffer, so bytes has to outlive the parsing below.
      SBinary binary{static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(bytes.data())};
      GUID object{}, store{};
      _ObjectType kind{};
      EntryId(binary).getComponents(object, store, kind);
      folder = Guid(object);
    } catch (const std::exception&) {
      // One malformed entry id must not end the search. Let through, the exception would reach the
      // caller's catch and end the whole run for this store.
      ++rejected;
      logLine(logSeverity::warning, function, __LINE__,
              safeFormat(L"BodyEvictionService: entry id property %08x of holder %u (%u bytes) rejected, trying the "
                         L"next holder",
                         tag, holder, static_cast<ULONG>(bytes.size())));
    }
  }
  if (!folder) {
    logLine(logSeverity::debug, function, __LINE__,
            safeFormat(L"BodyEvictionService: no folder for entry id property %08x (%u holders rejected), its "
                       L"messages are kept by their flags only",
                       tag, rejected));
  } else if (rejected != 0) {
    logLine(logSeverity::debug, function, __LINE__,
            safeFormat(L"BodyEvictionService: folder for entry id property %08x found after %u rejected holders", tag,
                       rejected));
  }
  return folder;
}

// One run for one store: lists the candidates in a shared transaction, after skipping the messages
// to keep, then hands them one by one to evictCandidate, which commits each eviction in a
// transaction of its own. A failure late in the run therefore does not undo the evictions before
// it.
void DbBodyEvictionService::runEvictionServiceForConnection(ConnectionGroup& group, const Guid& store,
                                                            const boost::shared_ptr<DbConnection>& connection,
                                                            DWORD keep, DWORD limit, bool accessTimesSaved) {
  constexpr const char* function = "DbBodyEvictionService::runEvictionServiceForConnection";
  if (!connection) return;
  const std::shared_ptr<OpenedMessages>& registry = group.getOpenedMessages();
  if (!registry) return;
  std::size_t excluded = 0;
  {
    // The lock is held just for reading the size, not during the database work. Messages may be
    // opened afterwards, which is why evictCandidate looks again under the same lock.
    const CLockGuard opened(registry->registryLock());
    excluded = registry->getOpenedMessages().size();
  }
  if (excluded > kMaxOpenedMessages) {
    logLine(logSeverity::warning, function, __LINE__,
            safeFormat(L"BodyEvictionService: skipped (excluded=%u)", static_cast<ULONG>(excluded)));
    return;
  }

  try {
    DbTransaction transaction(connection, DbTransactionKind::shared);
    const RunState run{es::readGenerator(transaction), keep, limit};
    const auto last = lastRuns_.find(store);
    // An entry exists only if the last run for this store finished with nothing left to do. With
    // the same generator value, keep and limit the run is skipped, unless access times have been
    // saved.
    if (!accessTimesSaved && last != lastRuns_.end() && last->second == run) {
      transaction.commit();
      return;
    }
    // Removed before the work starts, so a run that throws or stays incomplete leaves no entry
    // behind and the next one is not skipped.
    lastRuns_.erase(store);
    // A folder that was not found becomes a default Guid, so the queries keep the same number of
    // arguments.
    const Guid drafts = getFolderIdFromEntryId(transaction, kDraftsEntryIdTag).value_or(Guid());
    const Guid outbox = getFolderIdFromEntryId(transaction, kOutboxEntryIdTag).value_or(Guid());

    // The parameter is a signed 32-bit number: a keep of 0xFFFFFFFF becomes 0x7FFFFFFF instead of
    // turning negative.
    std::int32_t kept = static_cast<std::int32_t>(std::min<DWORD>(keep, 0x7FFFFFFF));
    // A limit of 0 means no size limit, and with a keep of 0 there is nothing to reduce.
    if (limit != 0 && keep != 0) {
      const auto recent = transaction.prepare(std::string("select first ? o.id, ") + es::kSizes + candidateBody());
      es::bindCandidateArguments(recent, sqlClientUtils::setParam(recent, 1, kept), drafts, outbox);
      recent->Execute();
      // Widened before the multiplication: a limit of 4096 gives 4294967296 bytes, which no longer
      // fits in 32 bits.
      const std::uint64_t limitBytes = std::uint64_t{limit} * 1048576;
      std::uint64_t sum = 0;
      std::int32_t rows = 0;
      while (recent->Fetch()) {
        sum += static_cast<std::uint64_t>(sizeColumn(recent, "body_size") + sizeColumn(recent, "html_size") +
                                          sizeColumn(recent, "rtf_size"));
        // The message that passes the limit is not kept. With a limit of 10 MB and bodies of 4, 5
        // and 3 MB the sums are 4, 9 and 12, so kept becomes 2. If the limit is never passed, kept
        // stays at the clamped keep.
        if (sum > limitBytes) {
          kept = rows;
          break;
        }
        ++rows;
      }
    }

    std::vector<Candidate> candidates;
    {
      // Skips the kept messages and takes at most kCandidatesPerRun after them. The arguments go
      // in by position: first the batch size, then the skip, then those of the shared part.
      const auto found = transaction.prepare(std::string("select first ? skip ? o.id, o.object_version, ") +
                                             es::kSizes + candidateBody());
      std::uint32_t position = sqlClientUtils::setParam(found, 1, kCandidatesPerRun);
      es::bindCandidateArguments(found, sqlClientUtils::setParam(found, position, kept), drafts, outbox);
      found->Execute();
      while (found->Fetch()) {
        Candidate candidate;
        sqlClientUtils::getNotNull(found, "id", candidate.id, VESK_E_DATABASE);
        sqlClientUtils::getNotNull(found, "object_version", candidate.version, VESK_E_DATABASE);
        candidate.bodyBytes =
            sizeColumn(found, "body_size") + sizeColumn(found, "html_size") + sizeColumn(found, "rtf_size");
        candidates.push_back(candidate);
      }
    }

    ULONG read = 0, evicted = 0, skippedOpen = 0, skippedChanged = 0, subObjects = 0;
    std::int64_t freedBytes = 0;
    for (const Candidate& candidate : candidates) {
      if (evicted == static_cast<ULONG>(kCandidatesPerRun)) break;
      ++read;
      switch (evictCandidate(connection, *registry, candidate, drafts, outbox, freedBytes, subObjects)) {
        case Outcome::Open: ++skippedOpen; break;
        case Outcome::Changed: ++skippedChanged; break;
        case Outcome::Evicted: ++evicted; break;
      }
    }

    // A full batch may have more candidates behind it, and an open message has to be tried again
    // once it is closed. Either way the run does not count as complete.
    const bool complete = read < static_cast<ULONG>(kCandidatesPerRun) && skippedOpen == 0;
    bool changesWaiting = skippedChanged != 0;
    if (!changesWaiting && complete) {
      // The candidate list holds clean messages only, so changed ones have to be looked for
      // separately. One row is enough to know that the store needs another look.
      const auto waiting = transaction.prepare(std::string("select first 1 o.id ") + es::kFrom + es::kFolder +
                                               es::kWhere + es::kPlace + es::kChanged);
      // Starts at position 1, because the row count is written into this statement and takes no
      // parameter.
      es::bindCandidateArguments(waiting, 1, drafts, outbox);
      waiting->Execute();
      changesWaiting = waiting->Fetch();
    }
    transaction.commit();
    // Remembered only after the commit, and only if nothing is left over. The state holds the keep
    // that was passed in, not the number reduced by the size limit.
    if (complete && !changesWaiting) lastRuns_[store] = run;

    logLine(logSeverity::debug, function, __LINE__,
            safeFormat(L"BodyEvictionService: %u most recent kept, %u read, %u evicted, %u skipped as open, %u skipped "
                       L"as changed, %u excluded, %u KB freed, %u subobjects hard-deleted%s",
                       static_cast<ULONG>(kept), read, evicted, skippedOpen, skippedChanged,
                       static_cast<ULONG>(excluded), static_cast<ULONG>(freedBytes / 1024), subObjects,
                       changesWaiting ? L", changes waiting for upload kept" : L""));
    if (freedBytes > 0) addEvictedBytes(group, freedBytes, getLogger());
  } catch (const std::exception& error) {
    handleException(error, function, __LINE__);
  }
}

// Tries to evict one message and tells why if it did not. The totals change only for Evicted; with
// Open, Changed or an exception they stay as they were.
DbBodyEvictionService::Outcome DbBodyEvictionService::evictCandidate(const boost::shared_ptr<DbConnection>& connection,
                                                                     OpenedMessages& registry,
                                                                     const Candidate& candidate, const Guid& drafts,
                                                                     const Guid& outbox, std::int64_t& freedBytes,
                                                                     ULONG& subObjects) {
  // Nobody opens the message until its eviction is committed.
  const CLockGuard opened(registry.registryLock());
  // The list is older than this moment, so the message may have been opened since.
  if (registry.getOpenedMessages().count(candidate.id) != 0) return Outcome::Open;
  std::vector<std::int64_t> removed;
  std::int64_t freed = 0;
  ULONG rows = 0;
  try {
    DbTransaction eviction(connection, DbTransactionKind::readWrite);
    // The listing may be out of date too. No row comes back if the listed version is no longer
    // visible or no longer meets the place and clean conditions.
    const auto recheck = eviction.prepare(std::string("select o.id from object_visible_view o ") + es::kFolder +
                                          "where o.object_version = ? " + es::kPlace + es::kClean);
    // Bound in the order of the question marks: the version follows the three property ids because
    // its condition stands after the folder part and before the place part.
    sqlClientUtils::bindAndExecute(recheck, es::propId(0x0E07), es::propId(0xAF0C), es::propId(0x3613),
                                   candidate.version, es::kUnsentFlags, drafts, outbox);
    if (!recheck->Fetch()) return Outcome::Changed;
    const auto removal = sqlClientUtils::bindAndExecute(
        eviction.prepare("select deleted_version, freed_size from rem_msg_body_due_aging(?)"), candidate.version);
    // Read to the end on purpose: a procedure that is selected from does its work while its rows
    // are fetched, so stopping early could leave part of the removal undone.
    while (removal->Fetch()) {
      ++rows;
      std::int64_t version = 0;
      // A row without a version still counts as a subobject but has nothing to drop from the
      // cache.
      if (!removal->Get("deleted_version", version)) removed.push_back(version);
      std::int64_t size = 0;
      if (!removal->Get("freed_size", size)) freed += size;
    }
    eviction.commit();
  } catch (const std::exception& error) {
    // A writer holds the message's rows: its change is waiting, the next run looks again.
    if (DbUtilities::exceptionToHResult(error) == VESK_E_BUSY) return Outcome::Changed;
    throw;
  }
  // The cache is touched after the commit, so an eviction that fails leaves the cached objects in
  // place along with their rows. The registry lock is still held here.
  for (const std::int64_t version : removed) removeFromCache(*connection, version);
  removeFromCache(*connection, candidate.version);
  // The bytes of the subobjects and of the message's own bodies add up: 300 freed by the procedure
  // and 2000 of bodies give 2300.
  freedBytes += freed + candidate.bodyBytes;
  subObjects += rows;
  return Outcome::Evicted;
}
