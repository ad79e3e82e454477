#pragma once
// QueryConstructor::createStatement: the prepared and bound statement of a table's base
// query, for the table kind and strategy on the caller's transaction, with the chosen
// columns and restriction (both may be absent: the base query's own columns, every row).
// A folder reads the column "id" of its rows to list its messages.
//
// The constructor of table queries comes with the tables; until then it answers through
// an installable builder, and without one it raises E_NOTIMPL.

#include <functional>

#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class DbTransaction;
struct IAppConnection;

class QueryConstructor {
 public:
  using Builder = std::function<SqlClient::IStatementPtr(
      DbTransaction& transaction, int kind, const CDbTableStrategyPtr& strategy, IAppConnection* connection,
      const SPropTagArray* columns, const _SRestrictionEx* restriction)>;

  static SqlClient::IStatementPtr createStatement(DbTransaction& transaction, int kind,
                                                  const CDbTableStrategyPtr& strategy, IAppConnection* connection,
                                                  const SPropTagArray* columns, const _SRestrictionEx* restriction);
  // Answers the builder it replaces; an empty builder puts back E_NOTIMPL.
  static Builder installBuilder(Builder builder);
};
