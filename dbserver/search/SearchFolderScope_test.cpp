// The folders of a search over a nested folder tree of a real store, the folder
// conditions and the full-text folder filter.

#include "dbserver/search/SearchFolderScope.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/search/testing/SearchFolderFixture.h"

namespace {

using namespace vesk::testing;
using namespace searchScope;

// Builds a small folder tree in a real store for the scope tests. The list names a before a1, so
// the parent exists when its child is made.
class SearchFolderScopeTest : public SearchFolderFixture {
 protected:
  // Below the fixture's folder: a with a1 below it, and b.
  void SetUp() override {
    SearchFolderFixture::SetUp();
    makeFolders({{a, folderId}, {a1, a}, {b, folderId}});
  }

  // Folders of the type (1 generic, 2 search).
  void makeFolders(const std::vector<std::pair<Guid, Guid>>& folders, std::int32_t type = 1) {
    DbTransaction transaction(storeConnection(false));
    for (const auto& [id, parent] : folders) {
      std::int64_t version = 0;
      // A failed assertion returns from makeFolders only, before the commit; the calling test
      // carries on.
      ASSERT_EQ(transaction.dbProc_create_folder(id, parent, L"F" + std::to_wstring(++made_), type, false, version), 0);
    }
    transaction.commit();
  }

