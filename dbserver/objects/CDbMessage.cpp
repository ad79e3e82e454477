/*
 * Implements the life of a folder message's COM object: construction, binding to a new or stored
 * version, edits, save, deletion and indexing. The two create overloads make an unbound object;
 * createInDatabase or bindToDatabase then gives it an identity and an OpenMessageGuard, which
 * saving later requires. Edits go to the property object and then queue an index update. A save
 * first commits a pending creation, then writes properties, child links, recipients and size in
 * one retried transaction, and only afterwards notifies, indexes and adjusts the guard. The object
 * lock protects the state these steps share, above all childrenAtOpen_ and creationTransaction_.
 */
#include "dbserver/objects/CDbMessage.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbProcessState.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/FTSIndexingTask.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/StoredMessageSource.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/props/MessagePropsObject.h"
#include "dbserver/props/PropsObjectIndexSource.h"
#include "sqlclient/IStatement.h"

namespace {

// Source name passed with __LINE__ to logging and exception handling.
constexpr const char* kFile = "CDbMessage";

// Counts the first save of a new message at the connection the message is bound to.
void countNewMessage(const MessagePropsObject& props) noexcept {
  // Without a bound connection, or with one that does not offer the services interface, the count
  // is skipped silently. The save is already committed at this point, so nothing here may turn it
  // into a failure.
  IUnknown* bound = props.getBoundConnection();
  ComPtr<IAppConnectionServices> services;
  if (bound != nullptr && SUCCEEDED(bound->QueryInterface(IID_CAppConnection, services.putVoid()))) {
    services->countNewMessage();
  }
}

// Takes the caller's function name so that the error is reported under it. Both create overloads
// call this before they construct anything.
void checkMessageType(int typeCode, const char* function) {
  if (typeCode != otMessage && typeCode != otAssociatedMessage) VESK_HERE(function).raise(E_INVALIDARG);
}

// The message as the index row builder reads it: the stored properties of its working
// version, a body too large for a value through the property object's stream, and the
// parent the property object knows (a new message's is not visible yet).
class MessageIndexSource final : public IndexedPropsSource {
 public:
  // Keeps references to the property object and the transaction, so it must not outlive either.
  // doScheduleIndexing meets this by declaring the source on the stack after the transaction.
  MessageIndexSource(MessagePropsObject& props, const ObjectLoadInfo& row, DbTransaction& transaction)
      : props_(props), stored_(props, row, transaction), streams_(props), transaction_(transaction) {}

  Guid getObjectGuid() const override { return stored_.getObjectGuid(); }
  std::int64_t getObjectVersion() const override { return stored_.getObjectVersion(); }
  HRESULT getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) override {
    return stored_.getProps(tags, count, values);
  }
  MapiFreeBufferFn getFreeBuffer() const override { return stored_.getFreeBuffer(); }
  HRESULT openProperty(ULONG tag, const IID& iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) override {
    return streams_.openProperty(tag, iid, interfaceOptions, flags, out);
  }
  // Writes out only on success, so a failed lookup leaves the caller's value as it was. The parent
  // is read through the same transaction as the stored properties.
  HRESULT getParentId(GUID& out) override {
    Guid parent;
    const HRESULT hr = props_.readParentId(parent, transaction_);
    if (SUCCEEDED(hr)) out = parent;
    return hr;
  }

 private:
  MessagePropsObject& props_;
  StoredMessageSource stored_;
  PropsObjectIndexSource streams_;
  DbTransaction& transaction_;
};

// The guard the opening path keeps with the row, shared for as long as the message holds it.
std::shared_ptr<OpenMessageGuard> guardOf(const ObjectLoadInfo& row) {
  // A row without caller data yields null, which bindToDatabase turns into E_INVALIDARG. The cast
  // below is unchecked: caller data that is present must be an OpenMessageGuard.
  if (!row.callerData) return nullptr;
  auto* guard = static_cast<OpenMessageGuard*>(row.callerData.get());
  // The returned pointer does not own the guard directly. Its deleter captures a share of
  // row.callerData and merely drops that share, so the guard lives as long as either holder; a
  // normal delete here would destroy it a second time.
  return std::shared_ptr<OpenMessageGuard>(guard, [held = row.callerData](OpenMessageGuard*) mutable { held.reset(); });
}

}  // namespace

