/*
 * Writes what the mail server answered for a running search into search_hits, together with the
 * marker rows that qualify the answer. The insert and delete functions run in the caller's
 * transaction and leave the commit to it, while tableExists, createTable and hasRow open and
 * commit their own. The table must exist before rows are read or written. Its index is not unique,
 * so wherever duplicates have to be kept out, the insert statement itself checks for an existing
 * row.
 */
#include "dbserver/search/SearchHitsTable.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/search/SearchIndexes.h"

namespace searchHits {
namespace {

// In Firebird rdb$database holds exactly one row, so the select yields the new row once, or
// nothing when it is already there. The parameters are positional, so folder, condition and object
// are each bound twice, in that order. The casts give the selected parameters a type.
constexpr char kGuardedRow[] =
    "insert into search_hits (folder_id, cond, object_id) select cast(? as char(16) character set octets), "
    "cast(? as smallint), cast(? as char(16) character set octets) from rdb$database where not exists "
    "(select 1 from search_hits h where h.folder_id = ? and h.cond = ? and h.object_id = ?)";

// Needs an outer table with alias o and takes two parameters, property id and then type, which are
// bound last because the text ends the where clause. A message without such a property row passes
// too.
constexpr char kHeldCompletely[] =
    "not exists (select 1 from property hs where hs.object_version = o.object_version and hs.prop_id = ? and "
    "hs.prop_type = ? and bin_and(hs.flags, 2) = 0)";

// Always holds kHitsPerStatement placeholders, so one prepared statement serves batches of every
// size. Parameter 1 is the folder, 2 the condition, 3 to 52 the text ids, and with the guard 53
// and 54 are folder and condition again.
std::string sidStatement(bool guarded) {
  std::string sql =
      "insert into search_hits (folder_id, cond, object_id) select cast(? as char(16) character set octets), "
      "cast(? as smallint), o.id from sid s join object_visible_view o on o.object_version = s.object_version "
      "where s.sid in (?";
  for (std::size_t i = 1; i < kHitsPerStatement; ++i) sql += ", ?";
  sql += ") and o.object_type = 'me'";
  if (guarded) {
    sql += " and not exists (select 1 from search_hits h where h.folder_id = ? and h.cond = ? and h.object_id = o.id)";
  }
  return sql;
}

// Commits each statement by itself, so the index in createTable is built on a table that is
// already committed.
void runDdl(DbAccessor& accessor, const std::string& sql) {
  DbTransaction transaction(accessor.getDbConnection(), false, false);
  transaction.executeImmediate(sql);
  transaction.commit();
}

std::mutex firstFillMutex;
std::set<Guid> filledStores;  // guarded by firstFillMutex

}  // namespace

bool tableExists(DbAccessor& accessor) {
  DbTransaction transaction(accessor, true, false);
  // Firebird stores unquoted names in upper case, so the lookup needs SEARCH_HITS although the
  // create statement spells it in lower case.
  const SqlClient::IStatementPtr statement =
      transaction.prepare("select count(*) from rdb$relations where rdb$relation_name = 'SEARCH_HITS'");
  statement->Execute();
  std::int64_t count = 0;
  if (statement->Fetch()) statement->Get(1, count);
  transaction.commit();
  return count > 0;
}

void createTable(DbAccessor& accessor) {
  if (tableExists(accessor)) return;
  try {
    runDdl(accessor,
           "create table search_hits (folder_id char(16) character set octets not null, cond smallint not null, "
           "object_id char(16) character set octets not null)");
    // The column order lets lookups by folder and condition alone, as in hasRow and deleteKind,
    // use the leading columns, and the row guards use all three.
    runDdl(accessor, "create index search_hits_idx on search_hits (folder_id, cond, object_id)");
  } catch (const std::exception&) {
    // Another search can create the table between the first check and the statement above. The
    // original error is passed on only if the table is still missing.
    if (!tableExists(accessor)) throw;
  }
}

bool hasRow(DbAccessor& accessor, const Guid& searchFolder, std::int32_t cond) {
  DbTransaction transaction(accessor, true, false);
  const SqlClient::IStatementPtr statement = sqlClientUtils::bindAndExecute(
      transaction.prepare("select first 1 cond from search_hits where folder_id = ? and cond = ?"), searchFolder, cond);
  // Fetched before the commit, because ending the transaction closes its cursor.
  const bool found = statement->Fetch();
  transaction.commit();
  return found;
}

// The guard compares folder and condition but not the object id, unlike kGuardedRow, so a row of
// this kind with another id also prevents the insert.
void insertMarker(DbTransaction& transaction, const Guid& searchFolder, std::int32_t cond) {
  sqlClientUtils::bindAndExecute(
      transaction.prepare("insert into search_hits (folder_id, cond, object_id) select cast(? as char(16) character "
                          "set octets), cast(? as smallint), cast(? as char(16) character set octets) from "
                          "rdb$database where not exists (select 1 from search_hits h where h.folder_id = ? and "
                          "h.cond = ?)"),
      searchFolder, cond, Guid(), searchFolder, cond);
}

// Cuts the list into runs of one condition number with at most 50 ids each. 120 hits of condition
// 0 followed by 3 of condition 1 take four statements, of 50, 50, 20 and 3 ids. The sort order
// keeps equal numbers together; unsorted input would only cost more statements.
std::size_t insertBySid(DbTransaction& transaction, const Guid& searchFolder, const std::vector<Hit>& hits,
                        bool guarded) {
  if (hits.empty()) return 0;
  const SqlClient::IStatementPtr statement = transaction.prepare(sidStatement(guarded));
  std::size_t statements = 0;
  for (std::size_t begin = 0; begin < hits.size();) {
    const std::int32_t cond = hits[begin].first;
    // The hit at begin always meets the loop condition, so end moves at least one past it. That
    // keeps end - 1 valid below and the outer loop advancing.
    std::size_t end = begin;
    while (end < hits.size() && end - begin < kHitsPerStatement && hits[end].first == cond) ++end;
    sqlClientUtils::setParam(statement, 1, searchFolder);
    sqlClientUtils::setParam(statement, 2, cond);
    for (std::size_t i = 0; i < kHitsPerStatement; ++i) {
      // Fills the unused placeholders of a short batch with its last id, which matches nothing
      // more in an in list. With begin 100 and end 120, positions 20 to 49 all take hit 119.
      const std::size_t from = std::min(begin + i, end - 1);
      sqlClientUtils::setParam(statement, static_cast<std::uint32_t>(3 + i), hits[from].second);
    }
    if (guarded) {
      sqlClientUtils::setParam(statement, static_cast<std::uint32_t>(3 + kHitsPerStatement), searchFolder);
      sqlClientUtils::setParam(statement, static_cast<std::uint32_t>(4 + kHitsPerStatement), cond);
    }
    statement->Execute();
    ++statements;
    begin = end;
  }
  return statements;
}

void insertMailFolderRows(DbTransaction& transaction, const Guid& searchFolder, const std::vector<Guid>& folders) {
  if (folders.empty()) return;
  const SqlClient::IStatementPtr statement = transaction.prepare(kGuardedRow);
  const std::int32_t cond = kMailFolder;
  // A folder listed twice gets one row, since the second insert sees the first in the same
  // transaction.
  for (const Guid& folder : folders) {
    sqlClientUtils::bindAndExecute(statement, searchFolder, cond, folder, searchFolder, cond, folder);
  }
}

std::int64_t markLongBodyOwnAnswers(DbTransaction& transaction, const Guid& searchFolder,
                                    const std::vector<Guid>& exactFolders, bool byIndex) {
  std::vector<Guid> messages;
  // The set drops repeated folders, which would otherwise be queried twice below, and makes the
  // parent check cheap.
  const std::set<Guid> folders(exactFolders.begin(), exactFolders.end());
  if (byIndex) {
    // Searches the whole store by the key 2 * 0x1000 + 1 = 8193, which means property 0x1000 with
    // a long string present. The folders are therefore filtered afterwards, by parent id. A body
    // of exactly kLongBodyLimit bytes is not selected.
    const SqlClient::IStatementPtr rows = sqlClientUtils::bindAndExecute(
        transaction.prepare("select o.id, o.parent_id from property b join object_with_parent_view o on "
                            "o.object_version = b.object_version where " +
                            searchIndexes::propertyKeyExpression("b.") +
                            " = ? and b.mv_index = 0 and bin_and(b.flags, 2) = 0 and octet_length(b.long_string) > ? "
                            "and o.object_type = 'me' and " +
                            kHeldCompletely),
        std::int64_t{2 * 0x1000 + 1}, kLongBodyLimit, kHeadersOnlyPropId, kHeadersOnlyPropType);
    while (rows->Fetch()) {
      Guid id;
      Guid parent;
      sqlClientUtils::getNotNull(rows, "id", id, E_FAIL);
      sqlClientUtils::getNotNull(rows, "parent_id", parent, E_FAIL);
      if (folders.count(parent) != 0) messages.push_back(id);
    }
  } else {
    const SqlClient::IStatementPtr rows = transaction.prepare(
        std::string("select o.id from object_with_parent_view o join property b on b.object_version = "
                    "o.object_version and b.prop_id = ? and b.mv_index = 0 where o.parent_id = ? and o.object_type = "
                    "'me' and bin_and(b.flags, 2) = 0 and b.long_string is not null and octet_length(b.long_string) > "
                    "? and ") +
        kHeldCompletely);
    for (const Guid& folder : folders) {
      // Values follow the order of the placeholders in the text: the property id stands in the
      // join, ahead of the folder.
      sqlClientUtils::bindAndExecute(rows, std::int32_t{0x1000}, folder, kLongBodyLimit, kHeadersOnlyPropId,
                                     kHeadersOnlyPropType);
      while (rows->Fetch()) {
        Guid id;
        sqlClientUtils::getNotNull(rows, "id", id, E_FAIL);
        messages.push_back(id);
      }
    }
  }
  std::int64_t added = 0;
  if (messages.empty()) return 0;
  const SqlClient::IStatementPtr insert = transaction.prepare(kGuardedRow);
  const std::int32_t cond = kOwnAnswer;
  for (const Guid& message : messages) {
    sqlClientUtils::bindAndExecute(insert, searchFolder, cond, message, searchFolder, cond, message);
    // A message that already had its row affects none and is not counted.
    added += insert->AffectedRows();
  }
  return added;
}

void deleteKind(DbTransaction& transaction, const Guid& searchFolder, std::int32_t cond) {
  sqlClientUtils::bindAndExecute(transaction.prepare("delete from search_hits where folder_id = ? and cond = ?"),
                                 searchFolder, cond);
}

bool isFirstFillOfStore(const Guid& storeId) {
  // Test and insert happen under one lock, so of several threads filling the same store only one
  // gets true.
  const std::lock_guard guard(firstFillMutex);
  return filledStores.insert(storeId).second;
}

}  // namespace searchHits
