/*
 * Holds one query's condition tree with its joiner, lets the optimizer rewrite the pair, then
 * renders and binds the WHERE clause. Optimizing, rendering, measuring and binding each check
 * first that a tree is still held. The clause's parameters are bound from an index the caller
 * passes, because the joins' placeholders come earlier in the statement.
 */
#include "dbserver/query/ConditionRoot.h"

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "platform/hresults.h"

namespace {
// After a failed optimisation the holder keeps neither tree nor joiner: both are partly
// rewritten and must not reach a statement.
void requireCondition(const ConditionPtr& condition, const char* function) {
  if (!condition)
    ErrorLocation{__FILE__, __LINE__, function}.raise(E_UNEXPECTED, L"The query condition failed to optimize");
}
}  // namespace

ConditionRoot::ConditionRoot() : condition_(SqlAstFactory::createTrueNode()) {}

void ConditionRoot::setCondition(JoinerPtr joiner, ConditionPtr condition) {
  joiner_ = std::move(joiner);
  condition_ = std::move(condition);
}

AliasMap ConditionRoot::optimize(ILogger& logger) {
  requireCondition(condition_, "ConditionRoot::optimize");
  AliasMap merged;
  try {
    condition_ = SqlAstConditionNode::optimize(condition_, joiner_, merged, logger);
  } catch (...) {
    condition_.reset();
    joiner_.reset();
    throw;
  }
  return merged;
}

void ConditionRoot::appendWhereClause(std::string& text) const {
  requireCondition(condition_, "ConditionRoot::appendWhereClause");
  // Pointer comparison: it recognises the node that the factory hands out, not another tree that
  // happens to be true for each row.
  if (condition_ == SqlAstFactory::createTrueNode()) return;
  std::string where;
  where.reserve(condition_->getTextLength());
  condition_->appendSql(where);
  if (where.empty()) return;
  text += " WHERE ";
  text += where;
}

std::uint32_t ConditionRoot::getWhereClauseLength() const {
  requireCondition(condition_, "ConditionRoot::getWhereClauseLength");
  // The 7 is the length of " WHERE ", added in 64 bits so the sum cannot wrap before size_cast
  // narrows it.
  return size_cast<std::uint32_t>(std::uint64_t{condition_->getTextLength()} + 7);
}

int ConditionRoot::bindWhereParams(SqlClient::IStatement& statement, int index) const {
  requireCondition(condition_, "ConditionRoot::bindWhereParams");
  return condition_->bindParams(statement, index);
}
