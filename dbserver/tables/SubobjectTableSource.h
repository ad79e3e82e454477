#pragma once
// What the sub-object table strategy reads of the message whose attachments or
// recipients it lists (the message class answers it): a transaction of the message's
// property object, the message's version, the versions of its saved attachments, a
// subscription to attachment and recipient changes, and the message COM object to keep
// alive.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "platform/wintypes.h"

class DbTransaction;
struct IDbAdviseSink;
struct IUnknown;

class SubobjectTableSource {
 public:
  // A read transaction of the message's property object: its held write transaction
  // while the message is being changed, so that unsaved changes show.
  virtual boost::shared_ptr<DbTransaction> getTransaction() = 0;
  // Hands a transaction of getTransaction back to the property object.
  virtual void releaseTransaction(const boost::shared_ptr<DbTransaction>& transaction) = 0;
  // The message's current version, the key of its recipient rows, read under the object
  // lock (a table asks under its own lock, which comes first).
  virtual std::int64_t getObjectVersion() = 0;
  // Under the object lock, the versions of the saved attachments in id order.
  virtual std::vector<std::int64_t> getAttachmentVersions() = 0;
  // Under the object lock, registers the sink for changes of the attachments (5) or
  // recipients (6); cookies from 1.
  virtual HRESULT adviseSubobjects(IDbAdviseSink* sink, int subobjectKind, ULONG* cookie) = 0;
  // MAPI_E_NOT_FOUND for a cookie not registered.
  virtual HRESULT unadviseSubobjects(ULONG cookie) = 0;
  // The message COM object's controlling IUnknown, not counted: a strategy holds a
  // reference of its own on it to keep the message alive.
  virtual IUnknown* getMessageUnknown() = 0;

 protected:
  ~SubobjectTableSource() = default;
};
