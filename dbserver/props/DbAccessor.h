#pragma once
// DbAccessor: the base of every property object and of the other readers of a store
// database that work for a client (table strategies, running searches, indexing). It
// binds one store of one profile either to a client connection or straight to a
// connection group, and from that binding gives what a database operation needs: pooled
// connections of the store (checked to stay in the store's database namespace),
// transactions of a kind, the lock shared with the group, the logger, the last errors,
// the notification engine, the indexing queue and the connection's special property
// storage. It also loads the object row of an object or of its store, checks the tag
// arrays of property reads, loads the object events of writes (DbObjectEvents.cpp) and
// runs the write attempts of the operations that own their transaction.
//
// An accessor has no lock of its own: its owner calls it holding getLock(), which every
// accessor of one group shares. The group is held weakly: an accessor never keeps it
// alive.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <exception>
#include <memory>

#include "common/ErrorReporter.h"
#include "common/Guid.h"
#include "common/Lock.h"
#include "dbserver/db/DbConnectionSource.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/props/AccessorLogger.h"
#include "dbserver/props/ObjectAccessor.h"
#include "dbserver/props/ObjectLoadInfo.h"
#include "dbserver/props/PropertyAccessor.h"
#include "platform/com/ComPtr.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class ConnectionGroup;
class DbConnection;
class DbNotificationList;
class DbTransaction;
class FTSIndexingService;
struct IAppConnectionServices;
struct _DbError;

// The kinds of getTransaction.
enum class TransactionKind {
  read,
  // Writes of the synchronizator.
  write,
  // Client writes, which first check whether a shadow version must be made.
  clientWrite,
  // A write even on a read-only object (the cached write transaction, single setters).
  forcedWrite,
  readCommitted,
};

namespace dbAccessorDetail {
// The logger and the error reporter, made before the readers that keep them.
struct LoggedErrorReporter {
  LoggedErrorReporter();
  // The log becomes known at init; the readers keep the logger from the start.
  boost::shared_ptr<AccessorLogger> logBinding;
  boost::shared_ptr<ILogger> logHandle;
  ErrorReporter lastErrors;
};
}  // namespace dbAccessorDetail

