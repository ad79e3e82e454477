#pragma once
// How a table orders its rows in memory. Made from the client's sort order set and the
// implicit order of the table's kind, it keeps the effective sort order set (the
// conversation index mapped to the delivery time, TABLE_SORT_COMBINE resolved, the
// aggregation pair taken out and the implicit last column appended), the aggregation and
// multi-value instance columns, compares rows and hands out the less-than predicates of
// the rowset levels. Immutable once made; held by shared pointer.

#include <cstdint>
#include <memory>

#include "dbserver/tables/TableRow.h"
#include "platform/mapi/MapiStructs.h"

class DbTableSortParams {
  struct Private {};

 public:
  // Levels that stand for every sort column.
  static constexpr std::int32_t kAllLevels = 10000;

  // The implicit last column: none, the delivery time descending, or the attachment
  // number ascending.
  enum ImplicitOrder : ULONG { kImplicitNone = 0, kImplicitDeliveryTime = 1, kImplicitAttachNum = 2 };

  // No client order, no implicit column: an empty effective set.
  static std::shared_ptr<DbTableSortParams> create();
  // Raises E_INVALIDARG for inconsistent counts and MAPI_E_TOO_COMPLEX for what cannot be
  // sorted.
  static std::shared_ptr<DbTableSortParams> create(const SSortOrderSet* sortOrder, ULONG implicitOrder);

  // The implicit order of a table kind: the attachment number for attachment tables,
  // nothing for recipient tables, the delivery time for the others.
  static ULONG implicitOrderOfTableKind(std::int32_t tableKind) noexcept;

  class LessPredicate {
   public:
    // Without sort parameters: rows ordered by the identity of their shared ownership.
    LessPredicate() = default;
    LessPredicate(std::shared_ptr<const DbTableSortParams> params, std::int32_t first, std::int32_t last)
        : params_(std::move(params)), first_(first), last_(last) {}

    template <class L, class R>
    bool operator()(const std::shared_ptr<L>& left, const std::shared_ptr<R>& right) const {
      if (!params_) return left.owner_before(right);
      return less(left.get(), right.get());
    }
    bool less(const DbTableRow::TableKey* left, const DbTableRow::TableKey* right) const;

   private:
    std::shared_ptr<const DbTableSortParams> params_;
    std::int32_t first_ = 0;
    std::int32_t last_ = 0;
  };

  DbTableSortParams(Private, const SSortOrderSet* sortOrder, ULONG implicitOrder);
  DbTableSortParams(const DbTableSortParams&) = delete;
  DbTableSortParams& operator=(const DbTableSortParams&) = delete;

  // Rows ordered by the sort columns from first to last (a negative first compares the
  // aggregation groups first), then by child number, object and instance key, so that no
  // two rows are equivalent over all levels.
  int compare(const DbTableRow::TableKey& left, const DbTableRow::TableKey& right, std::int32_t first,
              std::int32_t last) const;
  // The aggregation values of two rows (exactly one each), in the aggregation order.
  int compareAggregation(const DbUtilities::PropValueArrayPtr& left, const DbUtilities::PropValueArrayPtr& right) const;

  // self must own this object. One level compares that level alone.
  LessPredicate createLessPredicate(const std::shared_ptr<const DbTableSortParams>& self, std::int32_t level) const;
  LessPredicate createLessPredicate(const std::shared_ptr<const DbTableSortParams>& self, std::int32_t first,
                                    std::int32_t last) const;

  // The order of the aggregation groups by their representative values: by property id
  // first, then by value; descending reverses both.
  static bool aggregationValueLess(bool descending, const SPropValue& left, const SPropValue& right);
  // The one aggregation value of a list, or the null value when it holds not exactly one.
  static const SPropValue& aggregationValueOf(const DbUtilities::PropValueArrayPtr& keys) noexcept;

  const SSortOrderSet& sortOrderSet() const noexcept { return *reinterpret_cast<const SSortOrderSet*>(set_.get()); }
  bool isAggregation() const noexcept { return isAggregation_; }
  ULONG aggregationCategoryTag() const noexcept { return aggregationCategoryTag_; }
  ULONG aggregationValueTag() const noexcept { return aggregationValueTag_; }
  ULONG aggregationOrder() const noexcept { return aggregationOrder_; }
  ULONG mvInstanceTag() const noexcept { return mvInstanceTag_; }

 private:
  void setDbTableSortParams(const SSortOrderSet* sortOrder, ULONG implicitOrder);
  std::int32_t adjustLevel(std::int32_t level) const noexcept;

  ULONG aggregationCategoryTag_ = 1;
  ULONG aggregationValueTag_ = 1;
  ULONG aggregationOrder_ = 0;
  bool isAggregation_ = false;
  // The effective set in the MAPI layout, with room for one entry more than it holds.
  std::unique_ptr<ULONG[]> set_;
  ULONG mvInstanceTag_ = 1;
};

using DbTableSortParamsPtr = std::shared_ptr<const DbTableSortParams>;
