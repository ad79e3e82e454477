/*
 * Tests how client sort orders become effective sets, which ones are refused, and how rows and
 * aggregation groups are ordered by the result. Most tests run a table of cases, with the case's
 * name printed on failure. SortOrder lays out a client set in memory, and Rows makes leaf rows
 * whose sort values, object, child and instance numbers are chosen by the test. Refusals are
 * checked by error code and by message text, since several of them share one code.
 */
#include "dbserver/tables/DbTableSortParams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

// Found by argument lookup from the standard algorithms.
static bool operator==(const SSortOrder& a, const SSortOrder& b) {
  return a.ulPropTag == b.ulPropTag && a.ulOrder == b.ulOrder;
}

namespace {

using DbTableRow::TableKey;
using DbTableRow::TableRowCategory;
using DbTableRow::TableRowLeaf;

constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG kSize = PROP_TAG(PT_LONG, 0x0E08);
// PT_MV_UNICODE already contains MV_FLAG; with MV_INSTANCE added, both flags that a multi-value
// sort column needs are set.
constexpr ULONG kCategories = PROP_TAG(PT_MV_UNICODE | MV_INSTANCE, 0x8001);
constexpr ULONG kKeywords = PROP_TAG(PT_MV_UNICODE | MV_INSTANCE, 0x8002);
constexpr ULONG kDeliveryDesc[2] = {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND};

// A client's sort order set: columns as {tag, order} pairs.
class SortOrder {
 public:
  // Three words hold the counts and two each column. An empty list still gets room for one column,
  // 5 words in all, so that the buffer covers the declared first element of aSort.
  SortOrder(std::vector<SSortOrder> columns, ULONG categories = 0, ULONG expanded = 0)
      : words_(3 + 2 * std::max<std::size_t>(columns.size(), 1)) {
    auto& set = *reinterpret_cast<SSortOrderSet*>(words_.data());
    set.cSorts = static_cast<ULONG>(columns.size());
    set.cCategories = categories;
    set.cExpanded = expanded;
    for (std::size_t i = 0; i < columns.size(); ++i) set.aSort[i] = columns[i];
  }
  // Points into this object. A temporary passed straight to create is enough, because it lives
  // until the call is over and the parameters build their own set.
  const SSortOrderSet* get() const { return reinterpret_cast<const SSortOrderSet*>(words_.data()); }

