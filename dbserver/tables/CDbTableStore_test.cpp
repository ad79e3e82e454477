// Tables that real folders open over a real store: contents and hierarchy tables read
// through the interface from a plain thread and from a program thread, row values against
// what the property objects report, categories and collapse state over real rows, and the
// Unicode order of subjects.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/testing/ThreadHopProbe.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/objects/CDbFolder.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/DbTableDataSource.h"
#include "dbserver/tables/PropUtils.h"
#include "dbserver/tables/testing/TableArguments.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/com/TaskMemory.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

using tablesTesting::SortSet;
using tablesTesting::TagList;

using vesk::testing::testGuid;

// Writes messages with known values straight into a store and checks what the tables opened by
// real folders make of them. The tests on message rows call messages first, then open a table
// through the folder and read it into Rows, which owns the returned set. Message i has importance
// i % 3 and an id derived from i, so the expected counts and positions can be worked out from the
// order of the subjects. The leaf row test goes below the interface and drives the data source
// directly.
constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG kImportance = PROP_TAG(PT_LONG, 0x0017);
constexpr ULONG kDelivery = PROP_TAG(PT_SYSTIME, 0x0E06);
constexpr ULONG kDisplayName = PROP_TAG(PT_UNICODE, 0x3001);

const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

// A row set as owned copies, freed the MAPI way.
class Rows {
 public:
  // Takes over the row set, which the destructor frees together with the rows' values; copying is
  // deleted because two owners would free it twice.
  explicit Rows(SRowSet* rows) : rows_(rows) {}
  ~Rows() { InternalMapiAlloc::freeRowSet(rows_, alloc().freeBuffer); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // A null set counts as empty, but at() checks no bounds, so tests assert the size first or loop
  // up to it.
  ULONG size() const { return rows_ ? rows_->cRows : 0; }
  const SPropValue& at(ULONG row, ULONG column) const { return rows_->aRow[row].lpProps[column]; }
  // Copies the bytes by length, as a binary key may contain zeros. The copy can also be passed to
  // calls that want a writable buffer.
  std::string key(ULONG row, ULONG column = 0) const {
    const SBinary& bin = at(row, column).Value.bin;
    return std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb);
  }

 private:
  SRowSet* rows_;
};

class StoreTableTest : public vesk::testing::StoreConnectionFixture {
 protected:
  void SetUp() override {
    StoreConnectionFixture::SetUp();
    makeFolder(inbox, "Inbox");
    makeFolder(other, "Other");
  }
  void TearDown() override {
    // Released before the base class takes down the connection the folder was opened through.
    folder.reset();
    StoreConnectionFixture::TearDown();
  }

  // Messages with a subject, an importance and a delivery time, in one transaction.
  void messages(const std::vector<std::string>& subjects) {
    const auto transaction = storeTransaction();
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      // create_shadow_message yields the version under which the values are written, and
      // save_new_message then puts that version into the folder, so the order of these calls
      // matters.
      const Guid id = messageId(i);
      std::int64_t version = 0;
      sqlClientUtils::getNotNull(transaction->execProc("create_shadow_message", id, inbox, std::string("me")),
                                 "new_object_version", version, E_FAIL);
      vesk::testing::writeString(*transaction, version, 0x0037, subjects[i]);
      // The numbers before the values are MAPI property types, 3 for PT_LONG and 0x40 for
      // PT_SYSTIME. Importance runs 0, 1, 2, 0 and so on.
      vesk::testing::writeNumber(*transaction, version, 0x0017, 3, static_cast<std::int64_t>(i % 3));
      vesk::testing::writeNumber(*transaction, version, 0x0E06, 0x40, 1000000 + static_cast<std::int64_t>(i));
      transaction->execProc("save_new_message", version, inbox);
    }
    transaction->commit();
  }
  static Guid messageId(std::size_t i) {
    GUID guid = testGuid(0x90);
    // One more than the index, so each message has an id of its own that a test can work out again
    // without asking the store.
    guid.Data1 = static_cast<ULONG>(i + 1);
    return Guid(guid);
  }
  ComPtr<IDbTable> contents(std::vector<ULONG> columns) {
    // Opened on first use and kept for the rest of the test, so further tables come from the same
    // folder object.
    if (!folder) {
      EXPECT_EQ(soft->openFolder(inbox, storeId, 0x1, folder.put()), S_OK);
    }
    ComPtr<IDbTable> table;
    EXPECT_EQ(folder->getContentsTable(0, table.put()), S_OK);
    TagList tags(std::move(columns));
    EXPECT_EQ(table->setColumns(tags.get(), 1), S_OK);
    return table;
  }

  Guid inbox = testGuid(0x61);
  Guid other = testGuid(0x62);
  ComPtr<IDbFolder> folder;
};

