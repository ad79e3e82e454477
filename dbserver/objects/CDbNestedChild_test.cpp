// The nested parts of a message's family with a minimal sub-object of the attachment
// kind: saves into the parent with the changed-since-open and deleted checks, the
// parent's hooks, the root reservation of a failed first write, and the version links
// the message's save writes.

#include "dbserver/objects/CDbNestedChild.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

// Fetches the text of the object's last error for hr. A missing error or message gives an empty
// string, so the callers' find() returns npos and their expectation fails instead of reading a
// null pointer. It is a template because both attachments and messages are asked.
template <class Object>
std::wstring errorText(Object& object, HRESULT hr) {
  _DbError* error = nullptr;
  EXPECT_EQ(object.getLastError(hr, &error), S_OK);
  // Copied out before the error that owns the characters is freed.
  const std::wstring text =
      error != nullptr && error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
  if (error != nullptr) freeDbError(error);
  return text;
}

// Each test starts with a message that has been saved once and, through 0x2, stays open for
// writing, so that sub-objects can be saved into it.
class NestedTest : public MessageObjectFixture {
 protected:
  void SetUp() override {
    MessageObjectFixture::SetUp();
    message = CountingMessage::create(*folder, messageId);
    ASSERT_EQ(message->saveChanges(0x2), S_OK);
  }
  void TearDown() override {
    // Released before the base fixture tears down the surroundings the message was created in.
    message.reset();
    MessageObjectFixture::TearDown();
  }

  // A new attachment saved into the message.
  ComPtr<TestAttach> savedChild(const Guid& id, const std::wstring& name) {
    // The child's save reaches only the message's tree; a test that needs the stored link must
    // save the message too.
    ComPtr<TestAttach> child = TestAttach::create(*message, id);
    EXPECT_EQ(setText(*child, kPrAttachFilename, name), S_OK);
    EXPECT_EQ(child->saveChanges(0x2), S_OK);
    return child;
  }
  std::vector<std::int64_t> treeVersions() {
    std::vector<std::int64_t> versions;
    for (const std::uint64_t version : message->getSavedChildren().getAttachmentVersions())
      versions.push_back(static_cast<std::int64_t>(version));
    // Sorted, so that comparisons do not depend on the order in which the tree lists its
    // attachments.
    std::sort(versions.begin(), versions.end());
    return versions;
  }
  bool isMarked(std::int64_t version) {
    const auto transaction = storeTransaction();
    const SqlClient::IStatementPtr statement = sqlClientUtils::bindAndExecute(
        transaction->prepare("select deletion_time from object where object_version = ?"), version);
    EXPECT_TRUE(statement->Fetch());
    const bool marked = !statement->IsNull("deletion_time");
    transaction->commit();
    return marked;
  }

  Guid messageId = testGuid(0x80);
  ComPtr<CountingMessage> message;
};

// Both objects open the same version before either saves. The first save moves the tree on, the
// second is refused until forced, and after a deletion from the tree even force does not help.
TEST_F(NestedTest, OfTwoObjectsSavingOneChildTheSecondNeedsForceAndADeletedChildCannotBeSaved) {
  const Guid id = testGuid(0x81);
  savedChild(id, L"a.txt");
  EXPECT_EQ(message->newSaved, 1);
  ASSERT_EQ(message->saveChanges(0x2), S_OK);

  const ComPtr<TestAttach> first = TestAttach::open(*message, id);
  const ComPtr<TestAttach> second = TestAttach::open(*message, id);
  ASSERT_EQ(setText(*first, kPrAttachFilename, L"b.txt"), S_OK);
  ASSERT_EQ(first->saveChanges(0x2), S_OK);
  EXPECT_EQ(message->existingSaved, 1);
  ASSERT_EQ(setText(*second, kPrAttachFilename, L"c.txt"), S_OK);
  // The second object still names the version it opened, while the tree now holds the one the
  // first object saved, so the two no longer match.
  EXPECT_EQ(second->saveChanges(0x2), MAPI_E_OBJECT_CHANGED);
  EXPECT_NE(errorText(*second, MAPI_E_OBJECT_CHANGED).find(L"Subobject (attachment) was changed since open"),
            std::wstring::npos);
  EXPECT_EQ(message->existingSaved, 1) << "a failed tell leaves the tree";
  // 0x6 is 0x2 plus 0x4, and the 0x4 bit skips the comparison that failed above.
  EXPECT_EQ(second->saveChanges(0x6), S_OK) << "forced";
  EXPECT_EQ(message->existingSaved, 2);
  EXPECT_EQ(message->getSavedChildren().getSubobjectVersion(id),
            static_cast<std::uint64_t>(second->getPropsObject()->getObjectIdRef().version));

  {
    // The tree is guarded by the message's object lock, so a test that changes it directly must
    // take the lock as well.
    const CLockGuard guard(message->getNestedLock());
    message->getSavedChildren().deleteSubobject(id, otAttachment);
  }
  ASSERT_EQ(setText(*first, kPrAttachFilename, L"d.txt"), S_OK);
  // The deleted check runs on both paths and ahead of the version comparison. The first object is
  // also out of date after the forced save, yet flags 0x2 give MAPI_E_OBJECT_DELETED and not
  // MAPI_E_OBJECT_CHANGED.
  for (const ULONG flags : {0x2u, 0x6u}) {
    EXPECT_EQ(first->saveChanges(flags), MAPI_E_OBJECT_DELETED);
    EXPECT_NE(errorText(*first, MAPI_E_OBJECT_DELETED).find(L"Subobject (attachment) was deleted"), std::wstring::npos);
  }
}

