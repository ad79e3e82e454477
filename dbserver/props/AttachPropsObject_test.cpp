/*
 * Exercises an attachment whose data can take one of three forms: a binary value, a storage or an
 * embedded message. The fixture saves a message and creates the attachment under it, then each
 * test puts the data into some state, runs the attachment's own calls and counts the rows stored
 * under its current version. The embedded message is represented by the flag nested_->embedded,
 * which tests set and the attachment's deletions clear.
 */
#include "dbserver/props/AttachPropsObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dbserver/props/testing/TransactPropsTesting.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kAttachDataBin = 0x37010102;
constexpr ULONG kAttachDataObj = 0x3701000D;
constexpr ULONG kAttachMethod = 0x37050003;
constexpr ULONG kAttachStorageData = 0xAF1B0102;

class AttachPropsObjectTest : public TransactFixture {
 protected:
  void SetUp() override {
    TransactFixture::SetUp();
    saveMessageWithSubject(messageId, u"with attachments");
    attachment = createAttachment(byteGuid(0x75, 1), messageId);
  }

  // Read from the attachment on each call and not kept, because a change can move a saved
  // transacted object to a new version.
  std::int64_t version() const { return attachment->getObjectIdRef().version; }

  // A stored value written straight into the attachment's version, as the storage and
  // the synchronizator write them.
  void storeRaw(ULONG tag, LONG number, const std::string& bytes = {}) {
    DbTransaction transaction(storeConnection(true));
    // The writer works on the version's rows without going through the attachment's setProps, so a
    // test can bring about states that call would clear up, such as storage and binary rows side
    // by side.
    StoreProps writer(version(), &transaction, nullptr, nullptr);
    SPropValue value{};
    value.ulPropTag = tag;
    // The property value takes a non-const pointer, so it points into this copy, which has to live
    // until storeProp returns.
    std::string copy = bytes;
    if (PROP_TYPE(tag) == PT_BINARY) {
      value.Value.bin = {static_cast<ULONG>(copy.size()), reinterpret_cast<BYTE*>(copy.data())};
    } else {
      value.Value.l = number;
    }
    // A failed ASSERT leaves only this helper: the commit is skipped, but the calling test runs
    // on.
    ASSERT_EQ(writer.storeProp(&value, 2), S_OK);
    transaction.commit();
  }

  bool listed(ULONG tag) {
    MapiBufferHolder<SPropTagArray> list(taskFree());
    EXPECT_EQ(attachment->getPropList(list.out()), S_OK);
    const std::vector<ULONG> tags = tagsOf(list.get());
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }

  const Guid messageId = byteGuid(0x63, 1);
  boost::shared_ptr<AttachPropsObject> attachment;
};

TEST_F(AttachPropsObjectTest, WritingOneDataKindRemovesTheOtherTwo) {
  storeRaw(kAttachStorageData, 0, "storage");
  nested_->embedded = true;
  ValueArray values;
  values.binary(kAttachDataBin, "data");
  ASSERT_EQ(attachment->setProps(values.get(), nullptr, false), S_OK);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 1);
  EXPECT_EQ(storedRows(version(), kAttachStorageData), 0);
  EXPECT_FALSE(nested_->embedded);

  // The storage takes over from the binary data and is listed from then on.
  nested_->embedded = true;
  attachment->onAttachStorageCreated();
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 0);
  EXPECT_FALSE(nested_->embedded);
  EXPECT_TRUE(attachment->hasAttachStorage());

  // An embedded message takes over from both.
  storeRaw(kAttachStorageData, 0, "storage");
  storeRaw(kAttachDataBin, 0, "data");
  nested_->embedded = true;
  attachment->deleteAttachDataWithout(attachData::embeddedMessage);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 0);
  EXPECT_EQ(storedRows(version(), kAttachStorageData), 0);
  EXPECT_TRUE(nested_->embedded);
  EXPECT_FALSE(attachment->hasAttachStorage()) << "asked again once the storage went";
}

