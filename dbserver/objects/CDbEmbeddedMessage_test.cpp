// The embedded message over a real profile: a whole tree of messages, attachments and
// embedded messages saved bottom up and reloaded elsewhere, the embedded message's
// saves into its attachment, its refusals, its deletion and its recipients.

#include "dbserver/objects/CDbEmbeddedMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/CDbAttach.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/MapiPropsHopProbe.h"
#include "dbserver/objects/testing/MessageTreeTesting.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

class EmbeddedMessageTest : public MessageTreeFixture {
 protected:
  // The number of recipient rows of an object's current version.
  std::int64_t recipientRows(IDbMapiProps& object) {
    // implementation() gives null for a top-level message, so the null check alone tells which
    // class stands behind the interface and where its current version is read from.
    const auto embedded = CDbEmbeddedMessage::implementation(&object);
    const std::int64_t version = embedded
                                     ? embedded->getPropsObject()->getObjectIdRef().version
                                     : CDbMessage::implementation(&object)->getPropsObject()->getObjectIdRef().version;
    const auto transaction = storeTransaction();
    const auto statement = transaction->prepare("select count(*) as n from recipient where object_version = ?");
    statement->Set(1, version);
    statement->Execute();
    // The count starts at -1, so a query that yields no row cannot pass for an object without
    // recipients.
    std::int64_t count = -1;
    if (statement->Fetch()) statement->Get("n", count);
    transaction->commit();
    return count;
  }
};

// Builds message, attachment, embedded message and inner attachment, saves them from the innermost
// outwards, then reads all four levels back through a second connection.
TEST_F(EmbeddedMessageTest, TreeIsSavedBottomUpAndReloadedOnAnotherConnection) {
  ULONG outerNumber = 0;
  ULONG innerNumber = 0;
  {
    ASSERT_EQ(setText(*message, kSubject, u"outer"), S_OK);
    ASSERT_EQ(addRecipients(*message, {u"Alice"}), S_OK);
    const ComPtr<IDbAttach> attach = newAttachment(*message, &outerNumber);
    ASSERT_EQ(setText(*attach, kAttachFilename, u"forwarded.msg"), S_OK);
    // The two numbers are create and modify: 1, 1 makes a new embedded message, 0, 1 opens the
    // existing one for writing and 0, 0 opens it read-only.
    const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 1, 1);
    ASSERT_TRUE(embedded);
    ASSERT_EQ(setText(*embedded, kSubject, u"inner"), S_OK);
    ASSERT_EQ(addRecipients(*embedded, {u"Bob", u"Carol"}), S_OK);
    const ComPtr<IDbAttach> inner = newAttachment(*embedded, &innerNumber);
    ASSERT_EQ(setText(*inner, kAttachFilename, u"notes.txt"), S_OK);
    ASSERT_EQ(setBinary(*inner, kAttachDataBin, "some notes"), S_OK);

    // Each save hands its object to the parent above it, so the order must run from the inside
    // out. A parent saved before its child would store the tree without the child's last changes.
    ASSERT_EQ(inner->saveChanges(0), S_OK);
    ASSERT_EQ(embedded->saveChanges(0), S_OK);
    ASSERT_EQ(attach->saveChanges(0), S_OK);
    ASSERT_EQ(message->saveChanges(0), S_OK);
  }
  // Both are the first attachment of their own message, so numbers counted separately for each
  // message would come out equal here.
  EXPECT_NE(outerNumber, innerNumber);
  // The block above has already released the children, which share the root's guard. With the root
  // released too, nothing of the first tree is open when the second connection reads it.
  message.reset();

  ComPtr<IAppConnection> second;
  ASSERT_EQ(connect({}, second), S_OK);
  const ComPtr<IDbMessage> reloaded = openMessage(*second, 0);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(textProp(*reloaded, kSubject), L"outer");
  // The test never writes this property. It follows from the recipients: one gives "Alice", and
  // Bob and Carol below give "Bob; Carol".
  EXPECT_EQ(textProp(*reloaded, kDisplayTo), L"Alice");
  EXPECT_EQ(recipientRows(*reloaded), 1);

  ComPtr<IDbAttach> attach;
  ASSERT_EQ(reloaded->openAttach(outerNumber, 0, attach.put()), S_OK);
  EXPECT_EQ(textProp(*attach, kAttachFilename), L"forwarded.msg");
  EXPECT_EQ(longProp(*attach, kAttachNum), static_cast<long>(outerNumber));
  EXPECT_TRUE(listed(*attach, kAttachDataObj)) << "it holds an embedded message";

  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 0);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->isReadOnly(), S_OK);
  EXPECT_EQ(textProp(*embedded, kSubject), L"inner");
  EXPECT_EQ(textProp(*embedded, kDisplayTo), L"Bob; Carol");
  EXPECT_EQ(recipientRows(*embedded), 2);

  ComPtr<IDbAttach> inner;
  ASSERT_EQ(embedded->openAttach(innerNumber, 0, inner.put()), S_OK);
  EXPECT_EQ(textProp(*inner, kAttachFilename), L"notes.txt");
  EXPECT_EQ(longProp(*inner, kAttachNum), static_cast<long>(innerNumber));
  EXPECT_EQ(binaryProp(*inner, kAttachDataBin), "some notes");
  EXPECT_FALSE(listed(*inner, kAttachDataObj)) << "binary data only";
}