// The hook depends on a difference from the tree, not on the save itself: a save of the version
// the tree already holds succeeds without it, and the first real change then calls it once.
TEST_F(NestedTest, AnUnchangedSaveCallsNoParentHook) {
  const Guid id = testGuid(0x82);
  savedChild(id, L"a.txt");
  const ComPtr<TestAttach> opened = TestAttach::open(*message, id);
  ASSERT_EQ(opened->saveChanges(0x2), S_OK);
  EXPECT_EQ(message->existingSaved, 0);
  ASSERT_EQ(setText(*opened, kPrAttachFilename, L"b.txt"), S_OK);
  // Flags 0 lack 0x2, so this save succeeds and leaves the object read-only for the next one.
  ASSERT_EQ(opened->saveChanges(0), S_OK);
  EXPECT_EQ(message->existingSaved, 1);
  EXPECT_EQ(opened->isReadOnly(), S_OK);
  EXPECT_EQ(opened->saveChanges(0x2), E_ACCESSDENIED);
  EXPECT_NE(errorText(*opened, E_ACCESSDENIED).find(L"Read-only attachment cannot be saved"), std::wstring::npos);
}

// First a write that fails must leave the root free; then a write that succeeds must hold it
// through the child's save until the message's own save.
TEST_F(NestedTest, AFailedFirstWriteGivesTheRootReservationBack) {
  const Guid id = testGuid(0x83);
  savedChild(id, L"a.txt");
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  OpenMessageGuard& guard = *message->getGuard();

  const ComPtr<TestAttach> gone = TestAttach::open(*message, id, 0x7FFFFFFF);
  EXPECT_TRUE(FAILED(setText(*gone, kPrAttachFilename, L"b.txt")));
  EXPECT_FALSE(gone->isRootWriteLockTaken());
  ASSERT_EQ(guard.lockExclusive(), S_OK) << "the root was free again";
  // Given back at once, so that the write below can take the reservation itself.
  guard.unlockExclusive();

  const ComPtr<TestAttach> opened = TestAttach::open(*message, id);
  ASSERT_EQ(setText(*opened, kPrAttachFilename, L"b.txt"), S_OK);
  // S_FALSE means that nothing was taken by this call, so no unlockExclusive() follows it here.
  EXPECT_EQ(guard.lockExclusive(), S_FALSE) << "a change reserves the root until the message is saved";
  ASSERT_EQ(opened->saveChanges(0x2), S_OK);
  EXPECT_EQ(guard.lockExclusive(), S_FALSE) << "the child's save keeps it";
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  // S_OK shows that the message's save ended the reservation made by its child's change.
  ASSERT_EQ(guard.lockExclusive(), S_OK);
  guard.unlockExclusive();
}

