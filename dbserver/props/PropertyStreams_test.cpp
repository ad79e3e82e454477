#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "comsupport/StreamManager.h"
#include "dbserver/props/StreamUtils.h"
#include "dbserver/props/testing/TransactPropsTesting.h"
#include "platform/com/Storage.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace vesk::testing;

// Text and binary properties that no object has from its creation.
constexpr ULONG kCommentW = 0x6702001F;
// The ID of kCommentW, 0x6702, with type 0x001E in place of 0x001F: one stored property, read in
// its other text form.
constexpr ULONG kCommentA = 0x6702001E;
constexpr ULONG kBinary = 0x67010102;
constexpr ULONG kBodyW = 0x1000001F;  // PR_BODY_W
constexpr ULONG kAttachDataBin = 0x37010102;
constexpr ULONG kAttachStorageData = 0xAF1B0102;

// The answer of one opening; stream is set only when hr is S_OK, so tests assert hr before they
// use it.
struct Opened {
  HRESULT hr = E_FAIL;
  ComPtr<IStream> stream;
};

// Opens through openProperty and asks the IUnknown it hands out for IStream. The local reference
// goes at return, which leaves the caller's stream as the client's only one: releasing it counts
// as the client's release.
Opened openStream(BasePropsObject& object, ULONG tag, int create, int modify, ULONG options = 0) {
  Opened opened;
  ComPtr<IUnknown> unknown;
  opened.hr = object.openProperty(tag, IID_IStream, options, create, modify, unknown.put());
  if (opened.hr == S_OK) {
    EXPECT_EQ(unknown->QueryInterface(IID_IStream, opened.stream.putVoid()), S_OK);
  }
  return opened;
}

// A failed ASSERT ends this helper but not the calling test, which goes on with the failure
// recorded.
void writeAll(IStream* stream, const std::string& bytes) {
  ULONG written = 0;
  ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
  ASSERT_EQ(written, bytes.size());
}

// Reads from the current position to the end, without a rewind before or after. A later write to
// the same stream therefore appends.
std::string readAll(IStream* stream) {
  std::string bytes;
  char buffer[4096];
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read != 0) bytes.append(buffer, read);
  return bytes;
}

// Gives the bytes as they lie in memory, two for each code unit: u"body" becomes 8 bytes.
std::string utf16Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The stored content of the property as a stream of the tag's type; empty when it cannot
// be opened.
std::string contentOf(BasePropsObject& object, ULONG tag) {
  // Opened without create and modify, so looking at the content cannot change it.
  const Opened opened = openStream(object, tag, 0, 0);
  EXPECT_EQ(opened.hr, S_OK) << std::hex << tag;
  return opened.stream ? readAll(opened.stream.get()) : std::string();
}

class PropertyStreamsTest : public TransactFixture {};

// Short values come from the cache, long ones (whose first piece alone is cached) from the
// database; stored UTF-8 text is handed out as UTF-16 or in the ANSI code page.
TEST_F(PropertyStreamsTest, ReadsTextAndBinaryInBothTextForms) {
  const auto writer = openFolder(true, folderId);
  ASSERT_TRUE(writer);
  const std::u16string shortText = u"Gr\u00fc\u00dfe \u00e9t\u00e9";
  std::u16string longText;
  // Each round adds 4 characters, 36000 in all: 72000 bytes as UTF-16, 54000 as the stored UTF-8
  // (2+1+2+1 for a round) and 36000 in the ANSI code page.
  for (int i = 0; i < 9000; ++i) longText += u"\u00e9t\u00e9 ";
  // 70003 bytes; the different ending shows up a value that was cut short.
  const std::string longBinary = std::string(70000, '\x5a') + "end";
  ValueArray values;
  values.text(kCommentW, shortText).binary(kBinary, "\x01\x02\x03");
  ASSERT_EQ(writer->setProps(values.get(), nullptr, false), S_OK);

  const auto reader = openFolder(true, folderId);
  EXPECT_EQ(contentOf(*reader, kCommentW), utf16Bytes(shortText));
  // Split in two because a hex escape takes every hex digit that follows: in one literal the e
  // would become part of \xdf.
  EXPECT_EQ(contentOf(*reader, kCommentA),
            "Gr\xfc\xdf"
            "e \xe9t\xe9");
  EXPECT_EQ(contentOf(*reader, kBinary), "\x01\x02\x03");

  // Stores the long values over the short ones through setStreamProp itself, with no property
  // stream or listener involved.
  for (const auto& [tag, bytes] : {std::pair{kCommentW, utf16Bytes(longText)}, std::pair{kBinary, longBinary}}) {
    ComPtr<IStream> source;
    ASSERT_EQ(StreamUtils::createAdaptiveStream(false, false, source.put()), S_OK);
    writeAll(source.get(), bytes);
    // writeAll left the position at the end, and the store is to take the content from its start.
    StreamUtils::rewindStream(source.get());
    ASSERT_EQ(writer->setStreamProp(tag, source.get()), S_OK);
  }
  // Opened again, so the values come from what was stored and not from an object that read the
  // short ones.
  const auto later = openFolder(true, folderId);
  EXPECT_EQ(contentOf(*later, kCommentW), utf16Bytes(longText));
  std::string ansi;
  for (int i = 0; i < 9000; ++i) ansi += "\xe9t\xe9 ";
  EXPECT_EQ(contentOf(*later, kCommentA), ansi);
  EXPECT_EQ(contentOf(*later, kBinary), longBinary);
}

