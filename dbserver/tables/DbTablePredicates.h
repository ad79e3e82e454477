#pragma once
// The tests of findRow. A restriction that names one row by instance key is a direct
// lookup (InstanceKeyPredicate::isCompatible); one that touches only the first column of
// the effective sort order is evaluated in memory on each row's first sort value
// (SortOrderPredicate); any other is run once in the database and the keys of the
// matching rows are kept (DbFindPredicate). A predicate lives for one findRow call.

#include <cstdint>
#include <memory>
#include <set>

#include "common/Guid.h"
#include "dbserver/tables/TableRow.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/IStatement.h"

namespace DbTablePredicate {

class FindRowPredicate {
 public:
  virtual ~FindRowPredicate() = default;
  // Whether the row satisfies the restriction.
  virtual bool evaluate(const DbTableRow::TableRowPtr& row) const = 0;
  // Whether no row can satisfy it.
  virtual bool matchesNothing() const = 0;
};

class DbFindPredicate : public FindRowPredicate {
 public:
  explicit DbFindPredicate(std::int32_t tableKind) : tableKind_(tableKind) {}

  // Reads every result row of the executed statement: "id" (16 bytes), or "rowid" in a
  // recipient table, and "mv_index" (NULL counts as 0). A NULL key raises VESK_E_DATABASE,
  // an id of another length E_INVALIDARG.
  void fill(SqlClient::IStatement& statement);

  // Leaf rows whose object and instance were returned.
  bool evaluate(const DbTableRow::TableRowPtr& row) const override;
  bool matchesNothing() const override { return keys_.empty(); }

 private:
  struct RowKey {
    Guid id;
    std::int32_t instance;
    bool operator<(const RowKey& other) const noexcept;
  };

  std::int32_t tableKind_;
  std::set<RowKey> keys_;
};

class SortOrderPredicate : public FindRowPredicate {
 public:
  // The sort order set is only checked: it must have a first column other than the null
  // tag (else MAPI_E_TOO_COMPLEX). The restriction is borrowed for the predicate's life.
  SortOrderPredicate(const SRestriction* restriction, const SSortOrderSet* sortOrder);

  bool evaluate(const DbTableRow::TableRowPtr& row) const override;
  bool matchesNothing() const override { return false; }

  // Whether every property test of the restriction is on the tag (and nothing else).
  static bool isCompatible(const SRestriction* restriction, ULONG tag);
  // The same for the first column of an effective sort order set; false without one.
  static bool isCompatibleWithSortOrder(const SRestriction* restriction, const SSortOrderSet* sortOrder);
  // The restriction applied to one value, whatever tags its property tests name.
  static bool evaluateRestriction(const SRestriction* restriction, const SPropValue& value);

 private:
  const SRestriction* restriction_;
};

class InstanceKeyPredicate {
 public:
  // A RES_PROPERTY with RELOP_EQ on PR_INSTANCE_KEY with a non-empty value.
  static bool isCompatible(const SRestriction* restriction);
};

}  // namespace DbTablePredicate