// An attachment saved into the message with a saved embedded message; the message is
// saved and stays open for writing.
class SavedEmbeddedTest : public EmbeddedMessageTest {
 protected:
  // Leaves a stored message whose attachment holds an embedded message with the subject "first".
  // The embedded object is saved with 0 and let go, while the attachment and the message are saved
  // with 0x2 and so stay writable for the tests.
  void SetUp() override {
    EmbeddedMessageTest::SetUp();
    attach = newAttachment(*message);
    const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 1, 1);
    ASSERT_TRUE(embedded);
    ASSERT_EQ(setText(*embedded, kSubject, u"first"), S_OK);
    ASSERT_EQ(embedded->saveChanges(0), S_OK);
    ASSERT_EQ(attach->saveChanges(0x2), S_OK);
    ASSERT_EQ(message->saveChanges(0x2), S_OK);
  }
  // TearDown runs before the members are destroyed, so without this reset the attachment would
  // still be alive while the base fixture takes down what lies above it.
  void TearDown() override {
    attach.reset();
    EmbeddedMessageTest::TearDown();
  }

  // The message as stored, opened read-only on the client connection: the subject of the
  // attachment's embedded message, or the failure of its open.
  std::string storedSubject() {
    // A separate open on another connection sees only what a save of the root has stored, not what
    // is pending in the test's own attachment. The attachment made in SetUp has the number 0. The
    // markers in angle brackets keep a missing attachment, a missing embedded message and another
    // failure apart in a failed comparison.
    const ComPtr<IDbMessage> stored = openMessage(*soft, 0);
    ComPtr<IDbAttach> saved;
    if (!stored || FAILED(stored->openAttach(0, 0, saved.put()))) return "<no attachment>";
    HRESULT hr = S_OK;
    const ComPtr<IDbMessage> embedded = embeddedOf(*saved, 0, 0, &hr);
    if (!embedded) return hr == MAPI_E_NOT_FOUND ? "<not found>" : "<failed>";
    return utf::wideToUtf8(textProp(*embedded, kSubject));
  }

  ComPtr<IDbAttach> attach;
};

