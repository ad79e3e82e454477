// The RTF body made from the HTML body before a read and on a write of the definition
// stream, over a real store database, with a mail client version in the registry that
// needs it and the recording body conversion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/AccessRights.h"
#include "comsupport/EntryId.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "platform/registry/FileVersion.h"

namespace vesk::testing {
namespace {

constexpr ULONG kSubjectW = 0x0037001F;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kRtf = 0x10090102;
constexpr ULONG kCpid = 0x3FDE0003;
constexpr ULONG kMyRights = 0xAF0A0003;
constexpr ULONG kOutboxEntryId = 0x35E20102;
constexpr ULONG kDefinitionStream = 0xAF340102;

constexpr const wchar_t* kAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
const std::wstring kExe = L"C:\\Program Files\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE";

using SinkPtr = ComPtr<ComObject<RecordingAdviseSink>>;

// Each test starts with a mail client that needs the RTF body and with two sinks, one on the
// store's key and one on the message key, which together show whether a store was announced as a
// change.
class MessageRtfOnDemandTest : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    // For this build shouldHandleHtmlViewImpact has to answer true, or no test here would compute
    // a body on a read; build 13000 below serves as the opposite case.
    installClient(15225);
    ASSERT_EQ(group->getNotificationEngine(engine_.put()), S_OK);
    storeEvents_ = subscribe(notificationKey(otStore, storeId));
    clientChanges_ = subscribe(notificationKey(otMessage, storeId));
  }

  void TearDown() override {
    // Unsubscribes while the fixture's server objects still exist, so it has to come before the
    // base TearDown.
    for (const unsigned long long cookie : cookies_) EXPECT_EQ(engine_->unsubscribe(cookie), S_OK);
    MessageFixture::TearDown();
  }

  // A mail client of major version 16 with the build.
  static void installClient(WORD build) {
    // The unnamed default value of the App Paths key holds the path of the executable, and the
    // version is then attached to that same path.
    ASSERT_EQ(seed::value(HKEY_LOCAL_MACHINE, kAppPath, L"", REG_SZ, seed::utf16(kExe)), ERROR_SUCCESS);
    ASSERT_EQ(fileversion::setFileVersion(kExe, fileversion::FileVersion{16, 0, build, 1000}), ERROR_SUCCESS);
  }

  SinkPtr subscribe(const std::string& key) {
    SinkPtr sink;
    EXPECT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
    unsigned long long cookie = 0;
    // The mask has all bits set, so the sink is not limited to certain events. The cookie is kept
    // for TearDown.
    EXPECT_EQ(engine_->subscribe(key.c_str(), 0xFFFFFFFF, sink.get(), 1, &cookie), S_OK);
    cookies_.push_back(cookie);
    return sink;
  }

  void save(MessagePropsObject& message) {
    DbNotificationList events;
    inTransaction(message, TransactionKind::write,
                  [&](DbTransaction& t) { message.saveMessageToDatabase(false, t, events); });
    // Follows the transaction, in the same order as the code under test: first the save, then the
    // object's state.
    message.markSaved();
  }

  // A message with the values saved in the folder, by the synchronizator (no change
  // marks) or a client (marked changed).
  void saveWith(const Guid& id, ValueArray& values, bool byClient = false, const Guid* folder = nullptr) {
    const auto message = newMessage(byClient, id, folder != nullptr ? *folder : folderId);
    // set returns the properties that were refused, so an empty result means that all values were
    // taken.
    ASSERT_TRUE(set(*message, values).empty());
    save(*message);
  }
  void saveHtml(const Guid& id, const std::string& html, LONG cpid = 1252, bool byClient = false) {
    ValueArray values;
    values.text(kSubjectW, u"hello").number(kCpid, cpid).binary(kHtml, html);
    saveWith(id, values, byClient);
  }

  // Reads through the ordinary property read, so the call itself can trigger the computation. An
  // answer under another tag, such as the PT_ERROR form, becomes "<missing>".
  std::string rtfOf(BasePropsObject& message) {
    std::string rtf;
    return readOne(message, kRtf, nullptr, &rtf).ulPropTag == kRtf ? rtf : "<missing>";
  }

  // Asks the database over a connection of its own and not the open object. The result -1 stands
  // for no row or no value and so differs from 0, an unmarked message.
  std::int64_t propsChanged(std::int64_t version) {
    DbTransaction reader(storeConnection(true));
    auto row = sqlClientUtils::bindAndExecute(
        reader.prepare("select props_changed from object where object_version = ?"), version);
    std::int64_t changed = -1;
    if (!row->Fetch() || row->Get("props_changed", changed)) return -1;
    return changed;
  }

  ComPtr<IDbNotificationEngine> engine_;
  std::vector<unsigned long long> cookies_;
  SinkPtr storeEvents_;
  SinkPtr clientChanges_;
  const Guid messageId = byteGuid(0x70, 1);
};

