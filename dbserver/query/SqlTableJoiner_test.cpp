/*
 * Builds joiners over an alias counter, asks them for joins and compares the FROM text, the bound
 * values and the raised errors with fixed expectations. A small struct keeps the counter beside
 * the joiner that uses it, and helpers render conditions, pick out bound numbers and turn an
 * exception into a pair. Aliases are numbered from the shared counter, so the order of calls
 * within a test decides the expected names, and an added request shifts the later ones. The
 * optimizer operations run on a fixture that starts from one prepared set of joins.
 */
#include "dbserver/query/SqlTableJoiner.h"

#include <gtest/gtest.h>

#include <string>

#include "common/HResultException.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoinerRecipient.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// The alias at the end has to be the "o" that Joiner passes to create, since the join conditions
// refer to it.
const char kMessages[] = "object_visible_view o";

// Owns the counter whose address the joiner keeps. A copy would share the joiner and so still
// count in the original's counter.
struct Joiner {
  // The start value becomes the number of the first alias; kind 2 yields a plain joiner.
  explicit Joiner(std::uint32_t start = 0, std::int32_t kind = 2, const char* table = "object_visible_view",
                  const char* from = kMessages)
      : counter(start), joiner(SqlTableJoiner::create(kind, table, "o", "object_version", from, &counter)) {}

  std::string text() const {
    std::string out;
    joiner->appendJoinsSql(out);
    return out;
  }

  // Declared before the joiner so that it is set first and destroyed last, as the joiner holds a
  // pointer to it.
  std::uint32_t counter;
  JoinerPtr joiner;
};

std::string sql(const ConditionPtr& node) {
  std::string out;
  node->appendSql(out);
  return out;
}

// The value bound to alias.column = ? in a join condition.
std::int64_t boundValue(const SqlTableJoiner::JoinedTable& join, const std::string& column) {
  // The cast is unchecked: the condition must be an AND of several tests. The sid join's condition
  // is a lone equality and must not be passed here.
  const auto& children = static_cast<const SqlAstConditionNodeBooleanConnective&>(*join.condition).getChildren();
  for (const ConditionPtr& child : children) {
    // Three filters apply: the child is an equality, it has a bound parameter (which drops
    // o.object_version = p000.object_version), and its left side is the plain column (which drops
    // the bin_and test on flags).
    const auto* equals = dynamic_cast<const SqlAstConditionNodeEquals*>(child.get());
    if (equals != nullptr && equals->hasParam() &&
        equals->getLeft() == SqlAstFactory::createColumnRef(join.alias, column))
      return equals->getParam().getNumber();
  }
  // ADD_FAILURE does not stop the test, so a value must still be returned; the test fails even if
  // the caller expected 0.
  ADD_FAILURE() << "no " << column << " in " << sql(join.condition);
  return 0;
}

// Runs the call and hands back the error code and message. Without an exception the result is S_OK
// and an empty text, so a missing refusal shows up in the comparison; other exception types pass
// through to the test framework.
template <class Call>
std::pair<HRESULT, std::wstring> raised(Call call) {
  try {
    call();
  } catch (const HResultException& error) {
    return {error.getHResult(), error.message()};
  }
  return {S_OK, L""};
}

