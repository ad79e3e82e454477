#pragma once
// The data source of the tables of folders and messages: the table's query through its
// strategy, the query constructor and the row accessor, the row values through the
// table's property reads.

#include "dbserver/tables/CDbTableStrategy.h"
#include "dbserver/tables/TableDataSource.h"

class CDbTable;

// The source of a table over its strategy; raises what the strategy cannot give.
TableDataSourcePtr createDatabaseSource(CDbTable& table, const CDbTableStrategyPtr& strategy);
