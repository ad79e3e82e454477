/*
 * Checks a message's attachment and recipient operations against a test store, from the public
 * calls down to the stored rows. Each test makes a message in the fixture's folder, changes it
 * through IDbMessage and IDbAttach, and then reads back properties, database rows, error texts,
 * events or reservation counts. An attachment has to be saved into its message before the message
 * can find it, and the message has to be saved before a later opening sees it, so the order of the
 * saves is a large part of what is tested. Where the public interface is not enough, the tests
 * reach the implementation object through parentOf.
 */
#include "dbserver/objects/CDbMessageParent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comsupport/MapiAlloc.h"
#include "dbserver/db/OpenedMessages.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/AttachmentTesting.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/props/testing/PropValues.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/DbTableDataSource.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;

// In a MAPI property tag the upper 16 bits are the property id and the lower 16 bits the type:
// 0x0E1B000B is property 0x0E1B of type 0x000B, a boolean.
constexpr ULONG kHasAttach = 0x0E1B000B;
constexpr ULONG kMessageFlags = 0x0E070003;
// A bit inside the value of kMessageFlags, not a tag: the tests mask the property with it.
constexpr ULONG kHasAttachFlag = 0x10;
constexpr ULONG kDisplayTo = 0x0E04001F;
constexpr ULONG kDisplayCc = 0x0E03001F;
constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kRecipientType = 0x0C150003;
// Passed to saveChanges wherever the object is changed again afterwards.
constexpr ULONG kKeepOpen = 0x2;

// Recipients for modifyRecipients: a name, a type and optionally a row id each.
class Recipients {
 public:
  // Builds two property values per recipient, or three when a row id is given: add(u"Ann",
  // MAPI_TO) describes a new row, while add(u"Anna", MAPI_CC, annId) names a stored one. A row id
  // of 0 means that none is sent.
  Recipients& add(const std::u16string& name, LONG type, ULONG rowId = 0) {
    names_.push_back(std::make_unique<std::u16string>(name));
    std::vector<SPropValue> values(2);
    values[0].ulPropTag = kDisplayName;
    values[0].Value.lpszW = names_.back()->data();
    values[1].ulPropTag = kRecipientType;
    values[1].Value.l = type;
    if (rowId != 0) {
      SPropValue id{};
      id.ulPropTag = kRowId;
      id.Value.l = static_cast<LONG>(rowId);
      values.push_back(id);
    }
    rows_.push_back(std::move(values));
    return *this;
  }
  // Lays the row set out in one byte buffer: the header with its count, followed by one SRow per
  // recipient. The result points into this object and is rebuilt by the next get(), so it must not
  // outlive the Recipients or be kept across that call.
  SRowSet* get() {
    storage_.assign(sizeof(SRowSet) + rows_.size() * sizeof(SRow), 0);
    auto* set = reinterpret_cast<SRowSet*>(storage_.data());
    set->cRows = static_cast<ULONG>(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
      set->aRow[i] = {0, static_cast<ULONG>(rows_[i].size()), rows_[i].data()};
    return set;
  }
  // The row is returned by value but its properties still belong to this object, which has to live
  // as long as the row is used.
  SRow row(std::size_t index) { return {0, static_cast<ULONG>(rows_[index].size()), rows_[index].data()}; }

 private:
  // Each name has its own heap allocation because the property values hold raw pointers to the
  // characters. Strings stored directly in the vector would move when it grows, and a short string
  // kept inside the string object would change its address.
  std::vector<std::unique_ptr<std::u16string>> names_;
  std::vector<std::vector<SPropValue>> rows_;
  std::vector<unsigned char> storage_;
};

class MessageParentTest : public StoreConnectionFixture {
 protected:
  // The recipient and body seams are installed before any message exists, and the folder is opened
  // with 0x1 because the tests create messages in it.
  void SetUp() override {
    StoreConnectionFixture::SetUp();
    installMessageSeams(std::make_shared<RecipientHolderRows>(), bodies);
    makeFolder(folderId, "Inbox");
    ASSERT_EQ(soft->openFolder(folderId, storeId, 0x1, folder.put()), S_OK);
  }
  // Undoes SetUp in reverse: the folder is released and the seams are emptied before the base
  // fixture takes down the store.
  void TearDown() override {
    folder.reset();
    installMessageSeams({}, {});
    StoreConnectionFixture::TearDown();
  }