// ---- Creation

CDbMessage::CDbMessage() {
  // The object lock of the COM part is the nested base's lock.
  objectLock_ = getNestedLock();
}

CDbMessage::~CDbMessage() = default;

// Installs one MessagePropsObject through both setters, so both base parts work on the same
// properties. It is built on objectLock_, which the constructor must have assigned by now.
HRESULT CDbMessage::FinalConstruct() {
  auto props = boost::make_shared<MessagePropsObject>(objectLock_);
  setPropsObject(props);
  setNestedProps(props);
  return aggregateInnerObjects();
}

void CDbMessage::FinalRelease() {
  {
    // An unsaved creation goes with the object: its transaction is dropped uncommitted.
    const CLockGuard guard(objectLock_);
    // The property object is made to let go of the transaction first, because resetting only this
    // object's pointer could leave a second reference keeping it open. propsObject_ is tested as
    // it may not have been set.
    if (creationTransaction_ && propsObject_) propsObject_->setCachedWriteTransaction(nullptr);
    creationTransaction_.reset();
  }
  // Runs after the inner scope has ended, so this function no longer holds the object lock while
  // the inner objects are released.
  releaseInnerObjects();
}

// Clears out first and assigns it last, so a raised error leaves the caller with null and not with
// a half-initialised message. The result still has no database identity until it is bound.
void CDbMessage::create(IUnknown* connection, const Guid& storeId, bool readOnly, ComPtr<CDbMessage>& out,
                        int typeCode) {
  constexpr const char* function = "CDbMessage::create";
  out.reset();
  checkMessageType(typeCode, function);
  ComPtr<ComObject<CDbMessage>> made;
  const HRESULT hr = ComObject<CDbMessage>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create message object");
  // detach and attach hand over the single reference from creation without changing the count.
  ComPtr<CDbMessage> message = ComPtr<CDbMessage>::attach(static_cast<CDbMessage*>(made.detach()));
  message->propsObject_->init(static_cast<IDbMapiProps*>(message.get()), connection, storeId, readOnly, typeCode);
  out = std::move(message);
}

// Differs from the connection overload in that the property object is initialised from the
// folder's property object, with read-only fixed to false. That init reports failure by HRESULT,
// which is raised here so that both overloads fail in the same way.
void CDbMessage::create(BasePropsObject& folder, ComPtr<CDbMessage>& out, int typeCode) {
  constexpr const char* function = "CDbMessage::create";
  out.reset();
  checkMessageType(typeCode, function);
  ComPtr<ComObject<CDbMessage>> made;
  HRESULT hr = ComObject<CDbMessage>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create message object");
  ComPtr<CDbMessage> message = ComPtr<CDbMessage>::attach(static_cast<CDbMessage*>(made.detach()));
  hr = message->propsObject_->init(static_cast<IDbMapiProps*>(message.get()), folder, false, typeCode);
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  out = std::move(message);
}

// QueryInterface returns the pointer with a reference already added, and attach takes it over
// without adding another. The static_cast relies on IID_CDbMessage being answered with the
// implementation object itself.
ComPtr<CDbMessage> CDbMessage::implementation(IUnknown* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CDbMessage, &found))) return nullptr;
  return ComPtr<CDbMessage>::attach(static_cast<CDbMessage*>(found));
}

// The message is returned only after binding succeeded. If bindToDatabase raises, the local
// pointer releases the unbound object and the error goes on to the caller.
ComPtr<IDbMapiProps> CDbMessage::makeFromRow(const ObjectMakeRequest& request) {
  ComPtr<CDbMessage> message;
  create(request.connection, request.row.store.id, request.readOnly, message, static_cast<int>(request.row.objectType));
  message->bindToDatabase(request.row, request.transaction);
  return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(message.get()));
}

