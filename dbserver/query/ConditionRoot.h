#pragma once
// ConditionRoot: the WHERE condition of one query with the joiner its aliases refer to.
// A new holder has the TRUE constant and no joiner; a TRUE root, or one that renders
// nothing, gives no WHERE clause.

#include <cstdint>
#include <string>

#include "dbserver/query/SqlAstTypes.h"
#include "sqlclient/IStatement.h"

class ILogger;

class ConditionRoot {
 public:
  ConditionRoot();

  void setCondition(JoinerPtr joiner, ConditionPtr condition);
  const ConditionPtr& getCondition() const noexcept { return condition_; }
  const JoinerPtr& getJoiner() const noexcept { return joiner_; }

  // Optimizes the root against the joiner and keeps the result; returns the aliases of
  // the joins merged on the way. When the optimisation fails the holder drops both tree
  // and joiner and raises; rendering or binding it afterwards raises E_UNEXPECTED.
  AliasMap optimize(ILogger& logger);

  // " WHERE " and the condition, or nothing.
  void appendWhereClause(std::string& text) const;
  std::uint32_t getWhereClauseLength() const;
  // Binds from the 1-based index on; returns the next free index.
  int bindWhereParams(SqlClient::IStatement& statement, int index) const;

 private:
  ConditionPtr condition_;
  JoinerPtr joiner_;
};
