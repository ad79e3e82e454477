/*
 * Sets up a store with two folders and gives tests short ways to create, open, change and observe
 * messages and their sub-objects. The free helpers write and read single values through
 * IDbMapiProps; TestAttach and CountingMessage build real objects bound to a parent's keys; the
 * fixture owns the connections' folder and the subscriptions. Helpers check with EXPECT, so after
 * a failure they go on and may return an empty pointer. Sub-objects need a message that already
 * exists, and subscriptions last until TearDown.
 */
#pragma once
// Test support for the message object and the nested parts: a store with a folder served
// through a soft and a hard connection, message properties written and read through
// IDbMapiProps, a minimal sub-object (an attachment kind over the attachment property
// object, saving into its parent through the nested child part) and a message whose
// parent hooks count their calls.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/CDbNestedChild.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/props/AttachPropsObject.h"
#include "dbserver/props/MessagePropsObject.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"

namespace vesk::testing {

// The low 16 bits of a MAPI tag give the value type: 001F is a Unicode string, to be written with
// setText, and 0003 a 32-bit integer, for setLong.
inline constexpr ULONG kPrSubject = 0x0037001F;
inline constexpr ULONG kPrImportance = 0x00170003;
inline constexpr ULONG kPrAttachFilename = 0x3704001F;

// Returns only the overall result. Problems reported for the single property are freed unread, so
// a test that depends on the value has to read it back.
inline HRESULT setText(IDbMapiProps& object, ULONG tag, const std::wstring& text) {
  // A local copy, because the property needs a writable pointer to 16-bit characters, and it has
  // to live until setProps returns. Each wide character becomes one 16-bit unit, so the text
  // should stay within the Basic Multilingual Plane.
  std::u16string value(text.begin(), text.end());
  SPropValue prop{};
  prop.ulPropTag = tag;
  prop.Value.lpszW = reinterpret_cast<LPWSTR>(value.data());
  _SPropValueArray values{1, &prop};
  SPropProblemArray* problems = nullptr;
  const HRESULT hr = object.setProps(&values, &problems);
  if (problems != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(problems);
  return hr;
}

inline HRESULT setLong(IDbMapiProps& object, ULONG tag, long number) {
  // Zeroed first, so the fields not set here hold no stray data.
  SPropValue prop{};
  prop.ulPropTag = tag;
  prop.Value.l = number;
  _SPropValueArray values{1, &prop};
  SPropProblemArray* problems = nullptr;
  const HRESULT hr = object.setProps(&values, &problems);
  if (problems != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(problems);
  return hr;
}

// If getId fails, the test is marked as failed and the id is whatever the call left in the zeroed
// GUID.
inline Guid idOf(IDbMapiProps& object) {
  GUID id{};
  EXPECT_EQ(object.getId(&id), S_OK);
  return Guid(id);
}

// The cast is written out because brace initialization refuses a narrowing conversion.
inline ObjectKey keyOf(const VersionedId& id) { return {id.id, static_cast<std::uint64_t>(id.version), id.storeBase}; }

// A sub-object of the attachment kind: its saveChanges is the nested child's.
class TestAttach : public CDbMapiPropsImpl<IDbMapiProps>, public CDbNestedChild {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() { return std::array{comInterface<TestAttach, IDbMapiProps>()}; }

  // The lock has to be chosen in the constructor, since FinalConstruct passes it on to the
  // property object.
  TestAttach() { objectLock_ = getNestedLock(); }
  // Both base parts get the same property object, so what is set through IDbMapiProps is what the
  // nested child part saves.
  HRESULT FinalConstruct() {
    auto props = boost::make_shared<AttachPropsObject>(objectLock_);
    setPropsObject(props);
    setNestedProps(props);
    return S_OK;
  }
  void FinalRelease() { releaseInnerObjects(); }

  SqlClient::IStatementPtr createShadow(const Guid& newId, const Guid& rootId, DbTransaction& transaction) override {
    return transaction.dbProc_create_shadow_attach(newId, rootId);
  }
  std::uint32_t getObjectTypeCode() const override { return otAttachment; }

  // A sub-object of the message sharing its guard, not yet bound.
  static ComPtr<TestAttach> make(CDbMessage& message) {
    // The object still has no key and no parent when this returns; create and open supply them. It
    // is initialized as writable, from the message's own property object.
    ComPtr<ComObject<TestAttach>> made;
    EXPECT_EQ(ComObject<TestAttach>::create(made), S_OK);
    ComPtr<TestAttach> child(static_cast<TestAttach*>(made.get()));
    child->setGuard(message.getGuard());
    EXPECT_EQ(child->getPropsObject()->init(static_cast<IDbMapiProps*>(child.get()), *message.getPropsObject(), false,
                                            otAttachment),
              S_OK);
    return child;
  }
  // A new sub-object created in the message.
  static ComPtr<TestAttach> create(CDbMessage& message, const Guid& id) {
    ComPtr<TestAttach> child = make(message);
    const BasePropsObject& parent = *message.getPropsObject();
    std::int32_t number = 0;
    // The message's id serves as the root id, and its cached write transaction is handed on, so
    // the sub-object belongs to the work the message has in progress. The number starts at 0 so
    // that the check below shows one was really assigned.
    child->createInDatabase(id, keyOf(parent.getObjectIdRef()), parent.getObjectIdRef().id,
                            keyOf(parent.getStoreIdRef()), parent.getCachedWriteTransaction(), &number);
    EXPECT_GT(number, 0);
    child->setParent(&message);
    return child;
  }
  // The sub-object as saved into the message (or at the version given).
  static ComPtr<TestAttach> open(CDbMessage& message, const Guid& id, std::int64_t version = 0) {
    ComPtr<TestAttach> child = make(message);
    const BasePropsObject& parent = *message.getPropsObject();
    const SavedChildrenTree& saved = message.getSavedChildren();
    // Version 0 means the one the message has saved: open(message, id) looks it up in the saved
    // tree, while open(message, id, 42) binds to version 42.
    const ObjectKey key{id, version != 0 ? static_cast<std::uint64_t>(version) : saved.getSubobjectVersion(id),
                        parent.getObjectIdRef().storeBase};
    child->bindToDatabase(key, keyOf(parent.getObjectIdRef()), parent.getObjectIdRef().id,
                          keyOf(parent.getStoreIdRef()));
    // The subtree is looked up by id alone, so it is the one currently saved even when an explicit
    // version was asked for.
    child->setSavedChildren(saved.getSubtree(id));
    child->setParent(&message);
    return child;
  }

 protected:
  HRESULT AS_saveChanges(ULONG flags) override { return doSaveChanges(flags); }
};

// A message whose parent hooks count their calls.
class CountingMessage : public CDbMessage {
 public:
  // A new message in the folder, as the folder's maker makes one.
  static ComPtr<CountingMessage> create(IDbFolder& folder, const Guid& id) {
    ComPtr<ComObject<CountingMessage>> made;
    EXPECT_EQ(ComObject<CountingMessage>::create(made), S_OK);
    ComPtr<CountingMessage> message(static_cast<CountingMessage*>(made.get()));
    // Goes from the interface to the implementing class, because the new message needs the
    // folder's property object and key.
    const ComPtr<CDbFolder> parent = CDbFolder::implementation(&folder);
    const BasePropsObject& folderProps = *parent->getPropsObject();
    EXPECT_EQ(message->getPropsObject()->init(static_cast<IDbMessage*>(message.get()), folderProps, false, otMessage),
              S_OK);
    const VersionedId& folderId = folderProps.getObjectIdRef();
    EXPECT_EQ(message->createInDatabase(id, keyOf(folderId), folderId.storeBase, 0x7, false), S_OK);
    return message;
  }

  // The counts run from the object's creation and are not reset, so a test with several steps
  // compares differences.
  int newSaved = 0;
  int existingSaved = 0;

 protected:
  // These replace the base class's hooks without calling them, so whatever CDbMessage does there
  // does not happen for this class.
  void onNewSubobjectSaved(const ObjectKey&, std::uint32_t) override { ++newSaved; }
  void onExistingSubobjectSaved(const ObjectKey&, std::uint32_t) override { ++existingSaved; }
};

class MessageObjectFixture : public StoreConnectionFixture {
 protected:
  // The base class comes first because the folders are made in its store and opened through its
  // soft connection; a folder must be stored before it can be opened.
  void SetUp() override {
    StoreConnectionFixture::SetUp();
    makeFolder(folderId, "Inbox");
    makeFolder(otherFolderId, "Other");
    folder = openFolder(*soft, folderId);
  }
  // Runs in the reverse order: subscriptions end and the folder is released while the base class's
  // connections and store still exist.
  void TearDown() override {
    for (const auto& [engine, cookie] : subscriptions_) engine->unsubscribe(cookie);
    subscriptions_.clear();
    folder.reset();
    StoreConnectionFixture::TearDown();
  }

  ComPtr<IDbFolder> openFolder(IAppConnection& connection, const Guid& id, ULONG mode = 0x1) {
    ComPtr<IDbFolder> opened;
    EXPECT_EQ(connection.openFolder(id, storeId, mode, opened.put()), S_OK);
    return opened;
  }
  // With a null id, null is passed on and the folder is left to choose one. A given id is copied,
  // because createMessage takes a pointer it could write through.
  ComPtr<IDbMessage> createMessage(IDbFolder& in, ULONG flags = 0, const Guid* id = nullptr) {
    ComPtr<IDbMessage> made;
    GUID given = id != nullptr ? GUID(*id) : GUID{};
    EXPECT_EQ(in.createMessage(id != nullptr ? &given : nullptr, 0, flags, made.put()), S_OK);
    return made;
  }
  // Tests of refused opens pass the expected error; the object then stays empty, the query is
  // skipped and the result is an empty pointer.
  ComPtr<IDbMessage> openMessage(IAppConnection& connection, const Guid& id, ULONG mode, HRESULT expected = S_OK) {
    ComPtr<IDbMapiProps> object;
    EXPECT_EQ(connection.openObject(id, storeId, mode, object.put()), expected);
    ComPtr<IDbMessage> message;
    if (object) {
      EXPECT_EQ(object->QueryInterface(IID_IDbMessage, message.putVoid()), S_OK);
    }
    return message;
  }
  // A sink of the key's notifications, delivered at once.
  ComPtr<ComObject<RecordingAdviseSink>> subscribe(const std::string& key) {
    ComPtr<IDbNotificationEngine> engine;
    EXPECT_EQ(hard->getNotificationEngine(engine.put()), S_OK);
    ComPtr<ComObject<RecordingAdviseSink>> sink;
    ComObject<RecordingAdviseSink>::create(sink);
    unsigned long long cookie = 0;
    EXPECT_EQ(engine->subscribe(key.c_str(), 0xFFFFFFFF, sink.get(), 1, &cookie), S_OK);
    // Kept with its engine, since a cookie can only be given back to the engine that issued it.
    subscriptions_.emplace_back(engine, cookie);
    return sink;
  }
  // The objects of the sink's events of a type.
  static std::vector<Guid> eventsOf(RecordingAdviseSink& sink, ULONG type) {
    // Flattens the calls in the order they came and keeps duplicates: a call with two matching
    // records followed by one with a single match gives three ids.
    std::vector<Guid> ids;
    for (const auto& call : sink.calls()) {
      for (const auto& record : call.records) {
        if (record.eventType == type) ids.push_back(record.entryId.getObjectGuid());
      }
    }
    return ids;
  }
  // The versions of the visible children of the message's visible version.
  std::vector<std::int64_t> storedChildVersions(const Guid& messageId) {
    // A child points to its parent by version, not by id. With the message visible at version 10,
    // visible rows 11 and 12 whose parent_version is 10 give {11, 12}; children of an older
    // version 9 are left out. The inequality drops the message's own row should it name itself as
    // parent.
    const auto transaction = storeTransaction();
    const SqlClient::IStatementPtr statement = sqlClientUtils::bindAndExecute(
        transaction->prepare("select c.object_version from object c join object_visible_view m on "
                             "c.parent_version = m.object_version where m.id = ? and c.is_visible = 'T' and "
                             "c.object_version <> m.object_version order by c.object_version"),
        messageId);
    std::vector<std::int64_t> versions;
    while (statement->Fetch()) {
      std::int64_t version = 0;
      sqlClientUtils::getNotNull(statement, "object_version", version, E_FAIL);
      versions.push_back(version);
    }
    transaction->commit();
    return versions;
  }

  Guid folderId = testGuid(0x60);
  Guid otherFolderId = testGuid(0x61);
  ComPtr<IDbFolder> folder;

 private:
  // Holds a reference to each engine, which keeps it alive until TearDown has unsubscribed.
  std::vector<std::pair<ComPtr<IDbNotificationEngine>, unsigned long long>> subscriptions_;
};

}  // namespace vesk::testing
