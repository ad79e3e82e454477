/*
 * Exercises the row predicates on hand-built rows and restrictions, comparing results, error codes
 * and parts of error messages. The database-backed tests run literal selects through a session and
 * hand the executed statement to the predicate, so the rows it sees are spelled out in the query
 * text. The other tests need no database: they take restriction trees from one shared fixture
 * struct and apply them to single property values. Errors are observed through a helper that turns
 * a thrown exception into its HRESULT.
 */
#include "dbserver/tables/DbTablePredicates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/InternalMapiAlloc.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace DbTablePredicate;
using DbTableRow::TableRowCategory;
using DbTableRow::TableRowLeaf;

constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
// A second property of another type, used to make a tree touch more than the subject column.
constexpr ULONG kSize = PROP_TAG(PT_LONG, 0x0E08);

// Returns S_OK when nothing is thrown. The text is written only on failure, so a reused string
// keeps the previous message until the next one; exceptions of other types pass through.
template <class F>
HRESULT failure(F&& call, std::wstring* text = nullptr) {
  try {
    call();
  } catch (const HResultException& e) {
    if (text) *text = e.message();
    return e.getHResult();
  }
  return S_OK;
}

GUID objectGuid(std::uint8_t first) {
  GUID guid{};
  // Writing through a byte pointer sets the first byte in memory whatever the endianness of the
  // GUID's fields, so objectGuid(1) equals the literal x'01' followed by fifteen zero bytes.
  reinterpret_cast<BYTE*>(&guid)[0] = first;
  return guid;
}

// Without sort values the row gets an array of count 0, not a null sortKeys pointer, so it reaches
// the count test in SortOrderPredicate::evaluate.
std::shared_ptr<TableRowLeaf> leaf(const GUID& object, std::int32_t instance, std::vector<SPropValue> sortValues = {}) {
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(object), 1, instance, 0);
  row->sortKeys =
      std::make_shared<DbUtilities::PropValueArray>(static_cast<ULONG>(sortValues.size()), sortValues.data());
  return row;
}

// The selects read rdb$database, a system table with a single row, so each select yields one
// literal row and the stored data does not matter.
class DbFindPredicateTest : public ::testing::Test {
 protected:
  DbFindPredicateTest()
      : session(vesk::testing::databaseFromImage(vesk::testing::SchemaImage::Store, "store.fdb"), "CLIENT") {}

  void fill(DbFindPredicate& predicate, const std::string& select) {
    auto statement = session.prepare(select);
    // fill only fetches, so the statement has to be executed beforehand. The predicate copies the
    // keys, and the statement can go away afterwards.
    statement->Execute();
    predicate.fill(*statement);
  }

  vesk::testing::SqlSession session;
};

TEST_F(DbFindPredicateTest, KeepsTheObjectsAndInstancesTheQueryReturned) {
  // Kind 2 is not the recipient table, so the keys come from the "id" column.
  DbFindPredicate predicate(2);
  // Three result rows make two keys: object 1 with a NULL mv_index becomes instance 0, and the
  // repeated row for object 2, instance 3 is stored once.
  fill(predicate,
       "select x'01000000000000000000000000000000' as id, cast(null as integer) as mv_index from rdb$database "
       "union all select x'02000000000000000000000000000000', 3 from rdb$database "
       "union all select x'02000000000000000000000000000000', 3 from rdb$database");
  EXPECT_FALSE(predicate.matchesNothing());
  EXPECT_TRUE(predicate.evaluate(leaf(objectGuid(1), 0)));
  EXPECT_TRUE(predicate.evaluate(leaf(objectGuid(2), 3)));
  EXPECT_FALSE(predicate.evaluate(leaf(objectGuid(2), 0)));  // another instance of the object
  EXPECT_FALSE(predicate.evaluate(leaf(objectGuid(3), 0)));
  // Header rows never match, even with the object's fields.
  auto header = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 1);
  EXPECT_FALSE(predicate.evaluate(header));

  // A new fill starts afresh; a query without rows matches nothing.
  fill(predicate, "select x'01000000000000000000000000000000' as id, 0 as mv_index from rdb$database where 1 = 0");
  // The same predicate held two keys before this fill, so an empty set shows that they were
  // cleared.
  EXPECT_TRUE(predicate.matchesNothing());
  EXPECT_FALSE(predicate.evaluate(leaf(objectGuid(1), 0)));
}

TEST_F(DbFindPredicateTest, RecipientRowsAreNamedByTheirRowIds) {
  // Kind 6 makes fill read "rowid" and convert it, so the 7 in the query must match a row whose
  // object id is guidFromNumber(7).
  DbFindPredicate predicate(6);
  fill(predicate, "select cast(7 as bigint) as \"ROWID\", cast(null as integer) as mv_index from rdb$database");
  EXPECT_TRUE(predicate.evaluate(leaf(DbUtilities::guidFromNumber(7), 0)));
  EXPECT_FALSE(predicate.evaluate(leaf(DbUtilities::guidFromNumber(8), 0)));
}

