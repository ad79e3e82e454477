/*
 * Drives a transacted property object through writes, failures and notifications, and checks both
 * what the object reports and what is stored. The version tests start from a saved message or a
 * new attachment, write through setProps or setSubmitFlags, and compare the working version with
 * the committed one. The counters in nested_ show when the write lock was taken and given back.
 * The sink tests register recording sinks, dispatch sub-object changes and inspect the recorded
 * calls, including their order and the state of the object lock while they run.
 */
#include "dbserver/props/TransactPropsObject.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>

#include "comsupport/EntryId.h"
#include "dbserver/props/testing/TransactPropsTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"

namespace {

using namespace vesk::testing;

class TransactPropsObjectTest : public TransactFixture {
 protected:
  // One call is one write attempt, so a test can count shadows and lock acquisitions by counting
  // its calls. The HRESULT is handed back unchecked because some tests expect a refusal.
  HRESULT setSubject(BasePropsObject& object, const std::u16string& subject) {
    ValueArray values;
    values.text(kSubject, subject);
    return object.setProps(values.get(), nullptr, false);
  }
  // Reads through the given object and therefore at its working version; two objects on the same
  // id can answer differently. The text stays empty if the read fills in nothing.
  std::u16string subjectOf(BasePropsObject& object) {
    std::u16string text;
    readOne(object, kSubject, &text);
    return text;
  }
};

// The first write copies the object to one shadow version; other connections read the
// committed version until the save makes the shadow the visible one.
TEST_F(TransactPropsObjectTest, FirstWriteMakesOneShadowVisibleOnlyAfterTheSave) {
  const Guid id = byteGuid(0x62, 1);
  const std::int64_t committed = saveMessageWithSubject(id, u"old");
  const auto message = openMessage(id, committed);
  EXPECT_FALSE(message->isNew());
  EXPECT_FALSE(message->isUnsaved());

  // The lock and the shadow are made on demand: opening the message took neither, and this write
  // takes both.
  ASSERT_EQ(setSubject(*message, u"new"), S_OK);
  const std::int64_t shadow = message->getObjectIdRef().version;
  EXPECT_NE(shadow, committed);
  // The second write must land in the shadow that already exists. A new copy would change the
  // version, and a second lock request would raise acquires to 2.
  ASSERT_EQ(setSubject(*message, u"newer"), S_OK);
  EXPECT_EQ(message->getObjectIdRef().version, shadow);
  EXPECT_EQ(nested_->acquires, 1);
  EXPECT_TRUE(nested_->held);
  EXPECT_TRUE(message->isUnsaved());
  EXPECT_EQ(message->getSavedObjectVersion(), committed);
  // The writer sees its own uncommitted-to-readers text through the shadow, while a second object
  // opened at the committed version still reads the old one.
  EXPECT_EQ(subjectOf(*message), u"newer");
  EXPECT_EQ(subjectOf(*openMessage(id, committed)), u"old");

  {
    // Stands in for the save of the MAPI objects. It has to commit before markSaved, which only
    // moves the object's committed version up to its working version; the other order would have
    // the object claim a save the database could still lose.
    DbTransaction transaction(storeConnection(true));
    bool hasFlags = false;
    bool flags = false;
    transaction.dbProc_save_existing_message(id, shadow, committed, false, hasFlags, flags);
    transaction.commit();
  }
  message->markSaved();
  EXPECT_FALSE(message->isUnsaved());
  std::int64_t visible = 0;
  {
    // Asks the database which version readers get, since the object's own state after markSaved
    // does not prove it.
    DbTransaction transaction(storeConnection(true));
    transaction.dbProc_get_object_visible_version(id, visible);
    transaction.commit();
  }
  EXPECT_EQ(visible, shadow);
  EXPECT_EQ(subjectOf(*openMessage(id, visible)), u"newer");
}

// An attempt that fails after making the shadow returns to the committed version and
// gives the write lock back; a shadow of an earlier committed attempt stays.
TEST_F(TransactPropsObjectTest, FailedAttemptReturnsToTheCommittedVersionAndGivesTheLockBack) {
  const Guid id = byteGuid(0x62, 2);
  const std::int64_t committed = saveMessageWithSubject(id, u"old");
  const auto message = openMessage(id, committed);
  message->failFlags = E_FAIL;
  EXPECT_EQ(message->setSubmitFlags(0x4, 0x4), E_FAIL);
  EXPECT_EQ(message->getObjectIdRef().version, committed);
  EXPECT_EQ(nested_->releases, 1);
  EXPECT_FALSE(nested_->held);
  EXPECT_EQ(subjectOf(*message), u"old");

  // Now a successful write leaves a committed shadow behind first. The failure after it made no
  // shadow and took no lock of its own, so the working version, the lock and the new subject must
  // all survive.
  message->failFlags = S_OK;
  ASSERT_EQ(setSubject(*message, u"new"), S_OK);
  const std::int64_t shadow = message->getObjectIdRef().version;
  message->failFlags = E_FAIL;
  EXPECT_EQ(message->setSubmitFlags(0x4, 0x4), E_FAIL);
  EXPECT_EQ(message->getObjectIdRef().version, shadow);
  EXPECT_TRUE(nested_->held);
  EXPECT_EQ(subjectOf(*message), u"new");
}

// Whatever fails an attempt that took the write lock gives it back: here the read-only
// refusal that comes before any shadow.
TEST_F(TransactPropsObjectTest, AttemptRefusedBeforeTheShadowGivesTheLockBack) {
  const Guid id = byteGuid(0x62, 3);
  const auto message = openMessage(id, saveMessageWithSubject(id, u"old"));
  // Accepted because a freshly opened message has equal working and committed versions; with
  // unsaved changes the call would raise E_FAIL.
  message->setReadOnly();
  EXPECT_EQ(setSubject(*message, u"new"), E_ACCESSDENIED);
  EXPECT_TRUE(lastError(*message, E_ACCESSDENIED).ends_with(L"Attempt to write to read-only object"));
  // One acquire with one release shows that the lock was taken and returned. Checking held alone
  // would also pass if the attempt had not reached the lock.
  EXPECT_EQ(nested_->acquires, 1);
  EXPECT_EQ(nested_->releases, 1);
  EXPECT_FALSE(nested_->held);
}

// A new object has committed version 0 and is already a shadow, so its writes go straight into the
// working version with nothing to copy or protect.
TEST_F(TransactPropsObjectTest, NewObjectIsWrittenWithoutShadowOrLock) {
  const Guid messageId = byteGuid(0x62, 4);
  saveMessageWithSubject(messageId, u"subject");
  const auto attachment = createAttachment(byteGuid(0x72, 1), messageId);
  const std::int64_t version = attachment->getObjectIdRef().version;
  EXPECT_TRUE(attachment->isNew());
  EXPECT_TRUE(attachment->isUnsaved());
  ValueArray values;
  values.number(0x37050003, 1);
  ASSERT_EQ(attachment->setProps(values.get(), nullptr, false), S_OK);
  EXPECT_EQ(attachment->getObjectIdRef().version, version);
  EXPECT_EQ(nested_->acquires, 0);
  // The value is stored once under the version the attachment was created with, so the write
  // happened in place.
  EXPECT_EQ(storedRows(version, 0x37050003), 1);

  // An unsaved object cannot be made read-only and stays writable.
  const Raised raised = raisedBy([&] { attachment->setReadOnly(); });
  EXPECT_EQ(raised.hr, E_FAIL);
  EXPECT_NE(raised.message.find("Unsaved object cannot be set to read-only"), std::string::npos);
  EXPECT_FALSE(attachment->isReadOnly());
}

TEST_F(TransactPropsObjectTest, SubmitFlagsChangeOnlySubmitAndUnsent) {
  const Guid id = byteGuid(0x62, 5);
  const auto message = openMessage(id, saveMessageWithSubject(id, u"old"));
  EXPECT_EQ(message->setSubmitFlags(0xFFFFFFFF, 0xFFFFFFFF), S_OK);
  ASSERT_EQ(message->flagCalls.size(), 1u);
  // The mask is cut to the two permitted bits, 0xFFFFFFFF & (0x4 | 0x8) = 0xC, while the value is
  // passed on whole; the mask alone decides which bits change.
  EXPECT_EQ(message->flagCalls[0], (std::pair<ULONG, ULONG>{0xFFFFFFFF, 0xC}));
  EXPECT_NE(message->getObjectIdRef().version, message->getSavedObjectVersion());
}

TEST_F(TransactPropsObjectTest, SinkRegistrationCodes) {
  const Guid id = byteGuid(0x62, 6);
  const auto message = openMessage(id, saveMessageWithSubject(id, u"old"));
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
  int cookie = 0;
  EXPECT_EQ(message->adviseSubobjectSink(nullptr, otAttachment, &cookie), E_INVALIDARG);
  EXPECT_EQ(message->adviseSubobjectSink(sink.get(), otAttachment, nullptr), E_POINTER);
  EXPECT_EQ(message->adviseSubobjectSink(sink.get(), otAttachment, &cookie), S_OK);
  // The two refused calls used up no cookie, so the first successful registration still gets 1.
  EXPECT_EQ(cookie, 1);
  EXPECT_EQ(message->adviseSubobjectSink(sink.get(), otRecipient, &cookie), S_OK);
  // Cookies are numbered per object and not per sub-object type: the recipient sink continues with
  // 2.
  EXPECT_EQ(cookie, 2);
  EXPECT_EQ(message->unadviseSubobjectSink(0), E_INVALIDARG);
  EXPECT_EQ(message->unadviseSubobjectSink(7), MAPI_E_NOT_FOUND);
  EXPECT_EQ(message->unadviseSubobjectSink(1), S_OK);
  EXPECT_EQ(message->unadviseSubobjectSink(1), MAPI_E_NOT_FOUND);
  EXPECT_EQ(raisedBy([&] { message->dispatchSubobjectNotification(0x2, byteGuid(0x73, 1), otAttachment); }).hr,
            E_INVALIDARG);
}

// Sinks get the notifications of their sub-object kind with the sub-object's and this
// object's entry ids; recipient events come one per row, none without rows.
TEST_F(TransactPropsObjectTest, SinksGetTheirKindsNotificationsWithEntryIds) {
  const Guid id = byteGuid(0x62, 7);
  const auto message = openMessage(id, saveMessageWithSubject(id, u"old"));
  ComPtr<ComObject<RecordingAdviseSink>> attachments;
  ComPtr<ComObject<RecordingAdviseSink>> failing;
  ComPtr<ComObject<RecordingAdviseSink>> recipients;
  for (auto* sink : {&attachments, &failing, &recipients})
    ASSERT_EQ(ComObject<RecordingAdviseSink>::create(*sink), S_OK);
  failing->result = E_FAIL;
  int cookie = 0;
  // The failing sink is registered before the recording one and so has the lower cookie; a
  // delivery that went by cookie and gave up on an error would leave the second sink without
  // calls.
  ASSERT_EQ(message->adviseSubobjectSink(failing.get(), otAttachment, &cookie), S_OK);
  ASSERT_EQ(message->adviseSubobjectSink(attachments.get(), otAttachment, &cookie), S_OK);
  ASSERT_EQ(message->adviseSubobjectSink(recipients.get(), otRecipient, &cookie), S_OK);

  const Guid attachId = byteGuid(0x73, 2);
  for (const ULONG type : {0x4u, 0x8u, 0x10u}) message->dispatchSubobjectNotification(type, attachId, otAttachment);
  const EntryId parent = EntryId::fromComponents(storeId, otMessage, id);
  const EntryId attachEntry = EntryId::fromComponents(storeId, otAttachment, attachId);
  const auto calls = attachments->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].records.size(), 1u);
    const auto& record = calls[i].records[0];
    // Shifting follows the dispatch order above: 0x4, then 0x8, then 0x10 for i = 0, 1, 2.
    EXPECT_EQ(record.eventType, (0x4u << i));
    EXPECT_EQ(record.objType, 7u);
    EXPECT_EQ(record.entryId, attachEntry);
    EXPECT_EQ(record.parentId, parent);
  }
  EXPECT_EQ(failing->count(), 3u) << "a failing sink does not stop the delivery";
  EXPECT_EQ(recipients->count(), 0u);

  const Guid recipientId = byteGuid(0x74, 1);
  // Called directly because dispatchSubobjectNotification takes no row ids and refuses 0x100. Rows
  // 3 and 5 give one call with two records, the 0x4 event without rows gives no call, and 0x100
  // without rows still gives one record, which makes two calls in total.
  message->doDispatchSubobjectNotification(0x10, recipientId, otRecipient, {3, 5});
  message->doDispatchSubobjectNotification(0x4, recipientId, otRecipient, {});
  message->doDispatchSubobjectNotification(0x100, recipientId, otRecipient, {});
  const auto recipientCalls = recipients->calls();
  ASSERT_EQ(recipientCalls.size(), 2u);
  ASSERT_EQ(recipientCalls[0].records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& record = recipientCalls[0].records[i];
    EXPECT_EQ(record.objType, 6u);
    // The row id travels as the child id of the entry id, which is how two records of the same
    // recipient object are told apart.
    EXPECT_EQ(record.entryId.getChildId(), i == 0 ? 3u : 5u);
    EXPECT_EQ(Guid(record.entryId.getObjectGuid()), recipientId);
    EXPECT_EQ(record.parentId, parent);
  }
  ASSERT_EQ(recipientCalls[1].records.size(), 1u);
  EXPECT_EQ(recipientCalls[1].records[0].eventType, 0x100u);
  EXPECT_EQ(attachments->count(), 3u);

  message->clearSubobjectSinks();
  message->dispatchSubobjectNotification(0x4, attachId, otAttachment);
  EXPECT_EQ(attachments->count(), 3u);
}

