#include "dbserver/tables/CDbTable.h"

#include <exception>
#include <mutex>
#include <utility>

#include "platform/hresults.h"

namespace {

struct CreatorSlot {
  std::mutex mutex;
  CDbTable::Creator creator;  // guarded by mutex
};

CreatorSlot& slot() {
  static CreatorSlot instance;
  return instance;
}

}  // namespace

HRESULT CDbTable::create(BasePropsObject& owner, const CDbTableStrategyPtr& strategy, int kind,
                         const SPropTagArray* defaultColumns, IDbTable** table) noexcept {
  if (table == nullptr) return E_POINTER;
  *table = nullptr;
  Creator creator;
  {
    const std::lock_guard guard(slot().mutex);
    creator = slot().creator;
  }
  if (!creator) return E_NOTIMPL;
  try {
    return creator(owner, strategy, kind, defaultColumns, table);
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

CDbTable::Creator CDbTable::installCreator(Creator creator) {
  const std::lock_guard guard(slot().mutex);
  std::swap(slot().creator, creator);
  return creator;
}