TEST_F(SavedEmbeddedTest, RefusesWhatOnlyATopLevelMessageHasAndQueuesNoIndexing) {
  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 1);
  ASSERT_TRUE(embedded);
  // The root's save in SetUp may have queued tasks of its own, so the test compares with this
  // count and not with zero.
  const std::size_t tasks = indexing->tasks().size();
  SPropTagArray* changed = nullptr;
  ValueArray values;
  values.text(kSubject, u"synchronized");
  const TagArray tags{kSubject};
  // The calls run while the array is being filled, in the order of the list. deleteSyncProps is
  // therefore the last refusal, and its text is the one expected as the recorded error below.
  const struct {
    const char* method;
    HRESULT hr;
  } refusals[] = {
      {"getChangedPropList", embedded->getChangedPropList(&changed, nullptr)},
      {"clearChangedPropList", embedded->clearChangedPropList(0, 0, 0)},
      {"setSubmitFlags", embedded->setSubmitFlags(0x4, 0x4)},
      {"setSyncProps", embedded->setSyncProps(const_cast<_SPropValueArray*>(values.get()), nullptr)},
      {"deleteSyncProps", embedded->deleteSyncProps(const_cast<SPropTagArray*>(tags.get()), nullptr)},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(refusal.hr, MAPI_E_NO_SUPPORT) << refusal.method;
  EXPECT_TRUE(recorded(*embedded, MAPI_E_NO_SUPPORT,
                       L"CDbEmbeddedMessage::AS_deleteSyncProps: deleteSyncProps cannot be used in embedded message"));
  // setSyncProps was handed the subject "synchronized", so an unchanged "first" shows that it
  // refused before writing.
  EXPECT_EQ(textProp(*embedded, kSubject), L"first") << "nothing was written";

  // A real change gives the save something to write, so the unchanged task count below is not
  // merely the result of an empty save.
  ASSERT_EQ(setText(*embedded, kSubject, u"changed"), S_OK);
  EXPECT_EQ(embedded->scheduleIndexing(1), S_OK);
  EXPECT_EQ(embedded->consolidateBodies(), S_OK);
  ASSERT_EQ(embedded->saveChanges(0x2), S_OK);
  EXPECT_EQ(indexing->tasks().size(), tasks);
  _ObjectType type = otUnknown;
  EXPECT_EQ(embedded->getType(&type), S_OK);
  EXPECT_EQ(type, otEmbeddedMessage);
}

// Streams only, with the message's rule for the reservation of the root: kept after a
// writable open that creates, given back after any other open on a client connection
// and after a failure.
TEST_F(SavedEmbeddedTest, OpenPropertyServesStreamsAndReservesAsTheMessage) {
  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 1);
  const std::shared_ptr<OpenMessageGuard> guard = CDbEmbeddedMessage::implementation(embedded.get())->getGuard();
  // Probes the reservation by trying to take the exclusive lock. Success means that nobody held
  // it, and it is given back at once so that the probe does not disturb the next case.
  const auto held = [&] {
    if (guard->lockExclusive() != S_OK) return true;
    guard->unlockExclusive();
    return false;
  };
  ASSERT_FALSE(held());
  // The case that keeps the reservation has to stay last: the guard is shared by all rounds, so
  // the rows after it would find the root held whatever they did themselves.
  const struct {
    ULONG tag;
    GUID iid;
    int create;
    int modify;
    HRESULT expected;
    bool heldAfter;
  } cases[] = {
      {kSubject, IID_IStream, 0, 1, S_OK, false},      {kSubject, IID_IStream, 0, 0, S_OK, false},
      {kBody, IID_IStream, 1, 0, E_INVALIDARG, false}, {kAttachDataObj, IID_IDbMessage, 1, 1, E_NOINTERFACE, false},
      {kBody, IID_IStream, 1, 1, S_OK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.tag << " create " << c.create << " modify " << c.modify);
    // The object is released only at the end of the round, so held() is asked while the stream is
    // still open. The first two rows thus show that the reservation goes back with the open, not
    // with the stream's release.
    ComPtr<IUnknown> out;
    EXPECT_EQ(embedded->openProperty(c.tag, c.iid, 0, c.create, c.modify, out.put()), c.expected);
    EXPECT_EQ(held(), c.heldAfter);
  }
}