 private:
  std::vector<ULONG> words_;
};

// Copies the cSorts valid entries, so that whole sets can be compared with one EXPECT_EQ; the
// buffer's spare entry is left out.
std::vector<SSortOrder> effective(const DbTableSortParams& params) {
  const SSortOrderSet& set = params.sortOrderSet();
  return std::vector<SSortOrder>(set.aSort, set.aSort + set.cSorts);
}

// Returns the error code of the raised exception and puts its message in text. S_OK means the set
// was accepted, in which case text is left as it was.
HRESULT refusal(const SSortOrder* columns, std::size_t count, ULONG categories, ULONG expanded, ULONG implicit,
                std::wstring& text) {
  try {
    DbTableSortParams::create(SortOrder({columns, columns + count}, categories, expanded).get(), implicit);
  } catch (const HResultException& e) {
    text = e.message();
    return e.getHResult();
  }
  return S_OK;
}

TEST(DbTableSortParams, TheImplicitColumnFollowsTheTableKind) {
  struct Case {
    std::int32_t kind;
    // Written as plain numbers, so the test also pins the values of the enumerators: 1 delivery
    // time, 2 attachment number, 0 none.
    ULONG implicit;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {5, 2}, {6, 0}};
  for (const auto& c : cases) EXPECT_EQ(DbTableSortParams::implicitOrderOfTableKind(c.kind), c.implicit) << c.kind;
}

// Each case gives the client's columns and counts, the implicit order, and then the expected set.
// In the "aggregation" case the pair disappears, the third column moves to the front and the
// delivery time follows it, while the category counts stay as the client gave them.
TEST(DbTableSortParams, ClientSetsBecomeEffectiveSets) {
  const SSortOrder subjectAsc{kSubject, TABLE_SORT_ASCEND};
  const SSortOrder delivery{kDeliveryDesc[0], kDeliveryDesc[1]};
  struct Case {
    const char* what;
    std::vector<SSortOrder> client;
    ULONG categories, expanded, implicit;
    std::vector<SSortOrder> effective;
    bool aggregation;
    ULONG mvInstance;
  } cases[] = {
      {"contents", {subjectAsc}, 0, 0, 1, {subjectAsc, delivery}, false, PR_NULL},
      {"recipients", {subjectAsc}, 0, 0, 0, {subjectAsc}, false, PR_NULL},
      {"attachments", {subjectAsc}, 0, 0, 2, {subjectAsc, {PR_ATTACH_NUM, TABLE_SORT_ASCEND}}, false, PR_NULL},
      {"no client columns", {}, 0, 0, 1, {delivery}, false, PR_NULL},
      {"conversation index", {{PR_CONVERSATION_INDEX, TABLE_SORT_DESCEND}}, 0, 0, 0, {delivery}, false, PR_NULL},
      {"combine",
       {subjectAsc, {kSize, TABLE_SORT_COMBINE}},
       0,
       0,
       0,
       {subjectAsc, {kSize, TABLE_SORT_ASCEND}},
       false,
       PR_NULL},
      {"combine descending",
       {{kSubject, TABLE_SORT_DESCEND}, {kSize, TABLE_SORT_COMBINE}},
       1,
       1,
       0,
       {{kSubject, TABLE_SORT_DESCEND}, {kSize, TABLE_SORT_DESCEND}},
       false,
       PR_NULL},
      {"aggregation",
       {{kSubject, TABLE_SORT_ASCEND}, {kSize, TABLE_SORT_CATEG_MAX}, {kSize, TABLE_SORT_DESCEND}},
       2,
       1,
       1,
       {{kSize, TABLE_SORT_DESCEND}, delivery},
       true,
       PR_NULL},
      {"MV instance",
       {{kCategories, TABLE_SORT_ASCEND}},
       1,
       1,
       1,
       {{kCategories, TABLE_SORT_ASCEND}, delivery},
       false,
       kCategories},
      {"MV instance aggregated",
       {{kSubject, TABLE_SORT_ASCEND}, {kCategories, TABLE_SORT_CATEG_MAX}},
       0,
       0,
       0,
       {},
       true,
       kCategories},
  };
  for (const auto& c : cases) {
    const auto params = DbTableSortParams::create(SortOrder(c.client, c.categories, c.expanded).get(), c.implicit);
    EXPECT_EQ(effective(*params), c.effective) << c.what;
    // A case without client columns still passes a set, with zero columns, rather than a null
    // pointer.
    EXPECT_EQ(params->sortOrderSet().cCategories, c.client.empty() ? 0 : c.categories) << c.what;
    EXPECT_EQ(params->sortOrderSet().cExpanded, c.client.empty() ? 0 : c.expanded) << c.what;
    EXPECT_EQ(params->isAggregation(), c.aggregation) << c.what;
    EXPECT_EQ(params->mvInstanceTag(), c.mvInstance) << c.what;
    // Works for the whole table because both aggregation cases have kSubject as their first
    // column.
    EXPECT_EQ(params->aggregationCategoryTag(), c.aggregation ? kSubject : PR_NULL) << c.what;
    EXPECT_EQ(params->aggregationValueTag(), c.aggregation ? c.client[1].ulPropTag : PR_NULL) << c.what;
  }
  // The paths with no client set at all: first without an implicit column, which leaves the set
  // empty, then with the attachment number as the only column.
  const auto defaults = DbTableSortParams::create();
  EXPECT_EQ(defaults->sortOrderSet().cSorts, 0u);
  EXPECT_FALSE(defaults->isAggregation());
  EXPECT_EQ(defaults->mvInstanceTag(), PR_NULL);
  EXPECT_EQ(DbTableSortParams::create(nullptr, 2)->sortOrderSet().aSort[0].ulPropTag, PR_ATTACH_NUM);
}

// A null text stands for a refusal raised with the code alone. The position in a message counts
// the client's columns from 0, so a bad third column is reported as position 2.
TEST(DbTableSortParams, RefusesWhatCannotBeSorted) {
  const SSortOrder subject{kSubject, TABLE_SORT_ASCEND};
  struct Case {
    const char* what;
    std::vector<SSortOrder> client;
    ULONG categories, expanded;
    HRESULT hr;
    const wchar_t* text;
  } cases[] = {
      {"categories above sorts", {subject}, 2, 0, E_INVALIDARG, L"cCategories(2) > cSorts(1)"},
      {"expanded above categories", {subject, subject}, 1, 2, E_INVALIDARG, L"cExpanded(2) > cCategories(1)"},
      {"first column CATEG_MAX", {{kSubject, TABLE_SORT_CATEG_MAX}}, 0, 0, MAPI_E_TOO_COMPLEX, nullptr},
      {"combine first", {{kSubject, TABLE_SORT_COMBINE}}, 0, 0, MAPI_E_TOO_COMPLEX, nullptr},
      {"combine first after the pair",
       {subject, {kSize, TABLE_SORT_CATEG_MAX}, {kSize, TABLE_SORT_COMBINE}},
       0,
       0,
       MAPI_E_TOO_COMPLEX,
       nullptr},
      {"CATEG_MIN",
       {subject, {kSize, TABLE_SORT_CATEG_MIN}},
       0,
       0,
       MAPI_E_TOO_COMPLEX,
       L"Invalid sort order at position 1: 8"},
      {"CATEG_MAX later",
       {subject, subject, {kSize, TABLE_SORT_CATEG_MAX}},
       0,
       0,
       MAPI_E_TOO_COMPLEX,
       L"Invalid sort order at position 2: 4"},
      {"two MV columns",
       {{kCategories, 0}, {kKeywords, 0}},
       0,
       0,
       MAPI_E_TOO_COMPLEX,
       L"Sort by multiple MV_INSTANCE columns is not supported"},
      {"MV without instance",
       {{PROP_TAG(PT_MV_UNICODE, 0x8001), 0}},
       0,
       0,
       MAPI_E_TOO_COMPLEX,
       L"Sort by multivalue (MV_FLAG) column without MV_INSTANCE is not supported"},
  };
  for (const auto& c : cases) {
    std::wstring text;
    // The implicit order is always the delivery time here; the refusals depend only on the
    // client's set.
    EXPECT_EQ(refusal(c.client.data(), c.client.size(), c.categories, c.expanded, 1, text), c.hr) << c.what;
    if (c.text) {
      EXPECT_NE(text.find(c.text), std::wstring::npos) << c.what << ": " << std::string(text.begin(), text.end());
    } else {
      // The first and the last separator must be the same one, so a message with a second ": "
      // fails.
      EXPECT_EQ(text.find(L": "), text.rfind(L": ")) << c.what;  // no text after the code
    }
  }
}

// Rows with sort values made from longs (kSize) only.
class Rows {
 public:
  // Child and instance are in the opposite order in the row's constructor, hence the swap in the
  // call below.
  std::shared_ptr<TableRowLeaf> leaf(std::vector<LONG> sizes, std::uint8_t object, std::int32_t child = 0,
                                     std::int32_t instance = 0) {
    GUID guid{};
    // The last of the 16 bytes. The others are zero, so the bytewise comparison of object ids
    // follows the object number directly.
    guid.Data4[7] = object;
    auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, instance, child);
    row->sortKeys = values(sizes);
    return row;
  }
  static DbUtilities::PropValueArrayPtr values(const std::vector<LONG>& sizes) {
    std::vector<SPropValue> props;
    for (LONG size : sizes) props.push_back(SPropValue{kSize, 0, {.l = size}});
    return std::make_shared<DbUtilities::PropValueArray>(static_cast<ULONG>(props.size()), props.data());
  }
};

