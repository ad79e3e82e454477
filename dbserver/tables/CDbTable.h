#pragma once
// CDbTable::create: the way folders and messages open their tables. It makes the table
// object over the creator's property object with the strategy, the table kind and the
// default column set and hands out its IDbTable; failures are returned, not raised.
//
// The table object comes later; until then the creation answers through an installable
// creator, and without one it answers E_NOTIMPL with a null table.

#include <functional>

#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/mapi/MapiStructs.h"

class BasePropsObject;
struct IDbTable;

class CDbTable {
 public:
  using Creator = std::function<HRESULT(BasePropsObject& owner, const CDbTableStrategyPtr& strategy, int kind,
                                        const SPropTagArray* defaultColumns, IDbTable** table)>;

  static HRESULT create(BasePropsObject& owner, const CDbTableStrategyPtr& strategy, int kind,
                        const SPropTagArray* defaultColumns, IDbTable** table) noexcept;
  // Answers the creator it replaces; an empty creator puts back E_NOTIMPL.
  static Creator installCreator(Creator creator);
};
