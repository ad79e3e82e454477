#pragma once
// CDbMessageParent: the part of a message and of an embedded message that owns its
// attachments and shows its attachments and recipients as tables. The attachments save
// into it (it is their nested parent): each save updates the message's has-attachment
// state and tells the sinks of the attachment tables. It creates, opens and deletes
// attachments by their MAPI attachment number, and it answers the sub-object table
// strategy with a transaction, the message's version, the versions of its saved
// attachments and a subscription to attachment and recipient changes.
//
// Attachment numbers come from the database (the attachment's first shadow version
// draws one from a store-wide generator); only attachments saved into the message can be
// found by number. Deleting an attachment only removes it from the saved tree: the
// message's save then writes its links without it, and releasing the message unsaved
// keeps the stored message as it was.
//
// Every operation except the two table operations runs under the message's object lock
// (the nested base's lock). createAttach, deleteAttach and deleteAllAttachments reserve
// the root message for writing; the reservation lasts until the message's save or
// release, and a failed operation gives back a reservation it made itself. The two
// deletions hold the lock in a sub-object change scope: the attachment tables hear of
// them once the lock is released, as a table takes its own lock before the message's.
//
// The attachment objects come from an installable maker (the attachment class installs
// it); without one, creating or opening an attachment answers E_NOTIMPL.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dbserver/db/ObjectKey.h"
#include "dbserver/objects/CDbNestedParent.h"
#include "dbserver/tables/SubobjectTableSource.h"
#include "platform/com/ComPtr.h"
#include "platform/mapi/MapiStructs.h"
#include "platform/wintypes.h"

class DbTransaction;
class MessageCommonPropsObject;
class OpenMessageGuard;
class TransactPropsObject;
struct IDbAdviseSink;
struct IDbAttach;
struct IDbMapiProps;
struct IDbTable;

class CDbMessageParent : public CDbNestedParent, public SubobjectTableSource {
 public:
  // Makes an attachment object below the message's property object, sharing the root's
  // guard; its complete object must also be a CDbNestedChild. Failures raise.
  using AttachmentMaker = std::function<ComPtr<IDbMapiProps>(
      TransactPropsObject& parent, const std::shared_ptr<OpenMessageGuard>& guard, bool readOnly)>;
  // Answers the maker it replaces; an empty maker puts back E_NOTIMPL.
  static AttachmentMaker installAttachmentMaker(AttachmentMaker maker);

  // The default column sets of the attachment table (27 columns) and the recipient
  // table (24 columns).
  static const SPropTagArray* attachmentColumns();
  static const SPropTagArray* recipientColumns();

  // ---- The message's attachment and recipient operations; failures are returned,
  // logged and recorded for getLastError
  HRESULT doGetAttachmentTable(IDbTable** table) noexcept;
  HRESULT doGetRecipientTable(IDbTable** table) noexcept;
  // Number 0 opens the only numbered attachment of the message. MAPI_MODIFY (0x1) asks
  // for a writable attachment, MAPI_BEST_ACCESS (0x10) for the message's own access.
  HRESULT doOpenAttach(ULONG number, ULONG flags, IDbAttach** attach) noexcept;
  // A null or zero id gets a new GUID; number (may be null) receives the database's
  // attachment number.
  HRESULT doCreateAttach(GUID* id, ULONG* number, IDbAttach** attach) noexcept;
  HRESULT doDeleteAttach(ULONG number) noexcept;
  HRESULT doDeleteAllAttachments() noexcept;

  // ---- Internal operations (the caller holds the object lock; failures raise)
  // The saved attachment with the number (0: the only one).
  ObjectKey findAttachmentByNumber(ULONG number);
  // The attachment of the key, bound to it and with its saved subtree.
  ComPtr<IDbMapiProps> openAttachById(const ObjectKey& key, ULONG flags);

  // ---- Hooks of the sub-object table strategy (SubobjectTableSource)
  boost::shared_ptr<DbTransaction> getTransaction() override;
  void releaseTransaction(const boost::shared_ptr<DbTransaction>& transaction) override;
  std::int64_t getObjectVersion() override;
  std::vector<std::int64_t> getAttachmentVersions() override;
  HRESULT adviseSubobjects(IDbAdviseSink* sink, int subobjectKind, ULONG* cookie) override;
  HRESULT unadviseSubobjects(ULONG cookie) override;
  IUnknown* getMessageUnknown() override;

 protected:
  CDbMessageParent() = default;
  ~CDbMessageParent() override = default;

  // ---- Saves of attachments into the message: the has-attachment state, then the
  // created (new) or modified (existing) event to the sub-object sinks
  void onNewSubobjectSaved(const ObjectKey& key, std::uint32_t type) override;
  void onExistingSubobjectSaved(const ObjectKey& key, std::uint32_t type) override;

 private:
  MessageCommonPropsObject& messageProps(const char* function) const;
  HRESULT failure(const std::exception& error, int line, const char* function) noexcept;
  void createTable(int kind, IDbTable** table);
  void onSubobjectSaved(const ObjectKey& key, std::uint32_t type, ULONG eventType);
  // The reservation for a write: true when this call took it; a refusal raises.
  bool reserveRoot(const char* function);
  void giveBackRoot(bool reserved) noexcept;
  ComPtr<IDbMapiProps> makeAttachment(TransactPropsObject& parent, bool readOnly, const char* function);
};
