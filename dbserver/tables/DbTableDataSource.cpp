#include "dbserver/tables/DbTableDataSource.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

TableDataSourcePtr createDatabaseSource(CDbTable&, const CDbTableStrategyPtr&) {
  VESK_HERE("createDatabaseSource").raise(E_NOTIMPL, L"Table queries are not available");
}
