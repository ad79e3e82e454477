#pragma once
// CDbEmbeddedMessage: the COM object of a message held in an attachment (the
// PR_ATTACH_DATA_OBJ of an attachment whose data is a message). It offers IDbMessage
// like a top-level message and has attachments and recipients of its own, but it lives
// only below its attachment: the attachment's openProperty alone creates and opens it,
// its saveChanges saves it into the attachment (always forced: two objects opened on one
// embedded message may both save, the later replacing the earlier), and it refuses what
// only a top-level message has: the change lists, the submit flags and the
// synchronizator's properties. Nothing it does queues full-text indexing.
//
// It shares the root message's guard, so the root stays registered as opened while it
// lives, and holds a reference on its attachment's parent part, so the attachment (and
// through it the message) outlives it.
//
// Every method of IDbMessage is a thread-hop entry point running the implementation of
// the same name with the prefix AS_. The object lock is the nested base's lock, shared
// with the EmbeddedMessagePropsObject and separate from the attachment's.

#include <memory>

#include "dbserver/objects/CDbMessageFace.h"
#include "dbserver/objects/CDbMessageParent.h"
#include "dbserver/objects/CDbNestedChild.h"

class EmbeddedMessagePropsObject;
class OpenMessageGuard;

// The class identity, which gives the implementation object itself.
VESK_DEFINE_IID(IID_CDbEmbeddedMessage, 0xCEAF8420, 0xB4EC, 0x473A, 0xAB, 0x55, 0xA2, 0x5C, 0xD5, 0xF0, 0x78, 0x30);

class CDbEmbeddedMessage : public CDbMessageFace<CDbEmbeddedMessage, IID_CDbEmbeddedMessage>,
                           public CDbNestedChild,
                           public CDbMessageParent {
 public:
  // The IUnknown of the object, shared by its COM face and its parent part.
  HRESULT QueryInterface(REFIID iid, void** out) override = 0;
  ULONG AddRef() override = 0;
  ULONG Release() override = 0;

  // A new embedded-message object below the attachment's property object, sharing the
  // root's guard; read-only as asked or when the attachment is. The attachment binds it
  // and sets itself as its parent. Failures raise at "CDbEmbeddedMessage::create".
  static void create(BasePropsObject& attachment, std::shared_ptr<OpenMessageGuard> guard, bool readOnly,
                     ComPtr<CDbEmbeddedMessage>& out);
  // The object behind an interface of an embedded message; null for another object.
  static ComPtr<CDbEmbeddedMessage> implementation(IUnknown* object);

  CDbEmbeddedMessage();
  ~CDbEmbeddedMessage() override;
  HRESULT FinalConstruct();
  void FinalRelease();

  EmbeddedMessagePropsObject& embeddedProps() const;

  // ---- The sub-object part
  SqlClient::IStatementPtr createShadow(const Guid& newId, const Guid& rootId, DbTransaction& transaction) override;
  std::uint32_t getObjectTypeCode() const override;

 protected:
  // ---- Embedded-message behaviour of slots 3-18
  // Fixed at binding: no object lock.
  HRESULT AS_getType(_ObjectType* type) override { return typeOf(type); }
  HRESULT AS_getConnection(IAppConnection** connection) override;
  HRESULT AS_getLastError(HRESULT hr, _DbError** error) override;
  HRESULT AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify, IUnknown** object) override;
  HRESULT AS_getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted) override;
  HRESULT AS_clearChangedPropList(long hasMoved, long propsChanged, int synchronizing) override;
  HRESULT AS_saveChanges(ULONG flags) override;

  // ---- Implementations of slots 25-32
  HRESULT AS_addOrModifyRecipient(SRow* row) override;
  HRESULT AS_modifyRecipients(ULONG flags, SRowSet* rows) override;
  HRESULT AS_setSubmitFlags(ULONG flags, ULONG mask) override;
  HRESULT AS_setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) override;
  HRESULT AS_deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) override;
  HRESULT AS_consolidateBodies() override;
  HRESULT AS_deleteMe() override;
  HRESULT AS_scheduleIndexing(int newObject) override;
};