TEST_F(StoreTableTest, AContentsTableReadsWhatThePropertyObjectsReport) {
  messages({"alpha", "beta", "gamma", "delta", "epsilon"});
  const std::vector<ULONG> tags = {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kSubject, kImportance, kDelivery};
  const ComPtr<IDbTable> table = contents(tags);
  SortSet bySubject({{kSubject, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(bySubject.get(), 0), S_OK);
  // From a plain thread the call hops; from a program thread it runs inline.
  ULONG count = 0;
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 5u);
  vesk::testing::onProgramThread([&] {
    ULONG inline_ = 0;
    EXPECT_EQ(table->getRowCount(&inline_), S_OK);
    EXPECT_EQ(inline_, 5u);
  });
  SRowSet* raw = nullptr;
  // Asks for more rows than the five there are; the call succeeds and returns just those.
  ASSERT_EQ(table->queryRows(10, 1, &raw), S_OK);
  const Rows rows(raw);
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::wstring> subjects;
  for (ULONG i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows.at(i, 1).Value.l, static_cast<LONG>(TBL_LEAF_ROW));
    EXPECT_EQ(rows.at(i, 2).Value.l, 0);
    ASSERT_EQ(rows.at(i, 3).ulPropTag, kSubject);
    subjects.push_back(utf::utf16ToWide(reinterpret_cast<const char16_t*>(rows.at(i, 3).Value.lpszW)));
    // The row's object, opened through the connection, reports the same values.
    GUID object{};
    ULONG instance = 0;
    // The instance key carries the object id, which is how the test gets from a row to the object
    // behind it.
    InstanceKey(rows.at(i, 0).Value.bin).decompose(object, instance);
    ComPtr<IDbMapiProps> opened;
    ASSERT_EQ(soft->openObject(object, storeId, 0, opened.put()), S_OK);
    TagList asked({kSubject, kImportance, kDelivery});
    _SPropValueArray* values = nullptr;
    // Any success code will do, because getProps may answer with a warning when a property is
    // missing.
    EXPECT_TRUE(SUCCEEDED(opened->getProps(asked.get(), &values)));
    ASSERT_NE(values, nullptr);
    for (ULONG j = 0; j < 3; ++j) {
      const SPropValue& reported = values->props[j];
      // The properties asked for stand in the same order as columns 3 to 5, so j = 0 compares the
      // subjects.
      const SPropValue& shown = rows.at(i, 3 + j);
      EXPECT_EQ(shown.ulPropTag, reported.ulPropTag) << j;
      // Where both sides report an error the matching tag is enough, as there is no value to
      // compare.
      if (shown.ulPropTag == reported.ulPropTag && PROP_TYPE(shown.ulPropTag) != PT_ERROR) {
        EXPECT_EQ(PropUtils::cmpValue(shown, reported), 0) << j;
      }
    }
    InternalMapiAlloc::freeTwoRootArray(values, alloc().freeBuffer);
  }
  EXPECT_EQ(subjects, (std::vector<std::wstring>{L"alpha", L"beta", L"delta", L"epsilon", L"gamma"}));
  ULONG row = 0, numerator = 0, denominator = 0;
  ASSERT_EQ(table->queryPosition(&row, &numerator, &denominator), S_OK);
  // Reading the rows has moved the cursor past the last one, so the position equals the row count.
  EXPECT_EQ(row, 5u);
  EXPECT_EQ(denominator, 5u);
  // A restriction through the database: importance 1.
  SPropValue one{kImportance, 0, {.l = 1}};
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = {RELOP_EQ, kImportance, &one};
  // The five messages have importance 0, 1, 2, 0 and 1, so indexes 1 and 4 match.
  ASSERT_EQ(table->restrict(&restriction, 0), S_OK);
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 2u) << "messages 1 and 4";
  // A relation the query cannot express fails the load; the table stays usable.
  restriction.res.resProperty.relop = 99;
  EXPECT_TRUE(FAILED(table->restrict(&restriction, 0)));
  // Put back because the same restriction serves findRow below.
  restriction.res.resProperty.relop = RELOP_EQ;
  ASSERT_EQ(table->restrict(nullptr, 0), S_OK);
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 5u);
  // findRow through the database (importance is not the first sort column).
  ASSERT_EQ(table->findRow(&restriction, BOOKMARK_BEGINNING, 1), S_OK);
  ASSERT_EQ(table->queryPosition(&row, &numerator, &denominator), S_OK);
  // By subject the rows are alpha, beta, delta, epsilon, gamma. Beta at 1 and epsilon at 3 both
  // have importance 1, and the search from the beginning stops at the first.
  EXPECT_EQ(row, 1u) << "beta";
}