  // The message exists only in its open state until the test saves it. A failure is recorded
  // without stopping, so callers assert the pointer before they use it.
  ComPtr<IDbMessage> newMessage(const Guid& id) {
    GUID given = id;
    ComPtr<IDbMessage> message;
    EXPECT_EQ(folder->createMessage(&given, 0, 0, message.put()), S_OK);
    return message;
  }
  // Mode 0x1 opens for writing and 0 for reading only. The object comes back as a general property
  // object and is then asked for its message interface; the check keeps a failed opening from
  // dereferencing null.
  ComPtr<IDbMessage> openMessage(const Guid& id, ULONG mode = 0x1) {
    ComPtr<IDbMapiProps> object;
    EXPECT_EQ(soft->openObject(id, storeId, mode, object.put()), S_OK);
    ComPtr<IDbMessage> message;
    if (object) {
      EXPECT_EQ(object->QueryInterface(IID_IDbMessage, reinterpret_cast<void**>(message.put())), S_OK);
    }
    return message;
  }
  // The reference is not an owning one: the local pointer is gone on return, so the caller must
  // hold the message for as long as it uses the result.
  static CDbMessage& parentOf(IDbMessage& message) {
    ComPtr<CDbMessage> found = CDbMessage::implementation(&message);
    EXPECT_TRUE(found);
    return *found;
  }
  // A new attachment saved into the message; its number.
  ULONG savedAttachment(IDbMessage& message) {
    ComPtr<IDbAttach> attach;
    ULONG number = 0;
    EXPECT_EQ(message.createAttach(nullptr, &number, attach.put()), S_OK);
    // This save puts the attachment into the message's saved tree, so it stays there after the
    // local reference is gone. The message itself is still unsaved.
    EXPECT_EQ(attach->saveChanges(kKeepOpen), S_OK);
    return number;
  }
  // The stored recipient rows of the version, by row id, as (name, type).
  std::map<ULONG, std::pair<std::u16string, LONG>> storedRecipients(std::int64_t version) {
    std::map<ULONG, std::pair<std::u16string, LONG>> rows;
    const auto transaction = storeTransaction();
    auto statement = transaction->prepare("select x30000003 from recipient where object_version = ?");
    statement->Set(1, version);
    statement->Execute();
    // The ids are collected first, so that the loads below, which use the same transaction, do not
    // run in the middle of this fetch loop.
    std::vector<ULONG> ids;
    while (statement->Fetch()) {
      std::int64_t id = 0;
      statement->Get("x30000003", id);
      ids.push_back(static_cast<ULONG>(id));
    }
    for (const ULONG id : ids) {
      SPropTagArray* tags = reinterpret_cast<SPropTagArray*>(tagStorage_);
      tags->cValues = 2;
      tags->aulPropTag[0] = kDisplayName;
      tags->aulPropTag[1] = kRecipientType;
      SPropValue values[2]{};
      RecipientHolder holder({});
      EXPECT_EQ(holder.loadFromTable(id, version, *tags, values, chain.get(), *transaction), S_OK);
      // The name is copied into a string of its own, so the returned map does not depend on the
      // loaded values.
      rows[id] = {values[0].Value.lpszW, values[1].Value.l};
    }
    transaction->commit();
    return rows;
  }
  // A message with no state among the opened messages counts as 0, which is also what a test sees
  // once the last reference is released.
  std::size_t softExclusive(const Guid& id) {
    const auto state = group->getOpenedMessages()->getState(id);
    return state ? static_cast<std::size_t>(state->softExclusive) : 0;
  }

