/*
 * Turns a search's criteria into the folders it covers, and folder lists into query conditions.
 * makeActiveSearchCriteria copies a stored record, expandFolders resolves its folders through
 * SUBFOLDER_IDS, and buildSearchFolderList settles the list of one run, reading the index ranges
 * in FOLDER_COUNTS when the search is recursive. The two recursive paths differ: the expansion
 * leaves out folders of type 2, while the range query has no such filter. Nothing is cached here
 * between calls, so each call sees the tree as the database returns it.
 */
#include "dbserver/search/SearchFolderScope.h"

#include <set>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/QueryParam.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/search/RetriedWrite.h"
#include "dbserver/search/SearchCriteria.h"
#include "platform/hresults.h"
#include "platform/text/Concat.h"

namespace {

// Leaves out the rows of SUBFOLDER_IDS s whose sub-folder is a search folder (folder
// type 0x3601 of 2).
constexpr const char* kNoSearchFolder =
    " and not exists (select 1 from OBJECT f join PROPERTY t on t.object_version = f.object_version"
    " where f.id = s.sub_id and t.prop_id = 13825 and t.mv_index = 0 and t.number = 2)";

// The non-null Guid column of every row, in row order.
void readIds(SqlClient::IStatementPtr statement, const std::string& column, std::vector<Guid>& out) {
  // Rows are appended and out is not cleared first, so callers pass an empty vector. A null id
  // raises VESK_E_DATABASE instead of being skipped.
  while (statement->Fetch()) {
    Guid id;
    sqlClientUtils::getNotNull(statement, column, id, VESK_E_DATABASE);
    out.push_back(id);
  }
}

// Reads the LEFT_INDEX and RIGHT_INDEX pair of each top folder. A folder without a FOLDER_COUNTS
// row drops out through the inner join, so there can be fewer ranges than folders.
std::vector<std::pair<std::int32_t, std::int32_t>> selectTopFolderRanges(DbTransaction& transaction,
                                                                         const std::vector<Guid>& topFolders) {
  std::string sql =
      "SELECT fc.LEFT_INDEX, fc.RIGHT_INDEX FROM FOLDER_COUNTS fc INNER JOIN OBJECT o_fc ON fc.FOLDER_VERSION = "
      "o_fc.OBJECT_VERSION";
  const ConditionPtr condition = searchScope::makeInCondition(SqlAstFactory::createColumnRef("o_fc", "id"), topFolders);
  std::string text;
  condition->appendSql(text);
  if (!text.empty()) sql += " WHERE " + text;
  SqlClient::IStatementPtr statement = transaction.prepare(sql);
  // The condition both wrote the placeholders and binds their values, which keeps the two in step.
  // Binding starts at 1 because no placeholder comes before the WHERE clause.
  condition->bindParams(*statement, 1);
  statement->Execute();
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  while (statement->Fetch()) {
    std::int32_t left = 0;
    std::int32_t right = 0;
    sqlClientUtils::getNotNull(statement, "LEFT_INDEX", left, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "RIGHT_INDEX", right, VESK_E_DATABASE);
    ranges.emplace_back(left, right);
  }
  return ranges;
}

// A folder lies in or below a top folder when its LEFT_INDEX falls within that folder's range,
// ends included. With a range of 2 to 7, the folder at 2 is the top folder itself and one at 4 is
// below it, while one at 8 is outside. DISTINCT gives a folder once even when ranges overlap, as
// they do when one top folder lies below another.
std::vector<Guid> selectFoldersInRanges(DbTransaction& transaction,
                                        const std::vector<std::pair<std::int32_t, std::int32_t>>& ranges) {
  std::vector<Guid> folders;
  // Without ranges the statement would end in a bare WHERE, so the empty result is returned before
  // any SQL is built.
  if (ranges.empty()) return folders;
  std::string sql =
      "SELECT DISTINCT o_fc.id as parent_id FROM FOLDER_COUNTS fc INNER JOIN OBJECT o_fc ON fc.FOLDER_VERSION = "
      "o_fc.OBJECT_VERSION WHERE ";
  for (std::size_t i = 0; i < ranges.size(); ++i)
    sql += (i == 0 ? "" : " OR ") + std::string("fc.LEFT_INDEX BETWEEN ? AND ?");
  SqlClient::IStatementPtr statement = transaction.prepare(sql);
  std::uint32_t index = 1;
  for (const auto& [left, right] : ranges) {
    sqlClientUtils::setParam(statement, index++, left);
    sqlClientUtils::setParam(statement, index++, right);
  }
  statement->Execute();
  readIds(statement, "parent_id", folders);
  return folders;
}

}  // namespace

// The holder must free with the same allocator family that makeActiveSearchCriteria copies the
// restriction with.
ActiveSearchCriteria::ActiveSearchCriteria() : restriction(MapiAlloc::taskMemoryFunctions().freeBuffer) {}