// Handles two styles of failure: create raises, which the catch turns into an HRESULT, while
// createInDatabase returns its code. out is assigned only after both have succeeded.
HRESULT CDbMessage::makeNew(const NewMessageRequest& request, ComPtr<IUnknown>& out) noexcept {
  try {
    ComPtr<CDbMessage> message;
    create(request.folder, message, request.typeCode);
    if (request.createEvent) message->setCreateEventFlag();
    const ObjectKey parentKey{request.folderId, static_cast<std::uint64_t>(request.folder.getObjectIdRef().version),
                              request.storeBase};
    const HRESULT hr = message->createInDatabase(request.id, parentKey, request.storeBase, request.access,
                                                 request.useCreationTransaction);
    if (FAILED(hr)) return hr;
    out = ComPtr<IUnknown>(static_cast<IDbMessage*>(message.get()));
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(request.folder.getLogger(), request.folder.getErrorReporter(), error, kFile,
                                        __LINE__, "CDbMessage::makeNew");
  }
}

// The unchecked downcast holds because FinalConstruct installs a MessagePropsObject; it must not
// be called before that.
MessagePropsObject& CDbMessage::messageProps() const { return static_cast<MessagePropsObject&>(*propsObject_); }

void CDbMessage::setCreateEventFlag() { messageProps().setCreateEventFlag(); }

void CDbMessage::logDebug(int line, const char* function, const std::wstring& text) const {
  logDatabaseDebug(kFile, line, function, text);
}

// ---- Binding

HRESULT CDbMessage::createInDatabase(const Guid& newId, const ObjectKey& parentKey, std::uint32_t storeBase,
                                     std::uint32_t access, bool useCreationTransaction) noexcept {
  constexpr const char* function = "CDbMessage::createInDatabase";
  return guarded(kFile, __LINE__, function, [&] {
    // Both ids are checked before the lock is taken or a transaction is started, so a zero id
    // leaves no trace in the database or the registry.
    if (!newId.isSet()) {
      VESK_HERE(function).raiseFormatted(E_FAIL, "Cannot create message with oid=0 for parent=%s",
                                         parentKey.id.toString());
    }
    if (!parentKey.id.isSet()) {
      VESK_HERE(function).raiseFormatted(E_FAIL, "Cannot create message oid=%s whose parent has oid=0",
                                         newId.toString());
    }
    const CLockGuard guard(objectLock_);
    MessagePropsObject& props = messageProps();
    if (props.isReadOnly()) {
      VESK_HERE(function).raise(E_ACCESSDENIED, L"createInDatabase called on object with isOpenedReadOnly=true");
    }
    const auto type = static_cast<_ObjectType>(props.getObjectTypeCode());
    // Must come before the loop: the cached transaction has to exist when getTransaction asks for
    // a write transaction below.
    if (useCreationTransaction && DbProcess::isDatabaseOptimizationEnabled(DbProcess::kMessageCreation)) {
      creationTransaction_ = props.createCachedWriteTransaction();
    }
    std::int64_t version = 0;
    // The loop has no condition of its own. It ends by break after a successful pass, or by a
    // rethrow when shouldRetry declines the error and the count of earlier retries.
    for (unsigned retries = 0;; ++retries) {
      try {
        props.tellTransactionStarted();
        const boost::shared_ptr<DbTransaction> transaction = props.getTransaction(TransactionKind::write);
        version = transaction->dbProc_create_shadow_message(newId, parentKey.id, type);
        props.setupNewMessage({newId, version, storeBase}, parentKey.id, access, *transaction);
        // The registry entry survives a failed pass. If pass 0 registers the id and its commit
        // then fails, pass 1 finds the guard and skips this step; opening the same id again would
        // be refused as already opened.
        if (!getGuard()) addNewMessageToOpenedMessages(newId);
        // With a creation transaction the new message is still uncommitted after this step;
        // saveUnderLock commits it, or FinalRelease drops it.
        props.commitTransaction(*transaction);
        props.tellTransactionCommitted();
        break;
      } catch (const std::exception& error) {
        props.tellTransactionAborted();
        if (props.hasCachedWriteTransaction()) {
          // The creation failed: nothing of it may stay for a later save.
          props.setCachedWriteTransaction(nullptr);
          creationTransaction_.reset();
          throw;
        }
        // Reached only when no cached transaction is in use, so the next pass can start over with
        // a fresh one.
        if (!DbUtilities::shouldRetry(props.getLogger(), props.getErrorReporter(), error, retries, kFile, __LINE__,
                                      function)) {
          throw;
        }
      }
    }
    logDebug(__LINE__, function,
             safeFormat("Created %s %s,%u in folder id=%s", objectTypeName(type), newId.toString(), version,
                        parentKey.id.toString()));
    return S_OK;
  });
}