  const Guid folderId = testGuid(0x60);
  std::shared_ptr<RecordingBodyConversion> bodies = std::make_shared<RecordingBodyConversion>();
  ComPtr<IDbFolder> folder;
  MapiChain chain;
  // Room for a property tag array of two tags: the count and the tags are three ULONGs, and the
  // alignment allows the cast to SPropTagArray.
  alignas(ULONG) unsigned char tagStorage_[sizeof(ULONG) * 3]{};
  // As a member it covers the whole test body; a test can lay another maker over it for an inner
  // scope.
  ScopedAttachmentMaker attachments;
};

// Takes one message through adding, modifying, replacing and removing recipients. The rows are
// compared right after each change and the display strings after the save that follows, since the
// rows are written under the message's current version before it is saved.
TEST_F(MessageParentTest, RecipientChangesReachTheTableAndTheDisplayAddresses) {
  const Guid id = testGuid(0x70);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  CDbMessage& parent = parentOf(*message);

  Recipients first;
  first.add(u"Ann", MAPI_TO).add(u"Bob", MAPI_CC);
  ASSERT_EQ(message->modifyRecipients(MODRECIP_ADD, first.get()), S_OK);
  auto rows = storedRecipients(parent.getObjectVersion());
  ASSERT_EQ(rows.size(), 2u);
  // The map is ordered by row id, so its first entry is the recipient that was added first.
  const ULONG annId = rows.begin()->first;
  EXPECT_EQ(rows.begin()->second, std::make_pair(std::u16string(u"Ann"), LONG{MAPI_TO}));
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  EXPECT_EQ(textProp(*message, kDisplayTo), L"Ann");
  EXPECT_EQ(textProp(*message, kDisplayCc), L"Bob");

  Recipients modified;
  // The row id selects Ann's row; both the name and the type are replaced. Moving her from To to
  // Cc leaves the To string empty and makes the Cc string "Anna; Bob", in row order.
  modified.add(u"Anna", MAPI_CC, annId);
  ASSERT_EQ(message->modifyRecipients(MODRECIP_MODIFY, modified.get()), S_OK);
  rows = storedRecipients(parent.getObjectVersion());
  EXPECT_EQ(rows[annId], std::make_pair(std::u16string(u"Anna"), LONG{MAPI_CC}));
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  EXPECT_EQ(textProp(*message, kDisplayTo), L"");
  EXPECT_EQ(textProp(*message, kDisplayCc), L"Anna; Bob");

  Recipients single;
  // Without a row id the call adds instead of modifying, so the two rows become three.
  single.add(u"Cid", MAPI_TO);
  SRow row = single.row(0);
  ASSERT_EQ(message->addOrModifyRecipient(&row), S_OK);
  EXPECT_EQ(storedRecipients(parent.getObjectVersion()).size(), 3u);

  Recipients replacing;
  replacing.add(u"Dee", MAPI_TO);
  // Flags of 0 replace the whole list: the three rows give way to the single one for Dee.
  ASSERT_EQ(message->modifyRecipients(0, replacing.get()), S_OK);
  rows = storedRecipients(parent.getObjectVersion());
  ASSERT_EQ(rows.size(), 1u);
  const ULONG deeId = rows.begin()->first;
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  EXPECT_EQ(textProp(*message, kDisplayTo), L"Dee");

  Recipients removed;
  // Only the row id can match here, because the empty name and type 0 fit no stored recipient.
  removed.add(u"", 0, deeId);
  ASSERT_EQ(message->modifyRecipients(MODRECIP_REMOVE, removed.get()), S_OK);
  EXPECT_TRUE(storedRecipients(parent.getObjectVersion()).empty());
  ASSERT_EQ(message->saveChanges(0), S_OK);
  EXPECT_EQ(textProp(*message, kDisplayTo), L"");
}

// Follows two attachments from creation through the save to a read-only reopening, checking at
// each stage which numbers open them, with what access, and with which error text.
TEST_F(MessageParentTest, AttachmentsAreNumberedByTheDatabaseAndFoundOnceSaved) {
  const Guid id = testGuid(0x71);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);

  ComPtr<IDbAttach> first;
  ULONG firstNumber = 0;
  ASSERT_EQ(message->createAttach(nullptr, &firstNumber, first.put()), S_OK);
  EXPECT_GT(firstNumber, 0u);
  ComPtr<IDbAttach> opened;
  EXPECT_EQ(message->openAttach(firstNumber, 0, opened.put()), MAPI_E_NOT_FOUND);
  EXPECT_THAT(lastErrorText(*message, MAPI_E_NOT_FOUND), HasSubstr(L"Found zero attachments: maybe unsaved?"));

  ASSERT_EQ(first->saveChanges(kKeepOpen), S_OK);
  // The attachment's save alone sets the message's state; the message has not been saved at this
  // point.
  EXPECT_EQ(longProp(*message, kHasAttach), 1);
  EXPECT_EQ(longProp(*message, kMessageFlags) & kHasAttachFlag, kHasAttachFlag);
  ASSERT_EQ(message->openAttach(firstNumber, 0, opened.put()), S_OK);
  // isReadOnly answers S_OK for yes and S_FALSE for no. Flags of 0 give a read-only attachment
  // even though the message is writable.
  EXPECT_EQ(opened->isReadOnly(), S_OK);
  ASSERT_EQ(message->openAttach(0, 0x1, opened.put()), S_OK) << "the only attachment";
  EXPECT_EQ(opened->isReadOnly(), S_FALSE);
  GUID openedId{};
  GUID firstId{};
  ASSERT_EQ(opened->getId(&openedId), S_OK);
  ASSERT_EQ(first->getId(&firstId), S_OK);
  EXPECT_EQ(Guid(openedId), Guid(firstId));