TEST_F(StoreTableTest, CategoriesAndCollapseStateOverRealRows) {
  // Seven messages fall into three categories: a, d, g with importance 0, then b, e, then c, f.
  // Expanded, the headers are rows 0, 4 and 7.
  messages({"a", "b", "c", "d", "e", "f", "g"});
  const ComPtr<IDbTable> table = contents({PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kImportance, PR_CONTENT_COUNT});
  SortSet byImportance({{kImportance, TABLE_SORT_ASCEND}, {kSubject, TABLE_SORT_ASCEND}}, 1, 1);
  ASSERT_EQ(table->sortTable(byImportance.get(), 0), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 3u + 7u);
  SRowSet* raw = nullptr;
  ASSERT_EQ(table->queryRows(20, 0, &raw), S_OK);
  const Rows rows(raw);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.at(0, 1).Value.l, static_cast<LONG>(TBL_EXPANDED_CATEGORY));
  EXPECT_EQ(rows.at(0, 3).ulPropTag, kImportance);
  EXPECT_EQ(rows.at(0, 3).Value.l, 0);
  EXPECT_EQ(rows.at(0, 4).Value.l, 3) << "a, d, g";
  // A leaf under a single category level has depth 1; without categories it is 0.
  EXPECT_EQ(rows.at(1, 2).Value.l, 1);
  // Collapse the second category and keep the picture across a reload.
  std::string header = rows.key(4);
  ULONG gone = 0;
  ASSERT_EQ(table->collapseRow(static_cast<ULONG>(header.size()), reinterpret_cast<BYTE*>(header.data()), &gone), S_OK);
  EXPECT_EQ(gone, 2u);
  // Taken from the rows read before the collapse, where index 8 is c, the first leaf of the third
  // category.
  std::string leaf = rows.key(8);
  ULONG size = 0;
  BYTE* state = nullptr;
  ASSERT_EQ(
      table->getCollapseState(static_cast<ULONG>(leaf.size()), reinterpret_cast<BYTE*>(leaf.data()), &size, &state),
      S_OK);
  EXPECT_EQ(size, 28u + 24u * 2u);
  // Copied out because the state is freed before it is used again.
  std::vector<BYTE> blob(state, state + size);
  CoTaskMemFree(state);
  ASSERT_EQ(table->restrict(nullptr, 0), S_OK);
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 10u) << "the reload expands as the sort order says";
  ULONG bookmark = 0;
  // Brings back the collapsed second category and yields a bookmark for the leaf whose key was
  // given to getCollapseState: 10 rows less 2 are 8.
  ASSERT_EQ(table->setCollapseState(static_cast<ULONG>(blob.size()), blob.data(), &bookmark), S_OK);
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 8u);
  ASSERT_EQ(table->seekRow(bookmark, 0, nullptr), S_OK);
  ULONG row = 0, numerator = 0, denominator = 0;
  ASSERT_EQ(table->queryPosition(&row, &numerator, &denominator), S_OK);
  // With b and e hidden the third header is row 5, so c is row 6.
  EXPECT_EQ(row, 6u) << "the first leaf of the third category";
  EXPECT_EQ(table->freeBookmark(bookmark), S_OK);
}

