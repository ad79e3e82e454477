/*
 * Turns a client's sort order set and an implicit last column into one effective set, and compares
 * table rows by it. Construction checks the counts first, then builds the set in a single ULONG
 * buffer, keeping a leading aggregation pair and the multi-value instance column in separate
 * members. A comparison runs in up to three stages: the group value, the sort columns of the asked
 * range, then the tie-breaks. The less-than predicates call that comparison with levels already
 * lowered for aggregation, and share ownership of the parameters they use.
 */
#include "dbserver/tables/DbTableSortParams.h"

#include <algorithm>
#include <cstring>

#include "common/ErrorLocation.h"
#include "dbserver/tables/PropUtils.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr std::int32_t kAttachmentTable = 5;
constexpr std::int32_t kRecipientTable = 6;

// The set lives in an array of ULONGs, so its fixed part is counted in words: the three counts
// ahead of aSort make 3.
constexpr std::size_t kHeaderWords = offsetof(SSortOrderSet, aSort) / sizeof(ULONG);

// A tag with property id 0 does not count, whatever its flags, because id 0 in mvInstanceTag_
// stands for "no such column yet".
bool isMultiValued(ULONG tag) noexcept { return (tag & MV_FLAG) != 0 && PROP_ID(tag) != 0; }

ULONG mapTag(ULONG tag) noexcept { return tag == PR_CONVERSATION_INDEX ? PR_MESSAGE_DELIVERY_TIME : tag; }

template <class T>
int threeWay(const T& left, const T& right) noexcept {
  return left < right ? -1 : (right < left ? 1 : 0);
}

const char* yesNo(bool value) noexcept { return value ? "yes" : "no"; }

// Needs static lifetime, since aggregationValueOf hands out a reference to it.
const SPropValue kNullValue{PR_NULL, 0, {}};

}  // namespace

std::shared_ptr<DbTableSortParams> DbTableSortParams::create() {
  return std::make_shared<DbTableSortParams>(Private{}, nullptr, kImplicitNone);
}

std::shared_ptr<DbTableSortParams> DbTableSortParams::create(const SSortOrderSet* sortOrder, ULONG implicitOrder) {
  return std::make_shared<DbTableSortParams>(Private{}, sortOrder, implicitOrder);
}

// A kind other than the two named ones is not refused but falls through to the delivery time.
ULONG DbTableSortParams::implicitOrderOfTableKind(std::int32_t tableKind) noexcept {
  if (tableKind == kAttachmentTable) return kImplicitAttachNum;
  if (tableKind == kRecipientTable) return kImplicitNone;
  return kImplicitDeliveryTime;
}

// The counts must satisfy cExpanded <= cCategories <= cSorts. They are checked on the client's own
// numbers, before the aggregation pair is taken out and the implicit column is added.
DbTableSortParams::DbTableSortParams(Private, const SSortOrderSet* sortOrder, ULONG implicitOrder) {
  if (sortOrder != nullptr) {
    const auto where = VESK_HERE("DbTableSortParams::DbTableSortParams");
    if (sortOrder->cSorts < sortOrder->cCategories) {
      where.raiseFormatted(E_INVALIDARG, "cCategories(%u) > cSorts(%u)", sortOrder->cCategories, sortOrder->cSorts);
    }
    if (sortOrder->cCategories < sortOrder->cExpanded) {
      where.raiseFormatted(E_INVALIDARG, "cExpanded(%u) > cCategories(%u)", sortOrder->cExpanded,
                           sortOrder->cCategories);
    }
  }
  setDbTableSortParams(sortOrder, implicitOrder);
}