  GUID givenId = testGuid(0x72);
  ComPtr<IDbAttach> second;
  ULONG secondNumber = 0;
  ASSERT_EQ(message->createAttach(&givenId, &secondNumber, second.put()), S_OK);
  // The numbers come from a generator in the database, so a later attachment gets a higher one,
  // but not necessarily the next one.
  EXPECT_GT(secondNumber, firstNumber);
  GUID secondId{};
  ASSERT_EQ(second->getId(&secondId), S_OK);
  EXPECT_EQ(Guid(secondId), Guid(givenId));
  // One saved attachment exists now, so the search has something to compare and the error names
  // the number, unlike the text for a message with none.
  EXPECT_EQ(message->openAttach(secondNumber, 0, opened.put()), MAPI_E_NOT_FOUND);
  EXPECT_THAT(
      lastErrorText(*message, MAPI_E_NOT_FOUND),
      HasSubstr(L"Could not find attachment with number " + std::to_wstring(secondNumber) + L": maybe unsaved?"));
  ASSERT_EQ(second->saveChanges(kKeepOpen), S_OK);
  // With two saved attachments 0 no longer identifies one, so the call fails instead of choosing.
  EXPECT_EQ(message->openAttach(0, 0, opened.put()), MAPI_E_NOT_FOUND);
  EXPECT_THAT(lastErrorText(*message, MAPI_E_NOT_FOUND),
              HasSubstr(L"can't use attach number 0 for message with more attachments"));
  ASSERT_EQ(message->openAttach(secondNumber, 0x10, opened.put()), S_OK);
  EXPECT_EQ(opened->isReadOnly(), S_FALSE) << "best access of a writable message";
  EXPECT_EQ(message->openAttach(firstNumber, 0, nullptr), E_POINTER);
  CDbMessage& parent = parentOf(*message);
  // Two incomplete keys: the first has no id at all, the second has an id but version 0. Each must
  // be refused with the text for its own missing part.
  for (const ObjectKey& key : {ObjectKey{}, ObjectKey{Guid(firstId), 0, 1}}) {
    try {
      // openAttachById expects its caller to hold the object lock. The guard sits inside the try
      // block, so the lock is released when the exception leaves it.
      const CLockGuard guard(parent.getNestedLock());
      parent.openAttachById(key, 0);
      ADD_FAILURE() << "an invalid key opened";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), MAPI_E_INVALID_OBJECT);
      EXPECT_THAT(std::wstring(error.message()),
                  HasSubstr(key.id.isSet() ? L"attachKey.version is 0" : L"attachKey.id is NULL"));
    }
  }

  // Saved with the message, the attachments open from a read-only opening too.
  ASSERT_EQ(message->saveChanges(0), S_OK);
  // The attachments share the guard of their message, so they are released along with it to end
  // the writable opening before the message is opened for reading.
  first.reset();
  second.reset();
  opened.reset();
  message.reset();
  ComPtr<IDbMessage> reader = openMessage(id, 0);
  ASSERT_TRUE(reader);
  // Best access settles for read-only in a read-only message, whereas an explicit request for
  // writing is refused.
  ASSERT_EQ(reader->openAttach(firstNumber, 0x10, opened.put()), S_OK);
  EXPECT_EQ(opened->isReadOnly(), S_OK);
  EXPECT_EQ(reader->openAttach(firstNumber, 0x1, opened.put()), E_ACCESSDENIED);
  EXPECT_THAT(lastErrorText(*reader, E_ACCESSDENIED),
              HasSubstr(L"Cannot open writable attachment in read-only message"));
  ComPtr<IDbAttach> refused;
  EXPECT_EQ(reader->createAttach(nullptr, nullptr, refused.put()), E_ACCESSDENIED);
  EXPECT_EQ(reader->deleteAttach(firstNumber), E_ACCESSDENIED);
  EXPECT_THAT(lastErrorText(*reader, E_ACCESSDENIED), HasSubstr(L"Cannot delete attachment in read-only message"));
}

