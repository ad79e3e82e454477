#pragma once
// CDbAttach: the COM object of one attachment of a message or of an embedded message.
// Only the attachment operations of its parent make it (createAttach, openAttach). It
// serves the attachment's properties through IDbAttach and its data in three forms
// through openProperty of PR_ATTACH_DATA_OBJ: as a stream (the property object's), as an
// embedded message (IDbMessage) and as a compound-file storage (IStorage).
//
// It is a sub-object of its parent (its saveChanges hands the saved version to the
// parent, which keeps it until the root message is saved) and the parent of at most one
// embedded message, which its savedChildren holds once saved. Saving an embedded message
// into it drops the attachment's binary data and storage; creating a storage drops the
// binary data and the embedded message.
//
// Every method of slots 3-18 is a thread-hop entry point running the implementation of
// the same name with the prefix AS_. The object lock is the nested base's lock, shared
// with the AttachPropsObject.

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>

#include "dbserver/objects/CDbMapiPropsImpl.h"
#include "dbserver/objects/CDbNestedChild.h"
#include "dbserver/objects/CDbNestedParent.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/props/NestedOwnerSeams.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class AttachPropsObject;
class OpenMessageGuard;

// The class identity, which gives the implementation object itself.
VESK_DEFINE_IID(IID_CDbAttach, 0x5307B453, 0xE1AF, 0x430F, 0xA9, 0x8E, 0x9C, 0xF1, 0x7A, 0xBC, 0x7B, 0x4D);

class CDbAttach : public CDbMapiPropsImpl<IDbAttach>,
                  public CDbNestedChild,
                  public CDbNestedParent,
                  public AttachEmbeddedMessage {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CDbAttach, IDbAttach>(), comInterface<CDbAttach, IDbMapiProps>(),
                      comClassIdentity<CDbAttach, IDbAttach>(IID_CDbAttach),
                      comAggregate<CDbAttach>(IID_IMarshal, &CDbAttach::marshaler_),
                      comAggregate<CDbAttach>(IID_IExternalConnection, &CDbAttach::externalConnection_)};
  }

  // The IUnknown of the object, shared by its COM face and its parent part.
  HRESULT QueryInterface(REFIID iid, void** out) override = 0;
  ULONG AddRef() override = 0;
  ULONG Release() override = 0;

  // A new attachment object below the parent's property object (a message's or an
  // embedded message's), sharing the root's guard; read-only as asked or when the parent
  // is. The caller binds it (createInDatabase, or bindToDatabase and setSavedChildren)
  // and sets its parent. Failures raise at "CDbAttach::create".
  static void create(BasePropsObject& parent, std::shared_ptr<OpenMessageGuard> guard, bool readOnly,
                     ComPtr<CDbAttach>& out);
  // The message parent's attachment maker: create, answered as IDbMapiProps.
  static ComPtr<IDbMapiProps> make(TransactPropsObject& parent, const std::shared_ptr<OpenMessageGuard>& guard,
                                   bool readOnly);
  // The object behind an interface of an attachment; null for another object.
  static ComPtr<CDbAttach> implementation(IUnknown* object);

  CDbAttach();
  ~CDbAttach() override;
  HRESULT FinalConstruct();
  void FinalRelease();

  AttachPropsObject& attachProps() const;

  // ---- AttachEmbeddedMessage, for the property object (which holds the object lock)
  // The saved children are exactly one embedded message.
  bool hasEmbeddedMessage() override;
  // hasEmbeddedMessage, then the saved children are emptied.
  bool dropEmbeddedMessage() override;

  // The embedded message of the id is no longer saved in this attachment (it deleted
  // itself); nothing when the saved children hold another one. Takes the object lock.
  void forgetEmbeddedMessage(const Guid& id);

  // ---- The sub-object part
  SqlClient::IStatementPtr createShadow(const Guid& newId, const Guid& rootId, DbTransaction& transaction) override;
  std::uint32_t getObjectTypeCode() const override;

 protected:
  // ---- Attachment behaviour of slots 3-18
  // Fixed at binding: no object lock.
  HRESULT AS_getType(_ObjectType* type) override { return typeOf(type); }
  HRESULT AS_getConnection(IAppConnection** connection) override;
  HRESULT AS_getLastError(HRESULT hr, _DbError** error) override;
  HRESULT AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify, IUnknown** object) override;
  HRESULT AS_getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted) override;
  HRESULT AS_clearChangedPropList(long hasMoved, long propsChanged, int synchronizing) override;
  HRESULT AS_saveChanges(ULONG flags) override;

  // ---- The parent part: an embedded message was saved into the attachment, which then
  // keeps no binary data or storage beside it.
  void onNewSubobjectSaved(const ObjectKey& key, std::uint32_t type) override;
  void onExistingSubobjectSaved(const ObjectKey& key, std::uint32_t type) override;

 private:
  // The roads of openProperty for PR_ATTACH_DATA_OBJ; they never raise.
  HRESULT createOrOpenEmbeddedMessage(ULONG tag, int create, int modify, IUnknown** out) noexcept;
  HRESULT createOrOpenStorage(ULONG tag, ULONG interfaceOptions, int create, int modify, IUnknown** out) noexcept;
  // A new embedded message, written as a shadow at once but not saved into the
  // attachment until its own save; raise.
  void createEmbeddedMessage(IUnknown** out);
  // The saved embedded message, writable with modify; raise.
  void openEmbeddedMessage(int modify, IUnknown** out);
  // The keys the attachment hands its embedded message: its own, its root's id, its store's.
  ObjectKey ownKey() const;
  ObjectKey storeKey() const;
  Guid rootId() const;
};