// Modify alone does not bring a property into being, while create does. Nothing is written by the
// client here: the empty write made while loading is what gives the commit something to store.
TEST_F(PropertyStreamsTest, CreateWithModifyStoresAnEmptyValueAtTheFirstCommit) {
  const auto folder = openFolder(true, folderId);
  EXPECT_EQ(openStream(*folder, kCommentW, 0, 1).hr, MAPI_E_NOT_FOUND);
  const Opened created = openStream(*folder, kCommentW, 1, 1);
  ASSERT_EQ(created.hr, S_OK);
  // Opening with create has stored nothing yet; the row appears with the commit.
  EXPECT_EQ(storedRows(folder->getObjectIdRef().version, kCommentW), 0);
  ASSERT_EQ(created.stream->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(storedRows(folder->getObjectIdRef().version, kCommentW), 1);
  EXPECT_EQ(contentOf(*openFolder(true, folderId), kCommentW), "");
}

TEST_F(PropertyStreamsTest, StreamWithoutModifyRefusesWritesAndStoresNothing) {
  const auto folder = openFolder(true, folderId);
  ValueArray values;
  values.text(kCommentW, u"kept");
  ASSERT_EQ(folder->setProps(values.get(), nullptr, false), S_OK);
  const Opened opened = openStream(*folder, kCommentW, 0, 0);
  ASSERT_EQ(opened.hr, S_OK);
  ULONG written = 0;
  // Refused by the read-only flag that bindStreamToObject set on the storage. The commit after it
  // succeeds, since nothing was changed.
  EXPECT_EQ(opened.stream->Write("lost", 4, &written), STG_E_ACCESSDENIED);
  EXPECT_EQ(opened.stream->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(contentOf(*openFolder(true, folderId), kCommentW), utf16Bytes(u"kept"));
}

// A message's direct-write stream is stored when its client releases it; a folder's is
// stored only by a commit.
TEST_F(PropertyStreamsTest, MessageStreamIsStoredAtReleaseAndFolderStreamIsLost) {
  const Guid messageId = byteGuid(0x61, 1);
  const auto message = openMessage(messageId, saveMessageWithSubject(messageId, u"subject"));
  // Noted before the write, which moves the message to a new version; the later checks need both
  // numbers.
  const std::int64_t committed = message->getObjectIdRef().version;
  {
    // The block ends the stream's life: its release, not a commit, is what stores the body.
    const Opened opened = openStream(*message, kBodyW, 1, 1);
    ASSERT_EQ(opened.hr, S_OK);
    writeAll(opened.stream.get(), utf16Bytes(u"body"));
  }
  EXPECT_NE(message->getObjectIdRef().version, committed);
  EXPECT_EQ(contentOf(*message, kBodyW), utf16Bytes(u"body"));
  EXPECT_EQ(storedRows(committed, kBodyW), 0) << "the committed version stays as it was";

  const auto folder = openFolder(true, folderId);
  {
    // The same steps on a folder, whose stream is not registered with the object, so the release
    // drops the content.
    const Opened opened = openStream(*folder, kCommentW, 1, 1);
    ASSERT_EQ(opened.hr, S_OK);
    writeAll(opened.stream.get(), utf16Bytes(u"lost"));
  }
  EXPECT_EQ(storedRows(folder->getObjectIdRef().version, kCommentW), 0);
  // Opened with STGM_TRANSACTED, a message stream too waits for its commit.
  {
    const Opened opened = openStream(*message, kCommentW, 1, 1, STGM_TRANSACTED);
    ASSERT_EQ(opened.hr, S_OK);
    writeAll(opened.stream.get(), utf16Bytes(u"lost"));
  }
  EXPECT_EQ(storedRows(message->getObjectIdRef().version, kCommentW), 0);
}

// Two writable streams on one property: opening the second must see what the client wrote to the
// first but did not commit.
TEST_F(PropertyStreamsTest, OpeningAPropertyAgainCommitsTheFirstWritableStream) {
  const Guid messageId = byteGuid(0x61, 2);
  const auto message = openMessage(messageId, saveMessageWithSubject(messageId, u"subject"));
  const Opened first = openStream(*message, kBodyW, 1, 1);
  ASSERT_EQ(first.hr, S_OK);
  writeAll(first.stream.get(), utf16Bytes(u"first"));
  const Opened second = openStream(*message, kBodyW, 0, 1);
  ASSERT_EQ(second.hr, S_OK);
  // Also leaves the second stream at its end, so that the next write gives "first again" and not
  // an overwritten start.
  EXPECT_EQ(readAll(second.stream.get()), utf16Bytes(u"first"));
  // So does a read of the property.
  writeAll(second.stream.get(), utf16Bytes(u" again"));
  std::u16string text;
  readOne(*message, kBodyW, &text);
  EXPECT_EQ(text, u"first again");
}

// Shows that the write-back takes the object's lock: the commit must hang while this thread holds
// the group's lock, and finish once it is left.
TEST_F(PropertyStreamsTest, CommitFromAnotherThreadWaitsForTheObjectsLock) {
  const auto folder = openFolder(true, folderId);
  const Opened opened = openStream(*folder, kCommentW, 1, 1);
  ASSERT_EQ(opened.hr, S_OK);
  writeAll(opened.stream.get(), utf16Bytes(u"late"));
  std::future<HRESULT> committed;
  {
    // The guard's block has to end before the long wait below, or the commit could never finish.
    const CLockGuard guard(group->getGroupLock());
    committed = std::async(std::launch::async, [&] { return opened.stream->Commit(STGC_DEFAULT); });
    // A timeout is the expected outcome: the commit is still waiting after 200 ms, and the row
    // count confirms that nothing was stored meanwhile.
    EXPECT_EQ(committed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(storedRows(folder->getObjectIdRef().version, kCommentW), 0);
  }
  ASSERT_EQ(committed.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(committed.get(), S_OK);
  EXPECT_EQ(contentOf(*openFolder(true, folderId), kCommentW), utf16Bytes(u"late"));
}

// Goes through the refusals in the order of the checks: first the arguments, then the interface,
// the property's type, and last the missing value.
TEST_F(PropertyStreamsTest, RefusalsOfOpenProperty) {
  const auto folder = openFolder(true, folderId);
  ComPtr<IUnknown> out;
  EXPECT_EQ(folder->openProperty(kCommentW, IID_IStream, 0, 0, 0, nullptr), E_POINTER);
  EXPECT_EQ(folder->openProperty(kCommentW, IID_IStream, 0, 1, 0, out.put()), E_INVALIDARG);
  EXPECT_EQ(folder->openProperty(kCommentW, IID_IStorage, 0, 0, 0, out.put()), E_NOINTERFACE);
  EXPECT_TRUE(
      lastError(*folder, E_NOINTERFACE).ends_with(L"Interface " + Guid(IID_IStorage).toWString() + L" not supported"));
  // Type 0x0003 is a long integer. It passes the checks of openProperty itself and is refused in
  // loadPropertyToStream.
  EXPECT_EQ(folder->openProperty(0x67020003, IID_IStream, 0, 0, 0, out.put()), E_NOINTERFACE);
  EXPECT_TRUE(lastError(*folder, E_NOINTERFACE).ends_with(L"Type of property 67020003 not supported"));
  // The text is searched for and not compared at its end, because the cache's answer adds a remark
  // after the object's ID that the database's does not.
  EXPECT_EQ(folder->openProperty(kCommentW, IID_IStream, 0, 0, 0, out.put()), MAPI_E_NOT_FOUND);
  EXPECT_NE(lastError(*folder, MAPI_E_NOT_FOUND).find(L"Property 6702001f not found on object " + folderId.toWString()),
            std::wstring::npos);
  // openProperty clears out at its start and fills it last, so a failure leaves it empty.
  EXPECT_FALSE(out);

  const Guid messageId = byteGuid(0x61, 3);
  const auto message = openMessage(messageId, saveMessageWithSubject(messageId, u"subject"));
  message->setReadOnly();
  // Modify is refused on a read-only object before the property is looked up. The same opening
  // without modify gets past that check and fails only because the message has no body.
  EXPECT_EQ(message->openProperty(kBodyW, IID_IStream, 0, 0, 1, out.put()), E_ACCESSDENIED);
  EXPECT_TRUE(lastError(*message, E_ACCESSDENIED).ends_with(L"Attempt to write to read-only object"));
  EXPECT_EQ(message->openProperty(kBodyW, IID_IStream, 0, 0, 0, out.put()), MAPI_E_NOT_FOUND);
}

// A failed write-back fails the client's commit and keeps the content changed, so that
// the next commit stores it.
TEST_F(PropertyStreamsTest, FailedWriteBackFailsTheCommitAndIsTriedAgain) {
  const Guid messageId = byteGuid(0x61, 4);
  const auto message = openMessage(messageId, saveMessageWithSubject(messageId, u"subject"));
  const Opened opened = openStream(*message, kBodyW, 1, 1);
  ASSERT_EQ(opened.hr, S_OK);
  writeAll(opened.stream.get(), utf16Bytes(u"kept"));
  // Makes the write-back fail where it asks for the lock, before anything is stored.
  nested_->acquireAnswer = MAPI_E_NO_ACCESS;
  EXPECT_EQ(opened.stream->Commit(STGC_DEFAULT), MAPI_E_NO_ACCESS);
  EXPECT_EQ(nested_->releases, 0) << "nothing was taken";
  nested_->acquireAnswer = S_OK;
  // No write comes between the two commits, so this one can store the text only if the storage
  // still counts its content as changed.
  EXPECT_EQ(opened.stream->Commit(STGC_DEFAULT), S_OK);
  std::u16string text;
  readOne(*message, kBodyW, &text);
  EXPECT_EQ(text, u"kept");
}

// A stream committed after its COM object went keeps the property object alive and fails
// cleanly where the write needs the owner.
TEST_F(PropertyStreamsTest, StreamCommittedAfterTheOwnerWentFailsCleanly) {
  const Guid messageId = byteGuid(0x61, 5);
  const std::int64_t committed = saveMessageWithSubject(messageId, u"subject");
  auto message = openMessage(messageId, committed);
  Opened opened = openStream(*message, kBodyW, 1, 1);
  ASSERT_EQ(opened.hr, S_OK);
  writeAll(opened.stream.get(), utf16Bytes(u"orphan"));
  // A weak pointer watches the object's life without prolonging it.
  const boost::weak_ptr<BasePropsObject> watched = message;
  message->detachOwner();
  opened_.clear();
  // With the test's own references gone, the listener on the stream's storage is what still holds
  // the object.
  message.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(opened.stream->Commit(STGC_DEFAULT), E_UNEXPECTED);
  EXPECT_EQ(nested_->acquires, 0);
  EXPECT_EQ(storedRows(committed, kBodyW), 0);
  // Releasing the stream ends the whole chain: the storage goes, with it the listener, and with
  // that the last share of the object.
  opened.stream.reset();
  EXPECT_TRUE(watched.expired());
}

// Storing PR_ATTACH_DATA_BIN from a stream removes the attachment's other data kinds.
TEST_F(PropertyStreamsTest, AttachmentDataFromAStreamRemovesTheOtherKinds) {
  const Guid messageId = byteGuid(0x61, 6);
  saveMessageWithSubject(messageId, u"subject");
  const auto attachment = createAttachment(byteGuid(0x71, 1), messageId);
  {
    // The block ends this transaction and its writer before setStreamProp starts a transaction of
    // its own on the same attachment.
    DbTransaction transaction(storeConnection(true));
    StoreProps writer(attachment->getObjectIdRef().version, &transaction, nullptr, nullptr);
    SPropValue value{};
    value.ulPropTag = kAttachStorageData;
    value.Value.bin = {1, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("s"))};
    ASSERT_EQ(writer.storeProp(&value, 2), S_OK);
    transaction.commit();
  }
  // Pretends that the attachment has an embedded object as well, so that the last check can see
  // the write clear it.
  nested_->embedded = true;
  ComPtr<IStream> source;
  ASSERT_EQ(StreamUtils::createAdaptiveStream(false, false, source.put()), S_OK);
  writeAll(source.get(), "data");
  StreamUtils::rewindStream(source.get());
  ASSERT_EQ(attachment->setStreamProp(kAttachDataBin, source.get()), S_OK);
  // Read after the write, which may have moved the attachment to another version.
  const std::int64_t version = attachment->getObjectIdRef().version;
  EXPECT_EQ(storedRows(version, kAttachDataBin), 1);
  EXPECT_EQ(storedRows(version, kAttachStorageData), 0);
  EXPECT_FALSE(nested_->embedded);
}

}  // namespace
