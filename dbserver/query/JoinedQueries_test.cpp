// Queries assembled from a joiner and a condition tree, run by the engine on a small store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/query/ConditionRoot.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using F = SqlAstFactory;
using Rows = std::vector<std::vector<std::string>>;

QueryParam number(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

// Takes the narrow, two-argument setString; wide() below goes through the UTF-16 overload, so the
// tests bind both kinds of text.
QueryParam text(const char* value) {
  QueryParam param;
  param.setString(value, 0);
  return param;
}

QueryParam wide(const std::u16string& value) {
  QueryParam param;
  param.setString(value);
  return param;
}

// A literal passed here becomes a std::string up to its first NUL, so "\x01\x02\xFF" binds three
// bytes. A value containing a zero byte has to be built with an explicit length, as guid() does.
QueryParam bytes(const std::string& value) {
  QueryParam param;
  param.setBytes(value, true);
  return param;
}

// Fifteen zero bytes and the given last one, the form of the ids in the fixture: guid(0xA1) equals
// the id of the folder A1.
QueryParam guid(unsigned char last) {
  QueryParam param;
  param.setBytes(std::string(15, '\0') + static_cast<char>(last), true);
  return param;
}

// Keeps the case tables short; the alias is "o" for the root row or a name that a joiner returned.
ColumnRef col(const std::string& alias, const std::string& column) { return F::createColumnRef(alias, column); }

// The store: a folder A1 with the messages B1, B2 and B3; B1 with two recipients, an
// attachment C1, a sid and properties of every storage kind, B2 with long strings, a
// recipient and an attachment C2, B3 with a subject and a size alone.
const char* const kFixture[] = {
    "execute procedure CREATE_STORE(x'00000000000000000000000000000001', 7, x'00000000000000000000000000000002', "
    "x'00000000000000000000000000000003', x'00000000000000000000000000000004', x'00000000000000000000000000000005', "
    "'owner@example.com', x'00000000000000000000000000000006', 1)",
    "execute procedure CREATE_FOLDER(x'000000000000000000000000000000A1', x'00000000000000000000000000000002', "
    "'Inbox', 1, 'F')",
    "insert into object (object_version, id, object_type, parent_version, is_visible, X0037001F) "
    "select gen_id(GEN_OBJECT_VERSION, 1), x'000000000000000000000000000000B1', 'me', object_version, 'T', 'alpha' "
    "from object where id = x'000000000000000000000000000000A1'",
    "insert into object (object_version, id, object_type, parent_version, is_visible, LONG_X0037001F) "
    "select gen_id(GEN_OBJECT_VERSION, 1), x'000000000000000000000000000000B2', 'me', object_version, 'T', "
    "lpad('', 300, 'S') from object where id = x'000000000000000000000000000000A1'",
    "insert into object (object_version, id, object_type, parent_version, is_visible, X0037001F) "
    "select gen_id(GEN_OBJECT_VERSION, 1), x'000000000000000000000000000000B3', 'me', object_version, 'T', 'gamma' "
    "from object where id = x'000000000000000000000000000000A1'",
    "insert into object (object_version, id, object_type, parent_version, is_visible) "
    "select gen_id(GEN_OBJECT_VERSION, 1), x'000000000000000000000000000000C1', 'at', object_version, 'T' "
    "from object where id = x'000000000000000000000000000000B1'",
    "insert into object (object_version, id, object_type, parent_version, is_visible) "
    "select gen_id(GEN_OBJECT_VERSION, 1), x'000000000000000000000000000000C2', 'at', object_version, 'T' "
    "from object where id = x'000000000000000000000000000000B2'",
};

// {object, prop_id, mv_index, prop_type, flags, value column, value}
struct PropertyRow {
  // Last byte of the owning object's id; versionOf() turns it into the object_version that the
  // property row is keyed by.
  unsigned char object;
  // The id is written as a signed 16-bit number, so the named property 0x8005 appears in the table
  // as 0x8005 - 0x10000 = -32763. The type is the low half of a property tag, such as 0x001F for
  // Unicode text.
  int id, mvIndex, type, flags;
  // Name of the one value column that the insert fills; the other value columns are not named in
  // the insert and so stay unset.
  const char* column;
  // SQL source, not data: it is spliced into the insert as it stands, so text carries its own
  // quotes and a long value can be an expression such as lpad('', 400, 'L').
  const char* value;
};
// B1 has two rows for 0x6702, the values 7 and 9 at mv_index 0 and 1, while B2 has 8 at index 0.
// The 0x6703 row of B1 has flags 2 and the one of B2 has flags 0; the tests expect a join to find
// the second and not the first.
const PropertyRow kProperties[] = {
    {0xB1, 0x6700, 0, 0x001F, 0, "string", "'short text'"},
    {0xB1, 0x6701, 0, 0x0102, 0, "binary", "x'0102FF'"},
    {0xB1, 0x6702, 0, 0x1003, 0, "number", "7"},
    {0xB1, 0x6702, 1, 0x1003, 0, "number", "9"},
    {0xB1, -32763, 0, 0x0003, 0, "number", "55"},
    {0xB1, 0x6703, 0, 0x0003, 2, "number", "1"},
    {0xB1, 0x6704, 0, 0x001F, 0, "string", "'narrow'"},
    {0xB1, 0x0E08, 0, 0x0003, 0, "number", "100"},
    {0xB2, 0x6700, 0, 0x001F, 0, "long_string", "lpad('', 400, 'L')"},
    {0xB2, 0x6702, 0, 0x1003, 0, "number", "8"},
    {0xB2, 0x6703, 0, 0x0003, 0, "number", "2"},
    {0xB2, 0x0E08, 0, 0x0003, 0, "number", "200"},
    {0xB3, 0x0E08, 0, 0x0003, 0, "number", "300"},
    {0xC1, 0x3704, 0, 0x001F, 0, "string", "'a.txt'"},
    {0xC2, 0x3704, 0, 0x001F, 0, "string", "'b.pdf'"},
};

// The fixed zeros and two hex digits make a 16-byte literal; objectId(0xB1) ends in B1'. The
// buffer has room for the two digits and the terminator.
std::string objectId(unsigned char last) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", last);
  return "x'000000000000000000000000000000" + std::string(hex) + "'";
}