TEST_F(DbFindPredicateTest, RefusesNullKeysAndIdsOfTheWrongLength) {
  // Kinds 2 and 3 both read "id" while 6 reads "rowid", so the null message names a different
  // column in each case. The last id has two bytes where a GUID needs sixteen, and the message
  // reports that size.
  struct Case {
    std::int32_t kind;
    const char* select;
    HRESULT hr;
    const wchar_t* text;
  } cases[] = {
      {2, "select cast(null as char(16) character set octets) as id, 0 as mv_index from rdb$database", VESK_E_DATABASE,
       L"Column id in statement result is null"},
      {6, "select cast(null as bigint) as \"ROWID\", 0 as mv_index from rdb$database", VESK_E_DATABASE,
       L"Column rowid in statement result is null"},
      {3, "select x'0102' as id, 0 as mv_index from rdb$database", E_INVALIDARG, L"Wrong GUID data size: 2"},
  };
  for (const auto& c : cases) {
    // The table kind is fixed at construction, so each case needs its own predicate.
    DbFindPredicate predicate(c.kind);
    std::wstring text;
    EXPECT_EQ(failure([&] { fill(predicate, c.select); }, &text), c.hr) << c.select;
    // A substring search lets the message carry more than the expected text.
    EXPECT_NE(text.find(c.text), std::wstring::npos) << c.select;
  }
}

// Restrictions over one property, built in place.
struct Restrictions {
  // Members initialize in declaration order, and later ones copy or point to earlier ones, so
  // their order matters. The pointers lead into this same object: a copy of the struct would still
  // refer to the original. The const_cast is needed because lpszW is not const; the literals must
  // not be written to.
  SPropValue m{kSubject, 0, {.lpszW = const_cast<char16_t*>(u"m")}};
  SPropValue small{kSize, 0, {.l = 10}};
  SRestriction ge{RES_PROPERTY, {.resProperty = {RELOP_GE, kSubject, &m}}};
  SRestriction eq{RES_PROPERTY, {.resProperty = {RELOP_EQ, kSubject, &m}}};
  SRestriction exist{RES_EXIST, {.resExist = {0, kSubject, 0}}};
  SRestriction size{RES_PROPERTY, {.resProperty = {RELOP_LT, kSize, &small}}};
  // The array holds copies of the two nodes, which still point to the shared values m and small.
  SRestriction both[2] = {ge, size};
  SRestriction andBoth{RES_AND, {.resAnd = {2, both}}};
  SRestriction notGe{RES_NOT, {.resNot = {0, &ge}}};
  SRestriction comment{RES_COMMENT, {.resComment = {0, &ge, nullptr}}};
  // For a subject other than "m" the equality fails but the existence test holds, so the OR is
  // true; for a missing subject both fail.
  SRestriction either[2] = {eq, exist};
  SRestriction orBoth{RES_OR, {.resOr = {2, either}}};
  // A null list is accepted because the count is 0; with a positive count it would raise.
  SRestriction emptyAnd{RES_AND, {.resAnd = {0, nullptr}}};
  SRestriction emptyOr{RES_OR, {.resOr = {0, nullptr}}};
  // Neither walk handles this type: isCompatible answers false and evaluateRestriction raises.
  SRestriction content{RES_CONTENT, {.resContent = {FL_SUBSTRING, kSubject, &m}}};
};

// The mixed AND fails although its first child is on the subject, because its second child tests
// the size. The empty AND passes, having no child to object.
TEST(SortOrderPredicate, CompatibilityAsksEveryPropertyTestToBeOnTheTag) {
  Restrictions r;
  struct Case {
    const char* what;
    const SRestriction* restriction;
    bool compatible;
  } cases[] = {{"property", &r.ge, true},
               {"exist", &r.exist, true},
               {"not", &r.notGe, true},
               {"comment", &r.comment, true},
               {"or", &r.orBoth, true},
               {"empty and", &r.emptyAnd, true},
               {"and with another property", &r.andBoth, false},
               {"content", &r.content, false}};
  for (const auto& c : cases)
    EXPECT_EQ(SortOrderPredicate::isCompatible(c.restriction, kSubject), c.compatible) << c.what;

  // One usable set and two unusable ones: a first column with the null tag, and no columns at all.
  SSortOrderSet bySubject{1, 0, 0, {{kSubject, TABLE_SORT_ASCEND}}};
  SSortOrderSet byNull{1, 0, 0, {{PR_NULL, TABLE_SORT_ASCEND}}};
  SSortOrderSet none{0, 0, 0, {}};
  EXPECT_TRUE(SortOrderPredicate::isCompatibleWithSortOrder(&r.ge, &bySubject));
  EXPECT_FALSE(SortOrderPredicate::isCompatibleWithSortOrder(&r.ge, &byNull));
  EXPECT_FALSE(SortOrderPredicate::isCompatibleWithSortOrder(&r.ge, &none));
  EXPECT_FALSE(SortOrderPredicate::isCompatibleWithSortOrder(&r.ge, nullptr));

  std::wstring text;
  // With a tag given directly there is no sort order check to stop first, so the null restriction
  // is reached and raises.
  EXPECT_EQ(failure([] { SortOrderPredicate::isCompatible(nullptr, kSubject); }, &text), E_INVALIDARG);
  EXPECT_NE(text.find(L"NULL restriction pointer"), std::wstring::npos);
  EXPECT_EQ(failure([&] { SortOrderPredicate(&r.ge, &byNull); }, &text), MAPI_E_TOO_COMPLEX);
  EXPECT_NE(text.find(L"Incompatible sortOrder supplied"), std::wstring::npos);
  // The sort order is valid here, so construction gets as far as the check of the restriction.
  EXPECT_EQ(failure([&] { SortOrderPredicate(nullptr, &bySubject); }), E_INVALIDARG);
}

