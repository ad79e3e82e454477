/*
 * Turns a table's columns, sort order and restriction into one SELECT text, and prepares
 * statements from it with their parameters bound. The constructor does all the building: joins,
 * conditions and select columns are gathered as tree pieces, the condition tree is optimized, and
 * only then is text written. Later prepare calls reuse the stored text together with the same
 * joiner and condition tree, which supply the parameters. The value generator links the two
 * phases, as the key condition refers to it and prepareQuery fills it.
 */
#include "dbserver/tables/QueryConstructor.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "config/Log/NullLogger.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/query/RestrictionProcessor.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using F = SqlAstFactory;

// The type bit that asks for one row per value. Clearing it gives the property itself: type 0x301F
// becomes 0x101F.
constexpr ULONG kMvInstance = 0x2000;
constexpr ULONG kMvFlag = 0x1000;
// Stands for "no such property". It is also compared with what the sort parameters'
// mvInstanceTag() returns, so both must use the same value.
constexpr ULONG kNoMvInstance = 1;
constexpr ULONG kAttachNumTag = 0x0E210003;
constexpr ULONG kDeliveryTimeTag = 0x0E060040;
// Tables and views one statement may name.
constexpr std::size_t kMaxJoins = 255;

// The processor's logger is a std::shared_ptr that keeps the caller's one alive.
std::shared_ptr<ILogger> processorLogger(const boost::shared_ptr<ILogger>& log) {
  // The deleter frees nothing. Its captured copy holds the caller's reference until the last std
  // copy is gone. A null log gives a pointer that still tests as null.
  return std::shared_ptr<ILogger>(log.get(), [keep = log](ILogger*) {});
}

ILogger& optimizerLogger(const boost::shared_ptr<ILogger>& log) {
  // One shared silent logger, so the returned reference stays valid after the call even when there
  // is no log.
  static NullLogger silent;
  return log ? *log : silent;
}

std::size_t countJoins(const std::string& text) {
  std::size_t count = 0;
  // The search resumes one character on, so a space that ends one match can begin the next.
  for (std::size_t at = text.find(" JOIN "); at != std::string::npos; at = text.find(" JOIN ", at + 1)) ++count;
  for (std::size_t at = text.find(" join "); at != std::string::npos; at = text.find(" join ", at + 1)) ++count;
  return count;
}

class QueryConstructorCreator : public QueryConstructor {
 public:
  using QueryConstructor::QueryConstructor;
};

}  // namespace

std::shared_ptr<QueryConstructor> QueryConstructor::create(const SPropTagArray* columns,
                                                           std::shared_ptr<const DbTableSortParams> sortParams,
                                                           const _SRestrictionEx* restriction, std::int32_t tableKind,
                                                           const CDbTableStrategyPtr& strategy,
                                                           const boost::shared_ptr<ILogger>& log, int limitMode,
                                                           const std::string& extraSelect, bool fullText,
                                                           const QuerySearchInputs& search) {
  return std::make_shared<QueryConstructor>(Private{}, columns, std::move(sortParams), restriction, tableKind, strategy,
                                            log, limitMode, extraSelect, fullText, search);
}

SqlClient::IStatementPtr QueryConstructor::createStatement(const SPropTagArray* columns,
                                                           std::shared_ptr<const DbTableSortParams> sortParams,
                                                           const _SRestrictionEx* restriction, std::int32_t tableKind,
                                                           const CDbTableStrategyPtr& strategy,
                                                           const boost::shared_ptr<ILogger>& log,
                                                           DbTransaction& transaction) {
  // The query object lives only for this call, so the statement is returned with its parameters
  // already bound.
  QueryConstructor query(Private{}, columns, std::move(sortParams), restriction, tableKind, strategy, log,
                         queryLimit::none, {}, false, {});
  return query.prepare(transaction);
}

QueryConstructor::QueryConstructor(Private, const SPropTagArray* columns,
                                   std::shared_ptr<const DbTableSortParams> sortParams,
                                   const _SRestrictionEx* restriction, std::int32_t tableKind,
                                   const CDbTableStrategyPtr& strategy, const boost::shared_ptr<ILogger>& log,
                                   int limitMode, const std::string& extraSelect, bool fullText,
                                   const QuerySearchInputs& search)
    : limitMode_(limitMode),
      search_(search),
      sortParams_(std::move(sortParams)),
      tableKind_(tableKind),
      valueGenerator_(std::make_shared<QueryParamValueGenerator>()),
      log_(log) {
  // Checked before createQuery, which uses the strategy without testing it.
  if (!strategy) VESK_HERE("QueryConstructor::createQuery").raise(E_INVALIDARG, L"No table strategy");
  // Must come after the members above are set: createQuery reads them and passes this object to
  // the restriction processor.
  createQuery(columns, restriction, strategy, extraSelect, fullText);
  // The absent ids are the caller's and serve only the construction.
  search_.absentPropIds = nullptr;
}