void DbTableSortParams::setDbTableSortParams(const SSortOrderSet* client, ULONG implicitOrder) {
  const auto where = VESK_HERE("DbTableSortParams::setDbTableSortParams");
  aggregationCategoryTag_ = PR_NULL;
  aggregationValueTag_ = PR_NULL;
  aggregationOrder_ = TABLE_SORT_ASCEND;
  isAggregation_ = false;
  mvInstanceTag_ = PR_NULL;

  const ULONG clientSorts = client != nullptr ? client->cSorts : 0;
  ULONG n = clientSorts + (implicitOrder != kImplicitNone ? 1 : 0);
  // Each column takes two words (tag and order). With three client columns and an implicit one, n
  // is 4 and the buffer has 3 + 2 * 5 = 13 words, zeroed by make_unique.
  set_ = std::make_unique<ULONG[]>(kHeaderWords + 2 * (static_cast<std::size_t>(n) + 1));
  auto& set = *reinterpret_cast<SSortOrderSet*>(set_.get());

  if (client != nullptr && n != 0) {
    if (clientSorts > 0 && client->aSort[0].ulOrder == TABLE_SORT_CATEG_MAX) where.raise(MAPI_E_TOO_COMPLEX);
    ULONG start = 0;
    // TABLE_SORT_CATEG_MAX on the second column marks the first two as an aggregation pair: the
    // first gives the category and the group order, the second the value. In any other position
    // the order is refused.
    if (clientSorts > 1 && client->aSort[1].ulOrder == TABLE_SORT_CATEG_MAX) {
      isAggregation_ = true;
      aggregationCategoryTag_ = mapTag(client->aSort[0].ulPropTag);
      aggregationValueTag_ = mapTag(client->aSort[1].ulPropTag);
      aggregationOrder_ = client->aSort[0].ulOrder;
      // The value column leaves the set below, so its multi-value tag has to be noted here; a
      // further multi-value column in the loop then collides with it.
      if (isMultiValued(client->aSort[1].ulPropTag)) mvInstanceTag_ = client->aSort[1].ulPropTag;
      start = 2;
      // Keeps n equal to the size of the effective set. Three client columns plus an implicit one
      // give 4, less the pair 2: the third client column goes to index 0 and the implicit one to n
      // - 1 = 1.
      n -= 2;
    }
    set.cSorts = n;
    set.cCategories = client->cCategories;
    set.cExpanded = client->cExpanded;
    for (ULONG p = start, i = 0; p < clientSorts; ++p, ++i) {
      const SSortOrder& column = client->aSort[p];
      SSortOrder& out = set.aSort[i];
      out.ulPropTag = mapTag(column.ulPropTag);
      if (column.ulOrder == TABLE_SORT_ASCEND || column.ulOrder == TABLE_SORT_DESCEND) {
        out.ulOrder = column.ulOrder;
      } else if (column.ulOrder == TABLE_SORT_COMBINE) {
        if (i == 0) where.raise(MAPI_E_TOO_COMPLEX);
        // Takes the order already resolved for the column before, so a run of combined columns
        // inherits the direction of the column that starts it. The first effective column has none
        // to inherit, even right after an aggregation pair.
        out.ulOrder = set.aSort[i - 1].ulOrder;
      } else {
        where.raiseFormatted(MAPI_E_TOO_COMPLEX, "Invalid sort order at position %u: %u", p, column.ulOrder);
      }
      if (isMultiValued(out.ulPropTag)) {
        if (PROP_ID(mvInstanceTag_) != 0) {
          where.raise(MAPI_E_TOO_COMPLEX, L"Sort by multiple MV_INSTANCE columns is not supported");
        }
        mvInstanceTag_ = out.ulPropTag;
      }
    }
  } else {
    set.cSorts = n;
    set.cCategories = 0;
    set.cExpanded = 0;
  }

  // The last slot was counted in n when the implicit order is not none, so n - 1 is valid here
  // even without client columns.
  if (implicitOrder == kImplicitDeliveryTime) {
    set.aSort[n - 1] = SSortOrder{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND};
  } else if (implicitOrder == kImplicitAttachNum) {
    set.aSort[n - 1] = SSortOrder{PR_ATTACH_NUM, TABLE_SORT_ASCEND};
  }

  if (PROP_ID(mvInstanceTag_) == 0) {
    mvInstanceTag_ = PR_NULL;
  } else if ((mvInstanceTag_ & (MV_FLAG | MV_INSTANCE)) != (MV_FLAG | MV_INSTANCE)) {
    where.raise(MAPI_E_TOO_COMPLEX, L"Sort by multivalue (MV_FLAG) column without MV_INSTANCE is not supported");
  }
}