// Inside change scopes the notifications wait: the outermost scope sends them, in the
// order they came, once it has released the object lock; a nested scope sends nothing.
TEST_F(TransactPropsObjectTest, ChangeScopesHoldNotificationsUntilTheOutermostEnds) {
  const Guid id = byteGuid(0x62, 8);
  const auto message = openMessage(id, saveMessageWithSubject(id, u"old"));
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
  // The object's lock, which the fixture gives every object it opens.
  const CLock lock = group->getGroupLock();
  // Starts as false, so the final check also fails if the hook did not run.
  bool lockFree = false;
  sink->hook = [&] {
    // The probe needs its own thread: nested scopes take the object lock twice on one thread, so a
    // try from the delivering thread could succeed even while the lock is held. Joining before the
    // hook returns makes lockFree safe to read afterwards.
    std::thread probe([&] {
      lockFree = lock.tryLock();
      if (lockFree) lock.unlock();
    });
    probe.join();
  };
  int cookie = 0;
  ASSERT_EQ(message->adviseSubobjectSink(sink.get(), otAttachment, &cookie), S_OK);
  {
    const TransactPropsObject::SubobjectChangeScope outer(*message);
    message->dispatchSubobjectNotification(0x4, byteGuid(0x73, 1), otAttachment);
    {
      const TransactPropsObject::SubobjectChangeScope inner(*message);
      message->dispatchSubobjectNotification(0x10, byteGuid(0x73, 2), otAttachment);
    }
    EXPECT_EQ(sink->count(), 0u) << "the inner scope sent";
  }
  const auto calls = sink->calls();
  // Held notifications are not merged; each dispatch arrives as its own call, the outer scope's
  // 0x4 before the inner scope's 0x10.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].records[0].eventType, 0x4u);
  EXPECT_EQ(calls[1].records[0].eventType, 0x10u);
  EXPECT_TRUE(lockFree) << "the sink ran with the object lock held";
}

}  // namespace
