/*
 * Carries out recipient changes on a message: adding, replacing, modifying and deleting rows, one
 * at a time or by list. The two entry points that return an HRESULT check arguments and the
 * read-only state, then do the work and turn exceptions into result codes. New row ids are fetched
 * in a read transaction before the write begins. A write first makes the message writable, then
 * reads its version, and touches the rows in that same transaction. Notifications and debug lines
 * follow only after the attempts have returned.
 */
#include "dbserver/props/RecipientOperations.h"

#include <algorithm>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "RecipientOperations";
constexpr const char* kReadOnlyText = "Cannot create recipient in read-only message";

// Entries with values, in order.
template <class Visit>
void forEachEntry(const ADRLIST& list, Visit&& visit) {
  // The index also counts skipped entries, so it stays the position in the list: with the second
  // of three entries empty, the visitor gets 0 and 2.
  for (ULONG i = 0; i < list.cEntries; ++i) {
    const ADRENTRY& entry = list.aEntries[i];
    // The SRow points at the list's own property array, so the list must outlive the visit.
    if (entry.rgPropVals != nullptr) visit(i, SRow{0, entry.cValues, entry.rgPropVals});
  }
}

}  // namespace

RecipientOperations::RecipientOperations(RecipientMessage& message, std::shared_ptr<IRecipientRows> rows)
    : message_(message), rows_(std::move(rows)) {}

void RecipientOperations::refuseReadOnly() const {
  if (message_.recipientsReadOnly())
    VESK_HERE_SEVERITY("MessageCommonPropsObject::doModifyRecipients", logSeverity::warning)
        .raiseFormatted(E_ACCESSDENIED, kReadOnlyText);
}

std::string RecipientOperations::hardText() const { return message_.recipientsClientCall() ? "" : "hard "; }

std::string RecipientOperations::objectText() const {
  return message_.recipientsObjectTypeName() + " " + message_.recipientsObjectGuid().toString() + "," +
         std::to_string(message_.recipientsVersion());
}

void RecipientOperations::logDebug(int line, const char* function, const std::string& text) const {
  const auto& logger = message_.recipientsLogger();
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::database))
    logger->log(logSeverity::debug, logFacility::database, kFile, line, function, safeFormat(L"%s", text), S_OK);
}

// The ids come from a transaction of their own, before the caller's write, so a repeated write
// attempt uses the same ones.
void RecipientOperations::getNewRowIds(std::vector<ULONG>& ids, ULONG count) {
  ids.clear();
  ids.reserve(count);
  message_.runRecipientAttempts(TransactionKind::read, [&](DbTransaction& transaction) {
    // A repeated attempt must start empty, or ids of the failed one would stay in front.
    ids.clear();
    auto statement = transaction.prepare("select next_version from get_row_ids(?)");
    sqlClientUtils::bindAndExecute(statement, static_cast<std::int32_t>(count));
    while (statement->Fetch()) {
      std::int64_t id = 0;
      // Only rows for which Get returns false are taken; others leave ids short and lead to the
      // error below.
      if (!statement->Get("next_version", id)) ids.push_back(static_cast<ULONG>(id));
    }
  });
  // Checked outside the attempts, so a short answer is raised without another try. After this,
  // callers can index ids up to count - 1.
  if (ids.size() < count)
    VESK_HERE("MessageCommonPropsObject::getNewRowIds").raise(E_ABORT, L"Recipient RowIds generator failed");
}