// Object versions come from a generator, so the tests cannot know them in advance. This scalar
// select looks one up by id, which means the object row must be inserted before a row that refers
// to it.
std::string versionOf(unsigned char last) {
  return "(select object_version from object where id = " + objectId(last) + ")";
}

// The last byte of an id in hexadecimal; other values as they are.
std::string label(const std::string& value) {
  // An id is recognised by its shape: 16 bytes of which the first 15 are zero and the last is not.
  // An all-zero value gives npos here and is returned unchanged, as is ordinary text.
  if (value.size() != 16 || value.find_first_not_of('\0') != 15) return value;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(value[15]));
  return hex;
}

// Every test starts from the same rows, written in one open transaction. A test builds joins and a
// condition, passes both to run() or ids(), and compares the returned rows; lastSql then helps to
// explain a mismatch.
class JoinedQueriesTest : public ::testing::Test {
 protected:
  // The transaction is started on the database, so the members must stay declared in that order.
  // Objects are inserted first, because the property, sid, recipient and indexed_ids rows find
  // their version through them.
  JoinedQueriesTest()
      : database(connectStore(storeDatabase("store.fdb"), "CLIENT")), transaction(startTransaction(database)) {
    for (const char* statement : kFixture) exec(statement);
    for (const PropertyRow& p : kProperties)
      exec("insert into property (object_version, prop_id, mv_index, prop_type, flags, " + std::string(p.column) +
           ") values (" + versionOf(p.object) + ", " + std::to_string(p.id) + ", " + std::to_string(p.mvIndex) + ", " +
           std::to_string(p.type) + ", " + std::to_string(p.flags) + ", " + p.value + ")");
    exec("insert into sid (object_version, sid) values (" + versionOf(0xB1) + ", 'SID-1')");
    exec("insert into recipient (object_version, X30000003, X3001001F) values (" + versionOf(0xB1) + ", 0, 'Ann')");
    exec("insert into recipient (object_version, X30000003, X3001001F) values (" + versionOf(0xB1) + ", 1, 'Bob')");
    exec("insert into recipient (object_version, X30000003, X3001001F) values (" + versionOf(0xB2) + ", 0, 'Carl')");
    // B2 alone is listed as indexed, so a join with this table has a visible effect: it must drop
    // B1 and B3.
    exec("insert into indexed_ids (object_version) values (" + versionOf(0xB2) + ")");
  }

  // The rows were not committed, so the rollback removes them. It has to come before the
  // disconnect, while the connection that the transaction runs on is still open.
  ~JoinedQueriesTest() override {
    transaction->Rollback();
    database->Disconnect();
  }

