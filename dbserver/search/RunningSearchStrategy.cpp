/*
 * Supplies the FROM part and the scope conditions of a running search's queries. The query
 * construction calls doCreateObjectQuery, which picks one of four scopes, adds its conditions to
 * the caller's AND node and returns a joiner over the matching FROM text. Folders, criteria and
 * the server's hit list are read from the search at that moment, not copied when the strategy is
 * made. The search and a given folder list must therefore still exist whenever a query is built.
 */
#include "dbserver/search/RunningSearchStrategy.h"

#include <boost/make_shared.hpp>

#include "dbserver/db/QueryParam.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/SearchFolderScope.h"

namespace {

// Gives make_shared a public constructor to call, since the one of RunningSearchStrategy is
// protected.
class RunningSearchStrategyCreator : public RunningSearchStrategy {
 public:
  RunningSearchStrategyCreator(RunningSearch& search, const std::vector<Guid>* folders, bool serverHits,
                               bool defaultOrder)
      : RunningSearchStrategy(search, folders, serverHits, defaultOrder) {}
};

constexpr const char* kBaseView = "object_with_parent_view";
constexpr const char* kPlainFrom = "object_with_parent_view o";

ConditionPtr isMessage() {
  QueryParam code;
  code.setString("me", 2);
  return SqlAstFactory::createEqualsNode(SqlAstFactory::createColumnRef("o", "object_type"), code, false);
}

}  // namespace

boost::shared_ptr<RunningSearchStrategy> RunningSearchStrategy::create(RunningSearch& search,
                                                                       const std::vector<Guid>* folders,
                                                                       bool serverHits, bool defaultOrder) {
  return boost::make_shared<RunningSearchStrategyCreator>(search, folders, serverHits, defaultOrder);
}

RunningSearchStrategy::RunningSearchStrategy(RunningSearch& search, const std::vector<Guid>* folders, bool serverHits,
                                             bool defaultOrder)
    : search_(search), folders_(folders), serverHits_(serverHits), defaultOrder_(defaultOrder) {}

std::int64_t RunningSearchStrategy::getParentVersion() { return search_.getFolderId().version; }

std::string RunningSearchStrategy::getDefaultOrder() const {
  return defaultOrder_ ? CDbTableStrategy::getDefaultOrder() : std::string();
}

// The order of the tests matters: an empty scope comes first, then an explicit folder list, which
// wins over a recursive search, then the recursive scope, and last the plain list of searched
// folders.
JoinerPtr RunningSearchStrategy::doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                                     const ConditionPtr& andNode) {
  using F = SqlAstFactory;
  const std::string source = serverHits_ ? search_.serverListSubquery() : std::string();
  // The inner join keeps just the messages that the server's list names. An empty subquery text
  // means there is no list to join, and the plain view is used.
  std::string from = source.empty() ? kPlainFrom : source + " INNER JOIN object_with_parent_view o ON o.id = srv_c.id";
  const ColumnRef parent = F::createColumnRef("o", "parent_id");
  JoinerPtr joiner;
  if (folders_ != nullptr ? folders_->empty() : search_.getSearchedFolders().empty()) {
    joiner = SqlTableJoiner::create(tableKind, kBaseView, "o", "object_version", kPlainFrom, aliasCounter);
    // A false condition gives a valid query without rows, so no IN condition has to be built from
    // an empty list.
    F::addConditionToAndNode(andNode, F::createFalseNode());
  } else if (folders_ != nullptr) {
    joiner = SqlTableJoiner::create(tableKind, kBaseView, "o", "object_version", from, aliasCounter);
    F::addConditionToAndNode(andNode, searchScope::makeInCondition(parent, *folders_));
    F::addConditionToAndNode(andNode, isMessage());
  } else if (search_.getCriteria() && search_.getCriteria()->recursive) {
    // Folder positions are nested ranges: a top folder with LEFT_INDEX 2 and RIGHT_INDEX 9 covers
    // a folder whose LEFT_INDEX is 5, and itself. A message whose parent has no counts row gets
    // null there from the left join, and the BETWEEN condition then drops it.
    from = "FOLDER_COUNTS parent_fc INNER JOIN OBJECT o_fc ON parent_fc.FOLDER_VERSION = o_fc.OBJECT_VERSION, " + from +
           " LEFT JOIN FOLDER_COUNTS object_parent_fc ON o.parent_version = object_parent_fc.FOLDER_VERSION ";
    joiner = SqlTableJoiner::create(tableKind, kBaseView, "o", "object_version", from, aliasCounter);
    F::addConditionToAndNode(andNode, F::createLeafNode(F::createExpressionRef(
                                          "OBJECT_parent_fc.LEFT_INDEX BETWEEN parent_fc.LEFT_INDEX AND "
                                          "parent_fc.RIGHT_INDEX")));
    // Naming the top folders is enough here, because the index ranges bring in their subfolders.
    F::addConditionToAndNode(andNode,
                             searchScope::makeInCondition(F::createColumnRef("o_fc", "id"), search_.getTopFolders()));
    F::addConditionToAndNode(andNode, isMessage());
  } else {
    joiner = SqlTableJoiner::create(tableKind, kBaseView, "o", "object_version", from, aliasCounter);
    F::addConditionToAndNode(andNode, searchScope::makeInCondition(parent, search_.getSearchedFolders()));
    F::addConditionToAndNode(andNode, isMessage());
  }
  joiner->setUseParentIdColumn(true);
  return joiner;
}