TEST_F(StoreTableTest, AHierarchyTableListsTheSubfolders) {
  ComPtr<IDbFolder> root;
  ASSERT_EQ(soft->openFolder(rootId, storeId, 0x1, root.put()), S_OK);
  ComPtr<IDbTable> table;
  ASSERT_EQ(root->getHierarchyTable(0, table.put()), S_OK);
  TagList columns({PR_INSTANCE_KEY, kDisplayName, PR_DEPTH});
  ASSERT_EQ(table->setColumns(columns.get(), 0), S_OK);
  SortSet byName({{kDisplayName, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(byName.get(), 0), S_OK);
  SRowSet* raw = nullptr;
  ASSERT_EQ(table->queryRows(50, 0, &raw), S_OK);
  const Rows rows(raw);
  std::vector<std::wstring> names;
  for (ULONG i = 0; i < rows.size(); ++i) {
    // A row without a name carries an error tag in this slot, and its value must not be read as a
    // string.
    if (rows.at(i, 1).ulPropTag == kDisplayName) {
      names.push_back(utf::utf16ToWide(reinterpret_cast<const char16_t*>(rows.at(i, 1).Value.lpszW)));
    }
  }
  // Looks for the two folders instead of comparing the whole list, so further subfolders of the
  // root do not matter.
  EXPECT_NE(std::find(names.begin(), names.end(), L"Inbox"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), L"Other"), names.end());
  for (ULONG i = 1; i < rows.size(); ++i) EXPECT_LE(PropUtils::cmpValue(rows.at(i - 1, 1), rows.at(i, 1)), 0);
}

// The values of one leaf row (what a row notification carries) come through the table's
// property read in a transaction of the strategy, which goes back on every path.
TEST_F(StoreTableTest, ALeafRowFillHandsItsTransactionBackOnEveryPath) {
  messages({"only"});
  ComPtr<IDbFolder> opened;
  ASSERT_EQ(soft->openFolder(inbox, storeId, 0, opened.put()), S_OK);
  // A reference into the folder's implementation, so opened has to stay alive for as long as props
  // is used.
  const auto& props = *CDbFolder::implementation(opened.get())->getPropsObject();
  vesk::testing::TableStandIn table(*soft, props.getObjectIdRef(), props.getStoreIdRef(), tableKind::contents);
  // Wraps the real strategy and counts the transactions taken and released, which the expectations
  // below compare.
  const auto counting = boost::make_shared<vesk::testing::CountingStrategy>(
      CDbGenericTableStrategy::create(soft.get(), props.getObjectIdRef(), props.getStoreIdRef(), 2));
  DbTableDataSource source(table, counting);
  TagList columns({kSubject, PR_INSTANCE_KEY});
  // Fills one row for the id and returns its subject, or "failed" when the read throws, so both
  // paths can be checked in the same way.
  const auto fill = [&](const Guid& id) {
    SPropValue* values = nullptr;
    InternalMapiAlloc::allocSProp(&values, 2, nullptr, alloc());
    const DbTableRow::TableRowLeaf row(0, 0, id, 0, 0, 0);
    std::wstring subject;
    try {
      // The array is passed as its own parent, so the subject string belongs to it and is freed
      // with it below. The subject is therefore copied out first.
      source.fillLeafRow(row, *columns.get(), values, values);
      subject = utf::utf16ToWide(reinterpret_cast<const char16_t*>(values[0].Value.lpszW));
    } catch (const HResultException& error) {
      subject = L"failed";
    }
    // Placed after the catch block, so the array is freed whether or not the fill threw
    // HResultException.
    alloc().freeBuffer(values);
    return subject;
  };
  EXPECT_EQ(fill(messageId(0)), L"only");
  EXPECT_EQ(counting->taken, 1);
  EXPECT_EQ(counting->released, 1);
  EXPECT_EQ(fill(testGuid(0xEE)), L"failed") << "no such object";
  // The counts run on from the first fill: the failed read took a second transaction, and that one
  // must be returned as well.
  EXPECT_EQ(counting->taken, 2);
  EXPECT_EQ(counting->released, 2) << "handed back after the failure too";
}

// Subjects over many scripts with case and accent variants: the table's order is the
// value comparison's, equal subjects in the order of the tie-break: no delivery time,
// so the object id, descending as the implicit delivery-time column is.
TEST_F(StoreTableTest, SubjectsSortInTheValueComparisonsOrder) {
  const std::vector<std::string> stems = {"apple", "Apple",  "äpple",   "APPLE",  "zebra",  "Zèbre", "élan",
                                          "elan",  "Ελλάδα", "ελλάδα",  "Москва", "москва", "東京",  "日本",
                                          "서울",  "עברית",  "عربي",    "हिन्दी",  "ไทย",    "Ωmega", "ß",
                                          "ss",    "Straße", "strasse", "ǅ",      "ﬁ",      "fi",    ""};
  std::vector<std::string> subjects;
  for (std::size_t i = 0; i < 2000; ++i) {
    // Repeats are certain: both 0 and 140 are multiples of 5 and of the 28 stems, so each gives
    // plain "apple". Equal subjects are needed to reach the check on ids below.
    subjects.push_back(stems[i % stems.size()] + (i % 5 == 0 ? "" : std::to_string(i % 37)));
  }
  messages(subjects);
  const ComPtr<IDbTable> table = contents({kSubject, PR_INSTANCE_KEY});
  SortSet bySubject({{kSubject, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(bySubject.get(), 0), S_OK);
  SRowSet* raw = nullptr;
  // More than the 2000 messages, so that all rows arrive in one set.
  ASSERT_EQ(table->queryRows(5000, 0, &raw), S_OK);
  const Rows rows(raw);
  ASSERT_EQ(rows.size(), subjects.size());
  for (ULONG i = 1; i < rows.size(); ++i) {
    // Comparing neighbours is enough to show that the whole list is in order.
    const int order = PropUtils::cmpValue(rows.at(i - 1, 0), rows.at(i, 0));
    ASSERT_LE(order, 0) << i;
    if (order == 0) {
      const auto objectOf = [&](ULONG r) {
        GUID object{};
        ULONG instance = 0;
        InstanceKey(rows.at(r, 1).Value.bin).decompose(object, instance);
        return Guid(object);
      };
      const Guid before = objectOf(i - 1), after = objectOf(i);
      // Compares the ids byte by byte, not by message index: on a little-endian machine a Data1 of
      // 256 begins with a zero byte and so sorts below 1. The strict check also fails if one
      // object appears twice in a row.
      ASSERT_GT(std::memcmp(before.bytes(), after.bytes(), sizeof(GUID)), 0) << "equal subjects, row " << i;
    }
  }
}

}  // namespace