QueryConstructor::~QueryConstructor() = default;

void QueryConstructor::createQuery(const SPropTagArray* columns, const _SRestrictionEx* restriction,
                                   const CDbTableStrategyPtr& strategy, const std::string& extraSelect, bool fullText) {
  static constexpr const char* kWhere = "QueryConstructor::createQuery";
  selectList_ = tableKind_ == tableKind::recipients ? "o.x30000003 as rowid, o.object_version as messageVersion"
                                                    : "o.id as id, o.object_version as version, o.unread as unread";
  if (!extraSelect.empty()) {
    selectList_ += ", ";
    selectList_ += extraSelect;
  }

  // One AND node gathers the conditions. The joiner receives it first, and the restriction and the
  // key condition are added further down, all before optimize runs.
  const ConditionPtr root = F::createAndNode();
  joiner_ = strategy->doCreateObjectQuery(tableKind_, &aliasCounter_, root);
  conditionRoot_.setCondition(joiner_, root);
  processor_ = createRestrictionProcessor(this, processorLogger(log_), joiner_, tableKind_, fullText);

  // The one multi-valued property whose values make rows of their own.
  ULONG mvTag = kNoMvInstance;
  if (columns != nullptr) {
    for (ULONG i = 0; i < columns->cValues; ++i) {
      const ULONG tag = columns->aulPropTag[i];
      if ((tag & kMvInstance) == 0) continue;
      // A second column with the instance bit raises even when it repeats the first one's tag.
      if (mvTag != kNoMvInstance)
        VESK_HERE(kWhere).raise(MAPI_E_TOO_COMPLEX, L"Two or more MV_INSTANCE columns are not supported");
      mvTag = tag & ~kMvInstance;
    }
  }
  const ULONG sortMvTag = sortParams_ ? sortParams_->mvInstanceTag() : kNoMvInstance;
  // The sort may name the instance property as well, but it has to be the same one. A column tag
  // ending in 301F leaves 101F in mvTag, and the sort's tag is stripped the same way before they
  // are compared.
  if (sortMvTag != kNoMvInstance) {
    if (mvTag != kNoMvInstance && (sortMvTag & ~kMvInstance) != mvTag)
      VESK_HERE(kWhere).raiseFormatted(
          MAPI_E_TOO_COMPLEX, "Two different MV_INSTANCE properties: columns=%08x, sort=%08x", mvTag, sortMvTag);
    mvTag = sortMvTag & ~kMvInstance;
  }

  // Every query selects mv_index, ahead of the other added columns, so readers find it whether or
  // not values make rows. It is a constant 0 when there is no instance property, or when the
  // joiner answers with the main table's own alias.
  if (mvTag == kNoMvInstance) {
    addSelectColumn(F::createExpressionRef("0"), "mv_index");
  } else {
    mvInstanceAlias_ = joiner_->addJoinByProperty(mvTag, -1);
    if (mvInstanceAlias_ == joiner_->getAlias())
      addSelectColumn(F::createExpressionRef("0"), "mv_index");
    else
      addSelectColumn(F::createColumnRef(mvInstanceAlias_, "mv_index"), "mv_index");
  }

  if (tableKind_ == tableKind::attachments) addJoinByPropertyWithColumn(kAttachNumTag, "child_num");

  // Set only when the sort itself names the instance property. If just a column does, a sort on
  // that property goes through the joiner like any other.
  const ULONG sortMv = sortMvTag == kNoMvInstance ? kNoMvInstance : sortMvTag & ~kMvInstance;
  if (sortParams_) {
    const SSortOrderSet& order = sortParams_->sortOrderSet();
    // Sort columns are selected as s0, s1 and so on, and are not written into an ORDER BY. Two
    // sorts with aggregation give s0, s1, agg_2, s2.
    for (ULONG i = 0; i < order.cSorts; ++i) addSortByProperty(order.aSort[i].ulPropTag, sortMv);
    if (sortParams_->isAggregation())
      addAggregateByProperties(sortParams_->aggregationCategoryTag(), sortParams_->aggregationValueTag(), sortMv);
  }

  if (restriction != nullptr) {
    F::addConditionToAndNode(root, processor_->processRestriction(*restriction, false));
    // The table is joined only when the restriction really holds a full-text condition, and before
    // the join text is written below.
    if (fullText && processor_->hasFullTextCondition(*restriction)) joiner_->addJoinByTable("indexed_ids");
  }

  if (limitMode_ == queryLimit::byIdentifier) {
    // The parameter has no value yet. It reads the shared generator, which prepareQuery fills
    // before binding.
    QueryParam key;
    key.setValueGenerator(valueGenerator_);
    F::addConditionToAndNode(
        root, F::createEqualsNode(F::createColumnRef(joiner_->getAlias(), strategy->getKeyColumn()), key, false));
  }

  // Optimizing may rename table aliases. The select columns were built with the old names, so they
  // must go through the map before their SQL is written, or they could name an alias that is no
  // longer in the joins.
  const AliasMap renamed = conditionRoot_.optimize(optimizerLogger(log_));

  std::string columnText;
  columnText.reserve(50 * selectColumns_.size());
  for (auto& [column, name] : selectColumns_) {
    static_cast<void>(name);
    F::renameColumnRefAliases(column, renamed);
    columnText += ", ";
    F::appendColumnRefSql(column, columnText);
  }

  std::string text;
  text.reserve(selectList_.size() + joiner_->getJoinsTextLength() + conditionRoot_.getWhereClauseLength() +
               columnText.size() + 50);
  text = "SELECT ";
  // Zero means no limit. FIRST has to stand directly after SELECT.
  if (const ULONG count = processor_->getCountLimit(); count != 0) {
    text += "FIRST ";
    text += std::to_string(count);
    text += ' ';
  }
  text += selectList_;
  text += columnText;
  text += " FROM ";
  joiner_->appendJoinsSql(text);
  conditionRoot_.appendWhereClause(text);

  // Logged before the count wrapper or the default order is added, so the stored text can differ
  // from the logged one.
  if (log_ && log_->isEnabled(logSeverity::debug, logFacility::sql))
    log_->log(logSeverity::debug, logFacility::sql, __FILE__, __LINE__, kWhere,
              safeFormat(L"Optimized query: %s", text), S_OK);

  // The limit stays inside the subquery and caps the count: with FIRST 100 and 250 matching rows
  // the answer is 100. Order does not matter to a count, so none is added.
  if (limitMode_ == queryLimit::count) {
    text = "SELECT count(*) FROM (" + text + ")";
  } else {
    bool ordered = false;
    // With sort parameters only the first sort column decides, and an empty sort adds no order.
    // Without them the kind of strategy decides.
    if (sortParams_) {
      const SSortOrderSet& order = sortParams_->sortOrderSet();
      ordered = order.cSorts > 0 && order.aSort[0].ulPropTag == kDeliveryTimeTag;
    } else {
      const int kind = strategy->getKind();
      ordered = kind == strategyKind::searchFolder || kind == strategyKind::runningSearch;
    }
    if (ordered) text += strategy->getDefaultOrder();
  }
  queryText_ = std::move(text);
  if (queryText_.size() > kMaxQueryText)
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "The query is too long for the engine: %u bytes",
                                     queryText_.size());
  // With one table after FROM, 254 joins name 255 tables and pass, while 255 joins raise.
  if (countJoins(queryText_) >= kMaxJoins)
    VESK_HERE(kWhere).raise(MAPI_E_TOO_COMPLEX, L"The query joins more tables than the engine takes");
}

