#pragma once
// The recipient operations of a message property object: the single-row add or modify
// and ModifyRecipients with its flags (replace, add, modify, remove). They take new row
// ids from the store database, write the rows of the message's working version through
// the recipient rows in write attempts of the message, mark the recipients changed and
// tell the message's recipient tables which rows were created, changed or removed. Only
// the rows written by the attempt that committed are announced, each once, and an empty
// list of rows announces nothing.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/Guid.h"
#include "common/ILogger.h"
#include "dbserver/props/RecipientRows.h"
#include "platform/mapi/MapiStructs.h"

class DbTransaction;
enum class TransactionKind;

// What the operations need of their message.
class RecipientMessage {
 public:
  using Work = std::function<void(DbTransaction&)>;

  virtual ~RecipientMessage() = default;
  virtual bool recipientsReadOnly() const = 0;
  // False for the synchronizator's calls.
  virtual bool recipientsClientCall() const = 0;
  // The working version differs from the saved one.
  virtual bool recipientsUnsaved() const = 0;
  virtual std::int64_t recipientsVersion() const = 0;
  // Runs the work in write attempts with a transaction of the kind; the last failure is
  // raised.
  virtual void runRecipientAttempts(TransactionKind kind, const Work& work) = 0;
  // Makes the working version writable (a shadow version where needed).
  virtual void ensureRecipientsWritable(DbTransaction& transaction) = 0;
  virtual void recipientsChanged(DbTransaction& transaction) = 0;
  // Tells the recipient tables of the message.
  virtual void notifyRecipients(ULONG eventType, const std::vector<ULONG>& rowIds) = 0;
  virtual const boost::shared_ptr<ILogger>& recipientsLogger() const = 0;
  virtual ErrorReporter* recipientsErrors() = 0;
  // The object type name and the braced object id, for the debug lines.
  virtual std::string recipientsObjectTypeName() const = 0;
  virtual Guid recipientsObjectGuid() const = 0;
};

class RecipientOperations {
 public:
  RecipientOperations(RecipientMessage& message, std::shared_ptr<IRecipientRows> rows);

  // Never raise: failures come back as the HRESULT, logged and recorded.
  HRESULT addOrModifyRecipient(const SRow* row) noexcept;
  HRESULT modifyRecipients(ULONG flags, const ADRLIST* list) noexcept;

  // count new row ids into ids (cleared first); E_ABORT when the database gives fewer.
  void getNewRowIds(std::vector<ULONG>& ids, ULONG count);
  void addOrReplaceRecipients(const ADRLIST& list, bool replace);
  void modifyRecipientRows(const ADRLIST& list);
  // Every row without a list.
  void deleteRecipients(const ADRLIST* list);

 private:
  void refuseReadOnly() const;
  void logDebug(int line, const char* function, const std::string& text) const;
  // "hard " for the synchronizator's calls; the object type, id and working version.
  std::string hardText() const;
  std::string objectText() const;

  RecipientMessage& message_;
  std::shared_ptr<IRecipientRows> rows_;
};