HRESULT RecipientOperations::addOrModifyRecipient(const SRow* row) noexcept {
  constexpr const char* function = "MessageCommonPropsObject::doAddOrModifyRecipient";
  try {
    if (row == nullptr) return E_POINTER;
    if (message_.recipientsReadOnly())
      VESK_HERE_SEVERITY(function, logSeverity::warning).raiseFormatted(E_ACCESSDENIED, kReadOnlyText);
    auto holder = rows_->makeRow(message_.recipientsLogger());
    ULONG rowId = 0;
    // The return value tells whether the row names a row id, then held in rowId; this decides
    // between modifying and creating.
    const bool existing = holder->fillRecipient(row, rowId);
    if (!existing) {
      std::vector<ULONG> ids;
      getNewRowIds(ids, 1);
      rowId = ids.front();
    }
    message_.runRecipientAttempts(TransactionKind::clientWrite, [&](DbTransaction& transaction) {
      message_.ensureRecipientsWritable(transaction);
      // Read after ensureRecipientsWritable, which may move the message to a shadow version; a
      // version read earlier could be the old one.
      holder->setObjectVersion(message_.recipientsVersion());
      const HRESULT saved = holder->saveToTable(!existing, &rowId, transaction);
      if (FAILED(saved)) VESK_HERE(function).raise(saved);
      message_.recipientsChanged(transaction);
    });
    message_.notifyRecipients(existing ? fnevObjectModified : fnevObjectCreated, {rowId});
    logDebug(__LINE__, function,
             hardText() + " addOrModifyRecipient in " + objectText() + ": " + std::to_string(rowId) + " rowId");
    return S_OK;
  } catch (const std::exception& error) {
    // The function is noexcept, so an exception leaving it would end the process; it becomes a
    // result code here.
    return DbUtilities::handleException(message_.recipientsLogger(), message_.recipientsErrors(), error, kFile,
                                        __LINE__, function);
  }
}