// Finds the column to sort by: a subquery for a computed property, otherwise the property's search
// column under a joined alias. mvInstanceTag must come without its instance bit, because it is
// compared with the stripped tag.
ColumnRef QueryConstructor::sortColumnOf(ULONG tag, ULONG mvInstanceTag, bool allowInstanceKey, const char* function) {
  const ULONG plain = tag & ~kMvInstance;
  if (processor_->isComputedProperty(plain)) return processor_->createComputedSubquery(plain, allowInstanceKey);
  // The instance property reuses the join that supplies mv_index, so the sort value and the index
  // come from the same value row. A separate join could pair an index with another value.
  const std::string alias =
      plain == mvInstanceTag && !mvInstanceAlias_.empty() ? mvInstanceAlias_ : joiner_->addJoinByProperty(plain, -1);
  const std::string column = processor_->propTagToSearchColumn(plain);
  if (column.empty())
    VESK_HERE(function).raiseFormatted(MAPI_E_TOO_COMPLEX, "Sort by type of property %08x is not supported", plain);
  return F::createColumnRef(alias, column);
}

void QueryConstructor::addSortByProperty(ULONG tag, ULONG mvInstanceTag) {
  // The flag is true only when no instance join was made, so createQuery must settle
  // mvInstanceAlias_ before it adds sorts.
  ColumnRef column = sortColumnOf(tag, mvInstanceTag, mvInstanceAlias_.empty(), "QueryConstructor::addSortByProperty");
  addSelectColumn(std::move(column), "s" + std::to_string(sortCounter_));
  ++sortCounter_;
}

