// The attachment and recipient tables of a real message, read through IDbTable, and the
// row values a recipient table gives for a recipient that is gone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/AttachmentTesting.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/DbTableDataSource.h"
#include "dbserver/tables/testing/TableArguments.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using tablesTesting::TagList;

using namespace vesk::testing;

// The low 16 bits of a tag give the value type and the high 16 bits the property id: 0x001F is
// Unicode text, 0x0003 a 32-bit integer. PROP_TYPE and PROP_ID below take the two apart.
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kRecipientType = 0x0C150003;
constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kAttachNumber = 0x0E210003;
constexpr ULONG kKeepOpen = 0x2;

const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

// Gives the tests one saved message with three recipients and two attachments, in a folder of the
// store that the base fixture sets up.
class MessageTableTest : public TableStoreFixture {
 protected:
  void SetUp() override {
    TableStoreFixture::SetUp();
    installMessageSeams(std::make_shared<RecipientHolderRows>(), bodies);
    ASSERT_EQ(soft->openFolder(folderGuid, storeId, 0x1, inbox.put()), S_OK);
    GUID given = testGuid(0x91);
    ASSERT_EQ(inbox->createMessage(&given, 0, 0, message.put()), S_OK);
    // The names are added out of alphabetical order, so a sorted result cannot come from the order
    // of insertion.
    for (const char16_t* name : {u"Cid", u"Ann", u"Bob"}) addRecipient(name);
    for (int i = 0; i < 2; ++i) {
      ComPtr<IDbAttach> attach;
      ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
      ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
    }
    ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  }
  // Releases the message before its folder, and both before the seams are emptied and the base
  // store goes. Left to the destructor, the pointers would outlive all of that.
  void TearDown() override {
    message.reset();
    inbox.reset();
    installMessageSeams({}, {});
    TableStoreFixture::TearDown();
  }
  void addRecipient(const char16_t* name) {
    // The property takes a pointer to writable text, so the name is copied. The copy has to live
    // until modifyRecipients returns.
    std::u16string text = name;
    SPropValue values[2]{};
    values[0].ulPropTag = kDisplayName;
    values[0].Value.lpszW = text.data();
    values[1].ulPropTag = kRecipientType;
    values[1].Value.l = MAPI_TO;
    // Stands in for an SRowSet with exactly one row. The cast below relies on the same layout: the
    // count, then the row with its pad, its number of values and their address.
    struct {
      ULONG count = 1;
      SRow row;
    } recipients{1, {0, 2, values}};
    ASSERT_EQ(message->modifyRecipients(MODRECIP_ADD, reinterpret_cast<SRowSet*>(&recipients)), S_OK);
  }
  // Returns the values flattened row by row: with two columns, column 1 of row 2 is at index 5.
  // Text is copied into texts because the rows are freed before the return, so pointers inside the
  // returned values must not be followed.
  static std::vector<SPropValue> read(IDbTable& table, std::vector<ULONG> columns, ULONG sortTag,
                                      std::vector<std::u16string>& texts) {
    TagList tags(std::move(columns));
    EXPECT_EQ(table.setColumns(tags.get(), 0), S_OK);
    // An SSortOrderSet written as plain words: one sort key, no categories, none expanded, then
    // the tag and the direction.
    std::vector<ULONG> words = {1, 0, 0, sortTag, TABLE_SORT_ASCEND};
    EXPECT_EQ(table.sortTable(reinterpret_cast<SSortOrderSet*>(words.data()), 0), S_OK);
    SRowSet* rows = nullptr;
    EXPECT_EQ(table.queryRows(100, 0, &rows), S_OK);
    std::vector<SPropValue> out;
    // EXPECT_EQ does not stop the function, so rows may still be null here after a failed query.
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      for (ULONG j = 0; j < rows->aRow[i].cValues; ++j) {
        SPropValue value = rows->aRow[i].lpProps[j];
        if (PROP_TYPE(value.ulPropTag) == PT_UNICODE) texts.emplace_back(value.Value.lpszW);
        out.push_back(value);
      }
    }
    InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
    return out;
  }

  std::shared_ptr<RecordingBodyConversion> bodies = std::make_shared<RecordingBodyConversion>();
  ScopedAttachmentMaker attachments;
  ComPtr<IDbFolder> inbox;
  ComPtr<IDbMessage> message;
};

