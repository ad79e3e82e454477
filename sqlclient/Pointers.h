#pragma once
// The client layer's object interfaces and the shared pointers that hold them. Objects
// are made only by the factories (Factories.h) and owned only through these pointers.

#include <boost/shared_ptr.hpp>

namespace SqlClient {

class IDatabase;
class ITransaction;
class IStatement;
class IRow;
class IBlob;
class IArray;
class IService;

using IDatabasePtr = boost::shared_ptr<IDatabase>;
using ITransactionPtr = boost::shared_ptr<ITransaction>;
using IStatementPtr = boost::shared_ptr<IStatement>;
using IRowPtr = boost::shared_ptr<IRow>;
using IBlobPtr = boost::shared_ptr<IBlob>;
using IArrayPtr = boost::shared_ptr<IArray>;
using IServicePtr = boost::shared_ptr<IService>;

}  // namespace SqlClient
