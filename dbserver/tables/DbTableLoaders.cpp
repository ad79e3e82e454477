// The column values of the rows a client reads.
#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "platform/hresults.h"

// Fills the rows object by object in two passes: stored and special values for all of its
// instances, then computed values. One object reference serves both passes, with the instance set
// anew for each row. An empty request set skips its step.
void DbTableAccessor::loadRowSetFromObjects(const SPropTagArray& columns,
                                            const PropertyAccessor::RequestSet& specialIds,
                                            const PropertyAccessor::RequestSet& storedIds,
                                            const PropertyAccessor::RequestSet& computedIds,
                                            const RequestedObjects& objects, SRowSet& rows) {
  static constexpr const char* kWhere = "DbTableAccessor::loadRowSetFromObjects";
  StrategyTransaction transaction(*strategy_, takeTransaction());
  const PropertySetTraits& traits =
      PropertySetTraits::forObjectType(static_cast<std::uint32_t>(table_->getTableKind()));
  DbAccessor& accessor = table_->getTableDbAccessor();
  // Turns the first failed read into an exception, so the remaining objects are not read and the
  // release at the end is not reached.
  const auto check = [](HRESULT hr) {
    if (FAILED(hr)) VESK_HERE(kWhere).raise(hr);
  };
  for (const auto& [objectId, object] : objects) {
    ObjectReadInfo reference = makeObjectReference(objectId, object);
    for (const auto& [instance, index] : object.rows) {
      // Checked before the row is touched. The second pass runs over the same indexes and relies
      // on this check.
      if (index >= rows.cRows) VESK_HERE(kWhere).raise(E_INVALIDARG, L"Row index outside the row set");
      SRow& row = rows.aRow[index];
      reference.mvInstanceIndex = static_cast<std::uint32_t>(instance);
      if (!storedIds.empty())
        check(accessor.fillStoredProperties(reference, columns.aulPropTag, row.lpProps, row.lpProps, storedIds,
                                            *transaction, true));
      if (!specialIds.empty())
        check(accessor.fillRawSpecialProperties(reference, columns.aulPropTag, row.lpProps, row.lpProps, traits,
                                                specialIds));
    }
    // Computed values start only after the first pass has gone through all rows of this object.
    if (computedIds.empty()) continue;
    for (const auto& [instance, index] : object.rows) {
      SRow& row = rows.aRow[index];
      // Each row's computed values with that row's instance.
      reference.mvInstanceIndex = static_cast<std::uint32_t>(instance);
      check(accessor.fillComputedProperties(reference, columns.aulPropTag, row.lpProps, row.lpProps, traits,
                                            computedIds, *transaction, true));
    }
  }
  // Reached only when all objects were read; on an exception the destructor of the transaction
  // does the clearing up.
  transaction.release();
}