  // Runs in the fixture's transaction, which lets the later selects see these uncommitted rows.
  void exec(const std::string& sql) { SqlClient::StatementFactory(database, transaction, sql)->Execute(); }

  // The root row is called "o", the name that the select lists and conditions use for the message
  // itself. Joiners made in one test are all given the same counter.
  JoinerPtr messages() {
    return SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o", &counter);
  }

  // select + " FROM " + the joins + the WHERE clause, the joins bound from 1 and the
  // condition after them; the rows sorted, ids by their last byte.
  Rows run(const std::string& select, const JoinerPtr& joiner, const ConditionPtr& condition) {
    // The tree is rendered as given, since optimize() is not called: these tests check the joiner
    // and the nodes by themselves.
    ConditionRoot root;
    root.setCondition(joiner, condition);
    std::string sql = select + " FROM ";
    // Both lengths are asked for before rendering, so the string can take the joins and the clause
    // without growing on the way if the lengths are large enough.
    sql.reserve(sql.size() + joiner->getJoinsTextLength() + root.getWhereClauseLength());
    joiner->appendJoinsSql(sql);
    root.appendWhereClause(sql);
    lastSql = sql;
    auto statement = SqlClient::StatementFactory(database, transaction, sql);
    // Placeholders are numbered in text order and the joins stand before WHERE, so the joins bind
    // from 1 and their return value is the first index of the condition.
    const int next = root.bindWhereParams(*statement, joiner->bindJoinParams(*statement, 1));
    // With three placeholders the next free index must be 4. A join or node that writes a "?"
    // without binding it, or binds one it did not write, shows up here even if the rows happen to
    // be right.
    EXPECT_EQ(next, statement->Parameters() + 1) << sql;
    statement->Execute();
    Rows rows;
    while (statement->Fetch()) {
      std::vector<std::string> row = SqlSession::currentRow(statement);
      std::transform(row.begin(), row.end(), row.begin(), label);
      rows.push_back(row);
    }
    // The statement has no ORDER BY, so the engine may return rows in any order. Duplicates are
    // kept, which lets a test notice a join that multiplies rows.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The ids of the messages that satisfy the condition.
  std::vector<std::string> ids(const JoinerPtr& joiner, const ConditionPtr& condition) {
    // The view also holds the folder and the attachments, so the object type is added to the
    // condition. A message that matches through two joined rows would be listed twice.
    std::vector<std::string> result;
    for (const auto& row :
         run("SELECT o.id", joiner,
             F::createAndNode(F::createEqualsNode(col("o", "object_type"), text("me"), false), condition)))
      result.push_back(row.front());
    return result;
  }

  // Must stay ahead of the transaction, whose initializer in the constructor uses it.
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
  std::uint32_t counter = 0;
  // Text of the latest run, for failure messages and for the checks on how the joins were written.
  std::string lastSql;
};

// One query reads a value from each kind of storage. The joins must neither drop a message that
// has no value nor repeat one that has several.
TEST_F(JoinedQueriesTest, ValuesThroughPropertyAndSidJoins) {
  const JoinerPtr joiner = messages();
  const std::string str = joiner->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x6700), -1);
  const std::string bin = joiner->addJoinByProperty(PROP_TAG(PT_BINARY, 0x6701), -1);
  // Index 1 asks for the second value alone: 9 for B1, and NULL for B2, whose single value is at
  // index 0.
  const std::string second = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6702), 1);
  // The tag holds 0x8005 while the row holds -32763; the join has to convert the id to the signed
  // form to find it.
  const std::string named = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x8005), -1);
  const std::string hidden = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6703), -1);
  // This value comes from the sid table and is read from the column sid, although it is requested
  // like a property.
  const std::string sid = joiner->addJoinByProperty(PROP_TAG(PT_BINARY, 0xAF00), -1);
  // The row was stored with the Unicode type 0x001F and must still be found when the narrow text
  // type is requested.
  const std::string narrow = joiner->addJoinByProperty(PROP_TAG(PT_STRING8, 0x6704), -1);
  // The subject is kept in the object row rather than in a property row, in X0037001F, or in
  // LONG_X0037001F for the 300 characters of B2.
  const std::string subject = joiner->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x0037), -1);
  const std::string select = "SELECT o.id, " + subject + ".X0037001F, char_length(" + subject + ".LONG_X0037001F), " +
                             str + ".string, char_length(" + str + ".long_string), " + bin + ".binary, " + second +
                             ".number, " + named + ".number, " + hidden + ".number, " + sid + ".sid, " + narrow +
                             ".string";
  // A long string leaves the short column NULL and fills the long one, so B2 shows lengths of 300
  // and 400. B3 has a subject and no other selected value, yet it stays in the result with NULLs.
  const Rows expected = {
      {"B1", "alpha", "<null>", "short text", "<null>", "\x01\x02\xFF", "9", "55", "<null>", "SID-1", "narrow"},
      {"B2", "<null>", "300", "<null>", "400", "<null>", "<null>", "<null>", "2", "<null>", "<null>"},
      {"B3", "gamma", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>"},
  };
  EXPECT_EQ(run(select, joiner, F::createEqualsNode(col("o", "object_type"), text("me"), false)), expected) << lastSql;
}

