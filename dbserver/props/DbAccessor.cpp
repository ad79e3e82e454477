/*
 * Binds one store to either a client connection or a connection group, then routes each database
 * request through whichever was bound. Either init must run first, since it fills the store id,
 * group, lock and logger that later calls read. A bound connection is asked for its services
 * afresh on each use, whereas the weakly held group is locked for the length of one call.
 * getDbConnection also remembers the first database namespace it meets and holds later connections
 * to it. Failures are raised as HRESULT exceptions, except in the noexcept lookups, which log,
 * record and return them.
 */
#include "dbserver/props/DbAccessor.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "config/Log/Logger.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/StoreProps.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "DbAccessor";

// The logger of an ILog; a failure raises its HRESULT.
boost::shared_ptr<ILogger> loggerOf(ILog* log, const char* function) {
  boost::shared_ptr<ILogger> made;
  const HRESULT hr = createLogger(made, ComPtr<ILog>(log));
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
  return made;
}

}  // namespace

// Both pointers share one AccessorLogger, so binding a log through logBinding in init also reaches
// the readers that were given logHandle at construction.
dbAccessorDetail::LoggedErrorReporter::LoggedErrorReporter()
    : logBinding(boost::make_shared<AccessorLogger>()), logHandle(logBinding) {}

// LoggedErrorReporter is the first base in the class declaration, so logHandle and lastErrors
// already exist when the two readers receive them. Moving it behind them would hand over
// unconstructed members.
DbAccessor::DbAccessor() : PropertyAccessor(logHandle, &lastErrors), ObjectAccessor(logHandle, &lastErrors) {}

DbAccessor::~DbAccessor() {
  // The lock copy goes last, so it still exists while the connection reference is released.
  group_.reset();
  connection_.reset();
  lock_.reset();
}

void DbAccessor::init(IUnknown* connection, const Guid& storeId, const Guid& namespaceId) {
  constexpr const char* function = "DbAccessor::init";
  if (connection == nullptr || !storeId.isSet()) raiseHResult(E_INVALIDARG, kFile, __LINE__, function);
  // The connection must be stored before services() runs, because that method queries connection_.
  // A failure further down therefore leaves the new connection and store id in place.
  if (connection_.get() != connection) connection_ = ComPtr<IUnknown>(connection);
  storeId_ = storeId;
  const ComPtr<IAppConnectionServices> bound = services(function);
  group_ = bound->getConnectionGroup();
  ComPtr<ILog> log;
  const HRESULT hr = bound->getLog(log.put());
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
  logBinding->bind(loggerOf(log.get(), function));
  setLock(bound->getGroupLock());
  // Stored only once everything above has succeeded. A null id here makes the next getDbConnection
  // count as the first use.
  namespaceId_ = namespaceId;
}

void DbAccessor::init(ConnectionGroup& group, const Guid& storeId) {
  constexpr const char* function = "DbAccessor::init";
  ComPtr<ILog> log;
  const HRESULT hr = group.getLog(log.put());
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
  // The log is obtained and bound before any other member changes, so a failure up to here leaves
  // the earlier store, group and lock as they were.
  logBinding->bind(loggerOf(log.get(), function));
  // shared_from_this requires that a shared pointer already owns the group; a group on the stack
  // would throw here.
  group_ = group.shared_from_this();
  storeId_ = storeId;
  setLock(&group.getGroupLock());
}

void DbAccessor::setLock(const CLock* lock) {
  // The accessor owns its copy, so the caller's CLock need not outlive this call. Replacing it
  // destroys the previous copy, and with it the target of pointers that getLock() returned
  // earlier.
  if (lock != nullptr) lock_ = std::make_unique<CLock>(*lock);
}

bool DbAccessor::isClientConnection() const {
  if (!connection_) return true;
  // Only S_OK counts as yes: S_FALSE, though a success code, gives false, and so does a failure
  // code.
  return services("DbAccessor::isClientConnection")->isClientConnection() == S_OK;
}

// Requires a non-null connection_, which callers check first or, in init, have just set.
ComPtr<IAppConnectionServices> DbAccessor::services(const char* function) const {
  ComPtr<IAppConnectionServices> bound;
  const HRESULT hr = connection_->QueryInterface(IID_CAppConnection, bound.putVoid());
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
  return bound;
}

