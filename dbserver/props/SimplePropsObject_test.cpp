// The base and simple property objects over a folder of a real connection group: set-up
// and identity, transactions by kind on read-only objects, the cached write transaction,
// the existence and write checks, the server-owned property helpers, the change counter
// and an owner that goes before its property object.

#include "dbserver/props/SimplePropsObject.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "comsupport/IDbMapiProps.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "platform/com/Apartment.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

// Type 0x0014 is PT_I8, a 64-bit integer, under id 0xAF26.
constexpr ULONG kObjectChanged64 = 0xAF260014;
constexpr ULONG kComment = 0x6701001F;  // a property a new folder does not have

// A property object of a folder, or of another kind with that kind's traits.
class TestPropsObject : public SimplePropsObject {
 public:
  // The kind chooses the property traits only; init receives the object type separately, so a test
  // has to pass the same kind to both.
  TestPropsObject(const CLock& lock, int kind = otFolder)
      : SimplePropsObject(&PropertySetTraits::forObjectType(static_cast<std::uint32_t>(kind)), lock) {}
};

// The COM object that owns a property object; its last release detaches it.
class OwnerDouble : public ComObjectRoot, public vesk::testing::DbMapiPropsDefaults {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<OwnerDouble, IDbMapiProps>()}; }
  // The tests need the owner for its identity and lifetime, not for its properties.
  HRESULT getProps(SPropTagArray*, _SPropValueArray**) override { return MAPI_E_NO_SUPPORT; }
  void FinalRelease() {
    // owned is empty except in the test of a departed owner, hence the check.
    if (owned) owned->detachOwner();
  }
  boost::shared_ptr<BasePropsObject> owned;
};

// Opens property objects over the folder that AccessorFixture provides. The owner and the
// connections are members, so they outlast the property objects that a test body holds as locals.
class SimplePropsObjectTest : public AccessorFixture {
 protected:
  void SetUp() override {
    // The property objects' stream convertor is a COM object.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    AccessorFixture::SetUp();
    ASSERT_EQ(ComObject<OwnerDouble>::create(owner_), S_OK);
  }
  void TearDown() override {
    // Reverse order of SetUp: the base fixture is taken down while COM is still initialized.
    AccessorFixture::TearDown();
    // Balances CoInitializeEx. Without it the next SetUp on this thread would get S_FALSE and fail
    // its check for S_OK.
    CoUninitialize();
  }

  // A folder object on a connection of the role, set up from the folder's row.
  boost::shared_ptr<TestPropsObject> openFolder(bool soft, bool readOnly, const Guid& id) {
    auto object = boost::make_shared<TestPropsObject>(group->getGroupLock());
    connections_.push_back(connection(soft));
    // init has to come first, because it supplies the owner, connection and store with which the
    // object opens the transaction below. The object's own ids are still unset after it.
    object->init(owner_.get(), connections_.back()->identity(), storeId, readOnly, otFolder);
    const auto transaction = object->getTransaction(TransactionKind::read);
    // Fills in the object and store identity from the folder's row; before this step getId and
    // getStoreId answer E_FAIL.
    object->setupObjectFromDatabase(object->loadObjectLoadInfo(id, *transaction));
    object->commitTransaction(*transaction);
    return object;
  }

  // The number of stored values of the property of the version, read on a connection of
  // its own.
  std::int64_t storedCount(std::int64_t version, ULONG tag) {
    // A separate connection sees committed data only, so the count tells whether a write has
    // really been committed, not merely issued.
    DbTransaction reader(storeConnection(true));
    auto statement =
        reader.prepare("select count(*) from PROPERTY_BY_VERSION_BARE_VIEW where OBJECT_VERSION = ? and PROP_ID = ?");
    sqlClientUtils::setParam(statement, 1, version);
    // The view is searched by the 16-bit id without the type: 0x6701001F is looked up as 0x6701.
    sqlClientUtils::setParam(statement, 2, static_cast<std::int32_t>(PROP_ID(tag)));
    statement->Execute();
    std::int64_t count = -1;
    // A failed read gives -1, which matches neither of the counts 0 and 1 that the tests expect,
    // so it cannot pass for an empty result.
    if (!statement->Fetch() || statement->Get(1, count)) return -1;
    return count;
  }