TEST(SqlTableJoiner, PropertyJoinsAndTheirAliases) {
  Joiner j;
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "p000");
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "p001") << "a join of its own each time";
  EXPECT_EQ(j.joiner->addJoinByProperty(0x0037001F, -1), "o") << "a column of the object row";
  EXPECT_EQ(j.counter, 3u) << "the alias was taken all the same";
  // Continues at 3 because the object-row request above used up number 2. Unlike -1, the index 2
  // adds an mv_index test to the condition.
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6702) | MV_INSTANCE, 2), "p003");
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x6703), -1), "p004");
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x8005), -1), "p005");
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_BINARY, 0xAF00), -1), "p006");
  EXPECT_EQ(j.joiner->getTableName(), "object_visible_view");
  EXPECT_EQ(j.joiner->getAlias(), "o");
  EXPECT_EQ(j.joiner->getVersionColumn(), "object_version");

  const auto* first = j.joiner->findPropertyJoin("p000");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sql(first->condition),
            "(bin_and(p000.flags, 2) = ? AND o.object_version = p000.object_version AND p000.prop_id = ? AND "
            "p000.prop_type = ?)");
  EXPECT_EQ(boundValue(*first, "prop_id"), 0x6701);
  EXPECT_EQ(boundValue(*first, "prop_type"), PT_LONG);
  const auto* mv = j.joiner->findPropertyJoin("p003");
  EXPECT_EQ(mv->tag, PROP_TAG(PT_MV_LONG, 0x6702)) << "without MV_INSTANCE";
  EXPECT_EQ(sql(mv->condition),
            "(bin_and(p003.flags, 2) = ? AND o.object_version = p003.object_version AND p003.mv_index = ? AND "
            "p003.prop_id = ? AND p003.prop_type = ?)");
  EXPECT_EQ(boundValue(*mv, "mv_index"), 2);
  EXPECT_EQ(boundValue(*mv, "prop_type"), PT_MV_LONG);
  EXPECT_EQ(sql(j.joiner->findPropertyJoin("p004")->condition),
            "(bin_and(p004.flags, 2) = ? AND o.object_version = p004.object_version AND p004.prop_id = ?)")
      << "text has no type test";
  // The id is bound as a signed 16-bit number: 0x8005 is 32773, and 32773 - 65536 = -32763.
  EXPECT_EQ(boundValue(*j.joiner->findPropertyJoin("p005"), "prop_id"), -32763);
  const auto* sid = j.joiner->findPropertyJoin("p006");
  // The sid join is found among the property joins but is not a row of "property"; this flag tells
  // the two apart.
  EXPECT_FALSE(sid->propertyJoin);
  EXPECT_EQ(sid->tableName, "sid");
  EXPECT_EQ(sql(sid->condition), "o.object_version = p006.object_version");

  // The joins follow in alias order, and p002 is absent because that request was answered by the
  // main row.
  EXPECT_EQ(j.text(), std::string(kMessages) + " LEFT JOIN property p000 ON " + sql(first->condition) +
                          " LEFT JOIN property p001 ON " + sql(j.joiner->findPropertyJoin("p001")->condition) +
                          " LEFT JOIN property p003 ON " + sql(mv->condition) + " LEFT JOIN property p004 ON " +
                          sql(j.joiner->findPropertyJoin("p004")->condition) + " LEFT JOIN property p005 ON " +
                          sql(j.joiner->findPropertyJoin("p005")->condition) + " LEFT JOIN sid p006 ON " +
                          sql(sid->condition));

  // The id decides, not the type: 0x0037 stays on the object row even with type 0x0003.
  for (const ULONG tag :
       {0x00370003u, 0x0042001Fu, 0x0065001Fu, 0x0C1A001Fu, 0x0C1F001Fu, 0x0E03001Fu, 0x0E04001Fu, 0xAF000102u})
    EXPECT_FALSE(SqlTableJoiner::isPropertyTableTag(tag)) << std::hex << tag;
  // The neighbours 0x0038 and 0xAF01 show that single ids are excepted, not ranges around them.
  for (const ULONG tag : {0x0E080003u, 0x0038001Fu, 0x8000000Bu, 0xAF010003u})
    EXPECT_TRUE(SqlTableJoiner::isPropertyTableTag(tag)) << std::hex << tag;
}

TEST(SqlTableJoiner, NarrowTextJoinsAsWideText) {
  Joiner j;
  const std::string single = j.joiner->addJoinByProperty(PROP_TAG(PT_STRING8, 0x6701), -1);
  const std::string multi = j.joiner->addJoinByProperty(PROP_TAG(PT_MV_STRING8, 0x6702), 0);
  const std::string wide = j.joiner->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x6701), -1);
  EXPECT_EQ(j.joiner->findPropertyJoin(single)->tag, PROP_TAG(PT_UNICODE, 0x6701));
  EXPECT_EQ(j.joiner->findPropertyJoin(multi)->tag, PROP_TAG(PT_MV_UNICODE, 0x6702));
  EXPECT_EQ(sql(j.joiner->findPropertyJoin(single)->condition).find("prop_type"), std::string::npos);
  EXPECT_EQ(sql(j.joiner->findPropertyJoin(multi)->condition).find("prop_type"), std::string::npos);
  // Both were filed under the same wide tag, id and index, so the optimizer can fold a narrow
  // request into a wide one.
  EXPECT_TRUE(j.joiner->areJoinsEqual(single, wide));
}

