#pragma once
// The attachment to one database file. It keeps the settings given to the factory, and
// weak lists of the transactions, statements and blobs that use it so that it can cut them loose
// before it detaches. Locks: the object lock guards the settings, the lists and the
// information requests; the state lock guards the attachment handle (taken shared by
// the linked objects for each engine call on it, through GetLockedHandle).

#include <ibase.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sqlclient/IDatabase.h"
#include "sqlclient/internals/LockedHandle.h"
#include "sqlclient/internals/WeakList.h"

namespace sqlclient_internals {

class TransactionImpl;
class StatementImpl;
class BlobImpl;
class RB;

class DatabaseImpl : public SqlClient::IDatabase, public boost::enable_shared_from_this<DatabaseImpl> {
 public:
  const char* ServerName() override;
  const char* DatabaseName() override;
  const char* Username() override;
  const char* UserPassword() override;
  const char* RoleName() override;
  const char* CharSet() override;
  const char* CreateParams() override;
  void Info(int* odsMajor, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweepInterval,
            bool* forcedWrites, bool* reserveSpace, bool* readOnly) override;
  void TransactionInfo(int* oldest, int* oldestActive, int* oldestSnapshot, int* next) override;
  void Statistics(int* fetches, int* marks, int* reads, int* writes, int* currentMemory) override;
  void Counts(int* inserts, int* updates, int* deletes, int* indexedReads, int* sequentialReads) override;
  void DetailedCounts(std::map<int, SqlClient::TableChangeCounts>& counts) override;
  void Users(std::vector<std::string>& users) override;
  int Dialect() override;
  void Create(int dialect) override;
  void Connect() override;
  bool Connected() override;
  void Inactivate() override;
  void Disconnect() override;
  void Drop() override;
  ~DatabaseImpl() override;

  LockedHandle GetLockedHandle();

  void AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction);
  void DetachTransaction(const boost::weak_ptr<TransactionImpl>& transaction);
  void AttachStatement(const boost::shared_ptr<StatementImpl>& statement);
  void DetachStatement(const boost::weak_ptr<StatementImpl>& statement);
  void AttachBlob(const boost::shared_ptr<BlobImpl>& blob);
  void DetachBlob(const boost::weak_ptr<BlobImpl>& blob);

  // The lists' sizes, dead entries included.
  std::size_t TransactionCount();
  std::size_t StatementCount();
  std::size_t BlobCount();

 protected:
  DatabaseImpl(const std::string& serverName, const std::string& databaseName, const std::string& userName,
               const std::string& password, const std::string& roleName, const std::string& charSet,
               const std::string& createParams);

 private:
  // The linked objects DetachAll worked on. Their holder is declared before the lock
  // guards, so that an object whose last owner let go meanwhile is destroyed (and takes
  // this database's lock to leave its list) only after the locks are released.
  struct Detached {
    std::vector<boost::shared_ptr<TransactionImpl>> transactions;
    std::vector<boost::shared_ptr<StatementImpl>> statements;
    std::vector<boost::shared_ptr<BlobImpl>> blobs;
  };

  std::string ConnectionString() const;
  void DetachQuietly();
  void DoDisconnect(bool destructor, Detached& detached);
  void DetachAll(bool destructor, Detached& detached);
  // One information request into a buffer of the size; raises with the context.
  void Query(const char* context, const std::vector<char>& items, RB& result);

  FB_API_HANDLE handle_ = 0;
  const std::string serverName_;
  const std::string databaseName_;
  const std::string userName_;
  const std::string password_;
  const std::string roleName_;
  const std::string charSet_;
  const std::string createParams_;
  int dialect_ = 3;
  WeakList<TransactionImpl> transactions_;
  WeakList<StatementImpl> statements_;
  WeakList<BlobImpl> blobs_;
  std::shared_mutex objectLock_;
  std::shared_mutex stateLock_;
};

// The user names of an isc_info_user_names answer, in buffer order. The walk stops at
// the first other item and never reads past the buffer.
std::vector<std::string> ParseUserNames(const char* buffer, int size);

}  // namespace sqlclient_internals
