/*
 * Builds and runs the single query that reads computed properties. Both createQuery forms find the
 * computers of the wanted ids, let collect() gather their expressions and joins into two sets, and
 * have assemble() write the text. The sets drop duplicates and fix the order, so the same ids give
 * the same text in whatever order they come. The caller then hands the text to executeQuery, or
 * prepares it first and uses executePrepared; both demand exactly one row.
 */
#include "dbserver/props/ComputedQueryConstructor.h"

#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "platform/hresults.h"
#include "sqlclient/IStatement.h"

std::string ComputedQueryConstructor::createQuery(const std::vector<ULONG>& propIds,
                                                  const PropertySetTraits& propertySet) {
  std::set<std::string> selects;
  std::set<std::string> joins;
  for (const ULONG id : propIds) collect(propertySet.getComputer(static_cast<USHORT>(id)), selects, joins);
  return assemble(selects, joins);
}

std::string ComputedQueryConstructor::createQuery(const std::set<ULONG>& tags, const ComputerMap& computers) {
  std::set<std::string> selects;
  std::set<std::string> joins;
  for (const ULONG tag : tags) {
    // The id is the high half of a tag: 0x34140102 gives 0x3414, and the type 0x0102 plays no
    // part.
    const auto found = computers.find(static_cast<USHORT>(tag >> 16));
    if (found != computers.end() && found->second != nullptr) collect(*found->second, selects, joins);
  }
  return assemble(selects, joins);
}

void ComputedQueryConstructor::collect(const PropertyComputer& computer, std::set<std::string>& selects,
                                       std::set<std::string>& joins) {
  std::string select;
  std::string join;
  computer.getSelectExpression(true, select, join);
  // A computer may leave either text empty; an empty select kept here would put a stray comma into
  // the query.
  if (!select.empty()) selects.insert(select);
  if (!join.empty()) joins.insert(join);
}

std::string ComputedQueryConstructor::assemble(const std::set<std::string>& selects,
                                               const std::set<std::string>& joins) {
  // Joins alone make no query.
  if (selects.empty()) return {};
  std::string query = "select o.id as object_id, o.object_version as object_version";
  for (const std::string& select : selects) query += ", " + select;
  query += " from object o";
  // Joins are appended without a separator, so each must bring its own leading blank.
  for (const std::string& join : joins) query += join;
  query += " where o.object_version = ?";
  return query;
}

SqlClient::IRowPtr ComputedQueryConstructor::executeQuery(const std::string& query, DbTransaction& transaction,
                                                          const VersionedId& object) {
  if (query.empty()) return {};
  // The statement is the connection's cached one; this reference goes on every path.
  const SqlClient::IStatementPtr statement = transaction.prepare(query);
  return executePrepared(statement, query, object.version);
}

SqlClient::IRowPtr ComputedQueryConstructor::executePrepared(const SqlClient::IStatementPtr& statement,
                                                             const std::string& query, std::int64_t objectVersion) {
  if (query.empty()) return {};
  statement->Set(1, objectVersion);
  statement->Execute();
  SqlClient::IRowPtr row;
  if (!statement->Fetch(row))
    VESK_HERE("ComputedQueryConstructor::executeQuery")
        .raiseFormatted(MAPI_E_NOT_FOUND, "Computed query for object version=%u returned zero rows, query=%s",
                        objectVersion, query);
  // Only a second fetch can reveal a surplus row. It has its own pointer, so the first row stays
  // untouched for the caller.
  SqlClient::IRowPtr extra;
  if (statement->Fetch(extra))
    VESK_HERE("ComputedQueryConstructor::executeQuery")
        .raiseFormatted(E_UNEXPECTED, "Computed query for object version=%u returned more than one row, query=%s",
                        objectVersion, query);
  return row;
}