// Only the sign of a comparison has a meaning: a tie-break can return whatever non-zero number
// memcmp gives.
int sign(int value) { return (value > 0) - (value < 0); }

// Each case is arranged so that a later criterion would give another answer or none. In "fewer
// values first" the left row has the greater object number but wins by having one value against
// two; in "child number" child 1 beats child 2 although its object is 9 against 1.
TEST(DbTableSortParams, ComparesRowsBySortValuesThenTieBreaks) {
  const auto ascending = DbTableSortParams::create(SortOrder({{kSize, 0}, {kSize, 0}}).get(), 0);
  // Order 1 is descending. As it is on the last column, it reverses the second value and also the
  // child, object and instance key tie-breaks.
  const auto descending = DbTableSortParams::create(SortOrder({{kSize, 0}, {kSize, 1}}).get(), 0);
  const auto none = DbTableSortParams::create();
  Rows rows;
  struct Case {
    const char* what;
    std::shared_ptr<const DbTableSortParams> params;
    std::shared_ptr<TableRowLeaf> a, b;
    std::int32_t first, last;
    int expected;
  } cases[] = {
      {"first value", ascending, rows.leaf({1, 9}, 1), rows.leaf({2, 0}, 1), 0, 10000, -1},
      {"second value descending", descending, rows.leaf({1, 9}, 1), rows.leaf({1, 2}, 1), 0, 10000, -1},
      {"equal at the asked level", ascending, rows.leaf({1, 9}, 1), rows.leaf({1, 2}, 2), 0, 0, 0},
      {"only the second level", ascending, rows.leaf({5, 1}, 1), rows.leaf({1, 2}, 1), 1, 1, -1},
      {"fewer values first", ascending, rows.leaf({1}, 2), rows.leaf({1, 0}, 1), 0, 10000, -1},
      {"child number", ascending, rows.leaf({1, 1}, 9, 1), rows.leaf({1, 1}, 1, 2), 0, 10000, -1},
      {"object bytes", ascending, rows.leaf({1, 1}, 1), rows.leaf({1, 1}, 2), 0, 10000, -1},
      {"object bytes reversed", descending, rows.leaf({1, 1}, 1), rows.leaf({1, 1}, 2), 0, 10000, 1},
      {"instance never reversed", descending, rows.leaf({1, 1}, 1, 0, 1), rows.leaf({1, 1}, 1, 0, 2), 0, 10000, -1},
      {"no sort order", none, rows.leaf({}, 2, 0), rows.leaf({}, 1, 1), 0, 10000, -1},
      {"tie-break alone", ascending, rows.leaf({9, 9}, 1), rows.leaf({1, 1}, 2), 0, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(c.params->compare(*c.a, *c.b, c.first, c.last)), c.expected) << c.what;
    // Swapping the rows must flip the sign, which a sorted container relies on; an expected 0 has
    // to stay 0.
    EXPECT_EQ(sign(c.params->compare(*c.b, *c.a, c.first, c.last)), -c.expected) << c.what;
  }
  // An error value (a missing property) sorts first ascending and last descending.
  auto missing = rows.leaf({0, 0}, 3);
  // The error value has the same property id as kSize and differs only in type. The second value
  // fills the second column of the ascending order.
  std::vector<SPropValue> props{{PROP_TAG(PT_ERROR, 0x0E08), 0, {.err = MAPI_E_NOT_FOUND}}, {kSize, 0, {.l = 0}}};
  missing->sortKeys = std::make_shared<DbUtilities::PropValueArray>(2, props.data());
  const auto byDescending = DbTableSortParams::create(SortOrder({{kSize, 1}}).get(), 0);
  // Against -100 the error still comes first, so it is not treated as the number 0.
  EXPECT_LT(ascending->compare(*missing, *rows.leaf({-100, 0}, 1), 0, 10000), 0);
  // This order has a single column, so the missing row's second value is not reached: the first
  // column already decides.
  EXPECT_GT(byDescending->compare(*missing, *rows.leaf({-100}, 1), 0, 10000), 0);
}