// Three digits are a minimum: after 0xFFF the counter reaches 0x1000 and the alias simply grows.
// The store alias takes the next number, as "p" and "o" names share one sequence.
TEST(SqlTableJoiner, AliasesHaveNoWidthLimit) {
  Joiner j(0xFFF);
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "pfff");
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "p1000");
  EXPECT_EQ(j.joiner->getStoreAlias(), "o1001");
  Joiner wide(0xFFFFFFF0);
  EXPECT_EQ(wide.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "pfffffff0");
}

TEST(SqlTableJoiner, ChildParentStoreAndTableJoins) {
  Joiner j;
  const JoinerPtr attachments = j.joiner->addJoinByChildTable(5);
  ASSERT_TRUE(attachments);
  EXPECT_EQ(attachments->getAlias(), "o000");
  EXPECT_EQ(attachments->getTableName(), "object_visible_view");
  EXPECT_EQ(attachments->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x3704), -1), "p001");
  const JoinerPtr recipients = j.joiner->addJoinByChildTable(6);
  ASSERT_TRUE(recipients);
  EXPECT_EQ(recipients->getAlias(), "o002");
  EXPECT_EQ(recipients->getTableName(), "recipient");
  EXPECT_EQ(recipients->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x3001), -1), "o002");
  // An unknown kind gives an empty pointer but still uses a number. The four taken are o000, p001,
  // o002 and the unused 3; the recipient property took none.
  EXPECT_FALSE(j.joiner->addJoinByChildTable(7));
  EXPECT_EQ(j.counter, 4u);
  // The empty result for kind 7 was not recorded as a child joiner.
  EXPECT_EQ(j.joiner->getChildJoiners().size(), 2u);

  const ColumnRef parent = j.joiner->getParentObjectIdAttr();
  EXPECT_EQ(parent, SqlAstFactory::createColumnRef("o004", "id"));
  EXPECT_EQ(j.joiner->getParentObjectIdAttr(), parent) << "the parent row is joined once";
  EXPECT_EQ(j.joiner->getStoreAlias(), "o005");
  EXPECT_EQ(j.joiner->getStoreAlias(), "o005");
  // The table name comes back, although the text reads the table under the alias "t". No number is
  // taken, so the property join that follows is p006.
  EXPECT_EQ(j.joiner->addJoinByTable("indexed_ids"), "indexed_ids");
  const std::string property = j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);

  // The order matters: the parent row, the child tables, this joiner's own joins (p006 before t),
  // the child joiner's joins and last the store. p001 refers to o000, so the attachment join has
  // to stand before it.
  const std::string expected =
      std::string(kMessages) + " left join object_visible_view o004 on o004.object_version = o.parent_version" +
      " LEFT JOIN object_visible_view o000 ON (o.object_version = o000.parent_version AND o000.object_type = 'at')" +
      " LEFT JOIN recipient o002 ON o.object_version = o002.object_version" + " LEFT JOIN property " + property +
      " ON " + sql(j.joiner->findPropertyJoin(property)->condition) +
      " INNER JOIN indexed_ids t ON o.object_version = t.object_version" + " LEFT JOIN property p001 ON " +
      sql(attachments->findPropertyJoin("p001")->condition) + ", store o005";
  EXPECT_EQ(j.text(), expected);
  EXPECT_NE(sql(attachments->findPropertyJoin("p001")->condition).find("o000.object_version = p001.object_version"),
            std::string::npos)
      << "a child's joins hang on the child";

  // The estimate: the FROM text, each join's alias, table and condition with 16 (LEFT) or
  // 17 (INNER) more, and the store alias with 8.
  std::uint32_t length =
      std::string(kMessages).size() +
      std::string(" left join object_visible_view o004 on o004.object_version = o.parent_version").size();
  // The extra is the fixed text around a join: " LEFT JOIN " is 11 characters, the space before
  // the alias 1 and " ON " 4, which makes 16; " INNER JOIN " is one longer.
  auto add = [&](const SqlTableJoiner::JoinedTable* join, std::uint32_t more) {
    length += join->alias.size() + join->tableName.size() + join->condition->getTextLength() + more;
  };
  add(j.joiner->findChildJoin("o000"), 16);
  add(j.joiner->findChildJoin("o002"), 16);
  add(j.joiner->findPropertyJoin(property), 16);
  add(j.joiner->findPropertyJoin("t"), 17);
  add(attachments->findPropertyJoin("p001"), 16);
  // The alias "o005" has 4 characters and ", store " has 8.
  length += 4 + 8;
  EXPECT_EQ(j.joiner->getJoinsTextLength(), length);

  // With the column in use, the parent id is read from the main row and the FROM text stays
  // without a parent join.
  Joiner byColumn(0, 2, "object_visible_view", "object_with_parent_view o");
  byColumn.joiner->setUseParentIdColumn(true);
  EXPECT_EQ(byColumn.joiner->getParentObjectIdAttr(), SqlAstFactory::createColumnRef("o", "parent_id"));
  EXPECT_EQ(byColumn.text(), "object_with_parent_view o");

  // The sub-joiner draws o007 right after p006. Its text is empty because the outer joins and the
  // FROM text are not carried over.
  const JoinerPtr sub = j.joiner->createSubJoiner();
  EXPECT_EQ(sub->getAlias(), "o007");
  EXPECT_EQ(sub->getTableName(), "object_visible_view");
  std::string subText;
  sub->appendJoinsSql(subText);
  EXPECT_EQ(subText, "");
  EXPECT_EQ(sub->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "p008") << "the counter is shared";
}

