#include "common/ErrorLocation.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/hresults.h"

CDbTableStrategyPtr CDbSubobjectTableStrategy::create(CDbMessageParent&, int) {
  VESK_HERE("CDbSubobjectTableStrategy::create").raise(E_NOTIMPL, L"Sub-object tables are not available yet");
}