void CDbMessage::addNewMessageToOpenedMessages(const Guid& id) {
  constexpr const char* function = "CDbMessage::addNewMessageToOpenedMessages";
  ComPtr<IAppConnection> connection;
  HRESULT hr = propsObject_->getConnection(connection.put());
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  if (!connection) VESK_HERE(function).raise(E_UNEXPECTED, L"The message has no connection");
  ComPtr<IAppConnectionServices> services;
  hr = connection->QueryInterface(IID_CAppConnection, services.putVoid());
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  std::shared_ptr<OpenMessageGuard> guard;
  hr = services->openMessage(id, true, true, guard);
  // A success code without a guard is treated like a failure, since the steps below need the
  // guard.
  if (FAILED(hr) || !guard) {
    VESK_HERE(function).raiseFormatted(VESK_E_DATABASE, "Message with guid %s is already opened?", id.toString());
  }
  hr = guard->wait();
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  // Compares with S_OK and not with SUCCEEDED, because S_FALSE is a success code too and would
  // wrongly count as yes.
  if (connection->isSoftConnection() == S_OK) guard->setStoreId(propsObject_->getStoreIdRef().id);
  // Installed last, so an error in an earlier step leaves the message without a guard and a
  // retried creation opens the id again.
  setGuard(std::move(guard));
}

void CDbMessage::bindToDatabase(const ObjectLoadInfo& row, DbTransaction& transaction) {
  constexpr const char* function = "CDbMessage::bindToDatabase";
  // Fetched and checked before the lock and before any state changes, so a row without a guard
  // leaves the message unbound.
  std::shared_ptr<OpenMessageGuard> guard = guardOf(row);
  if (!guard) VESK_HERE(function).raise(E_INVALIDARG);
  const CLockGuard lock(objectLock_);
  // Has to precede the reading of the children, which takes the message id from the property
  // object.
  messageProps().setupExistingMessageFromDatabase(row, transaction);
  if (!DbCache::isCacheDisabled() && transaction.getStorage()) {
    transaction.getStorage()->setVisibleObjectAdditionalInfo(row.object.version, row.object.id, row.unread,
                                                             row.softDeleted, Guid(), false);
  }
  getSavedChildren() = dbReadVisibleChildren(transaction);
  // A separate copy that serves as the baseline for conflict checks. The saved tree can change
  // while the message is open; this one stays as it was read until a save succeeds.
  childrenAtOpen_ = getSavedChildren();
  guard->addSubObjects(getSavedChildren());
  guard->setStoreId(propsObject_->getStoreIdRef().id);
  // The guard is moved away here, so the calls that use the local pointer must stay above this
  // line.
  setGuard(std::move(guard));
}

// Reads one row per child and builds the tree from them; no rows give an empty tree. A null in one
// of the four columns raises VESK_E_DATABASE.
SavedChildrenTree CDbMessage::dbReadVisibleChildren(DbTransaction& transaction) {
  constexpr const char* function = "CDbMessage::dbReadVisibleChildren";
  const Guid& messageId = propsObject_->getObjectIdRef().id;
  const SqlClient::IStatementPtr statement = sqlClientUtils::bindAndExecute(
      transaction.prepare("select parent_id, child_id, child_version, child_type from get_saved_children_tree(?)"),
      messageId);
  SavedChildrenTree tree;
  while (statement->Fetch()) {
    Guid parentId;
    Guid childId;
    std::int64_t childVersion = 0;
    std::string code;
    sqlClientUtils::getNotNull(statement, "parent_id", parentId, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "child_id", childId, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "child_version", childVersion, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "child_type", code, VESK_E_DATABASE);
    const _ObjectType type = objectTypeFromCode(code);
    // Below a message only attachments and embedded messages are accepted. Another type raises
    // instead of being skipped, as a skipped child would be missing from the tree that saves
    // compare and write.
    if (type != otEmbeddedMessage && type != otAttachment) {
      VESK_HERE(function).raiseFormatted(MAPI_E_CORRUPT_STORE, "Unexpected type string for child object id=%s: %s",
                                         childId.toString(), code);
    }
    // messageId names the root and parentId the direct parent, so an attachment of an embedded
    // message is placed below that embedded message and not directly below the root.
    tree.insertSubobject(messageId, parentId, {childId, static_cast<std::uint64_t>(childVersion), 0}, type);
  }
  return tree;
}