// The cases share one joiner, so each query carries all eight joins, including those its condition
// does not use. The expected lists hold no duplicates, so none of these joins may return two rows
// for a message.
TEST_F(JoinedQueriesTest, ConditionsOverJoins) {
  const JoinerPtr joiner = messages();
  const std::string size = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);
  // Index 0 limits the join to the first value: 7 for B1, 8 for B2 and NULL for B3.
  const std::string first = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6702), 0);
  const std::string named = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x8005), -1);
  const std::string hidden = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6703), -1);
  const std::string str = joiner->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x6700), -1);
  const std::string narrow = joiner->addJoinByProperty(PROP_TAG(PT_STRING8, 0x6704), -1);
  const std::string bin = joiner->addJoinByProperty(PROP_TAG(PT_BINARY, 0x6701), -1);
  const std::string sid = joiner->addJoinByProperty(PROP_TAG(PT_BINARY, 0xAF00), -1);
  using Ids = std::vector<std::string>;
  // The name is printed with the SQL on failure, since the cases run through a single loop.
  struct Case {
    const char* name;
    ConditionPtr condition;
    Ids ids;
  };
  // Missing values decide several results. An empty IN list selects nothing, and an empty NOT IN
  // selects B3 too, although its value is NULL. For "not equals", B1 holds 55 and fails, while B2
  // and B3 compare as NULL and fail as well. In "hidden rows" B1 is out because its flagged row is
  // not joined, and B2 passes with 200 between 150 and 250, one leaf binding two parameters. In
  // "two columns" B1 alone has both values, 100 > 55.
  const Case cases[] = {
      {"in, two values", F::createInNode(col(first, "number"), {number(8), number(7)}), {"B1", "B2"}},
      {"in, one value", F::createInNode(col(first, "number"), {number(8)}), {"B2"}},
      {"in, no value", F::createInNode(col(first, "number"), {}), {}},
      {"not in, no value", F::createNotInNode(col(first, "number"), {}), {"B1", "B2", "B3"}},
      {"not in", F::createNotInNode(col(size, "number"), {number(300), number(100)}), {"B2"}},
      {"comparison", F::createComparisonNode(col(size, "number"), RELOP_GE, number(200)), {"B2", "B3"}},
      {"like, any case", F::createComparisonNode(col("o", "X0037001F"), 100, wide(u"ALP%")), {"B1"}},
      {"narrow text", F::createEqualsNode(col(narrow, "string"), text("narrow"), false), {"B1"}},
      {"binary", F::createEqualsNode(col(bin, "binary"), bytes("\x01\x02\xFF"), false), {"B1"}},
      {"named property", F::createEqualsNode(col(named, "number"), number(55), false), {"B1"}},
      {"not equals misses the absent", F::createNotEqualsNode(col(named, "number"), number(55)), {}},
      {"hidden rows",
       F::createAndNode(
           F::createNotNode(F::createIsNullNode(col(hidden, "number"))),
           F::createLeafNode(F::createColumnRef(size, "number", "", " between ? and ?"), number(150), number(250))),
       {"B2"}},
      {"two columns", F::createComparisonNode(col(size, "number"), RELOP_GT, col(named, "number")), {"B1"}},
      {"or",
       F::createOrNode(F::createEqualsNode(col(sid, "sid"), bytes("SID-1"), false),
                       F::createIsNotNullNode(col(str, "long_string"))),
       {"B1", "B2"}},
      {"relation", F::createRelationNode(1, RELOP_LT, 2), {"B1", "B2", "B3"}},
      {"noop", F::createNoOpNode(F::createEqualsNode(col(size, "number"), number(300), false)), {"B3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(joiner, c.condition), c.ids) << c.name << "\n" << lastSql;
}

// A child-table join returns a joiner of its own, on which properties of the child row can be
// requested. Unlike the single-value property joins, it yields one row for each child.
TEST_F(JoinedQueriesTest, ChildTableJoins) {
  const JoinerPtr joiner = messages();
  const JoinerPtr attachments = joiner->addJoinByChildTable(5);
  const std::string file = attachments->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x3704), -1);
  const JoinerPtr recipients = joiner->addJoinByChildTable(6);
  // The recipient's name is a column of the recipient row, so the select reads X3001001F from this
  // alias instead of the string column of a property row.
  const std::string name = recipients->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x3001), -1);
  const std::string size = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);
  const std::string select = "SELECT o.id, " + attachments->getAlias() + ".id, " + file + ".string, " + name +
                             ".X3001001F, " + size + ".number";
  const ConditionPtr messagesOnly = F::createEqualsNode(col("o", "object_type"), text("me"), false);
  // B1 has one attachment and two recipients, giving 1 x 2 = 2 rows. The condition says "A.TXT"
  // and the store "a.txt"; the last argument, true, makes the comparison ignore case.
  EXPECT_EQ(run(select, joiner,
                F::createAndNode(messagesOnly, F::createEqualsNode(col(file, "string"), text("A.TXT"), true))),
            (Rows{{"B1", "C1", "a.txt", "Ann", "100"}, {"B1", "C1", "a.txt", "Bob", "100"}}))
      << lastSql;
  // The condition on a recipient leaves B2 with its one attachment and one recipient, so a single
  // row.
  EXPECT_EQ(run(select, joiner,
                F::createAndNode(messagesOnly, F::createEqualsNode(col(name, "X3001001F"), text("Carl"), false))),
            (Rows{{"B2", "C2", "b.pdf", "Carl", "200"}}));
}