TEST(SortOrderPredicate, EvaluatesEachRestrictionTypeOnTheFirstSortValue) {
  Restrictions r;
  SSortOrderSet bySubject{1, 0, 0, {{kSubject, TABLE_SORT_ASCEND}}};
  // Differs from the restriction's "m" in case alone, so RELOP_GE and RELOP_EQ hold only if the
  // comparison ignores case.
  const SPropValue upper{kSubject, 0, {.lpszW = const_cast<char16_t*>(u"M")}};
  const SPropValue apple{kSubject, 0, {.lpszW = const_cast<char16_t*>(u"apple")}};
  const SPropValue zebra{kSubject, 0, {.lpszW = const_cast<char16_t*>(u"Zebra")}};
  // A property a row lacks is represented by the same property id with type PT_ERROR and the
  // not-found code.
  const SPropValue missing{PROP_TAG(PT_ERROR, 0x0037), 0, {.err = MAPI_E_NOT_FOUND}};
  // The same shape with another error code, which RES_EXIST must treat as present.
  const SPropValue otherError{PROP_TAG(PT_ERROR, 0x0037), 0, {.err = E_FAIL}};
  // The "not" case, traced: "apple" sorts before "m", so RELOP_GE is false and RES_NOT turns it
  // into true. In "or of missing" the equality and the existence test both fail, so the OR ends
  // false.
  struct Case {
    const char* what;
    const SRestriction* restriction;
    SPropValue value;
    bool expected;
  } cases[] = {
      {"ge after", &r.ge, zebra, true},
      {"ge before", &r.ge, apple, false},
      {"ge equal, case ignored", &r.ge, upper, true},
      {"eq", &r.eq, upper, true},
      {"missing before everything", &r.ge, missing, false},
      {"not", &r.notGe, apple, true},
      {"comment", &r.comment, zebra, true},
      {"or", &r.orBoth, apple, true},
      {"or of missing", &r.orBoth, missing, false},
      {"exist", &r.exist, zebra, true},
      {"exist on another error", &r.exist, otherError, true},
      {"empty and", &r.emptyAnd, missing, true},
      {"empty or", &r.emptyOr, zebra, false},
  };
  for (const auto& c : cases) {
    // The predicate keeps just the pointer to the restriction, so r has to outlive it.
    const SortOrderPredicate predicate(c.restriction, &bySubject);
    EXPECT_EQ(predicate.evaluate(leaf(objectGuid(1), 0, {c.value})), c.expected) << c.what;
  }
  // A header row matches on its first value; a row without sort values never does.
  auto header = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 1);
  const SPropValue headerValues[] = {zebra};
  header->sortKeys = std::make_shared<DbUtilities::PropValueArray>(1, headerValues);
  const SortOrderPredicate ge(&r.ge, &bySubject);
  EXPECT_TRUE(ge.evaluate(header));
  // This leaf has an empty sort value array, so the result is false before the restriction is
  // looked at.
  EXPECT_FALSE(ge.evaluate(leaf(objectGuid(1), 0)));
  EXPECT_FALSE(ge.matchesNothing());

  std::wstring text;
  // A copy, so changing the operator leaves r.ge intact. The operator is examined after the values
  // are compared, so the value must be of a comparable type for this error to appear.
  SRestriction relop = r.ge;
  relop.res.resProperty.relop = RELOP_RE;
  EXPECT_EQ(failure([&] { SortOrderPredicate::evaluateRestriction(&relop, zebra); }, &text), MAPI_E_TOO_COMPLEX);
  EXPECT_NE(text.find(L"Unsupported operator 6"), std::wstring::npos);
  EXPECT_EQ(failure([&] { SortOrderPredicate::evaluateRestriction(&r.content, zebra); }, &text), MAPI_E_TOO_COMPLEX);
  EXPECT_NE(text.find(L"Unsupported restriction type 3"), std::wstring::npos);
  // Same property id and same letter as the restriction's value, but an 8-bit string: the
  // comparison raises on the differing types instead of converting.
  const SPropValue narrow{PROP_TAG(PT_STRING8, 0x0037), 0, {.lpszA = const_cast<char*>("m")}};
  EXPECT_EQ(failure([&] { SortOrderPredicate::evaluateRestriction(&r.ge, narrow); }), MAPI_E_UNEXPECTED_ID);
}

