/*
 * Answers whether a row satisfies a MAPI restriction, either by looking its key up in a set read
 * from an executed statement or by walking the restriction tree over the row's first sort value.
 * fill must run before DbFindPredicate can match anything. The two recursive walks, isCompatibleAt
 * and evaluateAt, share the helpers that refuse null pointers and excessive depth by raising. The
 * evaluating walk does not look at the tags of property tests, so the compatibility check has to
 * come first for its answer to mean anything.
 */
#include "dbserver/tables/DbTablePredicates.h"

#include <cstring>
#include <string>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/tables/PropUtils.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace DbTablePredicate {
namespace {

// The table kind whose statements name rows by a numeric "rowid" instead of a binary "id".
constexpr std::int32_t kRecipientTable = 6;

void refuseNull(const SRestriction* restriction, const char* function) {
  if (restriction == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"NULL restriction pointer");
}

// A client's tree is walked recursively, so its depth is bounded.
void checkDepth(unsigned depth, const char* function) {
  // The root is walked at depth 0, so a node at depth kMaxRestrictionDepth still passes and one a
  // level further down raises.
  if (depth > InternalMapiAlloc::kMaxRestrictionDepth) {
    VESK_HERE(function).raiseFormatted(MAPI_E_TOO_COMPLEX, "Restriction nested deeper than %u levels",
                                       InternalMapiAlloc::kMaxRestrictionDepth);
  }
}

// The sub-restrictions of RES_AND and RES_OR; a count without an array is refused.
const SRestriction* subRestrictions(ULONG count, const SRestriction* list, const char* function) {
  if (count > 0 && list == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"RES_AND/RES_OR: lpRes is NULL");
  return list;
}

// The inner restriction of RES_NOT, RES_COMMENT, RES_COUNT and RES_ANNOTATION.
const SRestriction* inner(const SRestriction& restriction, const char* function) {
  const SRestriction* result = nullptr;
  switch (restriction.rt) {
    case RES_NOT: result = restriction.res.resNot.lpRes; break;
    case RES_COMMENT: result = restriction.res.resComment.lpRes; break;
    case RES_COUNT: result = restriction.res.resCount.lpRes; break;
    // Stands for RES_ANNOTATION. Callers must pass one of the four wrapper types, since any other
    // would be read through the wrong union member.
    default: result = restriction.res.resAnnotation.lpRes; break;
  }
  refuseNull(result, function);
  return result;
}

bool isCompatibleAt(const SRestriction* restriction, ULONG tag, unsigned depth) {
  constexpr const char* kFunction = "DbTablePredicate::SortOrderPredicate::isCompatible";
  refuseNull(restriction, kFunction);
  checkDepth(depth, kFunction);
  switch (restriction->rt) {
    case RES_AND:
    case RES_OR: {
      // The AND and OR members of the union have the same layout, so resAnd serves both types here
      // and in evaluateAt.
      const ULONG count = restriction->res.resAnd.cRes;
      const SRestriction* list = subRestrictions(count, restriction->res.resAnd.lpRes, kFunction);
      // The first incompatible child ends the walk, so malformed children after it are not
      // noticed. An empty list is compatible with any tag.
      for (ULONG i = 0; i < count; ++i) {
        if (!isCompatibleAt(&list[i], tag, depth + 1)) return false;
      }
      return true;
    }
    case RES_NOT:
    case RES_COMMENT:
    case RES_COUNT:
    case RES_ANNOTATION: return isCompatibleAt(inner(*restriction, kFunction), tag, depth + 1);
    case RES_PROPERTY: return restriction->res.resProperty.ulPropTag == tag;
    case RES_EXIST: return restriction->res.resExist.ulPropTag == tag;
    // Other types give false instead of raising, which leaves the caller free to choose another
    // kind of predicate; evaluateAt raises for the same types.
    default: return false;
  }
}

bool evaluateAt(const SRestriction* restriction, const SPropValue& value, unsigned depth) {
  constexpr const char* kFunction = "DbTablePredicate::SortOrderPredicate::evaluateRestriction";
  refuseNull(restriction, kFunction);
  checkDepth(depth, kFunction);
  switch (restriction->rt) {
    case RES_AND:
    case RES_OR: {
      const bool isAnd = restriction->rt == RES_AND;
      const ULONG count = restriction->res.resAnd.cRes;
      const SRestriction* list = subRestrictions(count, restriction->res.resAnd.lpRes, kFunction);
      for (ULONG i = 0; i < count; ++i) {
        // One comparison short-circuits both types: a false child settles an AND as false, a true
        // child settles an OR as true. With no children the result is isAnd, so an empty AND holds
        // and an empty OR does not.
        if (evaluateAt(&list[i], value, depth + 1) != isAnd) return !isAnd;
      }
      return isAnd;
    }
    case RES_NOT: return !evaluateAt(inner(*restriction, kFunction), value, depth + 1);
    case RES_COMMENT:
    case RES_COUNT:
    // The wrapper's own fields play no part in the result; the inner restriction alone decides.
    case RES_ANNOTATION: return evaluateAt(inner(*restriction, kFunction), value, depth + 1);
    case RES_PROPERTY: {
      const SPropertyRestriction& property = restriction->res.resProperty;
      if (property.lpProp == nullptr) VESK_HERE(kFunction).raise(E_INVALIDARG, L"RES_PROPERTY: lpProp is NULL");
      // The row's value is the left operand, so a negative result means it sorts before the
      // restriction's value. For "apple" against "m", r is below 0 and RELOP_GE gives false.
      const int r = PropUtils::cmpValue(value, *property.lpProp);
      switch (property.relop) {
        case RELOP_LT: return r < 0;
        case RELOP_LE: return r <= 0;
        case RELOP_GT: return r > 0;
        case RELOP_GE: return r >= 0;
        case RELOP_EQ: return r == 0;
        case RELOP_NE: return r != 0;
        default:
          VESK_HERE(kFunction).raiseFormatted(MAPI_E_TOO_COMPLEX, "Unsupported operator %d",
                                              static_cast<int>(property.relop));
      }
    }
    // Only the not-found error counts as absence. A value carrying another error still exists.
    case RES_EXIST: return !(PROP_TYPE(value.ulPropTag) == PT_ERROR && value.Value.err == MAPI_E_NOT_FOUND);
    default:
      VESK_HERE(kFunction).raiseFormatted(MAPI_E_TOO_COMPLEX, "Unsupported restriction type %d",
                                          static_cast<int>(restriction->rt));
  }
}

bool hasUsableFirstColumn(const SSortOrderSet* sortOrder) noexcept {
  return sortOrder != nullptr && sortOrder->cSorts > 0 && sortOrder->aSort[0].ulPropTag != PR_NULL;
}

}  // namespace