// Saves into the attachment are always forced: of two writable objects on one saved
// embedded message both save, the later replacing the earlier.
TEST_F(SavedEmbeddedTest, TwoWritableOpensBothSave) {
  // Both objects are opened before either saves, so both start from the version "first", and the
  // second save meets a version it has not seen.
  const ComPtr<IDbMessage> one = embeddedOf(*attach, 0, 1);
  const ComPtr<IDbMessage> two = embeddedOf(*attach, 0, 1);
  ASSERT_TRUE(one && two);
  ASSERT_EQ(setText(*one, kSubject, u"one"), S_OK);
  ASSERT_EQ(setText(*two, kSubject, u"two"), S_OK);
  ASSERT_EQ(one->saveChanges(0x2), S_OK);
  // A fresh open through the attachment already shows the saved version, although neither the
  // attachment nor the root has been saved since.
  EXPECT_EQ(textProp(*embeddedOf(*attach, 0, 0), kSubject), L"one");
  ASSERT_EQ(two->saveChanges(0x2), S_OK);
  EXPECT_EQ(textProp(*embeddedOf(*attach, 0, 0), kSubject), L"two");

  ASSERT_EQ(attach->saveChanges(0x2), S_OK);
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  EXPECT_EQ(storedSubject(), "two");
}

TEST_F(SavedEmbeddedTest, SavedWithoutKeepOpenItTurnsReadOnly) {
  const ComPtr<IDbMessage> readOnly = embeddedOf(*attach, 0, 0);
  // The code for a write to a read-only object is taken from a real one and compared again below,
  // so the test asks for the same refusal without fixing its value.
  const HRESULT refused = setText(*readOnly, kSubject, u"refused");
  EXPECT_TRUE(FAILED(refused));

  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 1);
  ASSERT_EQ(embedded->isReadOnly(), S_FALSE);
  ASSERT_EQ(setText(*embedded, kSubject, u"once"), S_OK);
  // Without 0x2 the save still succeeds, but the object is read-only afterwards: later property
  // writes and a further save are both refused.
  ASSERT_EQ(embedded->saveChanges(0), S_OK);
  EXPECT_EQ(embedded->isReadOnly(), S_OK);
  EXPECT_EQ(setText(*embedded, kSubject, u"twice"), refused);
  EXPECT_EQ(embedded->saveChanges(0x2), E_ACCESSDENIED);
  EXPECT_TRUE(recorded(*embedded, E_ACCESSDENIED, L"Read-only embedded message cannot be saved"));
}

// The root message stays registered as opened while an object below it lives.
TEST_F(SavedEmbeddedTest, HeldEmbeddedMessageKeepsTheRootOpened) {
  // The registry is fetched first because the test then releases everything but the embedded
  // message.
  const auto opened = group->getOpenedMessages();
  ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 0);
  ASSERT_TRUE(embedded);
  // After these two resets only the embedded message still refers to the root's guard, so the
  // state found below can come from nothing else.
  attach.reset();
  message.reset();
  EXPECT_TRUE(opened->getState(messageId).has_value());
  embedded.reset();
  EXPECT_FALSE(opened->getState(messageId).has_value());
}

// A deleted embedded message leaves its attachment, so that the root's save neither
// brings back the version saved before the change nor links the deleted one.
TEST_F(SavedEmbeddedTest, DeletedChangedEmbeddedMessageLeavesItsAttachment) {
  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 1);
  // The change gives the object an unsaved version of its own, which takes deleteMe through the
  // branch that also deletes in the database.
  ASSERT_EQ(setText(*embedded, kSubject, u"changed"), S_OK);
  ASSERT_EQ(embedded->deleteMe(), S_OK);
  // The attachment forgets the embedded message within deleteMe itself, before any save, and a new
  // open through it finds nothing.
  EXPECT_FALSE(CDbAttach::implementation(attach.get())->hasEmbeddedMessage());
  HRESULT hr = S_OK;
  EXPECT_FALSE(embeddedOf(*attach, 0, 0, &hr));
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  EXPECT_EQ(embedded->saveChanges(0x2), MAPI_E_OBJECT_DELETED);

  ASSERT_EQ(attach->saveChanges(0x2), S_OK);
  EXPECT_FALSE(listed(*attach, kAttachDataObj));
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  EXPECT_EQ(storedSubject(), "<not found>");
}