HRESULT RecipientOperations::modifyRecipients(ULONG flags, const ADRLIST* list) noexcept {
  constexpr const char* function = "MessageCommonPropsObject::doModifyRecipients";
  try {
    // Only flags 0 accepts a null list, so the cases below may dereference it. The check precedes
    // the read-only test: a null list with MODRECIP_ADD gives E_POINTER even on a read-only
    // message.
    if (list == nullptr && flags != 0) return E_POINTER;
    refuseReadOnly();
    switch (flags) {
      case MODRECIP_REMOVE: deleteRecipients(list); break;
      case MODRECIP_MODIFY: modifyRecipientRows(*list); break;
      case MODRECIP_ADD: addOrReplaceRecipients(*list, false); break;
      // Flags 0 replaces the recipients with the list, or deletes them all when there is no list.
      case 0:
        if (list != nullptr)
          addOrReplaceRecipients(*list, true);
        else
          deleteRecipients(nullptr);
        break;
      // Combined flags such as MODRECIP_ADD | MODRECIP_MODIFY match no case, change nothing and
      // return S_OK.
      default: break;
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(message_.recipientsLogger(), message_.recipientsErrors(), error, kFile,
                                        __LINE__, function);
  }
}

void RecipientOperations::addOrReplaceRecipients(const ADRLIST& list, bool replace) {
  constexpr const char* function = "MessageCommonPropsObject::doAddorReplaceRecipients";
  if (list.cEntries == 0) return;
  std::vector<ULONG> newIds;
  // One id is taken per entry, even for those without values, so newIds can be indexed by list
  // position. Three entries with an empty middle one use newIds[0] and newIds[2], and newIds[1]
  // stays unused.
  getNewRowIds(newIds, list.cEntries);
  std::vector<ULONG> added;
  message_.runRecipientAttempts(TransactionKind::clientWrite, [&](DbTransaction& transaction) {
    // Keeps only the rows of the latest attempt; otherwise a retry would announce rows twice.
    added.clear();
    message_.ensureRecipientsWritable(transaction);
    const std::int64_t version = message_.recipientsVersion();
    // Deletion and inserts share the transaction, so the old rows are not lost when an insert
    // fails.
    if (replace) rows_->deleteAll(version, transaction);
    forEachEntry(list, [&](ULONG index, const SRow& row) {
      auto holder = rows_->makeRow(message_.recipientsLogger());
      ULONG givenId = 0;
      // Called for the values; the id it may find is dropped, because added rows get a new one.
      holder->fillRecipient(&row, givenId);
      holder->setObjectVersion(version);
      const HRESULT saved = holder->saveToTable(true, &newIds[index], transaction);
      if (FAILED(saved)) VESK_HERE(function).raise(saved);
      added.push_back(newIds[index]);
    });
    if (!added.empty()) message_.recipientsChanged(transaction);
  });
  if (replace) message_.notifyRecipients(fnevTableModified, {});
  if (!added.empty()) message_.notifyRecipients(fnevObjectCreated, added);
  logDebug(__LINE__, function,
           hardText() + " added Recipients in " + objectText() + ": " + std::to_string(added.size()) + " recipients");
}

void RecipientOperations::modifyRecipientRows(const ADRLIST& list) {
  constexpr const char* function = "MessageCommonPropsObject::doModifyRecipients";
  if (list.cEntries == 0) return;
  std::vector<ULONG> changed;
  message_.runRecipientAttempts(TransactionKind::clientWrite, [&](DbTransaction& transaction) {
    changed.clear();
    message_.ensureRecipientsWritable(transaction);
    const std::int64_t version = message_.recipientsVersion();
    forEachEntry(list, [&](ULONG, const SRow& row) {
      auto holder = rows_->makeRow(message_.recipientsLogger());
      ULONG rowId = 0;
      // An entry without a row id names no row, so it is skipped and not added.
      if (!holder->fillRecipient(&row, rowId)) return;
      holder->setObjectVersion(version);
      const HRESULT saved = holder->saveToTable(false, &rowId, transaction);
      if (FAILED(saved)) VESK_HERE(function).raise(saved);
      // A row listed twice is saved twice, in list order, but announced once.
      if (std::find(changed.begin(), changed.end(), rowId) == changed.end()) changed.push_back(rowId);
    });
    if (!changed.empty()) message_.recipientsChanged(transaction);
  });
  if (!changed.empty()) message_.notifyRecipients(fnevObjectModified, changed);
  logDebug(
      __LINE__, function,
      hardText() + " modified Recipients in " + objectText() + ": " + std::to_string(changed.size()) + " recipients");
}

void RecipientOperations::deleteRecipients(const ADRLIST* list) {
  constexpr const char* function = "MessageCommonPropsObject::doDeleteRecipients";
  std::vector<ULONG> ids;
  if (list != nullptr) {
    forEachEntry(*list, [&](ULONG, const SRow& row) {
      auto holder = rows_->makeRow(message_.recipientsLogger());
      ULONG rowId = 0;
      // Only the row id matters here. Duplicates are dropped, so ids 5, 5, 7 become 5, 7.
      if (holder->fillRecipient(&row, rowId) && std::find(ids.begin(), ids.end(), rowId) == ids.end())
        ids.push_back(rowId);
    });
    if (ids.empty()) return;
  } else if (!message_.recipientsUnsaved()) {
    // A message without unsaved changes is asked first, so an empty one is not made writable for
    // nothing. With unsaved changes the deletion runs straight away.
    bool any = false;
    message_.runRecipientAttempts(TransactionKind::read, [&](DbTransaction& transaction) {
      any = rows_->anyRecipientExists(message_.recipientsVersion(), transaction);
    });
    if (!any) return;
  }
  message_.runRecipientAttempts(TransactionKind::clientWrite, [&](DbTransaction& transaction) {
    message_.ensureRecipientsWritable(transaction);
    if (list != nullptr)
      rows_->deleteRows(message_.recipientsVersion(), ids, transaction);
    else
      rows_->deleteAll(message_.recipientsVersion(), transaction);
    message_.recipientsChanged(transaction);
  });
  if (list == nullptr) {
    message_.notifyRecipients(fnevTableModified, {});
    logDebug(__LINE__, function, hardText() + " deleted all recipients in " + objectText());
  } else {
    message_.notifyRecipients(fnevObjectDeleted, ids);
    logDebug(__LINE__, function,
             hardText() + " deletedRecipients in " + objectText() + ": " + std::to_string(ids.size()) + " recipients");
  }
}