TEST_F(MessageTableTest, RecipientAndAttachmentTablesListTheMessagesRows) {
  ComPtr<IDbTable> recipients;
  ASSERT_EQ(message->getRecipientTable(recipients.put()), S_OK);
  ULONG count = 0;
  ASSERT_EQ(recipients->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  std::vector<std::u16string> names;
  const std::vector<SPropValue> values = read(*recipients, {kDisplayName, kRecipientType}, kDisplayName, names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Ann", u"Bob", u"Cid"}));
  // Three rows of two columns make six values, so index 1 is the recipient type of the first row.
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[1].ulPropTag, kRecipientType);
  EXPECT_EQ(values[1].Value.l, static_cast<LONG>(MAPI_TO));

  ComPtr<IDbTable> attachmentTable;
  ASSERT_EQ(message->getAttachmentTable(attachmentTable.put()), S_OK);
  ASSERT_EQ(attachmentTable->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  std::vector<std::u16string> none;
  const std::vector<SPropValue> numbers = read(*attachmentTable, {kAttachNumber}, kAttachNumber, none);
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers[0].ulPropTag, kAttachNumber);
  // The test pins the order and that the two numbers differ, not their actual values.
  EXPECT_LT(numbers[0].Value.l, numbers[1].Value.l);
}

// A recipient row whose recipient has gone reads as not found in every column, and the
// fill still succeeds: no value goes out unset.
TEST_F(MessageTableTest, ARecipientThatIsGoneFillsItsRowWithNotFound) {
  CDbMessage& parent = *CDbMessage::implementation(message.get());
  const VersionedId messageIds = parent.getNestedProps()->getObjectIdRef();
  TableStandIn table(*soft, messageIds, storeIds, tableKind::recipients);
  DbTableDataSource source(table, CDbSubobjectTableStrategy::create(parent, 6));
  TagList columns({kDisplayName, kRecipientType, kRowId});
  // Asks the data source directly for one leaf row, with no table in between, so the row can name
  // a recipient that does not exist.
  const auto fill = [&](ULONG rowId) {
    SPropValue* values = nullptr;
    // The room for three values must match the three tags in columns.
    InternalMapiAlloc::allocSProp(&values, 3, nullptr, alloc());
    const DbTableRow::TableRowLeaf row(0, 0, DbUtilities::guidFromNumber(rowId), messageIds.version, 0,
                                       static_cast<std::int32_t>(rowId));
    source.fillLeafRow(row, *columns.get(), values, values);
    std::vector<SPropValue> out(values, values + 3);
    std::vector<std::u16string> texts;
    // The text is read only if the name column really holds a name. In a not-found column the same
    // union holds an error code instead of a pointer. The copy is made before the buffer is freed.
    if (out[0].ulPropTag == kDisplayName) texts.emplace_back(out[0].Value.lpszW);
    alloc().freeBuffer(values);
    return std::make_pair(out, texts);
  };
  // Relies on 999 not being the row id of one of the three recipients.
  const auto [gone, noTexts] = fill(999);
  for (ULONG i = 0; i < 3; ++i) {
    // A missing value keeps its property id and changes its type to PT_ERROR: 0x3001001F comes
    // back as 0x3001000A.
    EXPECT_EQ(gone[i].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(columns.get()->aulPropTag[i])));
    EXPECT_EQ(gone[i].Value.err, MAPI_E_NOT_FOUND);
  }
  // A recipient that is there reads its values.
  std::vector<std::u16string> names;
  ComPtr<IDbTable> recipients;
  ASSERT_EQ(message->getRecipientTable(recipients.put()), S_OK);
  // Takes a real row id from the message's own table, so the test does not depend on how ids are
  // numbered.
  const std::vector<SPropValue> listed = read(*recipients, {kRowId}, kRowId, names);
  ASSERT_FALSE(listed.empty());
  const auto [present, presentNames] = fill(static_cast<ULONG>(listed[0].Value.l));
  EXPECT_EQ(present[2].ulPropTag, kRowId);
  ASSERT_EQ(presentNames.size(), 1u);
  EXPECT_FALSE(presentNames[0].empty());
}

}  // namespace