  // The property points into the caller's string and copies nothing, so the string must outlive
  // it.
  static SPropValue text(ULONG tag, std::u16string& value) {
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.lpszW = value.data();
    return prop;
  }

  ComPtr<ComObject<OwnerDouble>> owner_;
  std::vector<ComPtr<ComObject<AppConnectionDouble>>> connections_;
};

TEST_F(SimplePropsObjectTest, SetUpGivesTheIdentity) {
  const auto folder = openFolder(true, false, folderId);
  GUID id{};
  EXPECT_EQ(folder->getId(&id), S_OK);
  EXPECT_EQ(Guid(id), folderId);
  EXPECT_EQ(folder->getStoreId(&id), S_OK);
  EXPECT_EQ(Guid(id), storeId);
  EXPECT_EQ(folder->getStoreIdRef().version, storeVersion);
  EXPECT_EQ(folder->getParentId(&id), S_OK);
  EXPECT_EQ(Guid(id), rootId);
  int type = -1;
  EXPECT_EQ(folder->getType(&type), S_OK);
  EXPECT_EQ(type, otFolder);
  EXPECT_EQ(folder->getNamespaceId(), namespaceId);
  EXPECT_EQ(folder->getAccess(), kDefaultObjectAccess);

  IAppConnection* connection = nullptr;
  EXPECT_EQ(folder->getConnection(nullptr), E_POINTER);
  ASSERT_EQ(folder->getConnection(&connection), S_OK);
  ASSERT_NE(connection, nullptr);
  // The connection comes back as a counted reference that the caller has to release.
  reinterpret_cast<IUnknown*>(connection)->Release();
  EXPECT_EQ(folder->getParentId(nullptr), E_POINTER);
  // The null pointer is both returned as E_POINTER and recorded with a message on the object.
  EXPECT_NE(lastError(*folder, E_POINTER).find(L"parentObjectId pointer is NULL"), std::wstring::npos);

  // The kind's modified event.
  DbNotificationList list;
  const auto transaction = folder->getTransaction(TransactionKind::read);
  // Collecting puts the event into the list given; the folder itself need not have been changed.
  folder->collectModifyEvent(*transaction, list);
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list.begin()->objectId, folderId);
  EXPECT_EQ(list.begin()->eventType, dbEvent::modified);
}

TEST_F(SimplePropsObjectTest, IdsBeforeSetUpAndAMismatchedRow) {
  // Made as a message on purpose, so that the folder row loaded further down does not fit its
  // kind.
  auto object = boost::make_shared<TestPropsObject>(group->getGroupLock(), otMessage);
  const auto double_ = connection(true);
  // A null owner is refused by raising. The same object is then initialized normally, so the
  // refused call must leave it usable.
  EXPECT_EQ(raisedBy([&] { object->init(nullptr, double_->identity(), storeId, false, otMessage); }).hr, E_INVALIDARG);
  object->init(owner_.get(), double_->identity(), storeId, false, otMessage);
  GUID id{};
  EXPECT_EQ(object->getId(nullptr), E_POINTER);
  // Unlike getParentId, getId records no message for a null pointer.
  EXPECT_EQ(lastError(*object, E_POINTER), L"");
  EXPECT_EQ(object->getId(&id), E_FAIL);
  const std::wstring recorded = lastError(*object, E_FAIL);
  EXPECT_NE(recorded.find(L"BasePropsObject::getId"), std::wstring::npos) << recorded;
  EXPECT_NE(recorded.find(L"Attempt to use uninitialized myObjectId"), std::wstring::npos) << recorded;
  // init was given a store id, yet getStoreId still fails: its value comes from the object's row,
  // not from init.
  EXPECT_EQ(object->getStoreId(&id), E_FAIL);
  EXPECT_NE(lastError(*object, E_FAIL).find(L"Attempt to use uninitialized myStoreId"), std::wstring::npos);

  const auto transaction = object->getTransaction(TransactionKind::read);
  // Loading does not compare kinds, so the folder row arrives intact; the mismatch is raised when
  // the object is set up from it.
  const ObjectLoadInfo row = object->loadObjectLoadInfo(folderId, *transaction);
  const Raised raised = raisedBy([&] { object->setupObjectFromDatabase(row); });
  EXPECT_EQ(raised.hr, MAPI_E_INVALID_OBJECT);
  EXPECT_NE(
      raised.message.find("Trying to open object id=" + folderId.toString() + " as type me, type in database is fo"),
      std::string::npos)
      << raised.message;
  // A refused row must leave both ids unset, or the object could go on to address a folder as if
  // it were a message.
  EXPECT_FALSE(object->getObjectIdRef().id.isSet());
  EXPECT_FALSE(object->getStoreIdRef().id.isSet());
}