// The pair is taken out, which leaves one effective column, kSize ascending, below groups that are
// ordered descending by their value.
TEST(DbTableSortParams, AggregatedRowsOrderByTheirGroupFirst) {
  const auto params = DbTableSortParams::create(
      SortOrder({{kSubject, TABLE_SORT_DESCEND}, {kSize, TABLE_SORT_CATEG_MAX}, {kSize, 0}}).get(), 0);
  Rows rows;
  auto bigGroup = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 1);
  bigGroup->aggregationKeys = Rows::values({100});
  // The rows reach the value of their group through aggregationHead, and a group row is its own
  // head.
  bigGroup->aggregationHead = bigGroup;
  auto smallGroup = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 2);
  smallGroup->aggregationKeys = Rows::values({5});
  smallGroup->aggregationHead = smallGroup;
  // The rows' own values run against the group order: the row in the group of 100 has 1, the one
  // in the group of 5 has 0. So the result shows which of the two was compared.
  auto inBig = rows.leaf({1}, 1), inSmall = rows.leaf({0}, 2);
  inBig->aggregationHead = bigGroup;
  inSmall->aggregationHead = smallGroup;
  // Descending aggregation: the greater representative value first, whatever the rows' own values.
  EXPECT_LT(params->compare(*inBig, *inSmall, -1, 10000), 0);
  // With first at 0 the groups are left out and the rows' own values decide: 1 is greater than 0.
  EXPECT_GT(params->compare(*inBig, *inSmall, 0, 10000), 0);

  // The levels of a predicate are lowered by one under aggregation.
  const auto byLevel1 = params->createLessPredicate(params, 1);
  // Level 1 becomes sort column 0, where 0 < 1 holds. Without the lowering there would be no
  // column at that level, and the object tie-break, 2 against 1, would give false.
  EXPECT_TRUE(byLevel1(inSmall, inBig));
  // If nothing is raised, text stays empty or keeps the earlier message, and the search for the
  // expected words fails.
  std::wstring text;
  try {
    // The new leaf has no aggregation head, so it has no representative keys. A negative first is
    // what makes the comparison ask for them.
    params->compare(*inBig, *rows.leaf({1}, 3), -1, 10000);
  } catch (const HResultException& e) {
    text = e.message();
  }
  EXPECT_NE(text.find(L"Representantive keys not set: left=yes, right=no"), std::wstring::npos);
  // Makes the row its own head with two values, where exactly one is allowed.
  inSmall->aggregationHead = inSmall;
  inSmall->aggregationKeys = Rows::values({1, 2});
  try {
    params->compare(*inBig, *inSmall, -1, 10000);
  } catch (const HResultException& e) {
    text = e.message();
  }
  EXPECT_NE(text.find(L"Invalid aggregation keys count: left=1, right=2"), std::wstring::npos);

  // The group order by representative values: by id first, the null value (no single
  // value) first ascending and last descending, two null values equal.
  const SPropValue& none = DbTableSortParams::aggregationValueOf(nullptr);
  // The null value has property id 0 and these have 0x0E08, so null against a number is decided by
  // the ids; five against six share an id and are decided by value.
  const SPropValue five{kSize, 0, {.l = 5}}, six{kSize, 0, {.l = 6}};
  EXPECT_TRUE(DbTableSortParams::aggregationValueLess(false, none, five));
  EXPECT_TRUE(DbTableSortParams::aggregationValueLess(true, five, none));
  EXPECT_FALSE(DbTableSortParams::aggregationValueLess(false, none, none));
  EXPECT_TRUE(DbTableSortParams::aggregationValueLess(false, five, six));
  EXPECT_TRUE(DbTableSortParams::aggregationValueLess(true, six, five));
}

