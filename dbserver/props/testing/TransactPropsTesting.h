#pragma once
// Test support for the transacted property objects and the property streams: an owner
// double that is also the nested object's write lock and the attachment's embedded-message
// bookkeeping, a message property object over the transacted base, and a fixture that
// opens saved messages and new attachments of the fixture's folder as transacted objects.

#include <gtest/gtest.h>

#include <array>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "dbserver/props/AttachPropsObject.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "dbserver/props/StoreProps.h"
#include "dbserver/props/TransactPropsObject.h"
#include "dbserver/props/testing/PropsObjectTesting.h"

namespace vesk::testing {

// The COM object of a message or attachment: counts the write lock's reservations and
// answers the embedded-message questions as set.
class NestedOwnerDouble : public ComObjectRoot,
                          public DbMapiPropsDefaults,
                          public RootWriteLock,
                          public AttachEmbeddedMessage {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<NestedOwnerDouble, IDbMapiProps>()}; }
  HRESULT getProps(SPropTagArray*, _SPropValueArray**) override { return MAPI_E_NO_SUPPORT; }

  HRESULT acquire() override {
    ++acquires;
    if (acquireAnswer == S_OK) held = true;
    return acquireAnswer;
  }
  void release() override {
    ++releases;
    held = false;
  }
  bool hasEmbeddedMessage() override { return embedded; }
  bool dropEmbeddedMessage() override {
    ++drops;
    return std::exchange(embedded, false);
  }

  HRESULT acquireAnswer = S_OK;
  int acquires = 0;
  int releases = 0;
  bool held = false;
  bool embedded = false;
  int drops = 0;
};

// A message over the transacted base, with a flags hook that records or fails.
class MessagePropsDouble : public TransactPropsObject {
 public:
  explicit MessagePropsDouble(const CLock& lock)
      : TransactPropsObject(&PropertyDescriptorTables::messageTraits(), lock) {}

  HRESULT readParentId(Guid& out, DbTransaction&) override {
    out = getParentIdRef();
    return S_OK;
  }
  void updateFlags(DbTransaction&, ULONG value, ULONG mask) override {
    flagCalls.push_back({value, mask});
    if (failFlags != S_OK) VESK_HERE("MessagePropsDouble::updateFlags").raise(failFlags);
  }

  std::vector<std::pair<ULONG, ULONG>> flagCalls;
  HRESULT failFlags = S_OK;
};

class TransactFixture : public PropsObjectFixture {
 protected:
  void SetUp() override {
    PropsObjectFixture::SetUp();
    ASSERT_EQ(ComObject<NestedOwnerDouble>::create(nested_), S_OK);
  }
  // The objects' owner goes, as the COM objects' final release detaches them: their
  // registered streams go with it.
  void TearDown() override {
    for (const auto& object : opened_) object->detachOwner();
    opened_.clear();
    PropsObjectFixture::TearDown();
  }

  // A message saved in the fixture's folder with the text; its committed version.
  std::int64_t saveMessageWithSubject(const Guid& id, const std::u16string& subject) {
    DbTransaction transaction(storeConnection(false));
    const std::int64_t version = saveMessage(transaction, id, folderId);
    StoreProps writer(version, &transaction, nullptr, nullptr);
    SPropValue value{};
    value.ulPropTag = kSubject;
    std::u16string text = subject;
    value.Value.lpszW = text.data();
    EXPECT_EQ(writer.storeProp(&value, 2), S_OK);
    transaction.commit();
    return version;
  }

  // The stored rows of the property of the version (named properties too), read on a
  // connection of its own.
  std::int64_t storedRows(std::int64_t version, ULONG tag) {
    DbTransaction reader(storeConnection(true));
    auto statement =
        reader.prepare("select count(*) from PROPERTY_BY_VERSION_BARE_VIEW where OBJECT_VERSION = ? and PROP_ID = ?");
    sqlClientUtils::setParam(statement, 1, version);
    sqlClientUtils::setParam(statement, 2, static_cast<std::int16_t>(PROP_ID(tag)));
    statement->Execute();
    std::int64_t count = -1;
    if (!statement->Fetch() || statement->Get(1, count)) return -1;
    return count;
  }

  VersionedId storeVersionedId(BasePropsObject& object) {
    const auto transaction = object.getTransaction(TransactionKind::read);
    const VersionedId store = object.loadStoreLoadInfo(storeId, *transaction).store;
    object.commitTransaction(*transaction);
    return store;
  }

  // The saved message as an existing transacted object on a client connection.
  boost::shared_ptr<MessagePropsDouble> openMessage(const Guid& id, std::int64_t version) {
    auto object = boost::make_shared<MessagePropsDouble>(group->getGroupLock());
    connections_.push_back(connection(true));
    object->init(nested_.get(), connections_.back()->identity(), storeId, false, otMessage);
    object->setupIdsForExisting({id, version, storeNumber}, folderId, id, storeVersionedId(*object));
    opened_.push_back(object);
    return object;
  }

  // A new attachment of the message as a transacted object.
  boost::shared_ptr<AttachPropsObject> createAttachment(const Guid& id, const Guid& messageId) {
    std::int64_t version = 0;
    {
      DbTransaction transaction(storeConnection(true));
      sqlClientUtils::getNotNull(transaction.dbProc_create_shadow_attach(id, messageId), "new_object_version", version,
                                 E_FAIL);
      transaction.commit();
    }
    auto object = boost::make_shared<AttachPropsObject>(group->getGroupLock());
    connections_.push_back(connection(true));
    object->init(nested_.get(), connections_.back()->identity(), storeId, false, otAttachment);
    object->setupIdsForNew({id, version, storeNumber}, messageId, messageId, storeVersionedId(*object));
    opened_.push_back(object);
    return object;
  }

  // A text property that the message kind stores as it is.
  static constexpr ULONG kSubject = 0x6703001F;

  ComPtr<ComObject<NestedOwnerDouble>> nested_;
  std::vector<boost::shared_ptr<BasePropsObject>> opened_;
};

}  // namespace vesk::testing
