#pragma once
// CDbMessageParent: the part of a message and of an embedded message that owns its
// attachments and shows its attachments and recipients as tables. The attachments save
// into it (it is their nested parent); it creates, opens and deletes them by their MAPI
// attachment number, and it answers the sub-object table strategy with a transaction,
// the message's version, the versions of its saved attachments and a subscription to
// attachment and recipient changes.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "platform/mapi/MapiStructs.h"
#include "platform/wintypes.h"

class DbTransaction;
struct IDbAdviseSink;
struct IUnknown;

class CDbMessageParent {
 public:
  // ---- Hooks of the sub-object table strategy
  // A read transaction of the message's property object: its held write transaction
  // while the message is being changed, so that unsaved changes show.
  virtual boost::shared_ptr<DbTransaction> getTransaction();
  // Hands a transaction of getTransaction back to the property object.
  virtual void releaseTransaction(const boost::shared_ptr<DbTransaction>& transaction);
  // The message's current version, the key of its recipient rows.
  virtual std::int64_t getObjectVersion();
  // Under the object lock, the versions of the saved attachments in id order.
  virtual std::vector<std::int64_t> getAttachmentVersions();
  // Under the object lock, registers the sink for changes of the attachments (5) or
  // recipients (6); cookies from 1.
  virtual HRESULT adviseSubobjects(IDbAdviseSink* sink, int subobjectKind, ULONG* cookie);
  // MAPI_E_NOT_FOUND for a cookie not registered.
  virtual HRESULT unadviseSubobjects(ULONG cookie);
  // The message COM object's controlling IUnknown, not counted: a strategy holds a
  // reference of its own on it to keep the message alive.
  virtual IUnknown* getMessageUnknown();

 protected:
  CDbMessageParent() = default;
  virtual ~CDbMessageParent() = default;
};
