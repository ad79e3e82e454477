/*
 * Builds the client layer's objects and returns them as interface pointers. A factory loads the
 * engine library first, so a failed load throws before an object exists. Databases and services
 * take their settings in the constructor; transactions, statements and blobs are made empty and
 * then bound to the database and transaction passed in, whose interface pointers are cast back to
 * the implementation classes for this.
 */
#include "sqlclient/Factories.h"

#include <boost/make_shared.hpp>

#include "sqlclient/internals/BlobImpl.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/ServiceImpl.h"
#include "sqlclient/internals/StatementImpl.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace {

using namespace sqlclient_internals;

// Each object and its reference counts are made in one allocation; only the factories
// can construct the implementations.
class DatabaseCreator : public DatabaseImpl {
 public:
  // make_shared needs a constructor it can reach, which this public one provides; it passes the
  // arguments on unchanged.
  template <class... Args>
  explicit DatabaseCreator(const Args&... args) : DatabaseImpl(args...) {}
};

class TransactionCreator : public TransactionImpl {
 public:
  TransactionCreator() = default;
};

class StatementCreator : public StatementImpl {
 public:
  StatementCreator() = default;
};

class BlobCreator : public BlobImpl {
 public:
  BlobCreator() = default;
};

class ServiceCreator : public ServiceImpl {
 public:
  ServiceCreator(const std::string& serverName, const std::string& userName, const std::string& password)
      : ServiceImpl(serverName, userName, password) {}
};

// The result shares ownership with the argument. It is empty when the argument is empty or its
// object is not of the Implementation class, so the attaching method receives a null pointer then.
template <class Implementation, class Interface>
boost::shared_ptr<Implementation> implementation(const boost::shared_ptr<Interface>& object) {
  return boost::dynamic_pointer_cast<Implementation>(object);
}

}  // namespace

namespace SqlClient {

IDatabasePtr DatabaseFactory(const std::string& serverName, const std::string& databaseName,
                             const std::string& userName, const std::string& password, const std::string& roleName,
                             const std::string& charSet, const std::string& createParams) {
  GDS::Init();
  return boost::make_shared<DatabaseCreator>(serverName, databaseName, userName, password, roleName, charSet,
                                             createParams);
}

ITransactionPtr TransactionFactory(const IDatabasePtr& database, AccessMode access, IsolationLevel isolation,
                                   LockResolution lockResolution, int flags) {
  GDS::Init();
  auto transaction = boost::make_shared<TransactionCreator>();
  // The pointer keeps its concrete type until the return because the call takes a DatabaseImpl
  // pointer. If it throws, the new transaction is freed with the pointer.
  transaction->AddDatabase(implementation<DatabaseImpl>(database), access, isolation, lockResolution, flags);
  return transaction;
}

IStatementPtr StatementFactory(const IDatabasePtr& database, const ITransactionPtr& transaction,
                               const std::string& sql) {
  GDS::Init();
  auto statement = boost::make_shared<StatementCreator>();
  statement->AttachDatabase(implementation<DatabaseImpl>(database));
  // The bindings come before Prepare, which works on the statement's database and transaction.
  // Without a transaction this step is skipped, even when there is text to prepare.
  if (transaction) statement->AttachTransaction(implementation<TransactionImpl>(transaction));
  if (!sql.empty()) statement->Prepare(sql);
  return statement;
}

IStatementPtr StatementFactory(const IDatabasePtr& database, const ITransactionPtr& transaction) {
  // The empty text makes the other overload skip Prepare, so the caller has to prepare the
  // statement later.
  return StatementFactory(database, transaction, std::string());
}

IBlobPtr BlobFactory(const IDatabasePtr& database, const ITransactionPtr& transaction) {
  GDS::Init();
  auto blob = boost::make_shared<BlobCreator>();
  blob->AttachDatabase(implementation<DatabaseImpl>(database));
  if (transaction) blob->AttachTransaction(implementation<TransactionImpl>(transaction));
  return blob;
}

IServicePtr ServiceFactory(const std::string& serverName, const std::string& userName, const std::string& password) {
  GDS::Init();
  return boost::make_shared<ServiceCreator>(serverName, userName, password);
}

}  // namespace SqlClient
