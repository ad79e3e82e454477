#pragma once
// One engine transaction over one or more attached databases. Each attached database has
// a transaction parameter block built once from the four settings and reused by every
// Start. Links to databases, statements and blobs are weak: a transaction keeps none of
// them alive. Locks: the object lock guards the lists and the engine calls, the state
// lock the engine handle (taken shared for the engine calls of statements and blobs).

#include <ibase.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sqlclient/ITransaction.h"
#include "sqlclient/internals/LockedHandle.h"
#include "sqlclient/internals/WeakList.h"

namespace sqlclient_internals {

class DatabaseImpl;
class StatementImpl;
class BlobImpl;
class TPB;

class TransactionImpl : public SqlClient::ITransaction, public boost::enable_shared_from_this<TransactionImpl> {
 public:
  void AttachDatabase(const SqlClient::IDatabasePtr& database, SqlClient::AccessMode access,
                      SqlClient::IsolationLevel isolation, SqlClient::LockResolution lockResolution,
                      int flags) override;
  void DetachDatabase(const SqlClient::IDatabasePtr& database) override;
  void AddReservation(const SqlClient::IDatabasePtr& database, const std::string& table, SqlClient::TTR kind) override;
  void Start() override;
  bool Started() override;
  void Commit() override;
  void Rollback() override;
  void CommitRetain() override;
  void RollbackRetain() override;
  ~TransactionImpl() override;

  // The body of AttachDatabase; the factory calls it on the new object.
  void AddDatabase(const boost::shared_ptr<DatabaseImpl>& database, SqlClient::AccessMode access,
                   SqlClient::IsolationLevel isolation, SqlClient::LockResolution lockResolution, int flags);
  // Called by a database that cuts its transactions loose: removes the database's entry
  // (the first dead entry for an empty reference) without calling back.
  void ForgetDatabase(const boost::weak_ptr<DatabaseImpl>& database);

  void AttachStatement(const boost::shared_ptr<StatementImpl>& statement);
  void DetachStatement(const boost::weak_ptr<StatementImpl>& statement);
  void AttachBlob(const boost::shared_ptr<BlobImpl>& blob);
  void DetachBlob(const boost::weak_ptr<BlobImpl>& blob);

  LockedHandle GetLockedHandle();

  // The parameter block of the attached database at the position.
  std::string ParameterBlock(std::size_t position);
  std::size_t DatabaseCount();
  std::size_t StatementCount();
  std::size_t BlobCount();

 protected:
  TransactionImpl() = default;

 private:
  void RemoveDatabase(const boost::weak_ptr<DatabaseImpl>& database, bool notify);

  FB_API_HANDLE handle_ = 0;
  WeakList<DatabaseImpl> databases_;
  std::vector<boost::shared_ptr<TPB>> tpbs_;
  WeakList<StatementImpl> statements_;
  WeakList<BlobImpl> blobs_;
  std::shared_mutex objectLock_;
  std::shared_mutex stateLock_;
};

}  // namespace sqlclient_internals
