#pragma once
// SqlTableJoinerRecipient: the joiner of recipient tables. A recipient row carries every
// property as a column of its own, so no property is joined; recipients have neither
// child rows nor a parent row to join.

#include "dbserver/query/SqlTableJoiner.h"

class SqlTableJoinerRecipient : public SqlTableJoiner {
 public:
  // The main alias, for every tag and mv index.
  std::string addJoinByProperty(ULONG tag, LONG mvIndex) override;
  // Both refuse with MAPI_E_TOO_COMPLEX.
  JoinerPtr addJoinByChildTable(std::int32_t childKind) override;
  ColumnRef getParentObjectIdAttr() override;

 private:
  friend class SqlTableJoinerRecipientCreator;
  using SqlTableJoiner::SqlTableJoiner;
};

class SqlTableJoinerRecipientCreator {
 public:
  static JoinerPtr create(const std::string& tableName, const std::string& alias, const std::string& versionColumn,
                          const std::string& fromText, std::uint32_t* counter);
};