TEST(SqlTableJoiner, RefusalsLeaveTheJoinerAsItWas) {
  Joiner j;
  j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1);
  const std::string before = j.text();
  // Index 0 already counts as a specific value; the sid row is joined only with -1.
  const auto [hr, text] = raised([&] { j.joiner->addJoinByProperty(PROP_TAG(PT_BINARY, 0xAF00), 0); });
  EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_NE(text.find(L"Attempt to join SID table with specific mv_index=0"), std::wstring::npos);
  EXPECT_NE(text.find(L"SqlTableJoiner::addJoinByProperty"), std::wstring::npos);
  EXPECT_EQ(j.text(), before);
  // The refused request had already drawn number 1, so the text is unchanged but the next alias is
  // p002.
  EXPECT_EQ(j.joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1), "p002") << "still usable";

  Joiner r(0, 6, "recipient", "recipient o");
  EXPECT_TRUE(std::dynamic_pointer_cast<SqlTableJoinerRecipient>(r.joiner));
  // Tag and index are ignored, so even the sid tag with index 3 is accepted here, where a plain
  // joiner refuses index 0.
  for (const ULONG tag : {PROP_TAG(PT_UNICODE, 0x3001), PROP_TAG(PT_LONG, 0x8005), PROP_TAG(PT_BINARY, 0xAF00)})
    EXPECT_EQ(r.joiner->addJoinByProperty(tag, 3), "o");
  const auto child = raised([&] { r.joiner->addJoinByChildTable(5); });
  EXPECT_EQ(child.first, MAPI_E_TOO_COMPLEX);
  EXPECT_NE(child.second.find(L"join-by-child: subobject of recipient table not supported"), std::wstring::npos);
  EXPECT_NE(child.second.find(L"SqlTableJoinerRecipient::addJoinByChildTable"), std::wstring::npos);
  // The parent_id setting makes no difference: the recipient override refuses without looking at
  // it.
  r.joiner->setUseParentIdColumn(true);
  const auto parent = raised([&] { r.joiner->getParentObjectIdAttr(); });
  EXPECT_EQ(parent.first, MAPI_E_TOO_COMPLEX);
  EXPECT_NE(parent.second.find(L"join-by-parent: parent object of recipient table not supported"), std::wstring::npos);
  EXPECT_NE(parent.second.find(L"SqlTableJoinerRecipient::getParentObjectIdAttr"), std::wstring::npos);
  EXPECT_EQ(r.text(), "recipient o");
  // Joining a table on the object version is inherited unchanged and still works after the two
  // refusals.
  EXPECT_EQ(r.joiner->addJoinByTable("indexed_ids"), "indexed_ids");
  EXPECT_EQ(r.text(), "recipient o INNER JOIN indexed_ids t ON o.object_version = t.object_version");
  const JoinerPtr sub = r.joiner->createSubJoiner();
  EXPECT_TRUE(std::dynamic_pointer_cast<SqlTableJoinerRecipient>(sub));
  EXPECT_EQ(sub->getAlias(), "o") << "a recipient sub-joiner keeps the alias";
}

