#pragma once
// The only way to make the client layer's objects. Each factory first loads the engine
// library when the process has not done so yet (a failure to load is thrown from here).

#include <string>

#include "sqlclient/ITransaction.h"
#include "sqlclient/Pointers.h"

namespace SqlClient {

// Not connected, dialect 3; nothing is sent to the engine.
IDatabasePtr DatabaseFactory(const std::string& serverName, const std::string& databaseName,
                             const std::string& userName, const std::string& password, const std::string& roleName,
                             const std::string& charSet, const std::string& createParams);

// A transaction over the database with the four settings, not started.
ITransactionPtr TransactionFactory(const IDatabasePtr& database, AccessMode access, IsolationLevel isolation,
                                   LockResolution lockResolution, int flags);

// A statement on the database, bound to the transaction when one is given, and prepared
// when the text is not empty.
IStatementPtr StatementFactory(const IDatabasePtr& database, const ITransactionPtr& transaction,
                               const std::string& sql);
IStatementPtr StatementFactory(const IDatabasePtr& database, const ITransactionPtr& transaction);

// A blob of the database, bound to the transaction when one is given.
IBlobPtr BlobFactory(const IDatabasePtr& database, const ITransactionPtr& transaction);

// A service manager connection, not connected.
IServicePtr ServiceFactory(const std::string& serverName, const std::string& userName, const std::string& password);

}  // namespace SqlClient
