/*
 * Decides which requested properties can be read from columns of the object row and writes the
 * select texts for both tables. Two catalogues are built from one table of text columns, the
 * second with the delivery time added, and each is kept sorted because lookups search by halving.
 * A read goes through buildSelect first; the ids it hands back can then go to
 * buildPropertySelectByIds. Both texts leave their values as placeholders, the object version
 * first and, for the property table, the ids after it.
 */
#include "dbserver/props/ObjectColumnCatalog.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "dbserver/db/DbUtilities.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Ascending by id; the column names are the engine's (case does not matter to it).
constexpr std::pair<USHORT, const char*> kTextColumns[] = {
    {0x0037, "x0037001F"}, {0x0042, "x0042001f"}, {0x0065, "x0065001f"}, {0x0C1A, "x0c1a001f"},
    {0x0C1F, "x0c1f001f"}, {0x0E03, "x0e03001f"}, {0x0E04, "x0e04001f"}};

std::string textColumnSelect(const std::string& column) {
  return column + ", long_" + column + ", flags_" + column + " ";
}

std::string deliveryTimeSelect(const std::string& column) {
  return column + ", " + column + " as long_" + column + ", case when (" + column +
         " is null OR softdeleted = 'T') THEN 2 ELSE 0 END as flags_" + column + " ";
}

}  // namespace

ObjectColumnCatalog::ObjectColumnCatalog(bool withDeliveryTime) {
  for (const auto& [id, column] : kTextColumns) entries_.push_back({id, column, textColumnSelect(column), PT_UNICODE});
  if (withDeliveryTime) entries_.push_back({0x0E06, "delivery_time", deliveryTimeSelect("delivery_time"), PT_SYSTIME});
  // find depends on this order; sorting here keeps it even if a column is added to the table out
  // of place.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.propId < b.propId; });
}

// Compares with the bare 16-bit id, so 0x0037 matches but the full tag 0x0037001F does not.
bool ObjectColumnCatalog::isTextColumn(ULONG propId) noexcept {
  return std::any_of(std::begin(kTextColumns), std::end(kTextColumns),
                     [propId](const auto& column) { return column.first == propId; });
}

const ObjectColumnCatalog& ObjectColumnCatalog::forObjectType(int objectTypeCode) {
  // Built once each on first use; immutable afterwards.
  static const ObjectColumnCatalog general(false);
  static const ObjectColumnCatalog message(true);
  return objectTypeCode == 2 || objectTypeCode == 3 ? message : general;
}

const ObjectColumnCatalog::Entry* ObjectColumnCatalog::find(USHORT propId) const noexcept {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), propId,
                                      [](const Entry& entry, USHORT id) { return entry.propId < id; });
  // For an absent id lower_bound stops at the next higher entry or the end, hence the equality
  // test: 0x0043 lands on 0x0065 and gives null.
  return found != entries_.end() && found->propId == propId ? &*found : nullptr;
}

void ObjectColumnCatalog::buildSelect(std::map<USHORT, bool>& requested, std::vector<Column>& columns, std::string& sql,
                                      std::vector<ULONG>& remaining) const {
  sql = "select ";
  if (requested.size() > 1) remaining.reserve(requested.size());
  for (auto& [id, found] : requested) {
    found = false;
    if (const Entry* entry = find(id)) {
      // The comma depends on the columns taken so far, not on the loop position, so ids that go to
      // remaining leave no gap. The caller must pass columns in empty, or the list would begin
      // with a comma.
      if (!columns.empty()) sql += ", ";
      sql += entry->selectExpression;
      columns.push_back({id, entry->propType, entry->columnName});
    } else {
      remaining.push_back(id);
    }
  }
  if (!columns.empty())
    sql += "from object where object_version = ?";
  else
    sql.clear();
}

void ObjectColumnCatalog::buildPropertySelectByIds(const std::vector<ULONG>& ids, std::string& sql) {
  if (ids.empty()) {
    sql.clear();
    return;
  }
  // One placeholder for each id, so the ids are bound in the same number after the version.
  // Sorting by mv_index last keeps the rows of a multi-valued property together in element order.
  sql = "select * from property where object_version = ? and prop_id in (" +
        DbUtilities::makePlaceholders(static_cast<int>(ids.size())) + ") order by object_version, prop_id, mv_index";
}