std::vector<Guid> ActiveSearchCriteria::expandFolders(DbAccessor& accessor, const Guid& searchFolderId) const {
  std::vector<Guid> expanded;
  if (!recursive) {
    for (const Guid& folder : folders) {
      if (folder != searchFolderId) expanded.push_back(folder);
    }
    return expanded;
  }
  // The engine takes at most kMaxInValues values in one IN list: larger sets go in parts.
  std::set<Guid> seen;
  // One transaction spans all the parts and is committed after the last rows are read. For 1600
  // folders the loop runs twice, with counts of 1500 and 100.
  DbTransaction transaction(accessor, true, false);
  for (std::size_t begin = 0; begin < folders.size(); begin += searchScope::kMaxInValues) {
    const std::size_t count = std::min(searchScope::kMaxInValues, folders.size() - begin);
    SqlClient::IStatementPtr statement =
        transaction.prepare("select distinct s.sub_id from SUBFOLDER_IDS s WHERE s.super_id IN (" +
                            DbUtilities::makePlaceholders(int(count)) + ")" + kNoSearchFolder);
    for (std::size_t i = 0; i < count; ++i)
      sqlClientUtils::setParam(statement, std::uint32_t(i + 1), folders[begin + i]);
    statement->Execute();
    std::vector<Guid> rows;
    readIds(statement, "sub_id", rows);
    for (const Guid& id : rows) {
      // The SQL distinct covers one part only; a folder found again in a later part is dropped by
      // seen. The search folder is skipped here too, so it never searches itself.
      if (id != searchFolderId && seen.insert(id).second) expanded.push_back(id);
    }
  }
  transaction.commit();
  return expanded;
}

std::shared_ptr<ActiveSearchCriteria> makeActiveSearchCriteria(const SearchCriteria& record) {
  auto criteria = std::make_shared<ActiveSearchCriteria>();
  // A record without a restriction leaves the holder null. Otherwise the copy passes to the
  // holder, and the criteria do not depend on the record's memory afterwards.
  if (record.restriction != nullptr) {
    SRestriction* copy = nullptr;
    InternalMapiAlloc::copySRestriction(record.restriction, &copy, nullptr, MapiAlloc::taskMemoryFunctions());
    criteria->restriction.reset(copy);
  }
  // A null folder array counts as no folders, whatever folderCount says.
  for (ULONG i = 0; record.folderIds != nullptr && i < record.folderCount; ++i) {
    criteria->folders.emplace_back(record.folderIds[i]);
  }
  criteria->recursive = (record.searchState & kSearchRecursive) != 0;
  return criteria;
}

namespace searchScope {

bool buildSearchFolderList(DbAccessor& accessor, const ActiveSearchCriteria& criteria,
                           const std::vector<Guid>& searchedFolders, const std::vector<Guid>& topFolders,
                           const std::vector<Guid>* explicitFolders, std::vector<Guid>& out) {
  if (explicitFolders != nullptr) {
    out = *explicitFolders;
  } else if (!searchedFolders.empty() && criteria.recursive) {
    // Here searchedFolders only decides that there is something to search; the folders come from
    // topFolders. The result is assigned to out as a whole, so running the block again replaces
    // earlier rows rather than adding to them.
    inRetriedWrite(accessor, "RunningSearch::buildSearchFolderList", [&](DbTransaction& transaction) {
      out = selectFoldersInRanges(transaction, selectTopFolderRanges(transaction, topFolders));
    });
  } else {
    // Also reached by a recursive search with no searched folders, which gets an empty list
    // without a query.
    out = searchedFolders;
  }
  return out.empty();
}

ConditionPtr makeInCondition(const ColumnRef& column, const std::vector<Guid>& folders) {
  // Repeats are removed before the form is chosen, so the same id given twice still yields a plain
  // equality.
  const std::set<Guid> distinct(folders.begin(), folders.end());
  if (distinct.empty()) return SqlAstFactory::createFalseNode();
  auto param = [](const Guid& id) {
    QueryParam value;
    value.setGuid(id.get());
    return value;
  };
  if (distinct.size() == 1) return SqlAstFactory::createEqualsNode(column, param(*distinct.begin()), false);
  ConditionPtr any = SqlAstFactory::createOrNode();
  std::set<QueryParam> part;
  for (const Guid& id : distinct) {
    part.insert(param(id));
    if (part.size() == kMaxInValues) {
      SqlAstFactory::addConditionToOrNode(any, SqlAstFactory::createInNode(column, part));
      part.clear();
    }
  }
  // Adds the remainder after the full lists. A count such as 3000 fills two lists exactly and
  // leaves none, and the check keeps an empty IN list out of the SQL.
  if (!part.empty()) SqlAstFactory::addConditionToOrNode(any, SqlAstFactory::createInNode(column, part));
  return any;
}

std::string quoteGuid(const Guid& id) { return vesk::text::concat("'", id.toPlainString(), "'"); }

// The ids are written into the text as literals, in the given order and with repeats kept. An
// empty explicit list leaves the query unchanged, so it sets no folder limit.
void appendParentIdFilter(std::string& query, const std::vector<Guid>& folders, bool explicitList) {
  if (folders.empty()) {
    if (!explicitList) query += " AND false";
    return;
  }
  query += " AND parent_id in (";
  for (std::size_t i = 0; i < folders.size(); ++i) query += (i == 0 ? "" : ", ") + quoteGuid(folders[i]);
  query += ")";
}

}  // namespace searchScope
