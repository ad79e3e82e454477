/*
 * Supplies a table over the recipients or attachments of one message with its query, transactions
 * and change notifications. The kind given at creation selects the source that is queried and the
 * key column. The query methods return a joiner and add the condition limiting the rows to the
 * caller's AND node, so both belong to one query. Versions, transactions and subscriptions come
 * from the parent source, which must therefore stay usable as long as the strategy. A nonzero
 * cookie_ marks a live subscription and ties subscribe, unsubscribe and the destructor together.
 */
#include <boost/make_shared.hpp>
#include <set>

#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/db/QueryParam.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "dbserver/tables/SubobjectTableSource.h"
#include "platform/hresults.h"

namespace {

// Gives boost::make_shared a type with a public constructor; it adds no behaviour of its own.
class CDbSubobjectTableStrategyCreator : public CDbSubobjectTableStrategy {
 public:
  CDbSubobjectTableStrategyCreator(SubobjectTableSource& parent, int subobjectKind)
      : CDbSubobjectTableStrategy(parent, subobjectKind) {}
};

// Versions per IN list: the engine takes at most 1,500 values in one.
constexpr std::size_t kVersionsPerList = 1000;

QueryParam numberParam(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

}  // namespace

CDbTableStrategyPtr CDbSubobjectTableStrategy::create(SubobjectTableSource& parent, int subobjectKind) {
  return boost::make_shared<CDbSubobjectTableStrategyCreator>(parent, subobjectKind);
}

CDbSubobjectTableStrategy::CDbSubobjectTableStrategy(SubobjectTableSource& parent, int subobjectKind)
    : parent_(&parent), parentRef_(parent.getMessageUnknown()), subobjectKind_(subobjectKind) {}

// Ends a subscription still open, so that the parent does not keep it past this object. The result
// is dropped, as a destructor has no caller to return it to.
CDbSubobjectTableStrategy::~CDbSubobjectTableStrategy() {
  if (cookie_ != 0) unsubscribe();
}

JoinerPtr CDbSubobjectTableStrategy::doCreateObjectQuery(std::int32_t, std::uint32_t* aliasCounter,
                                                         const ConditionPtr& andNode) {
  // Every kind other than recipients goes to the attachment query, which rejects those it does not
  // know.
  if (subobjectKind_ == tableKind::recipients) return createRecipientQuery(aliasCounter, andNode);
  return createAttachmentQuery(aliasCounter, andNode);
}

JoinerPtr CDbSubobjectTableStrategy::createRecipientQuery(std::uint32_t* aliasCounter, const ConditionPtr& andNode) {
  using F = SqlAstFactory;
  JoinerPtr joiner =
      SqlTableJoiner::create(tableKind::recipients, "recipient", "o", "object_version", "recipient o", aliasCounter);
  // Recipient rows are selected by the version of the parent object itself, whereas attachments
  // are selected by their own versions.
  F::addConditionToAndNode(andNode, F::createEqualsNode(F::createColumnRef("o", "object_version"),
                                                        numberParam(parent_->getObjectVersion()), false));
  return joiner;
}

JoinerPtr CDbSubobjectTableStrategy::createAttachmentQuery(std::uint32_t* aliasCounter, const ConditionPtr& andNode) {
  using F = SqlAstFactory;
  // The check comes before the joiner is made, so an unsupported kind fails before the alias
  // counter is handed on or a condition is added.
  if (subobjectKind_ != tableKind::attachments)
    VESK_HERE("CDbSubobjectTableStrategy::doCreateObjectQuery")
        .raiseFormatted(E_INVALIDARG, "Unsupported subobject type: %d", subobjectKind_);
  JoinerPtr joiner = SqlTableJoiner::create(tableKind::attachments, "object_all_view", "o", "object_version",
                                            "object_all_view o", aliasCounter);
  // The set drops duplicates, so the choice below depends on the number of distinct versions.
  std::set<QueryParam> versions;
  for (const std::int64_t version : parent_->getAttachmentVersions()) versions.insert(numberParam(version));
  const ColumnRef column = F::createColumnRef("o", "object_version");
  // Without attachments the condition must be false; adding none would leave the query
  // unrestricted by version.
  if (versions.empty()) {
    F::addConditionToAndNode(andNode, F::createFalseNode());
  } else if (versions.size() == 1) {
    F::addConditionToAndNode(andNode, F::createEqualsNode(column, *versions.begin(), false));
  } else if (versions.size() <= kVersionsPerList) {
    F::addConditionToAndNode(andNode, F::createInNode(column, versions));
  } else {
    // More versions than one IN list takes: an OR of lists of at most kVersionsPerList,
    // kept as one leaf so that no rewrite joins the lists again.
    ColumnRef text = F::createExpressionRef("(");
    std::vector<QueryParam> params(versions.begin(), versions.end());
    // 2,500 versions give three lists, of 1,000, 1,000 and 500, joined by "or" inside one pair of
    // parentheses. These keep the OR together when the leaf is combined with other conditions.
    for (std::size_t first = 0; first < params.size(); first += kVersionsPerList) {
      const std::size_t last = std::min(params.size(), first + kVersionsPerList);
      if (first != 0) F::appendColumnRef(text, "", " or ");
      F::appendColumnRefs(text, column);
      // The first mark is written here and the loop starts at first + 1, so a list has exactly
      // last - first marks, even when only one value remains. In total there are as many marks as
      // entries in params, in the same order.
      std::string marks = " in (?";
      for (std::size_t i = first + 1; i < last; ++i) marks += ", ?";
      marks += ")";
      F::appendColumnRef(text, "", marks);
    }
    F::appendColumnRef(text, "", ")");
    F::addConditionToAndNode(andNode, F::createLeafNode(text, params));
  }
  return joiner;
}

std::int64_t CDbSubobjectTableStrategy::getParentVersion() { return parent_->getObjectVersion(); }

// Recipient tables have a key column of their own; attachments keep the one of the base strategy.
std::string CDbSubobjectTableStrategy::getKeyColumn() const {
  return subobjectKind_ == tableKind::recipients ? "x30000003" : CDbTableStrategy::getKeyColumn();
}

DbTransactionPtr CDbSubobjectTableStrategy::getTransaction() { return parent_->getTransaction(); }

// A transaction obtained through getTransaction goes back to the same parent that supplied it.
void CDbSubobjectTableStrategy::releaseTransaction(const DbTransactionPtr& transaction) {
  parent_->releaseTransaction(transaction);
}

// Needs an advise sink to be set first. A second call without unsubscribe fails with E_FAIL, since
// a new cookie would overwrite the one needed to end the first subscription.
HRESULT CDbSubobjectTableStrategy::subscribe() {
  IDbAdviseSink* sink = getAdviseSink();
  if (sink == nullptr) return E_INVALIDARG;
  if (cookie_ != 0) return E_FAIL;
  return parent_->adviseSubobjects(sink, subobjectKind_, &cookie_);
}

HRESULT CDbSubobjectTableStrategy::unsubscribe() {
  if (cookie_ == 0) return MAPI_E_NOT_FOUND;
  const HRESULT hr = parent_->unadviseSubobjects(cookie_);
  // The cookie is cleared only on success, so after a failure the subscription still counts as
  // open and unsubscribe can be called again.
  if (SUCCEEDED(hr)) cookie_ = 0;
  return hr;
}