// A deletion mark set directly on a linked row serves as the probe: it stays when the message's
// save leaves the links alone and is gone when the save writes them again.
TEST_F(NestedTest, TheMessageSaveWritesTheLinksOfItsTreeOnlyWhenTheTreeChanged) {
  savedChild(testGuid(0x84), L"a.txt");
  savedChild(testGuid(0x85), L"b.txt");
  EXPECT_TRUE(storedChildVersions(messageId).empty()) << "sub-object saves link nothing";
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  const std::vector<std::int64_t> linked = storedChildVersions(messageId);
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked, treeVersions());
  EXPECT_EQ(message->getChildrenAtOpen(), message->getSavedChildren());

  // A mark on a linked row survives a save that does not write the links.
  const auto transaction = storeTransaction();
  sqlClientUtils::bindAndExecute(
      transaction->prepare("update object set deletion_time = current_timestamp where object_version = ?"), linked[0]);
  transaction->commit();
  // Changes the message but not its children, so the save has something to write while the tree
  // equals the one at open.
  ASSERT_EQ(setText(*message, kPrSubject, L"no tree change"), S_OK);
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  EXPECT_TRUE(isMarked(linked[0]));
  EXPECT_EQ(storedChildVersions(messageId), linked);

  const ComPtr<TestAttach> changed = TestAttach::open(*message, testGuid(0x85));
  // The change gives the attachment a new version, so the tree now differs from the stored links
  // and the next message save must write them.
  ASSERT_EQ(setText(*changed, kPrAttachFilename, L"c.txt"), S_OK);
  ASSERT_EQ(changed->saveChanges(0x2), S_OK);
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  const std::vector<std::int64_t> relinked = storedChildVersions(messageId);
  EXPECT_EQ(relinked, treeVersions());
  EXPECT_NE(relinked, linked);
  EXPECT_FALSE(isMarked(linked[0])) << "the links were written again";
}

// Two message objects are open on one stored message, each with its own tree. Both child saves
// succeed, as each is checked only against its own parent's tree; the conflict appears when the
// second message is saved.
TEST_F(NestedTest, ChildrenChangedBySomeoneElseFailTheMessageSaveUnlessForced) {
  const Guid id = testGuid(0x86);
  savedChild(id, L"a.txt");
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  // Opened before the first message's change is saved, so its tree at open holds the old child
  // version.
  const ComPtr<IDbMessage> other = openMessage(*soft, messageId, 0x1);
  const ComPtr<CDbMessage> otherImpl = CDbMessage::implementation(other.get());
  const ComPtr<TestAttach> second = TestAttach::open(*otherImpl, id);

  const ComPtr<TestAttach> first = TestAttach::open(*message, id);
  ASSERT_EQ(setText(*first, kPrAttachFilename, L"first.txt"), S_OK);
  ASSERT_EQ(first->saveChanges(0x2), S_OK);
  ASSERT_EQ(setText(*second, kPrAttachFilename, L"second.txt"), S_OK);
  ASSERT_EQ(second->saveChanges(0x2), S_OK);

  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  EXPECT_EQ(other->saveChanges(0x2), MAPI_E_OBJECT_CHANGED);
  EXPECT_NE(errorText(*other, MAPI_E_OBJECT_CHANGED).find(L"Children changed since the message was opened"),
            std::wstring::npos);
  ASSERT_EQ(other->saveChanges(0x6), S_OK);
  // One version is left: the forced save linked the second attachment's version and dropped the
  // link that the first message had written.
  EXPECT_EQ(storedChildVersions(messageId),
            std::vector<std::int64_t>{second->getPropsObject()->getObjectIdRef().version})
      << "its own tree replaces the stored links";
}

TEST_F(NestedTest, ChildCreationAndSaveRefuseWhatTheyCannotDo) {
  const ComPtr<TestAttach> child = TestAttach::make(*message);
  const BasePropsObject& parent = *message->getPropsObject();
  const ObjectKey parentKey = keyOf(parent.getObjectIdRef());
  const ObjectKey storeKey = keyOf(parent.getStoreIdRef());
  const auto refused = [&](const Guid& id, const ObjectKey& key, const char* text) {
    // Called directly, createInDatabase raises where saveChanges would return an HRESULT, so the
    // code and the text are read from the exception.
    try {
      child->createInDatabase(id, key, messageId, storeKey, nullptr, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), E_FAIL);
      EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
  };
  refused(Guid(), parentKey, "Cannot create attachment with oid=0 for top level message");
  // The new id is set this time, so the first check passes and the empty parent key is what gets
  // refused.
  refused(testGuid(0x87), ObjectKey{}, "whose parent message has oid=0");

  // The same object can still be created, because the refusals came before anything was changed.
  child->createInDatabase(testGuid(0x87), parentKey, messageId, storeKey, nullptr, nullptr);
  EXPECT_EQ(child->saveChanges(0x2), E_ACCESSDENIED);
  EXPECT_NE(errorText(*child, E_ACCESSDENIED).find(L"No reference to parent"), std::wstring::npos);
  // The parent is all that was missing: the save refused above now succeeds on the same object,
  // and the tree gets its entry.
  child->setParent(message.get());
  EXPECT_EQ(child->saveChanges(0x2), S_OK);
  EXPECT_EQ(message->getSavedChildren().getSubobjectType(testGuid(0x87)), static_cast<std::uint32_t>(otAttachment));
}

}  // namespace