boost::shared_ptr<ConnectionGroup> DbAccessor::lockGroup(const char* function) const {
  // The returned shared pointer keeps the group alive while the caller uses it. An accessor that
  // was never bound ends in the same error as one whose group is gone.
  boost::shared_ptr<ConnectionGroup> group = group_.lock();
  if (!group) raiseHResult(E_FAIL, kFile, __LINE__, function, L"ConnectionGroup pointer is expired");
  return group;
}

void DbAccessor::getDbConnection(boost::shared_ptr<DbConnection>& out) { out = getDbConnection(); }

boost::shared_ptr<DbConnection> DbAccessor::getDbConnection() {
  constexpr const char* function = "DbAccessor::getDbConnection";
  if (!storeId_.isSet()) raiseHResult(E_FAIL, kFile, __LINE__, function, L"Store is not specified");
  // Taken before the request because it decides both what is asked for and how the answer is
  // judged. With a null namespace, a connection of namespace A is accepted and A is remembered; if
  // a later call yields B, it raises MAPI_E_OBJECT_DELETED. Likewise, a null connection is E_FAIL
  // on first use but means a deleted store afterwards.
  const bool firstUse = !namespaceId_.isSet();
  boost::shared_ptr<DbConnection> connection = connection_
                                                   ? services(function)->getDbConnection(storeId_, firstUse)
                                                   : lockGroup(function)->getDbConnection(storeId_, true, firstUse);
  if (connection) {
    const Guid& found = connection->getNamespaceGuid();
    if (firstUse) {
      namespaceId_ = found;
    } else if (found != namespaceId_) {
      VESK_HERE(function).raiseFormatted(MAPI_E_OBJECT_DELETED,
                                         "Got DbConnection with different namespace - store %s had been restored",
                                         storeId_.toString());
    }
    return connection;
  }
  if (firstUse) raiseHResult(E_FAIL, kFile, __LINE__, function, L"Got null DbConnection");
  VESK_HERE(function).raiseFormatted(MAPI_E_OBJECT_DELETED, "Got null DbConnection - store %s had been deleted",
                                     storeId_.toString());
}

boost::shared_ptr<DbTransaction> DbAccessor::getTransaction(TransactionKind kind) {
  // The three write kinds give the same read-write transaction here; an override must tell them
  // apart if the difference matters. For example, readCommitted passes true, true and clientWrite
  // passes false, false.
  const bool readOnly = kind == TransactionKind::read || kind == TransactionKind::readCommitted;
  return boost::make_shared<DbTransaction>(*this, readOnly, kind == TransactionKind::readCommitted);
}

void DbAccessor::commitTransaction(DbTransaction& transaction) { transaction.commit(); }

// With no cached transaction in this base, runWriteAttempts leaves the decision to retry to
// DbUtilities::shouldRetry alone. The empty hooks below are the points where a derived class can
// follow each attempt.
bool DbAccessor::hasCachedWriteTransaction() const { return false; }
void DbAccessor::tellTransactionCommitted() {}
void DbAccessor::tellTransactionAborted() {}
void DbAccessor::tellTransactionStarted() {}
bool DbAccessor::isTransacted() const { return false; }

HRESULT DbAccessor::storeProp(std::int64_t objectVersion, const SPropValue* value, DbTransaction& transaction,
                              int cacheMode) {
  // The writer lives for this one call but reports into the accessor's own logger and last errors,
  // so getLastError can find its failures.
  StoreProps writer(objectVersion, &transaction, logHandle, &lastErrors);
  return writer.storeProp(value, cacheMode);
}

SpecialStoragePtr DbAccessor::getSpecialStorage() {
  if (!connection_) return {};
  return services("DbAccessor::getSpecialStorage")->getSpecialStorage();
}

HRESULT DbAccessor::getObjectProps(ObjectReadInfo& object, ULONG count, const ULONG* tags, SPropValue* values,
                                   void* parent, DbTransaction& transaction, bool truncateLongValues) {
  return PropertyAccessor::getObjectProps(getSpecialStorage(), object, count, tags, values, parent, transaction,
                                          truncateLongValues);
}

HRESULT DbAccessor::fillComputedProperties(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values,
                                           void* parent, const PropertySetTraits& traits, const RequestSet& requests,
                                           DbTransaction& transaction, bool truncateLongValues) {
  return PropertyAccessor::fillComputedProperties(getSpecialStorage(), object, tags, values, parent, traits, requests,
                                                  transaction, truncateLongValues);
}