// Each deletion takes away one layer: the first call clears the embedded message and leaves the
// binary row, the second removes the row, the third finds nothing.
TEST_F(AttachPropsObjectTest, DeletingTheDataTakesTheEmbeddedMessageFirst) {
  storeRaw(kAttachDataBin, 0, "data");
  nested_->embedded = true;
  // This tag and kAttachDataBin share the property id 0x3701 and differ only in type, so deleting
  // by the object tag reaches the binary row.
  const TagArray dataObj{kAttachDataObj};
  SPropProblemArray* problems = nullptr;
  ASSERT_EQ(attachment->deleteProps(dataObj.get(), &problems, false), S_OK);
  EXPECT_TRUE(problemsOf(problems).empty());
  EXPECT_FALSE(nested_->embedded);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 1);

  ASSERT_EQ(attachment->deleteProps(dataObj.get(), &problems, false), S_OK);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 0);
  // The call as a whole still succeeds; the missing property shows up only as a problem at index
  // 0.
  ASSERT_EQ(attachment->deleteProps(dataObj.get(), &problems, false), S_OK);
  EXPECT_EQ(problemsOf(problems), (std::vector<PropProblem>{{0, kAttachDataObj, MAPI_E_NOT_FOUND}}));
}

TEST_F(AttachPropsObjectTest, DataObjectIsListedOnlyWithAStorageOrAnEmbeddedMessage) {
  EXPECT_FALSE(listed(kAttachDataObj));
  nested_->embedded = true;
  EXPECT_TRUE(listed(kAttachDataObj));
  // Cleared first, so that the storage alone must account for the second listing.
  nested_->embedded = false;
  attachment->onAttachStorageCreated();
  EXPECT_TRUE(listed(kAttachDataObj));
}

// A by-value attachment without data gets an empty PR_ATTACH_DATA_BIN at its save;
// rows marked deleted do not count.
TEST_F(AttachPropsObjectTest, ByValueWithoutDataGetsEmptyDataAtTheSave) {
  ASSERT_EQ(attachment->beforeSaveChanges(0), S_OK);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 0) << "no attach method";

  storeRaw(kAttachMethod, 5);
  ASSERT_EQ(attachment->beforeSaveChanges(0), S_OK);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 0) << "an embedded message";

  storeRaw(kAttachMethod, 1);
  storeRaw(kAttachDataBin, 0, "data");
  EXPECT_FALSE(attachment->isByValueWithoutData());
  {
    DbTransaction transaction(storeConnection(true));
    // Marks the row deleted but leaves it in the table, which tells a check for live data from a
    // mere check for a row.
    auto statement = transaction.prepare("update property set flags = 2 where object_version = ? and prop_id = ?");
    sqlClientUtils::setParam(statement, 1, version());
    sqlClientUtils::setParam(statement, 2, static_cast<std::int16_t>(PROP_ID(kAttachDataBin)));
    statement->Execute();
    transaction.commit();
  }
  EXPECT_TRUE(attachment->isByValueWithoutData());
  ASSERT_EQ(attachment->beforeSaveChanges(0), S_OK);
  EXPECT_FALSE(attachment->isByValueWithoutData());
  // Starts with other text, so that a read that delivers nothing cannot pass for an empty value.
  std::string bytes = "not empty";
  readOne(*attachment, kAttachDataBin, nullptr, &bytes);
  EXPECT_EQ(bytes, "");
}

// With the owner gone, the data operations that need it fail cleanly.
TEST_F(AttachPropsObjectTest, OwnerGoneFailsTheOwnersOperations) {
  attachment->detachOwner();
  ValueArray values;
  values.binary(kAttachDataBin, "data");
  EXPECT_EQ(attachment->setProps(values.get(), nullptr, false), E_UNEXPECTED);
  EXPECT_EQ(storedRows(version(), kAttachDataBin), 0);
  // This call raises where setProps returns its failure, hence the wrapper that catches the error.
  EXPECT_EQ(raisedBy([&] { attachment->hasEmbeddedMessage(); }).hr, E_UNEXPECTED);
}

}  // namespace
