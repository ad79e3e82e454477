#pragma once
// MessageCommonPropsObject: what top-level messages and messages embedded in attachments
// share, over the transacted property object. It handles the message properties that
// are not simply stored (subject, prefix and normalized subject, message flags, delivery
// time, access, the message SID, the synchronizator's own properties), tracks which body
// properties changed in order to consolidate the bodies the client did not write, builds
// the To, Cc and Bcc display strings from the recipient rows, keeps the has-attachment
// flag, deletes the message and carries the recipient operations.
//
// The body states record the last change of each body kind (0 none, 1 written, 2
// deleted); a transaction's start takes a snapshot of them that its abort restores, so
// that a rolled-back write leaves no trace in them.
//
// The recipient rows and the body conversion come from other subsystems through the
// interfaces of RecipientRows.h and BodyConversion.h: each object takes the ones
// installed for the process when it is made (installMessageSeams), and a caller may give
// it others.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comsupport/MapiHolders.h"
#include "dbserver/props/BodyConversion.h"
#include "dbserver/props/RecipientOperations.h"
#include "dbserver/props/RecipientRows.h"
#include "dbserver/props/TransactPropsObject.h"

// The recipient rows and body conversion that new message objects take.
void installMessageSeams(std::shared_ptr<IRecipientRows> recipients, std::shared_ptr<IBodyConversion> bodies);

class MessageCommonPropsObject : public TransactPropsObject, private RecipientMessage {
 public:
  // The body kinds whose changes are tracked.
  enum BodyKind { plainBody = 0, htmlBody, rtfBody, rtfRelated, definitionStream, bodyKindCount };
  using BodyStates = std::array<std::uint32_t, bodyKindCount>;

  ~MessageCommonPropsObject() override;

  void setRecipientRows(std::shared_ptr<IRecipientRows> rows) { recipientRows_ = std::move(rows); }
  void setBodyConversion(std::shared_ptr<IBodyConversion> conversion) { bodyConversion_ = std::move(conversion); }

  // ---- Write attempts of the transaction hooks
  void tellTransactionCommitted() override;
  void tellTransactionAborted() override;
  void tellTransactionStarted() override;

  // ---- Property hooks; they never raise
  HRESULT storeSpecialProp(const SPropValue* value, DbTransaction& transaction) override;
  HRESULT deleteSpecialProp(ULONG tag, DbTransaction& transaction) override;
  void onPropertyChanged(ULONG tag, int change, DbTransaction& transaction) override;

  // ---- Message operations
  // The has-attachment flag and PR_HASATTACH, in write attempts of their own.
  void onAttachmentChange(bool hasAttachments) override;
  // The bodies consolidated in a transaction of their own, then every body state 0.
  // Never raises.
  virtual HRESULT fixBodies();
  void onVersionReset() override;
  bool areRecipientsChanged() override { return recipientsChanged_; }
  // PR_DISPLAY_TO_W, PR_DISPLAY_CC_W and PR_DISPLAY_BCC_W from the recipient rows.
  void processDisplayAddresses(DbTransaction& transaction) override;
  // PR_MESSAGE_FLAGS := (old AND NOT mask) OR (value AND mask).
  void updateFlags(DbTransaction& transaction, ULONG value, ULONG mask) override;
  // Deletes the working version of the message. Never raises.
  virtual HRESULT deleteMe();
  virtual HRESULT doAddOrModifyRecipient(const SRow* row);
  virtual HRESULT doModifyRecipients(ULONG flags, const ADRLIST* list);
  // Marks the recipients changed, for the next display-address pass.
  virtual void onRecipientsChanged(DbTransaction& transaction);

  // Makes the bodies the client did not write consistent with the one it wrote: only
  // on a client connection and with unsaved changes.
  void consolidateBodies(DbTransaction& transaction);
  void consolidateBodiesInNewTransaction() override;
  // PR_SUBJECT_PREFIX_W and PR_NORMALIZED_SUBJECT_W from the subject (given, or the
  // stored one) and the prefix (given as UTF-8, or the stored one).
  void processSubjectPrefix(const std::string* prefix, const std::wstring* subject, DbTransaction& transaction);

  const BodyStates& getBodyStates() const noexcept { return bodyStates_; }

 protected:
  MessageCommonPropsObject(const PropertySetTraits* traits, const CLock& lock);

  // The write attempt protocol with a transaction of the kind; the last failure is
  // raised.
  void runAttempts(TransactionKind kind, const char* function, const std::function<void(DbTransaction&)>& work);
  // One stored value of the working version (PT_ERROR when there is none); a failure is
  // raised.
  MapiBufferHolder<SPropValue> readStoredValue(ULONG tag, DbTransaction& transaction, const char* function);
  // Stores the value on the working version; a failure is raised.
  void storeValue(const SPropValue& value, DbTransaction& transaction, const char* function);
  void storeText(ULONG tag, const std::wstring& text, DbTransaction& transaction, const char* function);
  // A debug line of the database facility, when enabled.
  void logDebug(int line, const char* function, const std::wstring& text);
  void setBodyState(BodyKind kind, std::uint32_t state) noexcept { bodyStates_[kind] = state; }
  IBodyConversion* getBodyConversion() const noexcept { return bodyConversion_.get(); }

 private:
  HRESULT storePropSubject(const SPropValue* value, DbTransaction& transaction);
  HRESULT storePropSubjectPrefix(const SPropValue* value, DbTransaction& transaction);
  HRESULT deletePropSubject(DbTransaction& transaction);
  HRESULT deletePropSubjectPrefix(DbTransaction& transaction);
  HRESULT storePropMessageFlags(const SPropValue* value, DbTransaction& transaction);
  HRESULT storePropMessageDeliveryTime(const SPropValue* value, DbTransaction& transaction);
  HRESULT deletePropMessageDeliveryTime(DbTransaction& transaction);
  HRESULT storePropAccess(const SPropValue* value, DbTransaction& transaction);
  HRESULT storePropMessageSid(const SPropValue* value, DbTransaction& transaction);
  // A hook's failure as its HRESULT, logged and recorded.
  HRESULT hookFailure(const std::exception& error, const char* function);

  // The body inputs of the source kinds, read from the working version.
  void loadConsolidationInputs(IBodiesConsolidation& consolidation, std::uint32_t source, DbTransaction& transaction);

  // ---- The recipient operations' view of the message
  bool recipientsReadOnly() const override;
  bool recipientsClientCall() const override;
  bool recipientsUnsaved() const override;
  std::int64_t recipientsVersion() const override;
  void runRecipientAttempts(TransactionKind kind, const Work& work) override;
  void ensureRecipientsWritable(DbTransaction& transaction) override;
  void recipientsChanged(DbTransaction& transaction) override;
  void notifyRecipients(ULONG eventType, const std::vector<ULONG>& rowIds) override;
  const boost::shared_ptr<ILogger>& recipientsLogger() const override;
  ErrorReporter* recipientsErrors() override;
  std::string recipientsObjectTypeName() const override;
  Guid recipientsObjectGuid() const override;

  BodyStates bodyStates_{};
  BodyStates bodySnapshot_{};
  bool recipientsChanged_ = false;
  std::shared_ptr<IRecipientRows> recipientRows_;
  std::shared_ptr<IBodyConversion> bodyConversion_;
};