TEST_F(SimplePropsObjectTest, TransactionKindsOnAReadOnlyObject) {
  const auto folder = openFolder(true, true, folderId);
  EXPECT_TRUE(folder->isReadOnly());
  EXPECT_TRUE(folder->newTransaction(TransactionKind::read)->isReadOnly());
  // On a read-only object the write and clientWrite kinds quietly yield read-only transactions;
  // forcedWrite is the one that stays writable.
  EXPECT_TRUE(folder->newTransaction(TransactionKind::write)->isReadOnly());
  EXPECT_TRUE(folder->newTransaction(TransactionKind::clientWrite)->isReadOnly());
  EXPECT_FALSE(folder->newTransaction(TransactionKind::forcedWrite)->isReadOnly());
  // Same connection role but a writable object: the restriction above comes from the object's
  // flag, not from the connection.
  EXPECT_FALSE(openFolder(true, false, folderId)->newTransaction(TransactionKind::write)->isReadOnly());

  // Getting the transaction succeeds even here. The refusal comes from
  // ensureWritableObjectVersion, which is why writers have to call it.
  const auto transaction = folder->getTransaction(TransactionKind::clientWrite);
  const Raised raised = raisedBy([&] { folder->ensureWritableObjectVersion(*transaction, false); });
  EXPECT_EQ(raised.hr, E_ACCESSDENIED);
  EXPECT_NE(raised.message.find("Attempt to write to read-only object"), std::string::npos);

  // A child of a read-only parent is read-only, and gets the parent's store.
  auto child = boost::make_shared<TestPropsObject>(group->getGroupLock());
  // Passes false for read-only, yet the child comes out read-only because the parent's state
  // prevails.
  EXPECT_EQ(child->init(owner_.get(), *folder, false, otFolder), S_OK);
  EXPECT_TRUE(child->isReadOnly());
  EXPECT_EQ(child->getAccessorStoreId(), storeId);

  // Releasing without a prior createCachedWriteTransaction is a caller's error and raises E_FAIL.
  const Raised none = raisedBy([&] { folder->commitAndReleaseCachedWriteTransaction(); });
  EXPECT_EQ(none.hr, E_FAIL);
  EXPECT_NE(none.message.find("There is no cached transaction: this method shouldn't have been called"),
            std::string::npos);
}