TEST_F(MessageRtfOnDemandTest, ReadOfAReadOnlyMessageStoresTheRtfWithoutMarkingItChanged) {
  saveHtml(messageId, "<p>hi</p>");
  const auto folder = openFolder(false, folderId);
  ValueArray readOnly;
  // The rights are narrowed after the message has been saved and before it is opened, which makes
  // the opened object read-only.
  readOnly.number(kMyRights, static_cast<LONG>(kRightLookup | kRightRead));
  ASSERT_TRUE(set(*folder, readOnly, true).empty());
  const auto message = openMessage(true, messageId);
  ASSERT_TRUE(message);
  ASSERT_TRUE(message->isReadOnly());
  // Saving the message may already have reached the store sink, so only calls beyond this number
  // count as caused by the read.
  const std::size_t storeCalls = storeEvents_->calls().size();

  EXPECT_EQ(rtfOf(*message), "rtf:<p>hi</p>");
  EXPECT_EQ(bodies->rtfCalls, 1);
  EXPECT_EQ(bodies->rtfCodePage, 1252u);
  EXPECT_FALSE(message->isUnsaved());
  EXPECT_EQ(propsChanged(message->getObjectIdRef().version), 0);
  EXPECT_GT(storeEvents_->calls().size(), storeCalls);
  // Empty for the whole test: neither the synchronizator's save nor the stored body was announced
  // as a message change.
  EXPECT_TRUE(clientChanges_->calls().empty());
  const auto tasks = indexing->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].operation, FTSIndexingTask::update);
  EXPECT_EQ(tasks[0].objectId, messageId);
  // The task must name the version that exists after the store, which is why it is compared with
  // the object's present version.
  EXPECT_EQ(tasks[0].savedObjectVersion, message->getObjectIdRef().version);
  EXPECT_FALSE(tasks[0].keepOtherVersions);
  EXPECT_NE(tasks[0].statement.find("'hello'"), std::string::npos) << tasks[0].statement;

  // Stored: a later reader finds it and nothing is computed again.
  EXPECT_EQ(rtfOf(*openMessage(false, messageId)), "rtf:<p>hi</p>");
  EXPECT_EQ(bodies->rtfCalls, 1);
}

// The client's save leaves props_changed above or below 0 but not at it, so hasPendingChanges
// answers true, the flags are not processed and the change is announced.
TEST_F(MessageRtfOnDemandTest, PendingChangesKeepTheMessageMarked) {
  saveHtml(messageId, "<p>hi</p>", 1252, true);
  const auto message = openMessage(true, messageId);
  ASSERT_NE(propsChanged(message->getObjectIdRef().version), 0);
  EXPECT_EQ(rtfOf(*message), "rtf:<p>hi</p>");
  EXPECT_NE(propsChanged(message->getObjectIdRef().version), 0);
  EXPECT_FALSE(clientChanges_->calls().empty());
  EXPECT_EQ(indexing->tasks().size(), 1u);
}

// Goes through the conditions of shouldAddRTFStream one after the other. The counters run on
// through the whole test: the read of all properties makes the one computation, and each later
// case must leave the count at 1.
TEST_F(MessageRtfOnDemandTest, NothingIsComputedWithoutTheNeed) {
  // Other tags than PR_RTF_COMPRESSED; a read of all properties does compute.
  saveHtml(byteGuid(0x71, 1), "<p>a</p>");
  const auto saved = openMessage(true, byteGuid(0x71, 1));
  EXPECT_EQ(text(*saved, kSubjectW), u"hello");
  EXPECT_EQ(bodies->rtfCalls, 0);
  MapiArrayHolder<_SPropValueArray> all(taskFree());
  // A null tag list requests all properties, PR_RTF_COMPRESSED among them.
  ASSERT_TRUE(SUCCEEDED(saved->getProps(nullptr, all.out())));
  EXPECT_EQ(bodies->rtfCalls, 1);
  ASSERT_NE(findValue(all.get(), kRtf), nullptr);

  // A new message, and a saved one with unsaved changes.
  const auto fresh = newMessage(true, byteGuid(0x71, 2));
  ValueArray html;
  html.binary(kHtml, "<p>b</p>");
  ASSERT_TRUE(set(*fresh, html).empty());
  EXPECT_EQ(rtfOf(*fresh), "<missing>");
  saveHtml(byteGuid(0x71, 3), "<p>c</p>");
  const auto changing = openMessage(true, byteGuid(0x71, 3));
  ValueArray subject;
  subject.text(kSubjectW, u"changed");
  // Set but not saved, so the object is unsaved at the read and the body is not computed.
  ASSERT_TRUE(set(*changing, subject).empty());
  EXPECT_EQ(rtfOf(*changing), "<missing>");

  // A message that has an RTF body already.
  ValueArray both;
  both.binary(kHtml, "<p>d</p>").binary(kRtf, "own rtf");
  saveWith(byteGuid(0x71, 4), both);
  EXPECT_EQ(rtfOf(*openMessage(true, byteGuid(0x71, 4))), "own rtf");

  // A message in the outbox.
  const Guid outbox = byteGuid(0x5E, 1);
  createFolder(outbox, rootId, L"Outbox");
  const auto store = openStore(false);
  ValueArray outboxId;
  // The store names its outbox by an entry id, from which the code under test takes the folder's
  // GUID to compare it with the message's parent.
  outboxId.binary(kOutboxEntryId, EntryId::fromComponents(storeId, otFolder, outbox).bytes());
  ASSERT_TRUE(set(*store, outboxId, true).empty());
  ValueArray queued;
  queued.binary(kHtml, "<p>e</p>");
  saveWith(byteGuid(0x71, 5), queued, false, &outbox);
  EXPECT_EQ(rtfOf(*openMessage(true, byteGuid(0x71, 5))), "<missing>");

  // A mail client whose builds do not need it.
  installClient(13000);
  saveHtml(byteGuid(0x71, 6), "<p>f</p>");
  EXPECT_EQ(rtfOf(*openMessage(true, byteGuid(0x71, 6))), "<missing>");

  EXPECT_EQ(bodies->rtfCalls, 1);
  EXPECT_EQ(indexing->tasks().size(), 1u);
}

