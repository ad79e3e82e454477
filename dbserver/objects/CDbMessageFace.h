#pragma once
// CDbMessageFace: the IDbMessage face that the message and the embedded message share
// over their parent part (CDbMessageParent), given the class and its class identity:
// the interface map, the thread-hop entry points of slots 19-32, the implementations of
// slots 19-24 (the parent part's attachment and recipient operations) and the opening
// of a property that reserves the root message. The class supplies the implementations
// of slots 25-32.

#include <array>

#include "common/ErrorLocation.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/CDbMapiPropsImpl.h"
#include "dbserver/objects/CDbMessageParent.h"
#include "dbserver/objects/IDbMessage.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

template <class Class, const IID& classIid>
class CDbMessageFace : public CDbMapiPropsImpl<IDbMessage> {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<Class, IDbMessage>(), comInterface<Class, IDbMapiProps>(),
                      comClassIdentity<Class, IDbMessage>(classIid),
                      comAggregate<Class>(IID_IMarshal, &Class::marshaler_),
                      comAggregate<Class>(IID_IExternalConnection, &Class::externalConnection_)};
  }

  // ---- IDbMessage entry points (slots 19-32)
  HRESULT getAttachmentTable(IDbTable** table) override {
    return threadHop(this, &CDbMessageFace::AS_getAttachmentTable, table);
  }
  HRESULT getRecipientTable(IDbTable** table) override {
    return threadHop(this, &CDbMessageFace::AS_getRecipientTable, table);
  }
  HRESULT openAttach(ULONG number, ULONG flags, IDbAttach** attach) override {
    return threadHop(this, &CDbMessageFace::AS_openAttach, number, flags, attach);
  }
  HRESULT createAttach(GUID* id, ULONG* number, IDbAttach** attach) override {
    return threadHop(this, &CDbMessageFace::AS_createAttach, id, number, attach);
  }
  HRESULT deleteAttach(ULONG number) override { return threadHop(this, &CDbMessageFace::AS_deleteAttach, number); }
  HRESULT deleteAllAttachments() override { return threadHop(this, &CDbMessageFace::AS_deleteAllAttachments); }
  HRESULT addOrModifyRecipient(SRow* row) override {
    return threadHop(this, &CDbMessageFace::AS_addOrModifyRecipient, row);
  }
  HRESULT modifyRecipients(ULONG flags, SRowSet* rows) override {
    return threadHop(this, &CDbMessageFace::AS_modifyRecipients, flags, rows);
  }
  HRESULT setSubmitFlags(ULONG flags, ULONG mask) override {
    return threadHop(this, &CDbMessageFace::AS_setSubmitFlags, flags, mask);
  }
  HRESULT setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) override {
    return threadHop(this, &CDbMessageFace::AS_setSyncProps, values, problems);
  }
  HRESULT deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) override {
    return threadHop(this, &CDbMessageFace::AS_deleteSyncProps, tags, problems);
  }
  HRESULT consolidateBodies() override { return threadHop(this, &CDbMessageFace::AS_consolidateBodies); }
  HRESULT deleteMe() override { return threadHop(this, &CDbMessageFace::AS_deleteMe); }
  HRESULT scheduleIndexing(int newObject) override {
    return threadHop(this, &CDbMessageFace::AS_scheduleIndexing, newObject);
  }

 protected:
  CDbMessageFace() = default;

  // ---- Implementations of slots 19-32; the attachments and recipient tables are the
  // parent part's
  virtual HRESULT AS_getAttachmentTable(IDbTable** table) { return parent().doGetAttachmentTable(table); }
  virtual HRESULT AS_getRecipientTable(IDbTable** table) { return parent().doGetRecipientTable(table); }
  virtual HRESULT AS_openAttach(ULONG number, ULONG flags, IDbAttach** attach) {
    return parent().doOpenAttach(number, flags, attach);
  }
  virtual HRESULT AS_createAttach(GUID* id, ULONG* number, IDbAttach** attach) {
    return parent().doCreateAttach(id, number, attach);
  }
  virtual HRESULT AS_deleteAttach(ULONG number) { return parent().doDeleteAttach(number); }
  virtual HRESULT AS_deleteAllAttachments() { return parent().doDeleteAllAttachments(); }
  virtual HRESULT AS_addOrModifyRecipient(SRow* row) = 0;
  virtual HRESULT AS_modifyRecipients(ULONG flags, SRowSet* rows) = 0;
  virtual HRESULT AS_setSubmitFlags(ULONG flags, ULONG mask) = 0;
  virtual HRESULT AS_setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) = 0;
  virtual HRESULT AS_deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) = 0;
  virtual HRESULT AS_consolidateBodies() = 0;
  virtual HRESULT AS_deleteMe() = 0;
  virtual HRESULT AS_scheduleIndexing(int newObject) = 0;

  // openProperty under the object lock: a writable open reserves the root message, and
  // a client's open of an existing property for writing gives the reservation back at
  // once (the stream's first write reserves it again).
  HRESULT openPropertyReservingRoot(const char* file, const char* function, ULONG tag, const GUID* iid, ULONG flags,
                                    int create, int modify, IUnknown** object) {
    const CLockGuard guard(objectLock_);
    return guarded(file, __LINE__, function, [&] {
      HRESULT reserved = S_FALSE;
      if (modify != 0) {
        reserved = parent().requireGuard(function).lockExclusive();
        if (FAILED(reserved)) VESK_HERE(function).raise(reserved);
      }
      const HRESULT hr = propsObject_->openProperty(tag, *iid, flags, create, modify, object);
      if (reserved == S_OK && (FAILED(hr) || (create == 0 && propsObject_->isClientConnection()))) {
        parent().getGuard()->unlockExclusive();
      }
      return hr;
    });
  }

 private:
  CDbMessageParent& parent() { return static_cast<Class&>(*this); }
};