class JoinOperationsTest : public ::testing::Test {
 protected:
  // The names tell the joins apart: s1 and s2 ask for the same property, m1 and m2 for all values
  // of one multi-valued property, m3 and m4 for its value at index 0. The order sets the aliases,
  // from p000 for s1 to p00a for sid and o00b for the child, and makes the first of two equal
  // joins the one that is kept.
  JoinOperationsTest() {
    s1 = add(PROP_TAG(PT_LONG, 0x6701), -1);
    s2 = add(PROP_TAG(PT_LONG, 0x6701), -1);
    s3 = add(PROP_TAG(PT_LONG, 0x6702), -1);
    d = add(PROP_TAG(PT_DOUBLE, 0x6701), -1);
    m1 = add(PROP_TAG(PT_MV_LONG, 0x6703), -1);
    m2 = add(PROP_TAG(PT_MV_LONG, 0x6703), -1);
    m3 = add(PROP_TAG(PT_MV_LONG, 0x6703), 0);
    m4 = add(PROP_TAG(PT_MV_LONG, 0x6703), 0);
    u = add(PROP_TAG(PT_UNICODE, 0x6704), -1);
    mu = add(PROP_TAG(PT_MV_UNICODE, 0x6705), -1);
    sid = add(PROP_TAG(PT_BINARY, 0xAF00), -1);
    child = j.joiner->addJoinByChildTable(5)->getAlias();
  }

  std::string add(ULONG tag, LONG mvIndex) { return j.joiner->addJoinByProperty(tag, mvIndex); }

  Joiner j;
  std::string s1, s2, s3, d, m1, m2, m3, m4, u, mu, sid, child;
};