TEST_F(SimplePropsObjectTest, TheCachedWriteTransactionIsSeenByOthersOnlyOnceReleased) {
  // Opened read-only, yet the cached transaction made below is writable.
  const auto folder = openFolder(false, true, folderId);
  const std::int64_t version = folder->getObjectIdRef().version;
  const auto cached = folder->createCachedWriteTransaction();
  EXPECT_TRUE(folder->hasCachedWriteTransaction());
  // While a transaction is cached it is handed out for whatever kind is asked, so this read
  // request receives the writable one.
  const auto handedOut = folder->getTransaction(TransactionKind::read);
  EXPECT_EQ(handedOut, cached);
  EXPECT_FALSE(handedOut->isReadOnly());

  std::u16string comment = u"cached";
  const SPropValue value = text(kComment, comment);
  EXPECT_EQ(storedCount(version, kComment), 0);
  EXPECT_EQ(folder->storeProp(version, &value, *handedOut, 2), S_OK);
  // Committing the cached transaction through the ordinary call does not make it final. The other
  // connection still counts 0 values afterwards, and 1 only after
  // commitAndReleaseCachedWriteTransaction.
  folder->commitTransaction(*handedOut);
  EXPECT_EQ(storedCount(version, kComment), 0);

  // A child made now shares the transaction, and a failed attempt is not tried again.
  auto child = boost::make_shared<TestPropsObject>(group->getGroupLock());
  EXPECT_EQ(child->init(owner_.get(), *folder, false, otFolder), S_OK);
  EXPECT_EQ(child->getCachedWriteTransaction(), cached);
  int attempts = 0;
  // The raised VESK_E_BUSY comes back as the returned HRESULT instead of leaving the call as an
  // exception.
  EXPECT_EQ(child->runWriteAttempts(TransactionKind::write, __FILE__, __LINE__, "test",
                                    [&](DbTransaction&) {
                                      ++attempts;
                                      raiseHResult(VESK_E_BUSY, __FILE__, __LINE__, "test");
                                    }),
            VESK_E_BUSY);
  EXPECT_EQ(attempts, 1);
  // The child gives up its share before the folder commits and releases the transaction.
  child->setCachedWriteTransaction({});

  folder->commitAndReleaseCachedWriteTransaction();
  EXPECT_FALSE(folder->hasCachedWriteTransaction());
  EXPECT_EQ(storedCount(version, kComment), 1);
}

TEST_F(SimplePropsObjectTest, ADeletedFolderIsRefusedBeforeItsReadOnlyState) {
  const auto folder = openFolder(false, true, folderId);
  {
    // Deletes the folder on another connection while the property object is open, so the object
    // still holds the id and version of a row that is gone.
    DbTransaction transaction(storeConnection(false));
    auto statement = transaction.prepareDeleteFolder(true, true, folderId, rootId);
    statement.execute();
    HRESULT result = S_OK;
    // Fetches to the end before looking at result, so that an error reported by a later row is not
    // missed.
    while (statement.fetch(result)) {
    }
    ASSERT_EQ(result, S_OK);
    transaction.commit();
  }
  // Opened after the deletion is committed, so that its reads find the folder gone.
  const auto transaction = folder->getTransaction(TransactionKind::read);
  const std::string text = "Attempt to use a deleted object with id=" + folderId.toString() +
                           ", version=" + std::to_string(folder->getObjectIdRef().version);
  // The folder was opened read-only, so a write check that looked at that flag first would give
  // E_ACCESSDENIED. Both calls have to report the deletion, with the id and version in the
  // message.
  for (const auto& use :
       std::vector<std::function<void()>>{[&] { folder->ensureObjectExists(*transaction); },
                                          [&] { folder->ensureWritableObjectVersion(*transaction, true); }}) {
    const Raised raised = raisedBy(use);
    EXPECT_EQ(raised.hr, MAPI_E_OBJECT_DELETED);
    EXPECT_NE(raised.message.find(text), std::string::npos) << raised.message;
  }
}

