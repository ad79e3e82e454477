#include "dbserver/query/ConditionRoot.h"

#include "common/SizeCast.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"

ConditionRoot::ConditionRoot() : condition_(SqlAstFactory::createTrueNode()) {}

void ConditionRoot::setCondition(JoinerPtr joiner, ConditionPtr condition) {
  joiner_ = std::move(joiner);
  condition_ = std::move(condition);
}

void ConditionRoot::appendWhereClause(std::string& text) const {
  if (condition_ == SqlAstFactory::createTrueNode()) return;
  std::string where;
  where.reserve(condition_->getTextLength());
  condition_->appendSql(where);
  if (where.empty()) return;
  text += " WHERE ";
  text += where;
}

std::uint32_t ConditionRoot::getWhereClauseLength() const {
  return size_cast<std::uint32_t>(std::uint64_t{condition_->getTextLength()} + 7);
}

int ConditionRoot::bindWhereParams(SqlClient::IStatement& statement, int index) const {
  return condition_->bindParams(statement, index);
}