TEST_F(JoinOperationsTest, PredicatesOverJoinPairs) {
  struct Case {
    std::string a, b;
    bool mergeable, equal;
  };
  // Merging wants property joins of matching type and index. Text is the exception, since its
  // condition has no type test, so u and mu merge although one is multi-valued. m3 and m4 share
  // index 0 and are both mergeable and equal; m1 reads all values and matches neither. The main
  // row, the sid row and the child table never pair with s1.
  const Case cases[] = {
      {s1, s2, false, true},  // the same property: equal, not one of several ids
      {s1, s3, true, false},   {s1, d, false, false},     {m1, m2, false, true},   {m3, m4, true, true},
      {m1, m3, false, false},  {m3, m1, false, false},    {u, mu, true, false},    {mu, u, true, false},
      {m1, s1, false, false},  {s1, sid, false, false},   {sid, s1, false, false}, {s1, "o", false, false},
      {"o", s1, false, false}, {s1, child, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(j.joiner->areJoinsMergeable(c.a, c.b), c.mergeable) << c.a << " " << c.b;
    EXPECT_EQ(j.joiner->areJoinsEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(j.joiner->areJoinsEqual(sid, sid)) << "the same condition object";

  struct Alias {
    std::string alias;
    bool singleValued, active;
  };
  // The main row is single-valued but is no join, hence not active. m3 counts as single because
  // its index picks one value, while m1 may yield several rows. p0ff lies beyond the numbers the
  // fixture has drawn, so it stands for an unknown alias.
  const Alias aliases[] = {{"o", true, false}, {s1, true, true},     {m1, false, true},     {m3, true, true},
                           {sid, false, true}, {child, false, true}, {"p0ff", false, false}};
  for (const Alias& a : aliases) {
    EXPECT_EQ(j.joiner->isSingleValuedAlias(a.alias), a.singleValued) << a.alias;
    EXPECT_EQ(j.joiner->hasActiveJoin(a.alias), a.active) << a.alias;
  }
}

TEST_F(JoinOperationsTest, MergeMoveAndSuppress) {
  // The map runs from the later alias to the earlier one and lists equal joins only: s1 and s3
  // could be merged but are missing here.
  EXPECT_EQ(j.joiner->getMergeableJoins(), (AliasMap{{s2, s1}, {m2, m1}, {m4, m3}}));

  const std::string before = j.text();
  const std::uint32_t length = j.joiner->getJoinsTextLength();
  // The pointer is read again after the suppression, which works because a suppressed join stays
  // in the set and is merely left out of the output.
  const auto* second = j.joiner->findPropertyJoin(s2);
  const std::uint32_t joinLength =
      second->alias.size() + second->tableName.size() + second->condition->getTextLength() + 16;
  EXPECT_TRUE(j.joiner->suppressJoin(s2));
  EXPECT_FALSE(j.joiner->suppressJoin("p0ff"));
  EXPECT_EQ(j.text().find(" " + s2 + " "), std::string::npos);
  // The two spaces before ON are the ones on either side of the alias, so the text shrinks by 24
  // fixed characters plus the alias and the condition.
  EXPECT_EQ(j.text().size(), before.size() - (std::string(" LEFT JOIN property  ON ").size() + s2.size() +
                                              sql(second->condition).size()));
  EXPECT_EQ(j.joiner->getJoinsTextLength(), length - joinLength);
  EXPECT_FALSE(j.joiner->hasActiveJoin(s2));
  EXPECT_TRUE(j.joiner->suppressJoin(child));
  EXPECT_FALSE(j.joiner->hasActiveJoin(child));
  EXPECT_EQ(j.text().find(child), std::string::npos);
  // A suppressed representative hands over to the next join.
  EXPECT_TRUE(j.joiner->suppressJoin(m1));
  // With m1 gone m2 leads its group and has no later equal, so that pair disappears. s2 is
  // suppressed as well but remains listed as the later join of s1.
  EXPECT_EQ(j.joiner->getMergeableJoins(), (AliasMap{{s2, s1}, {m4, m3}}));

  // Three refusals return false: a join with itself, an unknown source, and a source that is not a
  // property row.
  EXPECT_FALSE(j.joiner->mergeJoins(s1, s1));
  EXPECT_FALSE(j.joiner->mergeJoins(s1, "p0ff"));
  EXPECT_FALSE(j.joiner->mergeJoins(s1, sid)) << "only property rows merge";
  EXPECT_TRUE(j.joiner->mergeJoins(s1, s3));
  const auto* merged = j.joiner->findPropertyJoin(s1);
  EXPECT_EQ(merged->propIds, (std::set<std::uint16_t>{0x6701, 0x6702}));
  // The condition is rebuilt from the id set, so two ids turn the single equality into an IN list
  // with one parameter per id.
  EXPECT_NE(sql(merged->condition).find(s1 + ".prop_id IN (?, ?)"), std::string::npos) << sql(merged->condition);
  EXPECT_TRUE(j.joiner->findPropertyJoin(s3)->suppressed);
  // A row read under s1 may now belong to either property, so one object can yield two rows.
  EXPECT_FALSE(j.joiner->isSingleValuedAlias(s1)) << "two ids";
  EXPECT_TRUE(j.joiner->mergeJoins(u, mu));
  // The whole tag changes, id included: u was joined for 0x6704 and is now filed under 0x6705.
  EXPECT_EQ(j.joiner->findPropertyJoin(u)->tag, PROP_TAG(PT_MV_UNICODE, 0x6705)) << "takes the multi-valued tag";

  const JoinerPtr sub = j.joiner->createSubJoiner();
  j.joiner->moveJoin(m3, sub);
  // Moving a join to the joiner that already holds it changes nothing, and an unknown alias is
  // ignored; m4 is still found below.
  j.joiner->moveJoin(m4, j.joiner);
  j.joiner->moveJoin("p0ff", sub);
  EXPECT_EQ(j.joiner->findPropertyJoin(m3), nullptr);
  EXPECT_NE(j.joiner->findPropertyJoin(m4), nullptr);
  // The join keeps its alias, so references to it stay valid, but its condition now compares with
  // the sub-joiner's row instead of "o".
  const auto* moved = sub->findPropertyJoin(m3);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->fromAlias, sub->getAlias());
  EXPECT_NE(sql(moved->condition).find(sub->getAlias() + ".object_version = " + m3 + ".object_version"),
            std::string::npos);
  EXPECT_EQ(j.text().find(" " + m3 + " "), std::string::npos);
  std::string subText;
  sub->appendJoinsSql(subText);
  // The sub-joiner has no FROM text of its own, so its output is exactly the moved join.
  EXPECT_EQ(subText, " LEFT JOIN property " + m3 + " ON " + sql(moved->condition));
}

}  // namespace