TEST_F(SimplePropsObjectTest, ServerOwnedPropertiesAreTheSynchronizatorsAlone) {
  const auto soft = openFolder(true, false, folderId);
  const auto hard = openFolder(false, false, folderId);
  const std::int64_t version = hard->getObjectIdRef().version;
  std::u16string comment = u"server";
  const SPropValue value = text(kComment, comment);
  {
    const auto transaction = soft->getTransaction(TransactionKind::clientWrite);
    EXPECT_EQ(soft->storeServerOwnedProp(&value, *transaction), MAPI_E_COMPUTED);
    // The folder has no such property at this point, so E_ACCESSDENIED instead of MAPI_E_NOT_FOUND
    // shows that the right is checked before the value is looked up.
    EXPECT_EQ(soft->deleteServerOwnedProp(kComment, *transaction), E_ACCESSDENIED);
  }
  {
    const auto transaction = hard->getTransaction(TransactionKind::write);
    EXPECT_EQ(hard->storeServerOwnedProp(&value, *transaction), S_OK);
    hard->commitTransaction(*transaction);
  }
  EXPECT_EQ(storedCount(version, kComment), 1);
  {
    const auto transaction = hard->getTransaction(TransactionKind::write);
    EXPECT_EQ(hard->deleteServerOwnedProp(kComment, *transaction), S_OK);
    // The second deletion runs in the same transaction and already sees the effect of the first,
    // before any commit.
    EXPECT_EQ(hard->deleteServerOwnedProp(kComment, *transaction), MAPI_E_NOT_FOUND);
    hard->commitTransaction(*transaction);
  }
  EXPECT_EQ(storedCount(version, kComment), 0);

  // The same tag is attachment data on an attachment but not on a folder: the answer depends on
  // the kind as well as the tag.
  EXPECT_FALSE(hard->isAttachDataTag(0x37010102));
  TestPropsObject attachment(group->getGroupLock(), otAttachment);
  const auto double_ = connection(true);
  // init is enough here; the tag check needs the kind and no row from the database.
  attachment.init(owner_.get(), double_->identity(), storeId, false, otAttachment);
  EXPECT_TRUE(attachment.isAttachDataTag(0x37010102));
  // Id 0x3701 counts as attachment data both as binary (0x0102) and as an object (0x000D), while
  // the neighbouring id 0x3702 does not.
  EXPECT_TRUE(attachment.isAttachDataTag(0x3701000D));
  EXPECT_FALSE(attachment.isAttachDataTag(0x37020102));
}

TEST_F(SimplePropsObjectTest, MarkObjectChangedCachesTheChangeCounter) {
  const auto folder = openFolder(true, false, folderId);
  // The test relies on the counter being a computed property of folders, so this is checked before
  // anything else.
  ASSERT_TRUE(folder->hasFlags(kObjectChanged64, DESC_COMPUTED));
  const std::int64_t version = folder->getObjectIdRef().version;
  const auto transaction = folder->getTransaction(TransactionKind::clientWrite);
  folder->markObjectChanged(*transaction);
  PropTransferFormat cached;
  // Reads through the storage of the same, still uncommitted transaction that marked the change.
  transaction->getStorage()->getPropertyValue(nullptr, version, kObjectChanged64, 0, false, cached, false);
  // With the cache switched off nothing can have been kept, so an empty state is then the right
  // answer.
  EXPECT_EQ(cached.state,
            DbCache::isCacheDisabled() ? PropTransferFormat::STATE_EMPTY : PropTransferFormat::STATE_VALUE);
}

TEST_F(SimplePropsObjectTest, AnOwnerThatWentIsNeverUsedAgain) {
  auto folder = openFolder(true, false, folderId);
  // Owner and property object now refer to each other. The property object's side is not a counted
  // reference, otherwise the reset of owner_ below would not be the last release.
  owner_->owned = folder;
  EXPECT_EQ(folder->getOwner(), static_cast<IDbMapiProps*>(owner_.get()));
  EXPECT_EQ(&folder->requireOwner("test"), static_cast<IDbMapiProps*>(owner_.get()));
  // An opened stream keeps the property object after its COM object's last release.
  const boost::shared_ptr<BasePropsObject> stream = folder;
  // Drops the test's own reference, leaving those of the owner and of the stream.
  folder.reset();
  // The last release runs FinalRelease, which detaches the owner; the stream's reference keeps the
  // property object alive through it.
  owner_.reset();
  EXPECT_EQ(stream->getOwner(), nullptr);
  // getOwner answers null after the detachment, while requireOwner raises, so code that cannot
  // work without an owner stops there.
  const Raised raised = raisedBy([&] { stream->requireOwner("test"); });
  EXPECT_EQ(raised.hr, E_UNEXPECTED);
}

}  // namespace
