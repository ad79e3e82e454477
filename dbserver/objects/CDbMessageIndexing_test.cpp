// The index row of a message saved through the message objects on a real store: the
// exact statement its save queues, and that statement in the search daemon stand-in,
// found by MATCH on its words.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bodies/testing/RecordingRtfClient.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/StoredMessageSource.h"
#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "dbserver/props/BodyConversionAdapter.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "dbserver/search/testing/IndexTableFixture.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {
namespace {

constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kSenderName = 0x0C1A001F;
constexpr ULONG kSenderEmail = 0x0C1F001F;
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kRecipientType = 0x0C150003;

// Recipients for modifyRecipients, a name and a type each.
class Recipients {
 public:
  Recipients& add(const std::u16string& name, LONG type) {
    names_.push_back(std::make_unique<std::u16string>(name));
    std::vector<SPropValue> values(2);
    values[0].ulPropTag = kDisplayName;
    values[0].Value.lpszW = names_.back()->data();
    values[1].ulPropTag = kRecipientType;
    values[1].Value.l = type;
    rows_.push_back(std::move(values));
    return *this;
  }
  SRowSet* get() {
    storage_.assign(sizeof(SRowSet) + rows_.size() * sizeof(SRow), 0);
    auto* set = reinterpret_cast<SRowSet*>(storage_.data());
    set->cRows = static_cast<ULONG>(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
      set->aRow[i] = {0, static_cast<ULONG>(rows_[i].size()), rows_[i].data()};
    return set;
  }

 private:
  std::vector<std::unique_ptr<std::u16string>> names_;
  std::vector<std::vector<SPropValue>> rows_;
  std::vector<unsigned char> storage_;
};

class MessageIndexingTest : public MessageObjectFixture {
 protected:
  void SetUp() override {
    MessageObjectFixture::SetUp();
    installMessageSeams(std::make_shared<RecipientHolderRows>(),
                        std::make_shared<BodyConversionAdapter>(std::make_shared<bodiesTest::RecordingRtfClient>()));
  }
  void TearDown() override {
    installMessageSeams({}, {});
    MessageObjectFixture::TearDown();
  }

  // A message saved with a subject, two recipients, a sender and the body; the
  // statement its save queued.
  std::string savedMessageRow(const Guid& id, const std::wstring& body, std::int64_t& version) {
    const ComPtr<IDbMessage> message = createMessage(*folder, 0, &id);
    EXPECT_EQ(setText(*message, kPrSubject, L"Budget plan"), S_OK);
    EXPECT_EQ(setText(*message, kSenderName, L"John O'Neil"), S_OK);
    EXPECT_EQ(setText(*message, kSenderEmail, L"john@example.com"), S_OK);
    EXPECT_EQ(setText(*message, kBody, body), S_OK);
    Recipients recipients;
    recipients.add(u"Alice Smith", MAPI_TO).add(u"Bob", MAPI_TO).add(u"Carol", MAPI_CC);
    EXPECT_EQ(message->modifyRecipients(MODRECIP_ADD, recipients.get()), S_OK);
    EXPECT_EQ(message->saveChanges(0), S_OK);
    const ComPtr<CDbMessage> impl = CDbMessage::implementation(message.get());
    version = impl->getPropsObject()->getObjectIdRef().version;
    const std::vector<FTSIndexingTask> tasks = indexing->tasks();
    EXPECT_FALSE(tasks.empty());
    if (tasks.empty()) return {};
    EXPECT_EQ(tasks.back().objectId, id);
    return tasks.back().statement;
  }

  // The statement's table, that of the store's namespace.
  std::string tableName() {
    const ComPtr<IDbMessage> any = createMessage(*folder);
    return FTSIndexingServiceImpl::getIndexTableName(
        CDbMessage::implementation(any.get())->getPropsObject()->getNamespaceId());
  }

  // The row of the message's saved version read from the database alone: its cache
  // record is dropped first.
  static std::string rowFromDatabase(IDbMessage& message) {
    BasePropsObject& props = *CDbMessage::implementation(&message)->getPropsObject();
    ObjectLoadInfo row;
    row.object = props.getObjectIdRef();
    row.objectType = static_cast<_ObjectType>(props.getObjectTypeCode());
    row.store = props.getStoreIdRef();
    DbTransaction transaction(props, true, false);
    transaction.getStorage()->invalidateObject(row.object.version);
    StoredMessageSource source(props, row, transaction);
    std::string statement;
    IndexedFieldsHelper::getIndexObjectQuery(FTSIndexingServiceImpl::getIndexTableName(props.getNamespaceId()), source,
                                             statement);
    transaction.commit();
    return statement;
  }

