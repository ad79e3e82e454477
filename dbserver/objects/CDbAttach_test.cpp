// The attachment object over a real profile: its data as a compound-file storage and
// as an embedded message, the checks of openProperty with the reservation of the root
// message each road leaves, its refusals and its saves into the message.

#include "dbserver/objects/CDbAttach.h"

#include <gtest/gtest.h>

#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/testing/MessageTreeTesting.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

// Gives each test a message and one writable attachment made in it.
class AttachTest : public MessageTreeFixture {
 protected:
  void SetUp() override {
    MessageTreeFixture::SetUp();
    attach = newAttachment(*message);
    // A fatal failure in SetUp keeps the test body from running, so the tests use the attachment
    // without checking it again.
    ASSERT_TRUE(attach);
  }
  void TearDown() override {
    // The attachment goes before the base fixture tears down the message it was made from.
    attach.reset();
    MessageTreeFixture::TearDown();
  }

  ComPtr<IDbAttach> attach;
};

// Follows a storage from its creation through the saves of attachment and message, then reads it
// back over a second connection. It also draws the line between what was committed before the
// attachment's save and what came after.
TEST_F(AttachTest, StorageIsKeptInTheAttachmentAndOutlivesItsClientReference) {
  // Gives the storage creation something to drop; without this the check for the missing binary
  // data would prove nothing.
  ASSERT_EQ(setBinary(*attach, kAttachDataBin, "bytes"), S_OK);
  EXPECT_FALSE(listed(*attach, kAttachDataObj));
  HRESULT hr = E_FAIL;
  // The two numbers are create and modify, in that order, here and in embeddedOf.
  ComPtr<IStorage> storage = storageOf(*attach, 1, 1, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(binaryProp(*attach, kAttachDataBin), "<missing>") << "the binary data went";
  EXPECT_TRUE(listed(*attach, kAttachDataObj));

  ComPtr<IStorage> inner;
  ASSERT_EQ(storage->CreateStorage(u"Inner", kChildMode, 0, 0, inner.put()), S_OK);
  ASSERT_EQ(writeStream(*inner, u"Deep", "deep content"), S_OK);
  // The nested storage is committed before the outer one, so that the outer commit has its content
  // to carry along.
  ASSERT_EQ(inner->Commit(STGC_DEFAULT), S_OK);
  inner.reset();
  ASSERT_EQ(writeStream(*storage, u"Top", "top content"), S_OK);
  ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
  // 0x2 keeps the object writable after its save; a save without it leaves the object read-only.
  ASSERT_EQ(attach->saveChanges(0x2), S_OK);

  // The client lets go of the attachment: the storage still works. What it commits now
  // goes to a new working version of the attachment, which nobody saves.
  attach.reset();
  ASSERT_EQ(writeStream(*storage, u"Late", "late content"), S_OK);
  ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
  storage.reset();
  // Stores the version the attachment handed over at its own save. That version holds "Top" and
  // "Inner" but not "Late", which was committed afterwards.
  ASSERT_EQ(message->saveChanges(0), S_OK);
  message.reset();

  // With the first message released and another connection opened, the content has to come from
  // what was stored, not from objects still in use.
  ComPtr<IAppConnection> second;
  ASSERT_EQ(connect({}, second), S_OK);
  const ComPtr<IDbMessage> reloaded = openMessage(*second, 0);
  ASSERT_TRUE(reloaded);
  ComPtr<IDbAttach> again;
  ASSERT_EQ(reloaded->openAttach(0, 0, again.put()), S_OK);
  EXPECT_TRUE(listed(*again, kAttachDataObj));
  const ComPtr<IStorage> readOnly = storageOf(*again, 0, 0, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(readStream(*readOnly, u"Top"), "top content");
  EXPECT_EQ(readStream(*readOnly, u"Late"), "<none>") << "written after the attachment's save";
  ComPtr<IStorage> deep;
  // A nested storage has to be opened with STGM_SHARE_EXCLUSIVE even for reading; COM structured
  // storage accepts no other sharing mode for it.
  ASSERT_EQ(readOnly->OpenStorage(u"Inner", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, deep.put()), S_OK);
  EXPECT_EQ(readStream(*deep, u"Deep"), "deep content");
  EXPECT_TRUE(FAILED(writeStream(*readOnly, u"Refused", "x"))) << "read-only";
}

// ---- openProperty: the checks, the results and the reservation each road leaves

enum class Target { writable, readOnly };
// The state of the target's saved children during the open: left alone, emptied, or given an extra
// entry that is not an embedded message.
enum class Content { asIs, none, other };

struct OpenCase {
  const char* name;
  GUID iid;
  ULONG tag;
  int create;
  int modify;
  Target target;
  Content content;
  // The root message is reserved by someone else before the open.
  bool heldBefore;
  HRESULT expected;
  // Null skips the check of the recorded error text.
  const wchar_t* text;
  bool heldAfter;
};

// The upper half, 0x3701, is the property id shared with kAttachDataObj and kAttachDataBin; the
// lower half is the type, and 0 there is PT_UNSPECIFIED.
constexpr ULONG kUnspecified = 0x37010000;

// In this order, on one message: the embedded message's roads first, then the storage
// (its creation drops the embedded message), then the other interfaces.
const OpenCase kOpenCases[] = {
    {"message create without modify", IID_IDbMessage, kAttachDataObj, 1, 0, Target::writable, Content::asIs, false,
     E_INVALIDARG, L"Modify flag is not set when creating embedded message", false},
    {"message create without modify, read-only", IID_IDbMessage, kAttachDataObj, 1, 0, Target::readOnly, Content::asIs,
     false, E_INVALIDARG, L"Modify flag is not set when creating embedded message", false},
    {"message modify, read-only", IID_IDbMessage, kAttachDataObj, 0, 1, Target::readOnly, Content::asIs, false,
     E_ACCESSDENIED, L"Cannot instantiate writable message in read-only attachment", false},
    {"message unspecified type", IID_IDbMessage, kUnspecified, 0, 0, Target::writable, Content::asIs, false,
     E_INVALIDARG, L"Property type must not be PT_UNSPECIFIED", false},
    {"message other tag", IID_IDbMessage, kAttachDataBin, 0, 1, Target::writable, Content::asIs, false, E_NOINTERFACE,
     L"Cannot open property 37010102 as IDbMessage", false},
    {"message read-only, none saved", IID_IDbMessage, kAttachDataObj, 0, 0, Target::readOnly, Content::none, true,
     MAPI_E_NOT_FOUND, L"Embedded message was not found", true},
    {"message read-only, other content", IID_IDbMessage, kAttachDataObj, 0, 0, Target::readOnly, Content::other, true,
     VESK_E_DATABASE, L"Attachment does not contain a single embedded message", true},
    {"message read-only", IID_IDbMessage, kAttachDataObj, 0, 0, Target::writable, Content::asIs, true, S_OK, nullptr,
     true},
    {"message modify", IID_IDbMessage, kAttachDataObj, 0, 1, Target::writable, Content::asIs, false, S_OK, nullptr,
     false},
    {"message create", IID_IDbMessage, kAttachDataObj, 1, 1, Target::writable, Content::asIs, false, S_OK, nullptr,
     false},
    {"message modify, none saved", IID_IDbMessage, kAttachDataObj, 0, 1, Target::writable, Content::none, false,
     MAPI_E_NOT_FOUND, L"Embedded message was not found", false},
    {"storage create without modify", IID_IStorage, kAttachDataObj, 1, 0, Target::readOnly, Content::asIs, false,
     E_INVALIDARG, L"Modify flag is not set when creating IStorage", false},
    {"storage modify, read-only", IID_IStorage, kAttachDataObj, 0, 1, Target::readOnly, Content::asIs, false,
     E_ACCESSDENIED, L"Cannot instantiate writable IStorage in read-only attachment", false},
    {"storage unspecified type", IID_IStorage, kUnspecified, 1, 1, Target::writable, Content::asIs, false, E_INVALIDARG,
     L"Property type must not be PT_UNSPECIFIED", false},
    {"storage other tag", IID_IStorage, kAttachDataBin, 0, 0, Target::writable, Content::asIs, false, E_NOINTERFACE,
     L"Cannot open property 37010102 as IStorage", false},
    {"storage read-only, none stored", IID_IStorage, kAttachDataObj, 0, 0, Target::readOnly, Content::asIs, true,
     MAPI_E_NOT_FOUND, nullptr, true},
    {"storage modify, none stored", IID_IStorage, kAttachDataObj, 0, 1, Target::writable, Content::asIs, false,
     MAPI_E_NOT_FOUND, nullptr, false},
    {"storage create", IID_IStorage, kAttachDataObj, 1, 1, Target::writable, Content::asIs, false, S_OK, nullptr, true},
    {"storage read-only", IID_IStorage, kAttachDataObj, 0, 0, Target::writable, Content::asIs, true, S_OK, nullptr,
     true},
    {"storage modify", IID_IStorage, kAttachDataObj, 0, 1, Target::writable, Content::asIs, false, S_OK, nullptr, true},
    {"stream modify", IID_IStream, kAttachDataBin, 1, 1, Target::writable, Content::asIs, false, S_OK, nullptr, true},
    {"another interface", IID_IDbAttach, kAttachDataObj, 0, 1, Target::writable, Content::asIs, false, E_NOINTERFACE,
     nullptr, false},
};

// Adds a view of the root reservation: the guard comes from the attachment under test, so held()
// sees the very reservation that openProperty takes and releases.
class AttachOpenTest : public AttachTest {
 protected:
  void SetUp() override {
    AttachTest::SetUp();
    // A saved embedded message in the writable attachment, a read-only attachment
    // beside it, both saved into the message, which gives its reservation back.
    const ComPtr<IDbMessage> embedded = embeddedOf(*attach, 1, 1);
    ASSERT_TRUE(embedded);
    ASSERT_EQ(setText(*embedded, kSubject, u"inside"), S_OK);
    // The saves run from the inside out, because each one hands its version to the object above
    // it. A message saved before its attachment would not contain the embedded message.
    ASSERT_EQ(embedded->saveChanges(0), S_OK);
    ASSERT_EQ(attach->saveChanges(0x2), S_OK);
    readOnly = newAttachment(*message);
    // Saving without 0x2 is what turns this second attachment into the read-only target of the
    // table.
    ASSERT_EQ(readOnly->saveChanges(0), S_OK);
    ASSERT_EQ(message->saveChanges(0x2), S_OK);
    guard = CDbAttach::implementation(attach.get())->getGuard();
    // The expected heldAfter values count from an unreserved root, so a reservation left over from
    // the setup would distort them.
    ASSERT_FALSE(held());
  }
  void TearDown() override {
    readOnly.reset();
    guard.reset();
    AttachTest::TearDown();
  }

  // Whether the root message is reserved; the probe leaves it as it was.
  bool held() {
    const HRESULT hr = guard->lockExclusive();
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    // S_FALSE means the reservation was there already and must stay. S_OK means the probe itself
    // has just made it, so it is undone on the next line.
    if (hr != S_OK) return true;
    guard->unlockExclusive();
    return false;
  }

  ComPtr<IDbAttach> readOnly;
  std::shared_ptr<OpenMessageGuard> guard;
};

TEST_F(AttachOpenTest, ChecksResultsAndReservations) {
  ComPtr<IUnknown> out;
  EXPECT_EQ(attach->openProperty(kAttachDataObj, IID_IDbMessage, 0, 0, 0, nullptr), E_POINTER);
  // With modify set, the root is reserved before the null pointer is refused. The check that
  // follows therefore shows that a failed open gives its reservation back.
  EXPECT_EQ(attach->openProperty(kAttachDataObj, IID_IStorage, 0, 1, 1, nullptr), E_POINTER);
  EXPECT_FALSE(held());

  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.name);
    IDbAttach& target = c.target == Target::writable ? *attach : *readOnly;
    // The pointer returned here is a temporary; the reference stays valid because the fixture
    // holds the object throughout the loop.
    CDbAttach& object = *CDbAttach::implementation(&target);
    // A copy, not a reference, since the next lines change the tree in place and the end of the
    // row puts it back.
    const SavedChildrenTree kept = object.getSavedChildren();
    if (c.content == Content::none) object.getSavedChildren().clear();
    // One entry of the attachment type is enough: the children are then no longer a single
    // embedded message, whatever stands beside it.
    if (c.content == Content::other) object.getSavedChildren().addSubobject({testGuid(0x99), 7, 0}, otAttachment);
    if (c.heldBefore) {
      // The rows that reserve beforehand all open without modify. They show that neither a failed
      // nor a successful read-only open gives away a reservation it did not make; S_OK also proves
      // that the row began unreserved.
      ASSERT_EQ(guard->lockExclusive(), S_OK);
    }

    const HRESULT hr = target.openProperty(c.tag, c.iid, 0, c.create, c.modify, out.put());
    EXPECT_EQ(hr, c.expected) << std::hex << hr;
    EXPECT_EQ(SUCCEEDED(hr), static_cast<bool>(out));
    if (c.text != nullptr) {
      EXPECT_TRUE(recorded(target, hr, c.text));
    }
    if (SUCCEEDED(hr) && c.iid == IID_IDbMessage) {
      ComPtr<IDbMessage> opened;
      ASSERT_EQ(out.queryInterface(IID_IDbMessage, opened.putVoid()), S_OK);
      // isReadOnly answers yes with S_OK and no with S_FALSE. Both are success codes, so the exact
      // value has to be compared.
      EXPECT_EQ(opened->isReadOnly(), c.modify != 0 ? S_FALSE : S_OK);
    }
    // Released before the probe, so a true heldAfter means that the reservation outlasts the
    // object that needed it, as it does for a writable storage or stream.
    out.reset();
    EXPECT_EQ(held(), c.heldAfter);

    // Clears the reservation for the next row, whose own lockExclusive must be able to answer
    // S_OK.
    if (held()) guard->unlockExclusive();
    // Only rows that altered the children are put back. In the others the effect of the open
    // stays, so the embedded message dropped by "storage create" is still gone in the rows after
    // it.
    if (c.content != Content::asIs) object.getSavedChildren() = kept;
  }
}