// An unchanged embedded message's version is the one the stored message holds: its
// deletion reaches the stored message only with the root's save.
TEST_F(SavedEmbeddedTest, DeletedSavedEmbeddedMessageLeavesTheStoredMessageUntilTheRootIsSaved) {
  // Nothing is changed before the deletion, so deleteMe leaves the database alone and only
  // detaches the object from its attachment.
  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 1);
  ASSERT_EQ(embedded->deleteMe(), S_OK);
  EXPECT_FALSE(CDbAttach::implementation(attach.get())->hasEmbeddedMessage());
  ASSERT_EQ(attach->saveChanges(0x2), S_OK);
  // The attachment's save alone does not alter the stored message, so another connection still
  // reads "first".
  EXPECT_EQ(storedSubject(), "first") << "nothing saved yet";
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  EXPECT_EQ(storedSubject(), "<not found>");
}

// The recipient writes wait for the object lock, which a save holds throughout.
TEST_F(SavedEmbeddedTest, RecipientWritesWaitForTheObjectLock) {
  const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 0, 1);
  const ComPtr<CDbEmbeddedMessage> object = CDbEmbeddedMessage::implementation(embedded.get());
  // The futures are declared outside the locked block on purpose. A future from std::async waits
  // for its thread when destroyed, and inside the block that wait would happen with the lock still
  // held, without end.
  std::future<HRESULT> added;
  std::future<HRESULT> modified;
  {
    const CLockGuard held(object->getObjectLock());
    // The async policy is needed: a deferred call would start only at get(), and wait_for would
    // then report deferred instead of timeout.
    added = std::async(std::launch::async, [&] { return addRecipients(*embedded, {u"Dave"}); });
    modified = std::async(std::launch::async, [&] {
      ValueArray values;
      values.text(kRecipientName, u"Eve").number(kRecipientType, 1);
      // The 2 is the number of properties in the row, the name and the type added just above, and
      // must change with them.
      SRow row{0, 2, const_cast<SPropValue*>(values.get()->props)};
      return embedded->addOrModifyRecipient(&row);
    });
    // The first wait gives both threads 200 ms to reach the lock, so the second can ask without
    // waiting further.
    EXPECT_EQ(added.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(modified.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(added.get(), S_OK);
  EXPECT_EQ(modified.get(), S_OK);
  // SetUp stored no recipients, so the two rows are Dave and Eve, one from each way of writing.
  EXPECT_EQ(recipientRows(*embedded), 2);
}

// ---- The thread hop of every entry point

using ProbedEmbeddedMessage = vesk::testing::MessageHopProbe<CDbEmbeddedMessage>;

using ProbedAttach = vesk::testing::MapiPropsHopProbe<CDbAttach>;

// Needs no profile: the probe class stands in for the database work, and the test checks for each
// entry of the table that the call is carried over to a program thread.
TEST(EmbeddedMessageHopTest, EveryEntryPointRunsOnAProgramThread) {
  // Declared first so that it is destroyed last, after the COM object created within it.
  const vesk::testing::ComApartment apartment;
  ComPtr<ComObject<ProbedEmbeddedMessage>> message;
  ASSERT_EQ(ComObject<ProbedEmbeddedMessage>::create(message), S_OK);
  const auto table = vesk::testing::messageEntryPoints<ProbedEmbeddedMessage>();
  vesk::testing::expectEveryEntryPointHops<ProbedEmbeddedMessage>(*message, message->probe, table);
}

// The same check for the attachment, with the shorter table of entry points that any property
// object has.
TEST(AttachHopTest, EveryEntryPointRunsOnAProgramThread) {
  const vesk::testing::ComApartment apartment;
  ComPtr<ComObject<ProbedAttach>> attach;
  ASSERT_EQ(ComObject<ProbedAttach>::create(attach), S_OK);
  const auto table = vesk::testing::mapiPropsEntryPoints<ProbedAttach>();
  vesk::testing::expectEveryEntryPointHops<ProbedAttach>(*attach, attach->probe, table);
}

}  // namespace