void QueryConstructor::addAggregateByProperties(ULONG categoryTag, ULONG valueTag, ULONG mvInstanceTag) {
  ColumnRef category = sortColumnOf(categoryTag, mvInstanceTag, false, "QueryConstructor::addAggregateByProperties");
  // The category borrows the number of the value column that follows and does not advance the
  // counter; addSortByProperty does that. After two sorts the pair is agg_2 and s2.
  addSelectColumn(std::move(category), "agg_" + std::to_string(sortCounter_));
  addSortByProperty(valueTag, mvInstanceTag);
}

void QueryConstructor::addJoinByPropertyWithColumn(ULONG tag, const std::string& name) {
  static constexpr const char* kWhere = "QueryConstructor::addJoinByPropertyWithColumn";
  // Computed and multi-valued properties are refused because the code below needs one plain column
  // under one alias.
  if (processor_->isComputedProperty(tag) || (tag & (kMvFlag | kMvInstance)) != 0)
    VESK_HERE(kWhere).raiseFormatted(
        MAPI_E_TOO_COMPLEX, "addJoinByPropertyWithColumn incorrectly used with computed or MVI property (tag=%08x)",
        tag);
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  const std::string column = processor_->propTagToSearchColumn(tag);
  if (column.empty())
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "Sort by type of property %08x is not supported", tag);
  addSelectColumn(F::createColumnRef(alias, column), name);
}

void QueryConstructor::addSelectColumn(ColumnRef column, const std::string& name) {
  // The name is attached to the reference itself, so its SQL already ends in, say, " as s0" and
  // createQuery need not write the name again.
  F::appendColumnRef(column, "", " as " + name);
  selectColumns_.emplace_back(std::move(column), name);
}

SqlClient::IStatementPtr QueryConstructor::prepareText(DbTransaction& transaction, const std::string& text) {
  // Checked again because prepareWrapped may lengthen a text that passed in createQuery.
  if (text.size() > kMaxQueryText)
    VESK_HERE("QueryConstructor::prepare")
        .raiseFormatted(MAPI_E_TOO_COMPLEX, "The query is too long for the engine: %u bytes", text.size());
  SqlClient::IStatementPtr statement = transaction.prepare(text);
  // Parameters bind by position and the joins stand before the WHERE clause, so joins start at 1
  // and their result is where the conditions go on. Two join parameters put the first condition at
  // 3.
  conditionRoot_.bindWhereParams(*statement, joiner_->bindJoinParams(*statement, 1));
  return statement;
}

SqlClient::IStatementPtr QueryConstructor::prepare(DbTransaction& transaction) {
  return prepareText(transaction, queryText_);
}

SqlClient::IStatementPtr QueryConstructor::prepareWrapped(DbTransaction& transaction, const std::string& prefix,
                                                          const std::string& suffix) {
  // The prefix must hold no placeholders of its own, as the join parameters bind from position 1.
  return prepareText(transaction, prefix + queryText_ + suffix);
}

SqlClient::IStatementPtr QueryConstructor::prepareQuery(DbTransaction& transaction, const Guid& identifier) {
  if (identifier.isSet()) {
    if (limitMode_ != queryLimit::byIdentifier)
      VESK_HERE("QueryConstructor::prepareQuery")
          .raise(E_INVALIDARG, L"limitByValue specified although limitByIdentifier=false");
    // Must precede prepare, which reads the generator while binding. An unset identifier leaves
    // the generator as it was.
    valueGenerator_->setGuid(identifier);
  }
  return prepare(transaction);
}

SqlClient::IStatementPtr QueryConstructor::prepareQuery(DbTransaction& transaction, std::int32_t value) {
  // Zero means "no identifier" here, so this overload cannot ask for a row whose key is 0.
  if (value != 0) {
    if (limitMode_ != queryLimit::byIdentifier)
      VESK_HERE("QueryConstructor::prepareQuery")
          .raise(E_INVALIDARG, L"limitByValue specified although limitByIdentifier=false");
    valueGenerator_->setNumber(static_cast<std::int64_t>(value));
  }
  return prepare(transaction);
}
