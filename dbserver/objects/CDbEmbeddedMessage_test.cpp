// The embedded message over a real profile: a whole tree of messages, attachments and
// embedded messages saved bottom up and reloaded elsewhere, the embedded message's
// saves into its attachment, its refusals, its deletion and its recipients.

#include "dbserver/objects/CDbEmbeddedMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "dbserver/objects/CDbAttach.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/MessageTreeTesting.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

class EmbeddedMessageTest : public MessageTreeFixture {
 protected:
  // The number of recipient rows of an object's current version.
  std::int64_t recipientRows(IDbMapiProps& object) {
    const auto embedded = CDbEmbeddedMessage::implementation(&object);
    const std::int64_t version = embedded
                                     ? embedded->getPropsObject()->getObjectIdRef().version
                                     : CDbMessage::implementation(&object)->getPropsObject()->getObjectIdRef().version;
    const auto transaction = storeTransaction();
    const auto statement = transaction->prepare("select count(*) as n from recipient where object_version = ?");
    statement->Set(1, version);
    statement->Execute();
    std::int64_t count = -1;
    if (statement->Fetch()) statement->Get("n", count);
    transaction->commit();
    return count;
  }
};

TEST_F(EmbeddedMessageTest, TreeIsSavedBottomUpAndReloadedOnAnotherConnection) {
  ULONG outerNumber = 0;
  ULONG innerNumber = 0;
  {
    ASSERT_EQ(setText(*message, kSubject, u"outer"), S_OK);
    ASSERT_EQ(addRecipients(*message, {u"Alice"}), S_OK);
    const ComPtr<IDbAttach> attach = newAttachment(*message, &outerNumber);
    ASSERT_EQ(setText(*attach, kAttachFilename, u"forwarded.msg"), S_OK);
    const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 1, 1);
    ASSERT_TRUE(embedded);
    ASSERT_EQ(setText(*embedded, kSubject, u"inner"), S_OK);
    ASSERT_EQ(addRecipients(*embedded, {u"Bob", u"Carol"}), S_OK);
    const ComPtr<IDbAttach> inner = newAttachment(*embedded, &innerNumber);
    ASSERT_EQ(setText(*inner, kAttachFilename, u"notes.txt"), S_OK);
    ASSERT_EQ(setBinary(*inner, kAttachDataBin, "some notes"), S_OK);

    ASSERT_EQ(inner->saveChanges(0), S_OK);
    ASSERT_EQ(embedded->saveChanges(0), S_OK);
    ASSERT_EQ(attach->saveChanges(0), S_OK);
    ASSERT_EQ(message->saveChanges(0), S_OK);
  }
  EXPECT_NE(outerNumber, innerNumber);
  message.reset();

  ComPtr<IAppConnection> second;
  ASSERT_EQ(connect({}, second), S_OK);
  const ComPtr<IDbMessage> reloaded = openMessage(*second, 0);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(textProp(*reloaded, kSubject), L"outer");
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

}  // namespace