TEST(SortOrderPredicate, RefusesTreesDeeperThanTheLimit) {
  Restrictions r;
  // With two nodes more than the limit, the last one sits at depth kMaxRestrictionDepth + 1, the
  // first depth to be refused.
  std::vector<SRestriction> chain(InternalMapiAlloc::kMaxRestrictionDepth + 2);
  // Each RES_NOT points to the next element. The vector already has its final size, so these
  // addresses stay valid; the last element is left for the leaf test.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) chain[i] = SRestriction{RES_NOT, {.resNot = {0, &chain[i + 1]}}};
  chain.back() = r.ge;
  const SPropValue zebra{kSubject, 0, {.lpszW = const_cast<char16_t*>(u"Zebra")}};
  // Both walks must refuse the chain, since each makes its own depth checks.
  EXPECT_EQ(failure([&] { SortOrderPredicate::isCompatible(chain.data(), kSubject); }), MAPI_E_TOO_COMPLEX);
  EXPECT_EQ(failure([&] { SortOrderPredicate::evaluateRestriction(chain.data(), zebra); }), MAPI_E_TOO_COMPLEX);
  // At the limit the tree is still walked.
  EXPECT_TRUE(SortOrderPredicate::isCompatible(&chain[2], kSubject));
  // Starting at chain[2] leaves chain.size() - 3 negations above the leaf. "Zebra" satisfies
  // RELOP_GE "m", so an even number of negations gives true and an odd number false.
  EXPECT_EQ(SortOrderPredicate::evaluateRestriction(&chain[2], zebra), (chain.size() - 3) % 2 == 0);
}

TEST(InstanceKeyPredicate, OnlyAnEqualityOnANonEmptyInstanceKeyIsALookup) {
  // The content is arbitrary here, as isCompatible looks at the length and not at the bytes.
  BYTE bytes[] = {'C', '0', '0', '0', '0', '0', '0', '0', '1'};
  SPropValue key{PR_INSTANCE_KEY, 0, {.bin = {sizeof bytes, bytes}}};
  SPropValue empty{PR_INSTANCE_KEY, 0, {.bin = {0, nullptr}}};
  SPropValue other{PR_ENTRYID, 0, {.bin = {sizeof bytes, bytes}}};
  const auto property = [](ULONG relop, ULONG tag, SPropValue* value) {
    return SRestriction{RES_PROPERTY, {.resProperty = {relop, tag, value}}};
  };
  SRestriction eq = property(RELOP_EQ, PR_INSTANCE_KEY, &key);
  SRestriction ne = property(RELOP_NE, PR_INSTANCE_KEY, &key);
  SRestriction onEmpty = property(RELOP_EQ, PR_INSTANCE_KEY, &empty);
  // The restriction names the instance key but its value carries another tag, so it is turned down
  // before the value's bytes are considered.
  SRestriction valueOfAnother = property(RELOP_EQ, PR_INSTANCE_KEY, &other);
  SRestriction anotherTag = property(RELOP_EQ, PR_ENTRYID, &other);
  SRestriction noValue = property(RELOP_EQ, PR_INSTANCE_KEY, nullptr);
  // A lookup is recognised only at the root; an equality beneath RES_NOT does not count.
  SRestriction notEq{RES_NOT, {.resNot = {0, &eq}}};
  EXPECT_TRUE(InstanceKeyPredicate::isCompatible(&eq));
  for (const SRestriction* r : {&ne, &onEmpty, &valueOfAnother, &anotherTag, &notEq}) {
    EXPECT_FALSE(InstanceKeyPredicate::isCompatible(r));
  }
  // Null gives false here, while a matching restriction without a value raises, as the next check
  // shows.
  EXPECT_FALSE(InstanceKeyPredicate::isCompatible(nullptr));
  std::wstring text;
  EXPECT_EQ(failure([&] { InstanceKeyPredicate::isCompatible(&noValue); }, &text), E_INVALIDARG);
  EXPECT_NE(text.find(L"resProperty.lpProp is NULL"), std::wstring::npos);
}

}  // namespace
