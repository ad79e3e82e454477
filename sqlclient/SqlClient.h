#pragma once
// The SQL client layer: an object layer over the embedded engine's client library.

#include "sqlclient/ClientLibrary.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IRow.h"
#include "sqlclient/IService.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"
#include "sqlclient/Values.h"
