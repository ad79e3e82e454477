/*
 * Creates or opens a sub-object's shadow version and, on a save, reports that version and its tree
 * of saved children to the parent. createInDatabase and bindToDatabase put the ids into the
 * property object, from which doSaveChanges later builds the key it reports. The tree kept in
 * childrenAtOpen_ is the state the parent compares with, and a successful save renews it.
 */
#include "dbserver/objects/CDbNestedChild.h"

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/CDbNestedParent.h"
#include "dbserver/props/TransactPropsObject.h"

namespace {

constexpr const char* kFile = "CDbNestedChild";

VersionedId versioned(const ObjectKey& key) { return {key.id, static_cast<std::int64_t>(key.version), key.storeBase}; }

// The level check spares only the log call: the callers have already formatted the text.
void logDebug(const TransactPropsObject& props, int line, const char* function, const std::wstring& text) {
  const boost::shared_ptr<ILogger>& logger = props.getLogger();
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
    logger->log(logSeverity::debug, logFacility::database, kFile, line, function, text, S_OK);
  }
}

}  // namespace

CDbNestedChild::~CDbNestedChild() = default;

void CDbNestedChild::createInDatabase(const Guid& newId, const ObjectKey& parentKey, const Guid& rootId,
                                      const ObjectKey& storeKey,
                                      const boost::shared_ptr<DbTransaction>& cachedTransaction, std::int32_t* number) {
  constexpr const char* function = "CDbNestedChild::createInDatabase";
  const char* typeName = objectTypeName(getObjectTypeCode());
  // Both id checks come before the transaction and before the property object is touched, so a
  // refused call can be repeated with good ids.
  if (!newId.isSet()) {
    VESK_HERE(function).raiseFormatted(E_FAIL, "Cannot create %s with oid=0 for top level message %s", typeName,
                                       rootId.toString());
  }
  if (!parentKey.id.isSet()) {
    VESK_HERE(function).raiseFormatted(E_FAIL, "Cannot create %s oid=%s whose parent message has oid=0", typeName,
                                       newId.toString());
  }
  TransactPropsObject& props = requireNestedProps(function);
  // Set before the loop, because the handler below asks for it to decide whether a retry is
  // possible.
  props.setCachedWriteTransaction(cachedTransaction);
  std::int64_t version = 0;
  // A retry repeats the whole creation in a new pass. The first failure is judged with retries 0,
  // the second with 1.
  for (unsigned retries = 0;; ++retries) {
    try {
      props.tellTransactionStarted();
      const boost::shared_ptr<DbTransaction> transaction = props.getTransaction(TransactionKind::write);
      const SqlClient::IStatementPtr row = createShadow(newId, rootId, *transaction);
      sqlClientUtils::getNotNull(row, "new_object_version", version, VESK_E_DATABASE);
      // Read only on request, since the row of an embedded message has no such column.
      if (number != nullptr) sqlClientUtils::getNotNull(row, "new_object_number", *number, VESK_E_DATABASE);
      props.setupIdsForNew({newId, version, storeKey.storeBase}, parentKey.id, rootId, versioned(storeKey));
      // Comes before the commit, so that a missing guard raises while the new row is still
      // uncommitted.
      requireGuard(function).addSubObject(newId);
      props.commitTransaction(*transaction);
      props.tellTransactionCommitted();
      break;
    } catch (const std::exception& error) {
      props.tellTransactionAborted();
      // A cached transaction belongs to the caller and may hold earlier work that this loop cannot
      // repeat, so the failure goes straight up.
      if (props.hasCachedWriteTransaction()) throw;
      if (!DbUtilities::shouldRetry(props.getLogger(), props.getErrorReporter(), error, retries, kFile, __LINE__,
                                    function)) {
        throw;
      }
    }
  }
  logDebug(
      props, __LINE__, function,
      safeFormat("Created %s %s,%u in top level message %s", typeName, newId.toString(), version, rootId.toString()));
}