// Detaches first and then attaches the whole set, so links of removed children disappear without
// working out a difference. With message version 50, an attachment at version 61 and a message
// embedded in it at 72, the pairs attached are 50-61 and 61-72. Both steps must share the save's
// transaction, or the message could be left without its links.
void CDbMessage::dbWriteChildren(std::int64_t version, DbTransaction& transaction) {
  transaction.dbProc_detach_message_subobjects(version);
  for (const auto& [parent, child] : getSavedChildren().getVersionLinks(static_cast<std::uint64_t>(version))) {
    transaction.dbProc_attach_message_subobject(static_cast<std::int64_t>(parent), static_cast<std::int64_t>(child));
  }
}

// ---- Slots 3-18 of the message

HRESULT CDbMessage::AS_getConnection(IAppConnection** connection) { return propsObject_->getConnection(connection); }

// Checks the out pointer itself before delegating, so a null gives E_POINTER.
HRESULT CDbMessage::AS_getLastError(HRESULT hr, _DbError** error) {
  if (error == nullptr) return E_POINTER;
  return propsObject_->getLastError(hr, error);
}

// The index update is queued whatever the result, since setProps can apply some values and report
// others in problems. Holding the lock over both steps makes the index row reflect this change,
// and the caller still gets the result of setProps.
HRESULT CDbMessage::AS_setProps(_SPropValueArray* values, SPropProblemArray** problems) {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = propsObject_->setProps(values, problems, false);
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_setStreamProp(ULONG tag, IStream* stream) {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = propsObject_->setStreamProp(tag, stream);
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_deleteProps(SPropTagArray* tags, SPropProblemArray** problems) {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = propsObject_->deleteProps(tags, problems, false);
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify,
                                    IUnknown** object) {
  return openPropertyReservingRoot(kFile, "CDbMessage::AS_openProperty", tag, iid, flags, create, modify, object);
}

HRESULT CDbMessage::AS_saveChanges(ULONG flags) {
  constexpr const char* function = "CDbMessage::AS_saveChanges";
  // Commits open streams before the object lock is taken, so their data has reached the property
  // object when saveUnderLock writes it.
  messageProps().beforeSaveChanges(flags);
  const CLockGuard guard(objectLock_);
  // Copied by value because the save can change the version; both log lines thus name the version
  // the save started from.
  const VersionedId id = propsObject_->getObjectIdRef();
  try {
    saveUnderLock(flags);
    logDebug(__LINE__, function,
             safeFormat("saveChanges of message (id=%s, version=%u) succeeded", id.id.toString(), id.version));
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr = DbUtilities::handleException(propsObject_->getLogger(), propsObject_->getErrorReporter(), error,
                                                    kFile, __LINE__, function);
    // A message changed or deleted by someone else is a normal outcome of concurrent use, so it is
    // logged as a warning and other failures as errors.
    const int severity =
        hr == MAPI_E_OBJECT_CHANGED || hr == MAPI_E_OBJECT_DELETED ? logSeverity::warning : logSeverity::error;
    const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
    if (logger && logger->isEnabled(severity, logFacility::database)) {
      logger->log(severity, logFacility::database, kFile, __LINE__, function,
                  safeFormat("saveChanges of message (id=%s, version=%u) failed", id.id.toString(), id.version), hr);
    }
    return hr;
  }
}

void CDbMessage::saveUnderLock(ULONG flags) {
  constexpr const char* function = "CDbMessage::saveChanges";
  MessagePropsObject& props = messageProps();
  if (props.isReadOnly()) {
    VESK_HERE_SEVERITY(function, logSeverity::warning).raise(E_ACCESSDENIED, L"Read-only message cannot be saved");
  }
  const bool force = (flags & saveFlags::forceSave) != 0;
  // Remembered before the reset below, because the counter and the indexing after the loop still
  // need to know that this save completed a creation.
  const bool hadCreation = static_cast<bool>(creationTransaction_);
  if (hadCreation) {
    // Committed on its own before the loop, so that the passes below use ordinary transactions and
    // can be retried. If the save then fails, the creation itself stays committed.
    props.commitAndReleaseCachedWriteTransaction();
    creationTransaction_.reset();
  }
  DbNotificationList events;
  for (unsigned retries = 0;; ++retries) {
    try {
      props.tellTransactionStarted();
      const boost::shared_ptr<DbTransaction> transaction = props.getTransaction(TransactionKind::write);
      // Starts each pass with an empty list. If pass 0 gathered two events and was aborted, pass 1
      // would otherwise send those two again with its own.
      events = DbNotificationList();
      // Must be read before saveMessageToDatabase, so that it shows the children as stored before
      // this save touches them.
      const SavedChildrenTree dbTree = dbReadVisibleChildren(*transaction);
      props.saveMessageToDatabase(force, *transaction, events);
      // Read after the save step, as the calls below must address the version that step left in
      // the property object.
      const std::int64_t version = props.getObjectIdRef().version;
      transaction->dbProc_update_change_key(version);
      // Compares the baseline from opening with what is stored now. Opened with attachment A while
      // another writer has since stored A and B, the trees differ and the save raises, which also
      // abandons the properties written above. With forceSave the check is skipped, and the
      // rewrite below then replaces the other writer's links with this message's own.
      if (!force && childrenAtOpen_ != dbTree) {
        VESK_HERE_SEVERITY(function, logSeverity::warning)
            .raise(MAPI_E_OBJECT_CHANGED, L"Children changed since the message was opened");
      }
      if (getSavedChildren() != dbTree) dbWriteChildren(version, *transaction);
      // Also on the save that commits a creation: nothing else fills the display strings.
      if (props.areRecipientsChanged()) props.processDisplayAddresses(*transaction);
      props.processMessageSize(*transaction);
      props.commitTransaction(*transaction);
      props.tellTransactionCommitted();
      break;
    } catch (const std::exception& error) {
      props.tellTransactionAborted();
      // A cached transaction would be handed out again on the next pass, so the error goes to the
      // caller without a retry.
      if (props.hasCachedWriteTransaction()) throw;
      if (!DbUtilities::shouldRetry(props.getLogger(), props.getErrorReporter(), error, retries, kFile, __LINE__,
                                    function)) {
        throw;
      }
    }
  }
  // Sent only after the commit, so no receiver hears of a save that was rolled back.
  props.sendNotifications(events);
  if (hadCreation) {
    countNewMessage(props);
  }
  // Must stay before markSaved: the index update reads the previously saved version to know which
  // entry it replaces.
  doScheduleIndexing(hadCreation);
  props.markSaved();
  // Moves the baseline forward. Without this, a message kept open after adding attachment B would
  // find B in the database on its next save and report a conflict with its own change.
  childrenAtOpen_ = getSavedChildren();
  OpenMessageGuard& guard = requireGuard(function);
  // The two save flags are independent bits: 6 forces the save and keeps the message writable, 4
  // forces it and then makes it read-only, and 0 does neither. After the read-only branch another
  // save fails with E_ACCESSDENIED.
  if ((flags & saveFlags::keepOpenReadWrite) != 0) {
    guard.unlockExclusive();
  } else {
    props.setReadOnly();
    guard.switchToReadOnly();
  }
}

// ---- Indexing

void CDbMessage::doScheduleIndexing(bool newObject) noexcept {
  // Errors end in the catch below and are only logged, so an indexing problem cannot change the
  // result of the edit or save that called this. Callers hold the object lock, which this method
  // does not take itself.
  try {
    const boost::shared_ptr<FTSIndexingService> indexing = propsObject_->getIndexingQueue();
    const Guid& namespaceId = propsObject_->getNamespaceId();
    if (!indexing || indexing->isIndexingDisabled(namespaceId)) return;
    // The index row is built from the working version; the update replaces the entry of
    // the version saved before it.
    ObjectLoadInfo row;
    // Just the key, type and store are filled in; the row carries no caller data and so no guard.
    row.object = messageProps().getObjectIdRef();
    row.objectType = static_cast<_ObjectType>(propsObject_->getObjectTypeCode());
    row.store = propsObject_->getStoreIdRef();
    // The values the save just wrote are in the cache: a read it answers in full starts
    // no engine transaction.
    const boost::shared_ptr<DbTransaction> transaction =
        propsObject_->hasCachedWriteTransaction()
            ? propsObject_->getTransaction(TransactionKind::read)
            : boost::make_shared<DbTransaction>(*propsObject_, true, false,
                                                DbTransaction::EngineStart::atFirstStatement);
    // While a creation is uncommitted the source reads through its cached transaction, since
    // another transaction could not see those rows. Otherwise it uses a transaction of its own.
    MessageIndexSource source(messageProps(), row, *transaction);
    const FTSIndexingTask task = FTSIndexingTask::createUpdate(
        namespaceId, source, messageProps().getSavedObjectVersion(), newObject, propsObject_->getLogger());
    propsObject_->commitTransaction(*transaction);
    // Queued last, so a failure while building the task or committing the read leaves nothing in
    // the queue.
    indexing->addTask(task);
  } catch (const std::exception& error) {
    DbUtilities::handleException(propsObject_->getLogger(), propsObject_->getErrorReporter(), error, kFile, __LINE__,
                                 "CDbMessage::scheduleIndexing");
  }
}

// ---- Implementations of slots 25-32

// The recipient writes run under the object lock, in a sub-object change scope so that
// the recipient tables hear of them after the lock is released, and cannot interleave
// with a save of the same message on another thread.
HRESULT CDbMessage::AS_addOrModifyRecipient(SRow* row) {
  const TransactPropsObject::SubobjectChangeScope scope(messageProps());
  const HRESULT hr = messageProps().doAddOrModifyRecipient(row);
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_modifyRecipients(ULONG flags, SRowSet* rows) {
  const TransactPropsObject::SubobjectChangeScope scope(messageProps());
  // The cast relies on MAPI laying out ADRLIST and SRowSet identically: a count followed by
  // entries of the same shape.
  const HRESULT hr = messageProps().doModifyRecipients(flags, reinterpret_cast<const ADRLIST*>(rows));
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_setSubmitFlags(ULONG flags, ULONG mask) {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = messageProps().setSubmitFlags(flags, mask);
  doScheduleIndexing(false);
  return hr;
}

// Same path as AS_setProps except for the last argument, which is true here.
HRESULT CDbMessage::AS_setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = propsObject_->setProps(values, problems, true);
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = propsObject_->deleteProps(tags, problems, true);
  doScheduleIndexing(false);
  return hr;
}

HRESULT CDbMessage::AS_consolidateBodies() {
  const CLockGuard guard(objectLock_);
  return messageProps().fixBodies();
}

HRESULT CDbMessage::AS_deleteMe() {
  const CLockGuard guard(objectLock_);
  const HRESULT hr = messageProps().deleteMe();
  // Has its own catch so that a failure to queue the index removal is logged and the caller still
  // receives the result of deleteMe. The removal is addressed by id alone, without a version.
  try {
    if (const boost::shared_ptr<FTSIndexingService> indexing = propsObject_->getIndexingQueue()) {
      indexing->addTask(
          FTSIndexingTask::createDelete(propsObject_->getNamespaceId(), propsObject_->getObjectIdRef().id));
    }
  } catch (const std::exception& error) {
    DbUtilities::handleException(propsObject_->getLogger(), propsObject_->getErrorReporter(), error, kFile, __LINE__,
                                 "CDbMessage::AS_deleteMe");
  }
  return hr;
}

// Takes the lock that doScheduleIndexing expects to be held. The answer is S_OK even if nothing
// was queued, as errors there reach only the log.
HRESULT CDbMessage::AS_scheduleIndexing(int newObject) {
  const CLockGuard guard(objectLock_);
  doScheduleIndexing(newObject != 0);
  return S_OK;
}