  static HRESULT deleteProp(IDbMapiProps& object, ULONG tag) {
    SPropTagArray tags{1, {tag}};
    SPropProblemArray* problems = nullptr;
    const HRESULT hr = object.deleteProps(&tags, &problems);
    if (problems != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(problems);
    return hr;
  }

  static std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
  }
};

TEST_F(MessageIndexingTest, ASavedMessageGivesItsRowAndTheDaemonFindsItByItsWords) {
  const std::string table = tableName();
  // The row of the saved message: the blind copies' display text is empty, the message
  // class is the store's default, the sender's address is escaped.
  const auto expectedRow = [&](std::int64_t version, const std::string& body, const Guid& id) {
    return "REPLACE INTO " + table +
           " (id, p3586_string, p4096_string, p26_string, X0037001f, X0e04001f, X0e03001f, X0c1f001f, "
           "X0c1a001f, object_id, parent_id) values (" +
           std::to_string(version) + ", '', '" + body +
           "', 'IPM', 'Budget plan', 'Alice Smith; Bob', 'Carol', 'john\\\\@example.com', 'John O\\'Neil', '" +
           id.toPlainString() + "', '" + folderId.toPlainString() + "')";
  };

  std::int64_t version = 0;
  const std::string shortRow = savedMessageRow(testGuid(0x80), L"see the figures", version);
  EXPECT_EQ(shortRow, expectedRow(version, "see the figures", testGuid(0x80)));

  // A body too large to come back as a value is read through its stream, once.
  std::wstring large;
  while (large.size() < 0x9000) large += L"quarterly figures ";
  large += L"closingword";
  std::int64_t largeVersion = 0;
  const std::string largeRow = savedMessageRow(testGuid(0x81), large, largeVersion);
  EXPECT_EQ(largeRow, expectedRow(largeVersion, utf::wideToUtf8(large), testGuid(0x81)));
  EXPECT_EQ(occurrences(largeRow, "closingword"), 1u);

  IndexTableFixture daemon;
  for (std::string row : {shortRow, largeRow}) {
    row.replace(row.find(table), table.size(), kIndexTable);
    daemon.execute(row);
  }
  using Ids = std::set<std::int64_t>;
  const Ids both{version, largeVersion};
  EXPECT_EQ(daemon.find("(@(X0037001f,long_X0037001f) budget)"), both);
  EXPECT_EQ(daemon.find("(@(X0e04001f,long_X0e04001f) smith)"), both);
  EXPECT_EQ(daemon.find("(@(X0e03001f,long_X0e03001f) carol)"), both);
  EXPECT_EQ(daemon.find("(@(X0c1a001f,long_X0c1a001f) O\\'Neil)"), both);
  EXPECT_EQ(daemon.find("(@(X0c1f001f,long_X0c1f001f) john\\\\@example.com)"), both);
  EXPECT_EQ(daemon.find("(@(p4096_string,p4096_long_string) see figures)"), Ids{version});
  EXPECT_EQ(daemon.find("(@(p4096_string,p4096_long_string) closingword)"), Ids{largeVersion});
  EXPECT_EQ(daemon.find("(@(p4096_string,p4096_long_string) budget)"), Ids{});
}

// The save builds its row from the values it just cached; the database must give the
// same row, properties the message lacks or lost before the save left out of both.
TEST_F(MessageIndexingTest, TheRowASaveQueuesIsTheRowTheDatabaseGives) {
  constexpr ULONG kSentRepresentingName = 0x0042001F;
  const Guid id = testGuid(0x82);
  const ComPtr<IDbMessage> message = createMessage(*folder, 0, &id);
  ASSERT_EQ(setText(*message, kPrSubject, L"Budget plan"), S_OK);
  ASSERT_EQ(setText(*message, kSenderName, L"John O'Neil"), S_OK);
  ASSERT_EQ(setText(*message, kBody, L"see the figures"), S_OK);
  ASSERT_EQ(setText(*message, kSentRepresentingName, L"gone before the save"), S_OK);
  ASSERT_EQ(deleteProp(*message, kSentRepresentingName), S_OK);
  Recipients recipients;
  recipients.add(u"Alice Smith", MAPI_TO).add(u"Carol", MAPI_CC);
  ASSERT_EQ(message->modifyRecipients(MODRECIP_ADD, recipients.get()), S_OK);
  ASSERT_EQ(message->saveChanges(0), S_OK);
  const std::string firstRow = indexing->tasks().back().statement;
  EXPECT_EQ(firstRow.find("X0042001f"), std::string::npos);
  EXPECT_EQ(firstRow.find("p16_string"), std::string::npos);
  EXPECT_EQ(firstRow, rowFromDatabase(*message));

  // A second save of the message opened again: a changed subject, a value lost.
  const ComPtr<IDbMessage> reopened = openMessage(*soft, id, 0x1);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(setText(*reopened, kPrSubject, L"Budget plan, second draft"), S_OK);
  ASSERT_EQ(deleteProp(*reopened, kSenderName), S_OK);
  ASSERT_EQ(reopened->saveChanges(0), S_OK);
  const std::string secondRow = indexing->tasks().back().statement;
  EXPECT_NE(secondRow.find("second draft"), std::string::npos);
  EXPECT_EQ(secondRow.find("X0c1a001f"), std::string::npos);
  EXPECT_EQ(secondRow, rowFromDatabase(*reopened));
}

}  // namespace
}  // namespace vesk::testing