TEST_F(JoinedQueriesTest, ParentAndStoreJoinsTogether) {
  const JoinerPtr joiner = messages();
  // Asking for the parent's id is what adds the join; the returned column can then be used in the
  // select list and in the condition.
  const ColumnRef parent = joiner->getParentObjectIdAttr();
  const std::string store = joiner->getStoreAlias();
  const std::string size = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);
  // A second request must return the same column, even with the store and a property joined in
  // between, instead of adding the parent again.
  EXPECT_EQ(joiner->getParentObjectIdAttr(), parent);
  const ConditionPtr condition = F::createAndNode(F::createEqualsNode(parent, guid(0xA1), false),
                                                  F::createComparisonNode(col(size, "number"), RELOP_LT, number(250)));
  // B3 has the same parent but a size of 300, so the limit of 250 removes it.
  EXPECT_EQ(run("SELECT o.id, " + F::columnRefToString(parent) + ", " + store + ".store_owner, " + size + ".number",
                joiner, condition),
            (Rows{{"B1", "A1", "owner@example.com", "100"}, {"B2", "A1", "owner@example.com", "200"}}))
      << lastSql;
  // The two positions differ if the store is listed again with the same alias, or later in the
  // text with another one.
  EXPECT_EQ(lastSql.find(", store " + store), lastSql.rfind(", store "));
  // JOIN binds tighter than a comma. Property joins written after the store item would attach to
  // the store, and their ON conditions could not refer to the message row.
  EXPECT_LT(lastSql.find("LEFT JOIN property"), lastSql.find(", store " + store)) << "the store row comes last";
}

