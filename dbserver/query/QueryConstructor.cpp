/*
 * Routes requests for table query statements to one process-wide builder: installBuilder swaps it
 * under a mutex, and createStatement takes a copy under the same mutex, then calls that copy or
 * raises when it is empty.
 */
#include "dbserver/query/QueryConstructor.h"

#include <mutex>
#include <utility>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

struct BuilderSlot {
  std::mutex mutex;
  QueryConstructor::Builder builder;  // guarded by mutex
};

BuilderSlot& slot() {
  static BuilderSlot instance;
  return instance;
}

}  // namespace

SqlClient::IStatementPtr QueryConstructor::createStatement(DbTransaction& transaction, int kind,
                                                           const CDbTableStrategyPtr& strategy,
                                                           IAppConnection* connection, const SPropTagArray* columns,
                                                           const _SRestrictionEx* restriction) {
  // The copy runs after the lock is released, so a builder may itself use this class without
  // deadlock, and a swap meanwhile leaves it intact.
  Builder builder;
  {
    const std::lock_guard guard(slot().mutex);
    builder = slot().builder;
  }
  if (!builder) VESK_HERE("QueryConstructor::createStatement").raise(E_NOTIMPL, L"Table queries are not available");
  return builder(transaction, kind, strategy, connection, columns, restriction);
}

QueryConstructor::Builder QueryConstructor::installBuilder(Builder builder) {
  const std::lock_guard guard(slot().mutex);
  std::swap(slot().builder, builder);
  return builder;
}