TEST(DbTableSortParams, PredicatesCheckTheirOwnerAndRows) {
  const auto params = DbTableSortParams::create(SortOrder({{kSize, 0}}).get(), 0);
  const auto other = DbTableSortParams::create(SortOrder({{kSize, 0}}).get(), 0);
  // Both objects hold the same order, so the refusal rests on identity, not on content.
  EXPECT_THROW(params->createLessPredicate(other, 0), HResultException);
  const auto less = params->createLessPredicate(params, 0, 10000);
  Rows rows;
  std::shared_ptr<TableRowLeaf> missing;
  try {
    less(rows.leaf({1}, 1), missing);
    // Without this the test would pass silently if the predicate accepted a null row, since the
    // checks are in the handler.
    ADD_FAILURE();
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    EXPECT_NE(std::wstring(e.message()).find(L"Rows to compare not set: left=yes, right=no"), std::wstring::npos);
  }
  // Without sort parameters: the ownership order, fixed for the rows' life.
  const DbTableSortParams::LessPredicate unsorted;
  auto a = rows.leaf({}, 1), b = rows.leaf({}, 2);
  // The rows have separate owners, so exactly one of the two calls is true; which one is not
  // fixed, and the test must not assume it.
  EXPECT_NE(unsorted(a, b), unsorted(b, a));
  // A row never comes before itself, which a sorted index needs.
  EXPECT_FALSE(unsorted(a, a));
}

}  // namespace