void CDbNestedChild::bindToDatabase(const ObjectKey& key, const ObjectKey& parentKey, const Guid& rootId,
                                    const ObjectKey& storeKey) {
  constexpr const char* function = "CDbNestedChild::bindToDatabase";
  TransactPropsObject& props = requireNestedProps(function);
  // There is no retry here, unlike in createInDatabase: the first failure skips the commit and
  // goes to the caller.
  const boost::shared_ptr<DbTransaction> transaction = props.getTransaction(TransactionKind::read);
  props.setupIdsForExisting(versioned(key), parentKey.id, rootId, versioned(storeKey));
  props.touchLastModificationTime();
  props.commitTransaction(*transaction);
  logDebug(props, __LINE__, function,
           safeFormat("Opened %s %s,%u in top level message %s", objectTypeName(getObjectTypeCode()), key.id.toString(),
                      key.version, rootId.toString()));
}

HRESULT CDbNestedChild::doSaveChanges(unsigned long flags) noexcept {
  constexpr const char* function = "CDbNestedChild::doSaveChanges";
  // The local copy keeps the property object alive up to the handler, which needs its logger and
  // error reporter.
  const boost::shared_ptr<TransactPropsObject> props = getNestedProps();
  if (!props) return E_UNEXPECTED;
  try {
    // Called before this method takes the object lock but inside the try, so a failure comes back
    // as an HRESULT.
    props->beforeSaveChanges(flags);
    const CLockGuard guard(getNestedLock());
    const std::uint32_t type = getObjectTypeCode();
    const char* typeName = objectTypeName(type);
    if (props->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(E_ACCESSDENIED, "Read-only %s cannot be saved", typeName);
    }
    if (!parent_) VESK_HERE(function).raise(E_ACCESSDENIED, L"No reference to parent");
    props->consolidateBodiesInNewTransaction();
    props->processDisplayAddressesInEmbeddedMessage();
    // An embedded message counts as forced even with flags 0, so the changed-since-open check is
    // made only for an attachment saved without 0x4. Flags 0x2 are checked, 0x6 are not.
    const bool force = type == otEmbeddedMessage || (flags & 0x4) != 0;
    const VersionedId& id = props->getObjectIdRef();
    const ObjectKey key{id.id, static_cast<std::uint64_t>(id.version), id.storeBase};
    if (props->isNew()) {
      parent_->tellNewSubobjectSaved(key, type, getSavedChildren());
    } else {
      if (force) {
        parent_->tellExistingSubobjectSaveForced(key, type, getSavedChildren());
      } else {
        // The key and the current tree are the new state; the saved version and childrenAtOpen_
        // are the old one, which the parent must still hold.
        parent_->tellExistingSubobjectSaved(
            key, type, getSavedChildren(), static_cast<std::uint64_t>(props->getSavedObjectVersion()), childrenAtOpen_);
      }
      props->touchLastModificationTime();
    }
    // Reached only when the parent accepted the save. After a refusal childrenAtOpen_ stays as it
    // was, so the next unforced save is checked against the same old state.
    props->markSaved();
    childrenAtOpen_ = getSavedChildren();
    // Without 0x2 this was the last save: the read-only check above refuses the next one.
    if ((flags & 0x2) == 0) props->setReadOnly();
    logDebug(*props, __LINE__, function,
             safeFormat("saveChanges of %s %s,%u succeeded", typeName, key.id.toString(), key.version));
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(props->getLogger(), props->getErrorReporter(), error, kFile, __LINE__,
                                        function);
  }
}

void CDbNestedChild::setParent(CDbNestedParent* parent) noexcept {
  // Setting the parent already held changes nothing. Null drops the reference, and doSaveChanges
  // then fails with E_ACCESSDENIED.
  if (parent_.get() == parent) return;
  parent_ = ComPtr<CDbNestedParent>(parent);
}

// Both trees start equal. Later changes go to getSavedChildren() alone, while childrenAtOpen_
// stays the base of the parent's check until a save succeeds.
void CDbNestedChild::setSavedChildren(const SavedChildrenTree& tree) {
  childrenAtOpen_ = tree;
  getSavedChildren() = tree;
}