// A new embedded message stays invisible to an open without create until it is saved;
// then the earlier one is out of reach.
TEST_F(AttachOpenTest, NewEmbeddedMessageReplacesTheSavedOneAtItsSave) {
  const ComPtr<IDbMessage> created = embeddedOf(*attach, 1, 1);
  ASSERT_TRUE(created);
  ASSERT_EQ(setText(*created, kSubject, u"replacement"), S_OK);
  EXPECT_EQ(textProp(*embeddedOf(*attach, 0, 0), kSubject), L"inside");
  // Opened before the replacement is saved, so this object is bound to the entry which that save
  // then takes away.
  const ComPtr<IDbMessage> old = embeddedOf(*attach, 0, 1);
  ASSERT_EQ(created->saveChanges(0x2), S_OK);
  EXPECT_EQ(textProp(*embeddedOf(*attach, 0, 0), kSubject), L"replacement");

  // The old one's save finds its entry replaced.
  ASSERT_EQ(setText(*old, kSubject, u"too late"), S_OK);
  EXPECT_EQ(old->saveChanges(0), MAPI_E_OBJECT_DELETED);
  EXPECT_TRUE(recorded(*old, MAPI_E_OBJECT_DELETED, L"Subobject (embedded message) was deleted"));
  // The refused save must leave the replacement untouched, so the error code alone is not enough.
  EXPECT_EQ(textProp(*embeddedOf(*attach, 0, 0), kSubject), L"replacement");
}