bool DbFindPredicate::RowKey::operator<(const RowKey& other) const noexcept {
  // The byte order has no meaning of its own; the set just needs a consistent ordering, with the
  // instance deciding between equal ids.
  const int bytes = std::memcmp(id.bytes(), other.id.bytes(), sizeof(GUID));
  return bytes != 0 ? bytes < 0 : instance < other.instance;
}

void DbFindPredicate::fill(SqlClient::IStatement& statement) {
  SqlClient::IStatement* const source = &statement;
  // Keys of an earlier fill are dropped first. If a row raises midway, the keys read before it
  // remain.
  keys_.clear();
  while (statement.Fetch()) {
    RowKey key{Guid(), 0};
    if (tableKind_ == kRecipientTable) {
      std::int64_t rowId = 0;
      sqlClientUtils::getNotNull(source, "rowid", rowId, VESK_E_DATABASE);
      // The number is turned into a GUID so that evaluate can compare both table kinds with the
      // row's objectId.
      key.id = DbUtilities::guidFromNumber(static_cast<ULONG>(rowId));
    } else {
      sqlClientUtils::getNotNull(source, "id", key.id, VESK_E_DATABASE);
    }
    std::int32_t instance = 0;
    // A true result from Get marks a NULL column, in which case the key keeps instance 0.
    if (!statement.Get(std::string("mv_index"), instance)) key.instance = instance;
    keys_.insert(key);
  }
}

bool DbFindPredicate::evaluate(const DbTableRow::TableRowPtr& row) const {
  if (!row || row->rowType != static_cast<std::int32_t>(TBL_LEAF_ROW)) return false;
  return keys_.count(RowKey{row->objectId, row->instance}) != 0;
}

SortOrderPredicate::SortOrderPredicate(const SRestriction* restriction, const SSortOrderSet* sortOrder)
    : restriction_(restriction) {
  constexpr const char* kFunction = "DbTablePredicate::SortOrderPredicate::SortOrderPredicate";
  // The sort order is checked before the restriction, so with both null the error is
  // MAPI_E_TOO_COMPLEX.
  if (!hasUsableFirstColumn(sortOrder))
    VESK_HERE(kFunction).raise(MAPI_E_TOO_COMPLEX, L"Incompatible sortOrder supplied");
  refuseNull(restriction, kFunction);
}

bool SortOrderPredicate::evaluate(const DbTableRow::TableRowPtr& row) const {
  // The row type is not tested, so header rows with sort values are evaluated too.
  if (!row || !row->sortKeys || row->sortKeys->count() == 0) return false;
  return evaluateRestriction(restriction_, (*row->sortKeys)[0]);
}

bool SortOrderPredicate::isCompatible(const SRestriction* restriction, ULONG tag) {
  return isCompatibleAt(restriction, tag, 0);
}

bool SortOrderPredicate::isCompatibleWithSortOrder(const SRestriction* restriction, const SSortOrderSet* sortOrder) {
  // Without a usable first column the restriction is not touched, so even a null one gives false
  // here instead of raising.
  return hasUsableFirstColumn(sortOrder) && isCompatible(restriction, sortOrder->aSort[0].ulPropTag);
}

bool SortOrderPredicate::evaluateRestriction(const SRestriction* restriction, const SPropValue& value) {
  return evaluateAt(restriction, value, 0);
}

bool InstanceKeyPredicate::isCompatible(const SRestriction* restriction) {
  // Null is an ordinary "no" here, unlike in SortOrderPredicate, where it raises.
  if (restriction == nullptr || restriction->rt != RES_PROPERTY) return false;
  const SPropertyRestriction& property = restriction->res.resProperty;
  if (property.ulPropTag != PR_INSTANCE_KEY || property.relop != RELOP_EQ) return false;
  // Reached once the tag and operator match, so a missing value raises only for what would
  // otherwise be a lookup.
  if (property.lpProp == nullptr) {
    VESK_HERE("DbTablePredicate::InstanceKeyPredicate::isCompatible")
        .raise(E_INVALIDARG, L"resProperty.lpProp is NULL");
  }
  // The value's own tag must agree before Value.bin is read, because Value is a union.
  if (property.lpProp->ulPropTag != PR_INSTANCE_KEY) return false;
  return property.lpProp->Value.bin.cb != 0;
}

}  // namespace DbTablePredicate