class DbAccessor : private dbAccessorDetail::LoggedErrorReporter,
                   public PropertyAccessor,
                   public ObjectAccessor,
                   public DbConnectionSource {
 public:
  // Unbound: no log, no lock, null store and namespace, no connection, no group.
  DbAccessor();
  virtual ~DbAccessor();
  DbAccessor(const DbAccessor&) = delete;
  DbAccessor& operator=(const DbAccessor&) = delete;

  // ---- Binding
  // To a client connection (an IUnknown of it): E_INVALIDARG for none or a null store
  // id; the connection's failures to give its services, group, log or lock are raised.
  // A null namespace id is learned by the first getDbConnection.
  void init(IUnknown* connection, const Guid& storeId, const Guid& namespaceId);
  // Straight to a group (searches, indexing): no connection; the namespace stays.
  void init(ConnectionGroup& group, const Guid& storeId);

  // The accessor's lock; null before init.
  const CLock* getLock() const noexcept { return lock_.get(); }
  // A new copy sharing the lock's critical section; null changes nothing.
  void setLock(const CLock* lock);
  const Guid& getNamespaceId() const noexcept { return namespaceId_; }
  const Guid& getAccessorStoreId() const noexcept { return storeId_; }
  // The bound connection, or null.
  IUnknown* getBoundConnection() const noexcept { return connection_.get(); }
  // True without a connection and for a client (soft) connection.
  bool isClientConnection() const;

  const boost::shared_ptr<ILogger>& getLogger() const noexcept { return logHandle; }
  ErrorReporter* getErrorReporter() noexcept { return &lastErrors; }

  // ---- Database access
  // The store's pooled connection: E_FAIL "Store is not specified" before init, E_FAIL
  // for an expired group; the first one learns the namespace, a later one of another
  // namespace (a restored store) or none (a deleted store) raises MAPI_E_OBJECT_DELETED.
  void getDbConnection(boost::shared_ptr<DbConnection>& out) override;
  boost::shared_ptr<DbConnection> getDbConnection();

  // Read-only for read and readCommitted, read committed for readCommitted, else read-write.
  virtual boost::shared_ptr<DbTransaction> getTransaction(TransactionKind kind);
  virtual void commitTransaction(DbTransaction& transaction);
  virtual bool hasCachedWriteTransaction() const;
  virtual void tellTransactionCommitted();
  virtual void tellTransactionAborted();
  virtual void tellTransactionStarted();
  virtual bool isTransacted() const;

  // One value of the object version through the stored-property writer.
  HRESULT storeProp(std::int64_t objectVersion, const SPropValue* value, DbTransaction& transaction, int cacheMode);

  // The connection's special property storage; empty without a connection.
  SpecialStoragePtr getSpecialStorage();
  using PropertyAccessor::fillComputedProperties;
  using PropertyAccessor::getObjectProps;
  // The PropertyAccessor reads with the special storage.
  HRESULT getObjectProps(ObjectReadInfo& object, ULONG count, const ULONG* tags, SPropValue* values, void* parent,
                         DbTransaction& transaction, bool truncateLongValues);
  HRESULT fillComputedProperties(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values, void* parent,
                                 const PropertySetTraits& traits, const RequestSet& requests,
                                 DbTransaction& transaction, bool truncateLongValues);

  // The type (a _ObjectType) and the parent of the object the transaction sees; never
  // raise: failures are logged, recorded and returned.
  HRESULT getVisibleObjectType(const Guid& objectId, int* type, DbTransaction& transaction) noexcept;
  HRESULT getVisibleObjectParentId(const Guid& objectId, Guid* parentId, DbTransaction& transaction) noexcept;

  // The object row of an object and of the store; a missing row raises
  // MAPI_E_NOT_FOUND, a row without its kind's required values MAPI_E_CORRUPT_STORE.
  ObjectLoadInfo loadObjectLoadInfo(const Guid& objectId, DbTransaction& transaction);
  ObjectLoadInfo loadStoreLoadInfo(const Guid& storeId, DbTransaction& transaction);

  // ---- Services of the group
  // Posts the events of a committed write; an empty list touches nothing.
  void sendNotifications(DbNotificationList& list);
  // The group's indexing service (possibly empty); E_FAIL for an expired group.
  boost::shared_ptr<FTSIndexingService> getIndexingQueue();
  HRESULT getLastError(HRESULT hr, _DbError** error);

  // Raises E_INVALIDARG for an empty array, a tag with MV_INSTANCE and a tag of a type
  // that cannot be read.
  static void checkPropTagArrayForGetProps(const SPropTagArray* tags);

  // ---- Object events (DbObjectEvents.cpp). Each appends to the list only a complete
  // event; the object's vanishing raises MAPI_E_OBJECT_DELETED, other missing columns
  // VESK_E_DATABASE.
  void loadCreateEvent(const Guid& objectId, bool newMail, DbNotificationList& list, DbTransaction& transaction);
  void loadModifyEvent(const Guid& objectId, int parentUnreadChange, DbNotificationList& list,
                       DbTransaction& transaction);
  // Nothing when the object was only soft-deleted.
  void loadDeleteEvent(std::int64_t objectVersion, bool wasSoftDeleted, DbNotificationList& list,
                       DbTransaction& transaction);
  // From a row of a message deletion ("del_was_softdeleted", "del_object_version").
  void loadDeleteEvents(const SqlClient::IStatementPtr& row, DbNotificationList& list, DbTransaction& transaction,
                        bool& wasSoftDeleted);
  // From a row of a move or copy ("mc_src_object_id", "mc_src_parent_id",
  // "mc_dst_object_id").
  void loadMoveOrCopyEvent(bool isMove, const SqlClient::IStatementPtr& row, DbNotificationList& list,
                           DbTransaction& transaction);

  // ---- Write attempts of the operations that own their transaction: started, a
  // transaction of the kind, the work, the commit and committed; a failure is aborted
  // and tried again at once while no cached write transaction is held and the retry
  // rule allows; the last failure becomes the HRESULT (logged and recorded).
  template <class Work>
  HRESULT runWriteAttempts(TransactionKind kind, const char* file, int line, const char* function,
                           Work&& work) noexcept;

 protected:
  // The namespace of a row loaded before the accessor learned one.
  void adoptNamespaceId(const Guid& namespaceId) noexcept { namespaceId_ = namespaceId; }

 private:
  // The connection's services; a failure to give them raises its HRESULT.
  ComPtr<IAppConnectionServices> services(const char* function) const;
  boost::shared_ptr<ConnectionGroup> lockGroup(const char* function) const;

  std::unique_ptr<CLock> lock_;
  Guid storeId_;
  Guid namespaceId_;
  ComPtr<IUnknown> connection_;
  boost::weak_ptr<ConnectionGroup> group_;
};

template <class Work>
HRESULT DbAccessor::runWriteAttempts(TransactionKind kind, const char* file, int line, const char* function,
                                     Work&& work) noexcept {
  try {
    for (unsigned attempt = 0;; ++attempt) {
      tellTransactionStarted();
      try {
        const boost::shared_ptr<DbTransaction> transaction = getTransaction(kind);
        work(*transaction);
        commitTransaction(*transaction);
        tellTransactionCommitted();
        return S_OK;
      } catch (const std::exception& error) {
        tellTransactionAborted();
        if (hasCachedWriteTransaction() ||
            !DbUtilities::shouldRetry(logHandle, &lastErrors, error, attempt, file, line, function))
          throw;
      }
    }
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logHandle, &lastErrors, error, file, line, function);
  }
}