// A nested select tests for the existence of matching rows without adding them to the outer
// result, so several values of a property cannot repeat a message.
TEST_F(JoinedQueriesTest, NestedSelectsOverSubJoiners) {
  const JoinerPtr joiner = messages();
  const std::string size = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);
  const JoinerPtr sub = joiner->createSubJoiner();
  // Index -1 on a multi-valued property joins all of its values, so the 9 of B1 is found although
  // it is the second one.
  const std::string values = sub->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6702), -1);
  const std::string named = sub->addJoinByProperty(PROP_TAG(PT_LONG, 0x8005), -1);
  // "o" is the outer row that the nested select is matched with; the sub-joiner supplies its FROM
  // part and its join parameters.
  const auto nested = std::make_shared<SqlAstConditionNodeSubselect>(
      "o", sub,
      F::createAndNode(F::createEqualsNode(col(values, "number"), number(9), false),
                       F::createComparisonNode(col(named, "number"), RELOP_GT, number(50))));
  // B1 has the value 9 and the named property 55 > 50. The outer size condition adds a join and a
  // parameter outside the nested select, which tests the binding order across both levels.
  EXPECT_EQ(ids(joiner, F::createAndNode(nested, F::createComparisonNode(col(size, "number"), RELOP_GT, number(0)))),
            (std::vector<std::string>{"B1"}))
      << lastSql;

  // A join moved into a sub-joiner, as the optimizer moves them.
  const std::string moved = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6702), -1);
  const JoinerPtr target = joiner->createSubJoiner();
  // The join leaves the outer FROM part and keeps its alias, so a condition written for it is
  // valid inside the nested select from here on.
  joiner->moveJoin(moved, target);
  const ConditionPtr inner = F::createEqualsNode(col(moved, "number"), number(8), false);
  // Within the nested select the message goes by the sub-joiner's alias, so references to "o" are
  // renamed. This condition names the moved join alone, and that name has to survive the renaming.
  inner->renameAliases({{"o", target->getAlias()}});
  // Only B2 has the value 8. The query also fails if the moved join's parameter is still bound at
  // its old place.
  EXPECT_EQ(ids(joiner, std::make_shared<SqlAstConditionNodeSubselect>("o", target, inner)),
            (std::vector<std::string>{"B2"}))
      << lastSql;
}

// Covers joiners that change which rows come out at all: a plain table join, a root other than the
// object view, and joins removed or merged after they were added.
TEST_F(JoinedQueriesTest, FullTextTableRecipientTablesAndChangedJoins) {
  JoinerPtr joiner = messages();
  // This join filters: with a TRUE condition, the messages without a row in indexed_ids still
  // disappear.
  joiner->addJoinByTable("indexed_ids");
  EXPECT_EQ(ids(joiner, F::createTrueNode()), (std::vector<std::string>{"B2"}));

  // Here "o" is a recipient row, linked by the object_version of its message, and not the message
  // itself.
  const JoinerPtr recipients = SqlTableJoiner::create(6, "recipient", "o", "object_version", "recipient o", &counter);
  const std::string name = recipients->addJoinByProperty(PROP_TAG(PT_UNICODE, 0x3001), -1);
  const JoinerPtr sub = recipients->createSubJoiner();
  // The nested select looks for a recipient Bob with the same object_version. Both recipients of
  // B1 therefore qualify, Ann as well as Bob, while Carl belongs to B2 and does not.
  const ConditionPtr sameMessage = std::make_shared<SqlAstConditionNodeSubselect>(
      "o", sub, F::createEqualsNode(col(sub->getAlias(), "X3001001F"), text("Bob"), false));
  EXPECT_EQ(run("SELECT " + name + ".X3001001F", recipients, sameMessage), (Rows{{"Ann"}, {"Bob"}})) << lastSql;

  // Suppressed and merged joins leave their texts and their parameters alike.
  joiner = messages();
  const std::string size = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);
  const std::string again = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x0E08), -1);
  const std::string named = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x8005), -1);
  const std::string either = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6703), -1);
  // "again" joins the same property as "size", so nothing is lost when it is left out. Its
  // parameters must go with its text, or the count in run() no longer fits.
  ASSERT_TRUE(joiner->suppressJoin(again));
  // After the merge the alias "either" stands for both property ids, and "named" may no longer be
  // used.
  ASSERT_TRUE(joiner->mergeJoins(either, named));
  // B1 gets 55 from the named property, as its 0x6703 row is flagged and not joined; B2 gets 2
  // from 0x6703. B3 has neither value and fails the IS NOT NULL test.
  EXPECT_EQ(run("SELECT o.id, " + size + ".number, " + either + ".number", joiner,
                F::createAndNode(F::createEqualsNode(col("o", "object_type"), text("me"), false),
                                 F::createIsNotNullNode(col(either, "number")))),
            (Rows{{"B1", "100", "55"}, {"B2", "200", "2"}}))
      << lastSql;
  // A joined table's alias stands between spaces in the text, so this search finds a join that is
  // still written.
  EXPECT_EQ(lastSql.find(" " + again + " "), std::string::npos);
  EXPECT_EQ(lastSql.find(" " + named + " "), std::string::npos);
}

}  // namespace