  // Recursive results have no promised order, so the tests sort both sides before comparing them.
  static std::vector<Guid> sorted(std::vector<Guid> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  int made_ = 0;  // folders made, for their names
  const Guid a = byteGuid(0x60, 1);
  const Guid a1 = byteGuid(0x60, 2);
  const Guid b = byteGuid(0x60, 3);
  const Guid searchFolder = byteGuid(0x70, 1);
};

std::string render(const ConditionPtr& condition) {
  std::string text;
  condition->appendSql(text);
  return text;
}

// Compares rendered SQL, so it checks the form of a condition and its placeholder count, not the
// bound values.
TEST(SearchFolderConditions, InConditionAndFullTextFilter) {
  const ColumnRef column = SqlAstFactory::createColumnRef("o", "parent_id");
  const Guid one = byteGuid(1, 1);
  const Guid two = byteGuid(1, 2);
  EXPECT_EQ(render(makeInCondition(column, {})), render(SqlAstFactory::createFalseNode()));
  // The repeated id collapses to one, which must give the equality form rather than an IN list of
  // one value.
  EXPECT_EQ(render(makeInCondition(column, {one, one})), render(SqlAstFactory::createEqualsNode(
                                                             column,
                                                             [&] {
                                                               QueryParam p;
                                                               p.setGuid(one);
                                                               return p;
                                                             }(),
                                                             false)));
  const std::string two_ = render(makeInCondition(column, {one, two, one}));
  EXPECT_NE(two_.find("IN (?, ?)"), std::string::npos) << two_;
  // 1600 ids exceed the limit of 1500 for one list, so they split into lists of 1500 and 100.
  // Every id must keep its placeholder, and an OR must join the lists.
  std::vector<Guid> many;
  for (int i = 0; i < 1600; ++i) many.push_back(Guid::create());
  const std::string parts = render(makeInCondition(column, many));
  EXPECT_EQ(std::count(parts.begin(), parts.end(), '?'), 1600);
  EXPECT_NE(parts.find(" OR "), std::string::npos);

  EXPECT_EQ(quoteGuid(Guid("{01020304-0506-0708-090a-0b0c0d0e0f10}")), "'01020304-0506-0708-090a-0b0c0d0e0f10'");
  std::string query = "q";
  appendParentIdFilter(query, {}, false);
  EXPECT_EQ(query, "q AND false");
  query = "q";
  // The same empty list as above, now explicit: the query must stay as it was.
  appendParentIdFilter(query, {}, true);
  EXPECT_EQ(query, "q");
  appendParentIdFilter(query, {one, two}, false);
  EXPECT_EQ(query, "q AND parent_id in (" + quoteGuid(one) + ", " + quoteGuid(two) + ")");
}

TEST_F(SearchFolderScopeTest, ShallowKeepsRepeatsRecursiveListsEachFolderOnce) {
  ActiveSearchCriteria criteria;
  criteria.folders = {a, searchFolder, a, b};
  // The shallow form only drops the search folder; a stays twice and the order holds, so this
  // comparison is unsorted.
  EXPECT_EQ(criteria.expandFolders(*folder_, searchFolder), (std::vector<Guid>{a, a, b}));
  criteria.recursive = true;
  // The second a adds nothing, and a1 comes in as the folder below a.
  EXPECT_EQ(sorted(criteria.expandFolders(*folder_, searchFolder)), sorted({a, a1, b}));
  criteria.folders = {searchFolder};
  EXPECT_TRUE(criteria.expandFolders(*folder_, searchFolder).empty());
}

// Search folders hold no messages: a recursive expansion leaves out those below the
// criteria folders (a search folder named in the criteria too), a shallow one keeps
// the criteria folders as they are.
TEST_F(SearchFolderScopeTest, ARecursiveExpansionLeavesOutSearchFolders) {
  // One search folder sits directly below the criteria folder and one two levels further down, so
  // the filter is tested at both depths.
  const Guid below = byteGuid(0x71, 1);
  const Guid deeper = byteGuid(0x71, 2);
  makeFolders({{below, folderId}, {deeper, a1}}, 2);
  ActiveSearchCriteria criteria;
  criteria.folders = {folderId, deeper};
  criteria.recursive = true;
  // deeper is missing although the criteria name it, because the type filter applies to every row
  // of the expansion, including a criteria folder's own.
  EXPECT_EQ(sorted(criteria.expandFolders(*folder_, searchFolder)), sorted({folderId, a, a1, b}));
  criteria.recursive = false;
  EXPECT_EQ(criteria.expandFolders(*folder_, searchFolder), (std::vector<Guid>{folderId, deeper}));
}

// Checks the three sources of a run's list in turn: the current tree, the explicit list and the
// searched folders.
TEST_F(SearchFolderScopeTest, TheRunListFollowsTheTreeAsItIsNow) {
  ActiveSearchCriteria criteria;
  criteria.folders = {a};
  criteria.recursive = true;
  // Taken before later exists, so the stored expansion is out of date by the time the run list is
  // built.
  const std::vector<Guid> searched = criteria.expandFolders(*folder_, searchFolder);
  const Guid later = byteGuid(0x60, 9);
  makeFolders({{later, a1}});
  std::vector<Guid> list;
  EXPECT_FALSE(buildSearchFolderList(*folder_, criteria, searched, {a}, nullptr, list));
  // later appears although searched lacks it, which shows that the list was read from the tree
  // again.
  EXPECT_EQ(sorted(list), sorted({a, a1, later}));
  const std::vector<Guid> none;
  // A non-null but empty explicit list wins over the recursive search, and list loses the folders
  // of the previous call.
  EXPECT_TRUE(buildSearchFolderList(*folder_, criteria, searched, {a}, &none, list));
  criteria.recursive = false;
  // A shallow run returns the searched folders unchanged, repeats included, and does not look at
  // the top folders.
  EXPECT_FALSE(buildSearchFolderList(*folder_, criteria, {a, a}, {a}, nullptr, list));
  EXPECT_EQ(list, (std::vector<Guid>{a, a}));
}

// Uses 1600 sibling folders below b, enough to pass the limit of 1500 in both recursive paths.
TEST_F(SearchFolderScopeTest, MoreFoldersThanOneInListTakes) {
  std::vector<std::pair<Guid, Guid>> folders;
  std::vector<Guid> ids;
  for (int i = 0; i < 1600; ++i) {
    ids.push_back(Guid::create());
    folders.emplace_back(ids.back(), b);
  }
  makeFolders(folders);
  ActiveSearchCriteria criteria;
  criteria.folders = ids;
  criteria.recursive = true;
  const std::vector<Guid> searched = criteria.expandFolders(*folder_, searchFolder);
  // None of these folders has children, so each yields just itself; a lost second part would leave
  // 1500.
  EXPECT_EQ(searched.size(), 1600u);
  std::vector<Guid> list;
  // All 1600 are top folders here, so the range lookup needs two IN lists and the folder query
  // takes one range for each folder.
  EXPECT_FALSE(buildSearchFolderList(*folder_, criteria, searched, ids, nullptr, list));
  EXPECT_EQ(list.size(), 1600u);
}

}  // namespace
