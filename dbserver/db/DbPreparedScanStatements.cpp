// The prepared statements that scan the store: the candidates of the attachment clean-up
// and the warm-up content search.

#include "config/AttachAging/AttachAgingSupport.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "platform/TimeStamps.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

using sqlClientUtils::getNotNull;
using sqlClientUtils::setParam;

// ---- Attachment clean-up

const std::string& DbTransaction::PreparedAttachmentCleanupStatement::candidateSql() {
  // Built at the first call and kept. The order of the selected columns matters to fetch, which
  // reads the version as column 1 and the modification time as column 3.
  static const std::string text = [] {
    // A message with several child objects joins once per child, and distinct brings it back to
    // one row. One run sees at most 1000 candidates, the lowest versions from the bound on.
    const char* const clauses[] = {
        "select first 1000 distinct o.object_version, o.id, p.number from object o",
        "inner join object d on o.object_version = d.parent_version",
        "inner join property p on o.object_version = p.object_version",
        "inner join property mc on o.object_version = mc.object_version",
        "where o.object_version >= ? and o.object_type = 'me'",
        "and p.prop_id = 12296 and p.prop_type = 64",
        "and mc.prop_id = 26 and mc.prop_type = 31 and mc.string starting with 'IPM.Note'",
        "order by o.object_version",
    };
    // The clauses need at least one blank between them, or "object o" and "inner join" would run
    // together.
    const std::string blanks(45, ' ');
    std::string sql;
    for (const char* clause : clauses) {
      sql += clause;
      sql += blanks;
    }
    return sql;
  }();
  return text;
}

DbTransaction::PreparedAttachmentCleanupStatement::PreparedAttachmentCleanupStatement(DbTransaction& transaction,
                                                                                      std::set<Guid> excludedIds,
                                                                                      std::wstring agingKey,
                                                                                      ULONG agingNumber)
    : PreparedStatement(transaction, candidateSql()),
      excludedIds_(std::move(excludedIds)),
      agingKey_(std::move(agingKey)),
      agingNumber_(agingNumber) {
  const auto bound = transaction.prepare("SELECT attach_cleanup FROM info");
  bound->Execute();
  std::int64_t stored = 0;
  // Get answers true for a null, so a missing row or a null leaves lowerBound_ as it is.
  if (bound->Fetch() && !bound->Get(1, stored)) lowerBound_ = stored;
  // Taken once, so that every candidate of the walk is measured against the same moment.
  now_ = fileTimeToInt64(fileTimeNow());
}

void DbTransaction::PreparedAttachmentCleanupStatement::execute() {
  setParam(statement_, 1, lowerBound_);
  statement_->Execute();
}

// Steps over unsuitable rows until one qualifies and hands out its version. False means the walk
// is over: the rows ran out, a needed value was null or a message was too young.
bool DbTransaction::PreparedAttachmentCleanupStatement::fetch(std::int64_t& messageVersion) {
  while (statement_->Fetch()) {
    std::int64_t modificationTime = 0;
    std::int64_t version = 0;
    if (statement_->Get(3, modificationTime) || statement_->Get(1, version)) return finish();
    // The candidates come in version order, so the first young one ends the walk.
    if (!AttachAgingSupport::isOlderThanAgingLimit(agingKey_, agingNumber_, modificationTime, now_, true)) {
      return finish();
    }
    Guid id;
    getNotNull(statement_, "id", id, VESK_E_DATABASE);
    // An excluded message is skipped before the cache is touched. For the others the cached
    // version is invalidated first, and one that is still in the cache after that is passed over.
    bool skip = excludedIds_.count(id) != 0;
    if (!skip && !DbCache::isCacheDisabled()) {
      storage_->invalidateObject(version);
      skip = storage_->isObjectInCache(version, false);
    }
    if (!skip) {
      messageVersion = version;
      return true;
    }
    // Rows come in ascending versions, so the first one skipped is the lowest: with 10 and 14
    // skipped, 10 is kept.
    if (!firstSkipped_) firstSkipped_ = version;
  }
  return false;
}

// Closes the cursor before its rows are used up and answers false, so that fetch can return the
// result directly.
bool DbTransaction::PreparedAttachmentCleanupStatement::finish() {
  statement_->Close();
  return false;
}

// ---- Content search

DbTransaction::PreparedFindByContentStatement::PreparedFindByContentStatement(DbTransaction& transaction,
                                                                              const std::wstring& searchText)
    : PreparedStatement(transaction,
                        "SELECT o.object_version FROM object_with_parent_view o LEFT JOIN property p ON "
                        "(bin_and(p.flags, 2) = 0 AND o.object_version = p.object_version AND p.prop_type = 0x1f "
                        "AND p.prop_id IN (0x1000, 0x0e02)) WHERE ((coalesce(o.long_X0037001f, o.X0037001f) "
                        "containing ?) OR (coalesce(o.long_X0c1a001f, o.X0c1a001f) containing ?) OR "
                        "(coalesce(o.long_X0c1f001f, o.X0c1f001f) containing ?) OR "
                        "(coalesce(o.long_X0e03001f, o.X0e03001f) containing ?) OR "
                        "(coalesce(o.long_X0e04001f, o.X0e04001f) containing ?) OR "
                        "(coalesce(p.long_string, p.string) containing ?))") {
  const std::string text = utf::wideToUtf8(searchText);
  // The query has six placeholders that all take the same text; one more in the SQL needs this
  // limit raised. Execution follows at once, so the caller goes straight to fetch.
  for (std::uint32_t position = 1; position <= 6; ++position) setParam(statement_, position, text);
  statement_->Execute();
  executed_ = true;
}

bool DbTransaction::PreparedFindByContentStatement::fetch() {
  if (!executed_) return false;
  // At the end the cursor is gone: a further fetch answers false as after close.
  executed_ = statement_->Fetch();
  return executed_;
}

// Clearing executed_ keeps a later fetch away from the closed statement.
void DbTransaction::PreparedFindByContentStatement::close() {
  statement_->Close();
  executed_ = false;
}