// The result is negative, zero or positive, not just -1, 0 or 1. A negative last skips the sort
// columns and leaves only the tie-breaks, after the group comparison if that was asked for.
int DbTableSortParams::compare(const DbTableRow::TableKey& left, const DbTableRow::TableKey& right, std::int32_t first,
                               std::int32_t last) const {
  if (first < 0 && isAggregation_) {
    if (const int result = compareAggregation(left.representativeKeys(), right.representativeKeys()); result != 0) {
      return result;
    }
  }
  const SSortOrderSet& set = sortOrderSet();
  if (last >= 0) {
    const std::int64_t leftCount = left.sortKeys ? left.sortKeys->count() : 0;
    const std::int64_t rightCount = right.sortKeys ? right.sortKeys->count() : 0;
    const std::int64_t start = std::max<std::int64_t>(first, 0);
    // The 64-bit sum cannot overflow for the largest last. The other limits keep the index inside
    // both key lists and the effective set.
    const std::int64_t end = std::min({std::int64_t{last} + 1, leftCount, rightCount, std::int64_t{set.cSorts}});
    for (std::int64_t i = start; i < end; ++i) {
      const auto index = static_cast<ULONG>(i);
      int result = PropUtils::cmpValue((*left.sortKeys)[index], (*right.sortKeys)[index]);
      if (set.aSort[index].ulOrder == TABLE_SORT_DESCEND) result = -result;
      if (result != 0) return result;
    }
    const std::int64_t reached = start < end ? end : start;
    // All asked levels were compared and are equal, so the rows are equivalent there and the
    // tie-breaks must not separate them. For levels 0 to 0, end is 1 and 1 > 0 returns here; for 0
    // to 10000 with two columns, 2 > 10000 fails and the comparison goes on.
    if (reached > last) return 0;
    if (leftCount != rightCount) return leftCount < rightCount ? -1 : 1;
  }
  // The tie-breaks follow the direction of the last effective column, except for the instance
  // number, which stays ascending.
  const bool reversed = set.cSorts > 0 && set.aSort[set.cSorts - 1].ulOrder == TABLE_SORT_DESCEND;
  // Compared as unsigned, so a negative child number sorts after the others.
  int result = threeWay(static_cast<ULONG>(left.childNumber), static_cast<ULONG>(right.childNumber));
  if (result == 0) result = std::memcmp(left.objectId.bytes(), right.objectId.bytes(), sizeof(GUID));
  if (result != 0) return reversed ? -result : result;
  result = threeWay(static_cast<ULONG>(left.instance), static_cast<ULONG>(right.instance));
  if (result != 0) return result;
  result = left.instanceKey.compare(right.instanceKey);
  return reversed ? -result : result;
}

int DbTableSortParams::compareAggregation(const DbUtilities::PropValueArrayPtr& left,
                                          const DbUtilities::PropValueArrayPtr& right) const {
  const auto where = VESK_HERE("DbTableSortParams::compareAggregation");
  if (!left || !right) {
    where.raiseFormatted(E_INVALIDARG, "Representantive keys not set: left=%s, right=%s", yesNo(bool(left)),
                         yesNo(bool(right)));
  }
  if (left->count() != 1 || right->count() != 1) {
    where.raiseFormatted(E_INVALIDARG, "Invalid aggregation keys count: left=%d, right=%d",
                         static_cast<int>(left->count()), static_cast<int>(right->count()));
  }
  const int result = PropUtils::cmpValue((*left)[0], (*right)[0]);
  return aggregationOrder_ == TABLE_SORT_DESCEND ? -result : result;
}

// Under aggregation level 0 belongs to the groups, so level 1 is sort column 0. Zero and negative
// levels pass unchanged, which keeps a negative first as the request to compare groups.
std::int32_t DbTableSortParams::adjustLevel(std::int32_t level) const noexcept {
  return level > 0 && isAggregation_ ? level - 1 : level;
}

DbTableSortParams::LessPredicate DbTableSortParams::createLessPredicate(
    const std::shared_ptr<const DbTableSortParams>& self, std::int32_t level) const {
  return createLessPredicate(self, level, level);
}

DbTableSortParams::LessPredicate DbTableSortParams::createLessPredicate(
    const std::shared_ptr<const DbTableSortParams>& self, std::int32_t first, std::int32_t last) const {
  // The predicate keeps self, not this, so a pointer to other parameters would sort by the wrong
  // set.
  if (self.get() != this) VESK_HERE("DbTableSortParams::createLessPredicate").raise(E_INVALIDARG);
  return LessPredicate(self, adjustLevel(first), adjustLevel(last));
}

bool DbTableSortParams::LessPredicate::less(const DbTableRow::TableKey* left, const DbTableRow::TableKey* right) const {
  if (left == nullptr || right == nullptr) {
    VESK_HERE("DbTableSortParams::LessPredicate::operator ()")
        .raiseFormatted(E_INVALIDARG, "Rows to compare not set: left=%s, right=%s", yesNo(left != nullptr),
                        yesNo(right != nullptr));
  }
  return params_->compare(*left, *right, first_, last_) < 0;
}

// Equal values give false in both directions, as a strict ordering for sorted containers requires.
bool DbTableSortParams::aggregationValueLess(bool descending, const SPropValue& left, const SPropValue& right) {
  const ULONG leftId = PROP_ID(left.ulPropTag);
  const ULONG rightId = PROP_ID(right.ulPropTag);
  if (leftId != rightId) return descending ? leftId > rightId : leftId < rightId;
  // Two rows without an aggregation value are equal.
  if (left.ulPropTag == PR_NULL && right.ulPropTag == PR_NULL) return false;
  const int result = PropUtils::cmpValue(left, right);
  return descending ? result > 0 : result < 0;
}

// The reference points into keys when there is exactly one value, so it is valid only as long as
// that list.
const SPropValue& DbTableSortParams::aggregationValueOf(const DbUtilities::PropValueArrayPtr& keys) noexcept {
  return keys && keys->count() == 1 ? (*keys)[0] : kNullValue;
}
