#pragma once
// Test support for the attachments of a message until the attachment class is there: a
// minimal attachment object (the attachment property object, created by
// "create_shadow_attach", saved into its parent) and the scope that makes the message
// parent use it.

#include <array>
#include <boost/make_shared.hpp>
#include <functional>
#include <memory>

#include "common/ObjectTypes.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/objects/CDbMapiPropsImpl.h"
#include "dbserver/objects/CDbMessageParent.h"
#include "dbserver/objects/CDbNestedChild.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/props/AttachPropsObject.h"
#include "platform/com/ComObject.h"

namespace vesk::testing {

class TestAttachment : public CDbMapiPropsImpl<IDbAttach>, public CDbNestedChild, public AttachEmbeddedMessage {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<TestAttachment, IDbAttach>(), comInterface<TestAttachment, IDbMapiProps>()};
  }

  TestAttachment() { objectLock_ = getNestedLock(); }
  HRESULT FinalConstruct() {
    auto props = boost::make_shared<AttachPropsObject>(objectLock_);
    setPropsObject(props);
    setNestedProps(props);
    return S_OK;
  }
  void FinalRelease() { releaseInnerObjects(); }

  // The attachment maker of the message parent.
  static ComPtr<IDbMapiProps> make(TransactPropsObject& parent, const std::shared_ptr<OpenMessageGuard>& guard,
                                   bool readOnly) {
    ComPtr<ComObject<TestAttachment>> made;
    const HRESULT created = ComObject<TestAttachment>::create(made);
    if (FAILED(created)) raiseHResult(created, "AttachmentTesting", __LINE__, "TestAttachment::make");
    made->setGuard(guard);
    const HRESULT hr = made->propsObject_->init(static_cast<IDbMapiProps*>(made.get()), parent, readOnly, otAttachment);
    if (FAILED(hr)) raiseHResult(hr, "AttachmentTesting", __LINE__, "TestAttachment::make");
    return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(made.get()));
  }

  SqlClient::IStatementPtr createShadow(const Guid& newId, const Guid& rootId, DbTransaction& transaction) override {
    return transaction.dbProc_create_shadow_attach(newId, rootId);
  }
  std::uint32_t getObjectTypeCode() const override { return otAttachment; }
  bool hasEmbeddedMessage() override { return false; }
  bool dropEmbeddedMessage() override { return false; }

 protected:
  HRESULT AS_saveChanges(ULONG flags) override { return doSaveChanges(flags); }
};

// Installs an attachment maker (the test attachment by default) for a scope.
class ScopedAttachmentMaker {
 public:
  explicit ScopedAttachmentMaker(CDbMessageParent::AttachmentMaker maker = &TestAttachment::make)
      : previous_(CDbMessageParent::installAttachmentMaker(std::move(maker))) {}
  ~ScopedAttachmentMaker() { CDbMessageParent::installAttachmentMaker(std::move(previous_)); }
  ScopedAttachmentMaker(const ScopedAttachmentMaker&) = delete;
  ScopedAttachmentMaker& operator=(const ScopedAttachmentMaker&) = delete;

 private:
  CDbMessageParent::AttachmentMaker previous_;
};

}  // namespace vesk::testing