// Deletes both attachments in two ways: all at once and then released unsaved, which leaves the
// stored message intact, and one by one and then saved, which makes the deletion last.
TEST_F(MessageParentTest, DeletingAttachmentsChangesOnlyTheUnsavedMessage) {
  const Guid id = testGuid(0x73);
  {
    ComPtr<IDbMessage> message = newMessage(id);
    ASSERT_TRUE(message);
    savedAttachment(*message);
    savedAttachment(*message);
    ASSERT_EQ(message->saveChanges(0), S_OK);
  }
  ComPtr<IDbMessage> message = openMessage(id);
  ASSERT_TRUE(message);
  CDbMessage& parent = parentOf(*message);
  ASSERT_EQ(parent.getAttachmentVersions().size(), 2u);
  // Taken before the deletion, which removes these ids from the tree; they are the expected
  // content of the events.
  const std::vector<Guid> ids = parent.getSavedChildren().getAllSubobjectIds();
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
  ULONG cookie = 0;
  ASSERT_EQ(parent.adviseSubobjects(sink.get(), otAttachment, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);

  EXPECT_EQ(message->deleteAttach(0), MAPI_E_NOT_FOUND) << "0 with two attachments";
  ASSERT_EQ(message->deleteAllAttachments(), S_OK);
  // Records are gathered across calls, so the check holds whether the events arrive in one
  // notification or several.
  std::vector<Guid> deleted;
  for (const auto& call : sink->calls()) {
    for (const auto& record : call.records) {
      EXPECT_EQ(record.eventType, fnevObjectDeleted);
      EXPECT_EQ(record.objType, static_cast<ULONG>(MAPI_ATTACH));
      deleted.push_back(record.entryId.getObjectGuid());
    }
  }
  EXPECT_EQ(deleted, ids) << "one event per attachment, in id order";
  EXPECT_TRUE(parent.getAttachmentVersions().empty());
  EXPECT_EQ(longProp(*message, kHasAttach), 0);
  EXPECT_EQ(longProp(*message, kMessageFlags) & kHasAttachFlag, 0);
  EXPECT_EQ(parent.unadviseSubobjects(cookie), S_OK);
  // A cookie is good for one removal; the second attempt finds no subscription.
  EXPECT_EQ(parent.unadviseSubobjects(cookie), MAPI_E_NOT_FOUND);
  message.reset();

  // Released unsaved: the stored message keeps both attachments.
  message = openMessage(id);
  ASSERT_TRUE(message);
  CDbMessage& again = parentOf(*message);
  ASSERT_EQ(again.getAttachmentVersions().size(), 2u);
  ComPtr<IDbAttach> attach;
  ComPtr<ComObject<SubobjectSinkDouble>> second;
  ASSERT_EQ(ComObject<SubobjectSinkDouble>::create(second), S_OK);
  ASSERT_EQ(again.adviseSubobjects(second.get(), otAttachment, &cookie), S_OK);
  const std::vector<std::int64_t> versions = again.getAttachmentVersions();
  // The first attachment in id order carries the lower number: open it by any number
  // found, then delete both one by one.
  std::vector<ULONG> numbers;
  {
    const auto transaction = storeTransaction();
    for (const std::int64_t version : versions) {
      // Property 3617 is 0x0E21 and type 3 is 0x0003, which together form 0x0E210003, the first
      // column of the attachment table. The number is therefore read from the attachment's own
      // stored property.
      auto statement = transaction->prepare(
          "select number from property where object_version = ? and prop_id = 3617 and prop_type = 3");
      statement->Set(1, version);
      statement->Execute();
      ASSERT_TRUE(statement->Fetch());
      std::int64_t value = 0;
      statement->Get("number", value);
      numbers.push_back(static_cast<ULONG>(value));
      statement->Close();
    }
    transaction->commit();
  }
  ASSERT_EQ(message->deleteAttach(numbers[0]), S_OK);
  // The state follows what is left: it stays 1 after the first deletion and drops to 0 after the
  // second.
  EXPECT_EQ(longProp(*message, kHasAttach), 1) << "one left";
  ASSERT_EQ(message->deleteAttach(numbers[1]), S_OK);
  EXPECT_EQ(second->events, (std::vector<ULONG>{fnevObjectDeleted, fnevObjectDeleted}));
  EXPECT_EQ(longProp(*message, kHasAttach), 0);
  EXPECT_EQ(longProp(*message, kMessageFlags) & kHasAttachFlag, 0);
  // The number is no longer in the saved tree, so deleting it again is an error and not a silent
  // success.
  EXPECT_EQ(message->deleteAttach(numbers[1]), MAPI_E_NOT_FOUND);
  ASSERT_EQ(message->saveChanges(0), S_OK);
  message.reset();
  message = openMessage(id, 0);
  ASSERT_TRUE(message);
  EXPECT_TRUE(parentOf(*message).getAttachmentVersions().empty());
  EXPECT_EQ(longProp(*message, kHasAttach), 0);
}

// Counts the write reservations of the root message around failing and succeeding creations.
TEST_F(MessageParentTest, AFailedCreationGivesItsReservationBack) {
  const Guid id = testGuid(0x74);
  {
    ComPtr<IDbMessage> message = newMessage(id);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->saveChanges(0), S_OK);
  }
  ComPtr<IDbMessage> message = openMessage(id);
  ASSERT_TRUE(message);
  // Opening for writing reserves nothing; the reservation starts with the first operation that
  // needs it.
  ASSERT_EQ(softExclusive(id), 0u);
  {
    // Replaces the fixture's maker within this block only, so the creation after it succeeds
    // again.
    ScopedAttachmentMaker failing(
        [](TransactPropsObject&, const std::shared_ptr<OpenMessageGuard>&, bool) -> ComPtr<IDbMapiProps> {
          raiseHResult(E_OUTOFMEMORY, "test", __LINE__, "failing maker");
        });
    ComPtr<IDbAttach> attach;
    EXPECT_EQ(message->createAttach(nullptr, nullptr, attach.put()), E_OUTOFMEMORY);
    EXPECT_EQ(softExclusive(id), 0u);
  }
  ComPtr<IDbAttach> attach;
  ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
  EXPECT_EQ(softExclusive(id), 1u) << "kept until the message is saved";
  // This call fails while the earlier creation holds the reservation. Giving it back here would
  // drop the count to 0 and leave that unsaved change unprotected.
  EXPECT_EQ(message->createAttach(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(softExclusive(id), 1u) << "a reservation it did not make stays";
  // Neither object was saved, so the release is what ends the reservation.
  attach.reset();
  message.reset();
  EXPECT_EQ(softExclusive(id), 0u);
}

// Checks that both tables are backed by the sub-object strategy of the right kind, and that the
// hooks which feed that strategy agree with the message's tree.
TEST_F(MessageParentTest, TablesAreRealTablesAndTheHooksAnswerTheTree) {
  const Guid id = testGuid(0x75);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  ComPtr<IDbTable> attachments;
  ComPtr<IDbTable> recipients;
  ASSERT_EQ(message->getAttachmentTable(attachments.put()), S_OK);
  ASSERT_EQ(message->getRecipientTable(recipients.put()), S_OK);
  const auto columnsOf = [](IDbTable& table) {
    SPropTagArray* columns = nullptr;
    EXPECT_EQ(table.queryColumns(1, &columns), S_OK);
    std::vector<ULONG> tags(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    // The table allocated the array, so it is freed with the MAPI task memory functions, after the
    // tags have been copied out.
    MapiAlloc::taskMemoryFunctions().freeBuffer(columns);
    return tags;
  };
  const struct {
    IDbTable* table;
    int kind;
  } opened[] = {{attachments.get(), 5}, {recipients.get(), 6}};
  for (const auto& table : opened) {
    const ComPtr<CDbTable> implementation = CDbTable::implementation(table.table);
    ASSERT_TRUE(implementation);
    EXPECT_EQ(implementation->getTableKind(), table.kind);
    // Goes from the interface to the table object, its data source and its strategy; a wrong type
    // at one step ends the test before the null pointer is used.
    auto* source = dynamic_cast<DbTableDataSource*>(&implementation->dataSource());
    ASSERT_NE(source, nullptr);
    const auto* strategy = dynamic_cast<const CDbSubobjectTableStrategy*>(source->accessor().getStrategy().get());
    ASSERT_NE(strategy, nullptr);
    EXPECT_EQ(strategy->getSubobjectKind(), table.kind);
    // Starts at 99 so that the 0 below must have been written by the call.
    ULONG rows = 99;
    EXPECT_EQ(table.table->getRowCount(&rows), S_OK);
    EXPECT_EQ(rows, 0u) << "a new message has none";
  }
  const std::vector<ULONG> attachmentColumns = columnsOf(*attachments);
  ASSERT_EQ(attachmentColumns.size(), 27u);
  EXPECT_EQ(attachmentColumns.front(), 0x0E210003u);
  EXPECT_EQ(attachmentColumns.back(), 0x370E001Fu);
  const std::vector<ULONG> recipientColumns = columnsOf(*recipients);
  ASSERT_EQ(recipientColumns.size(), 24u);
  EXPECT_EQ(recipientColumns[11], 0x39FF001Eu);
  EXPECT_EQ(recipientColumns.back(), 0x5FFA001Fu);
  EXPECT_EQ(message->getRecipientTable(nullptr), E_POINTER);

  CDbMessage& parent = parentOf(*message);
  // An object with several COM bases can have several IUnknown addresses; the casts name the one
  // reached through IDbMessage.
  EXPECT_EQ(parent.getMessageUnknown(), static_cast<IUnknown*>(static_cast<IDbMessage*>(message.get())));
  EXPECT_TRUE(parent.getAttachmentVersions().empty());
  ComPtr<IDbAttach> attach;
  ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
  ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
  const std::vector<std::int64_t> versions = parent.getAttachmentVersions();
  ASSERT_EQ(versions.size(), 1u);
  // The tree keeps versions unsigned while the hook answers them signed, hence the cast for the
  // comparison.
  EXPECT_EQ(static_cast<std::uint64_t>(versions[0]), parent.getSavedChildren().getAttachmentVersions().front());
  EXPECT_EQ(parent.getObjectVersion(), parent.getNestedProps()->getObjectIdRef().version);

  // The hooks' transaction reads the message's unsaved state.
  const boost::shared_ptr<DbTransaction> transaction = parent.getTransaction();
  ASSERT_TRUE(transaction);
  // The attachment is saved but its message is not, so finding its row shows that this transaction
  // sees the pending state.
  auto statement = transaction->prepare("select count(*) as n from object where object_version = ?");
  statement->Set(1, versions[0]);
  statement->Execute();
  ASSERT_TRUE(statement->Fetch());
  std::int32_t count = 0;
  statement->Get("n", count);
  statement->Close();
  EXPECT_EQ(count, 1);
  parent.releaseTransaction(transaction);
}

// A sub-object table reads its message under the table's lock, so the message tells the
// sinks of every change after its own lock is released: another thread can take the
// lock while a sink runs, for each kind of attachment and recipient change.
TEST_F(MessageParentTest, SubobjectSinksRunWithTheMessageLockReleased) {
  const Guid id = testGuid(0x77);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  CDbMessage& parent = parentOf(*message);
  // The very lock that the message's operations take, so the hook can probe it directly.
  const CLock& lock = parent.getNestedLock();
  std::vector<std::string> heldIn;
  std::string step;
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
  sink->hook = [&] {
    bool taken = false;
    // The probe needs its own thread: the sink runs on the thread that made the change, and a try
    // by the possible holder would prove nothing. Joining at once makes the result readable and
    // ensures that the probe has let go of the lock before the change continues.
    std::thread probe([&] {
      taken = lock.tryLock();
      if (taken) lock.unlock();
    });
    probe.join();
    if (!taken) heldIn.push_back(step);
  };
  ULONG attachmentCookie = 0;
  ULONG recipientCookie = 0;
  ASSERT_EQ(parent.adviseSubobjects(sink.get(), otAttachment, &attachmentCookie), S_OK);
  ASSERT_EQ(parent.adviseSubobjects(sink.get(), otRecipient, &recipientCookie), S_OK);

  // Also demands at least one sink call per change. Without that, a change that told nobody would
  // leave heldIn empty and pass unnoticed.
  const auto run = [&](const std::string& name, const std::function<void()>& change) {
    step = name;
    const std::size_t before = sink->count();
    change();
    EXPECT_GT(sink->count(), before) << name << " told no sink";
  };
  ComPtr<IDbAttach> attach;
  run("new attachment saved", [&] {
    ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
    ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
  });
  run("attachment saved again", [&] {
    SPropValue value{};
    value.ulPropTag = kDisplayName;
    std::u16string name = u"renamed";
    value.Value.lpszW = name.data();
    _SPropValueArray values{1, &value};
    ASSERT_EQ(attach->setProps(&values, nullptr), S_OK);
    ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
  });
  attach.reset();
  // Number 0 is enough here because the message has exactly one attachment.
  run("attachment deleted", [&] { ASSERT_EQ(message->deleteAttach(0), S_OK); });
  // These two saves notify the sink outside run, so a lock held during them would be listed under
  // the previous step's name.
  savedAttachment(*message);
  savedAttachment(*message);
  run("all attachments deleted", [&] { ASSERT_EQ(message->deleteAllAttachments(), S_OK); });
  Recipients added;
  added.add(u"Ann", MAPI_TO).add(u"Bob", MAPI_CC);
  run("recipients added", [&] { ASSERT_EQ(message->modifyRecipients(MODRECIP_ADD, added.get()), S_OK); });
  // Read after the addition, as the row ids are known only once the rows are stored; the lowest
  // belongs to Ann.
  const ULONG annId = storedRecipients(parent.getObjectVersion()).begin()->first;
  Recipients modified;
  modified.add(u"Anna", MAPI_TO, annId);
  run("recipient modified", [&] { ASSERT_EQ(message->modifyRecipients(MODRECIP_MODIFY, modified.get()), S_OK); });
  Recipients single;
  single.add(u"Cid", MAPI_BCC);
  SRow row = single.row(0);
  run("one recipient added", [&] { ASSERT_EQ(message->addOrModifyRecipient(&row), S_OK); });
  Recipients removed;
  removed.add(u"", 0, annId);
  run("recipient removed", [&] { ASSERT_EQ(message->modifyRecipients(MODRECIP_REMOVE, removed.get()), S_OK); });
  Recipients replacing;
  replacing.add(u"Dee", MAPI_TO);
  run("recipients replaced", [&] { ASSERT_EQ(message->modifyRecipients(0, replacing.get()), S_OK); });
  // Flags of 0 with no list replace the recipients by nothing.
  run("recipients cleared", [&] { ASSERT_EQ(message->modifyRecipients(0, nullptr), S_OK); });

  // Comparing with an empty list, and not just testing for emptiness, prints the names of the
  // offending steps on failure.
  EXPECT_EQ(heldIn, std::vector<std::string>{}) << "a sink ran with the message lock held";
  EXPECT_EQ(parent.unadviseSubobjects(attachmentCookie), S_OK);
  EXPECT_EQ(parent.unadviseSubobjects(recipientCookie), S_OK);
}

// Past the engine's limit of an IN list: a message with more attachments than one
// statement can name still finds each of them.
TEST_F(MessageParentTest, FindsAttachmentsAmongMoreThanOneStatementCanName) {
  const Guid id = testGuid(0x76);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  CDbMessage& parent = parentOf(*message);
  std::vector<std::pair<Guid, std::int64_t>> made;
  std::vector<std::int64_t> numbers;
  {
    const auto transaction = storeTransaction();
    // The rows are made directly with the database procedure, which returns the version and number
    // of each new attachment, instead of through 1600 attachment objects.
    for (int i = 0; i < 1600; ++i) {
      const Guid attachId = Guid::create();
      const auto row = transaction->dbProc_create_shadow_attach(attachId, id);
      std::int64_t version = 0;
      std::int64_t number = 0;
      row->Get("new_object_version", version);
      row->Get("new_object_number", number);
      made.emplace_back(attachId, version);
      numbers.push_back(number);
    }
    transaction->commit();
  }
  {
    // The saved tree belongs to the message's locked state, so the entries are added under its
    // lock.
    const CLockGuard guard(parent.getNestedLock());
    for (const auto& [attachId, version] : made)
      parent.getSavedChildren().addSubobject({attachId, static_cast<std::uint64_t>(version), 1}, otAttachment);
  }
  ComPtr<IDbAttach> opened;
  // Takes the first and last attachment made and two neighbours from the middle; comparing ids
  // proves that the number led to the right one.
  for (const std::size_t index : {std::size_t{0}, std::size_t{999}, std::size_t{1000}, std::size_t{1599}}) {
    ASSERT_EQ(message->openAttach(static_cast<ULONG>(numbers[index]), 0, opened.put()), S_OK) << index;
    GUID openedId{};
    ASSERT_EQ(opened->getId(&openedId), S_OK);
    EXPECT_EQ(Guid(openedId), made[index].first);
  }
  EXPECT_EQ(message->openAttach(0, 0, opened.put()), MAPI_E_NOT_FOUND);
  EXPECT_THAT(lastErrorText(*message, MAPI_E_NOT_FOUND), HasSubstr(L"attach number 0"));

  // Two entries of one number in different statements are still a duplicate.
  const auto transaction = storeTransaction();
  // Gives attachment 1500 the number of attachment 0, selected by its version, and commits so that
  // the lookup can see it.
  auto update = transaction->prepare("update property set number = ? where object_version = ? and prop_id = 3617");
  update->Set(1, numbers[0]);
  update->Set(2, made[1500].second);
  update->Execute();
  transaction->commit();
  // Two matches are reported as a database error; opening either one would hide the damaged
  // numbering.
  EXPECT_EQ(message->openAttach(static_cast<ULONG>(numbers[0]), 0, opened.put()), VESK_E_DATABASE);
  EXPECT_THAT(lastErrorText(*message, VESK_E_DATABASE), HasSubstr(L"duplicate subobject number in one message?"));
}

}  // namespace
}  // namespace vesk::testing