TEST_F(AttachOpenTest, StorageCreationDropsTheSavedEmbeddedMessage) {
  // Shows that there was an embedded message to drop, which gives the opposite check after the
  // creation its meaning.
  EXPECT_TRUE(CDbAttach::implementation(attach.get())->hasEmbeddedMessage());
  // The storage is let go at the end of this statement with no explicit commit. The drop belongs
  // to the creation, so it does not wait for a commit or a save.
  ASSERT_TRUE(storageOf(*attach, 1, 1));
  EXPECT_FALSE(CDbAttach::implementation(attach.get())->hasEmbeddedMessage());
  // Starts as a success so that the expected error can only come from the call.
  HRESULT hr = S_OK;
  EXPECT_FALSE(embeddedOf(*attach, 0, 0, &hr));
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  EXPECT_TRUE(listed(*attach, kAttachDataObj)) << "the storage is listed";
}

// Of two attachment objects on one saved attachment, the second to save meets the
// first one's save unless it forces its own.
TEST_F(AttachTest, SecondObjectOnOneAttachmentMeetsTheFirstOnesSave) {
  // Both saves are needed before the message has a saved attachment that can be opened twice.
  ASSERT_EQ(attach->saveChanges(0), S_OK);
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  ComPtr<IDbAttach> first;
  ComPtr<IDbAttach> second;
  // 0x1 asks for a writable object, which the S_FALSE below confirms; the open with 0 at the end
  // of the test gives a read-only one.
  ASSERT_EQ(message->openAttach(0, 0x1, first.put()), S_OK);
  ASSERT_EQ(message->openAttach(0, 0x1, second.put()), S_OK);
  EXPECT_EQ(first->isReadOnly(), S_FALSE);
  ASSERT_EQ(setText(*first, kAttachFilename, u"first.txt"), S_OK);
  // Both objects are changed before either is saved, so the second still builds on the version
  // that the first one's save replaces.
  ASSERT_EQ(setText(*second, kAttachFilename, u"second.txt"), S_OK);
  ASSERT_EQ(first->saveChanges(0x2), S_OK);
  EXPECT_EQ(second->saveChanges(0x2), MAPI_E_OBJECT_CHANGED);
  EXPECT_TRUE(recorded(*second, MAPI_E_OBJECT_CHANGED, L"Subobject (attachment) was changed since open"));
  // 0x4 forces the save over the newer version, and the later text wins: the attachment ends up
  // with second.txt.
  EXPECT_EQ(second->saveChanges(0x4), S_OK);
  EXPECT_EQ(second->isReadOnly(), S_OK) << "saved without 0x2";

  ComPtr<IDbAttach> saved;
  // The message is not saved again in between: openAttach already finds the version that the
  // attachment's save handed to it.
  ASSERT_EQ(message->openAttach(0, 0, saved.put()), S_OK);
  EXPECT_EQ(textProp(*saved, kAttachFilename), L"second.txt");
  EXPECT_EQ(saved->isReadOnly(), S_OK);
}

TEST_F(AttachTest, ChangeListsAreRefused) {
  SPropTagArray* changed = nullptr;
  EXPECT_EQ(attach->getChangedPropList(&changed, nullptr), MAPI_E_NO_SUPPORT);
  // The recorded text is the method's name followed by the refusal's own words, so both strings
  // passed to refuseUnsupported are checked.
  EXPECT_TRUE(recorded(*attach, MAPI_E_NO_SUPPORT,
                       L"CDbAttach::AS_getChangedPropList: getChangedPropList cannot be used in attachment"));
  EXPECT_EQ(attach->clearChangedPropList(0, 0, 0), MAPI_E_NO_SUPPORT);
  EXPECT_TRUE(recorded(*attach, MAPI_E_NO_SUPPORT,
                       L"CDbAttach::AS_clearChangedPropList: clearChangedPropList cannot be used in attachment"));
  // Starting from otUnknown shows that the call fills in the type, and that the refusals before it
  // leave the object usable.
  _ObjectType type = otUnknown;
  EXPECT_EQ(attach->getType(&type), S_OK);
  EXPECT_EQ(type, otAttachment);
}

}  // namespace