TEST_F(MessageRtfOnDemandTest, HtmlBytesInUtf8GiveCodePage65001) {
  // The bytes C3 A9 and E2 82 AC are the UTF-8 forms of é and €, while the message declares code
  // page 1252.
  const std::string html = "<p>caf\xC3\xA9 \xE2\x82\xAC</p>";
  saveHtml(messageId, html, 1252);
  EXPECT_EQ(rtfOf(*openMessage(true, messageId)), "rtf:" + html);
  EXPECT_EQ(bodies->rtfCodePage, 65001u);
  // Read through a newly opened object, so 65001 must have been stored together with the body and
  // not merely used for the conversion.
  EXPECT_EQ(readOne(*openMessage(false, messageId), kCpid).Value.l, 65001);
}

TEST_F(MessageRtfOnDemandTest, DefinitionStreamWritesComputeTheRtfOnceAnHtmlBodyExists) {
  // Written before the HTML body: the RTF body comes with the HTML body.
  const auto early = newMessage(true, messageId);
  ValueArray definition;
  definition.binary(kDefinitionStream, "definition");
  // No HTML body exists yet, so nothing is converted and the request stays with the object until
  // the next set.
  ASSERT_TRUE(set(*early, definition).empty());
  EXPECT_EQ(bodies->rtfCalls, 0);
  ValueArray html;
  html.binary(kHtml, "<p>x</p>");
  ASSERT_TRUE(set(*early, html).empty());
  EXPECT_EQ(bodies->rtfCalls, 1);
  // The message is new, so this read computes nothing itself; the body can only come from the
  // write of the HTML.
  EXPECT_EQ(rtfOf(*early), "rtf:<p>x</p>");

  // Written after it: at once.
  const auto late = newMessage(true, byteGuid(0x70, 2));
  ASSERT_TRUE(set(*late, html).empty());
  // An HTML body alone, without a written definition stream, starts no conversion: the count is
  // still the 1 of the first message.
  EXPECT_EQ(bodies->rtfCalls, 1);
  ASSERT_TRUE(set(*late, definition).empty());
  EXPECT_EQ(bodies->rtfCalls, 2);
  EXPECT_EQ(rtfOf(*late), "rtf:<p>x</p>");
}

TEST_F(MessageRtfOnDemandTest, FailingConversionLeavesTheReadAnswering) {
  saveHtml(messageId, "<p>hi</p>");
  // Makes the recording conversion fail with E_FAIL, which computeRtfBody logs and turns into "no
  // body".
  bodies->rtfFailure = E_FAIL;
  const auto message = openMessage(true, messageId);
  const SPropValue read = readOne(*message, kRtf);
  // The error form keeps the property id and changes the type: 0x10090102 comes back as
  // 0x1009000A.
  EXPECT_EQ(read.ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(kRtf)));
  EXPECT_EQ(read.Value.err, MAPI_E_NOT_FOUND);
  // A read of the subject alone does not ask for the RTF body, so the count below stays at 1.
  EXPECT_EQ(text(*message, kSubjectW), u"hello");
  EXPECT_EQ(bodies->rtfCalls, 1);
  EXPECT_FALSE(message->isUnsaved());
  EXPECT_TRUE(indexing->tasks().empty());
  // Nothing was stored: the next read tries again.
  readOne(*message, kRtf);
  EXPECT_EQ(bodies->rtfCalls, 2);
}

}  // namespace
}  // namespace vesk::testing