HRESULT DbAccessor::getVisibleObjectType(const Guid& objectId, int* type, DbTransaction& transaction) noexcept {
  try {
    _ObjectType found = otUnknown;
    transaction.dbProc_get_object_type_by_id(objectId, found);
    *type = static_cast<int>(found);
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logHandle, &lastErrors, error, kFile, __LINE__,
                                        "DbAccessor::getVisibleObjectType");
  }
}

HRESULT DbAccessor::getVisibleObjectParentId(const Guid& objectId, Guid* parentId,
                                             DbTransaction& transaction) noexcept {
  try {
    // The result goes straight into the caller's Guid with no local in between, so its content
    // should not be relied on after a failure.
    transaction.dbProc_get_parent_id_by_id(objectId, *parentId);
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logHandle, &lastErrors, error, kFile, __LINE__,
                                        "DbAccessor::getVisibleObjectParentId");
  }
}

void DbAccessor::sendNotifications(DbNotificationList& list) {
  constexpr const char* function = "DbAccessor::sendNotifications";
  if (list.empty()) return;
  ComPtr<IDbNotificationEngine> engine;
  const HRESULT got = connection_ ? services(function)->getNotificationEngine(engine.put())
                                  : lockGroup(function)->getNotificationEngine(engine.put());
  if (FAILED(got)) raiseHResult(got, kFile, __LINE__, function);
  void* implementation = nullptr;
  // This query yields a pointer to the class itself, not to an interface, so the void pointer must
  // be cast to exactly CDbNotificationEngine. Only from there can the compiler adjust it to the
  // sender base; casting the void pointer directly to IDbNotificationSender could give a wrong
  // address.
  const HRESULT found = engine->QueryInterface(IID_CDbNotificationEngine, &implementation);
  if (FAILED(found)) raiseHResult(found, kFile, __LINE__, function);
  auto* notificationEngine = static_cast<CDbNotificationEngine*>(implementation);
  // The class identity is counted through the engine's interface.
  const ComPtr<IDbNotificationEngine> counted =
      ComPtr<IDbNotificationEngine>::attach(static_cast<IDbNotificationEngine*>(notificationEngine));
  IDbNotificationSender& sender = *notificationEngine;
  const HRESULT sent = sender.notifyDbNotifications(list);
  if (FAILED(sent)) raiseHResult(sent, kFile, __LINE__, function);
}

boost::shared_ptr<FTSIndexingService> DbAccessor::getIndexingQueue() {
  // Goes through the group even when a connection is bound, so an expired group fails here in both
  // cases.
  return lockGroup("DbAccessor::getIndexingQueue")->getIndexingService();
}

HRESULT DbAccessor::getLastError(HRESULT hr, _DbError** error) { return lastErrors.getLastError(hr, error); }

void DbAccessor::checkPropTagArrayForGetProps(const SPropTagArray* tags) {
  const auto refuse = VESK_HERE_SEVERITY("DbAccessor::checkPropTagArrayForGetProps", logSeverity::warning);
  if (tags == nullptr || tags->cValues == 0) refuse.raise(E_INVALIDARG, L"propTagArray has zero elements");
  for (ULONG i = 0; i < tags->cValues; ++i) {
    const ULONG tag = tags->aulPropTag[i];
    // The low 16 bits of a tag hold its type, the high 16 its property id.
    const ULONG type = tag & 0xFFFF;
    if ((type & MV_INSTANCE) != 0)
      refuse.raiseFormatted(E_INVALIDARG, "MV_INSTANCE not allowed in getProps: tag=%08x", tag);
    // These are accepted only in exactly this form, before the multi-value flag is masked off.
    // PT_BOOLEAN (0x000B) passes here, but its multi-valued form 0x100B does not match, is masked
    // to 0x000B below and is refused, as the switch has no case for it.
    if (tag == PR_NULL || type == PT_UNSPECIFIED || type == PT_BOOLEAN || type == PT_OBJECT) continue;
    // Masking lets one case cover the single and multi-valued forms: 0x1003 becomes 0x0003,
    // PT_LONG, and is accepted. The continue in the cases moves on to the next tag of the loop.
    switch (type & ~MV_FLAG) {
      case PT_I2:
      case PT_LONG:
      case PT_R4:
      case PT_DOUBLE:
      case PT_CURRENCY:
      case PT_APPTIME:
      case PT_I8:
      case PT_STRING8:
      case PT_UNICODE:
      case PT_SYSTIME:
      case PT_CLSID:
      case PT_BINARY: continue;
      default: refuse.raiseFormatted(E_INVALIDARG, "invalid tag %08x in propTagArray", tag);
    }
  }
}
