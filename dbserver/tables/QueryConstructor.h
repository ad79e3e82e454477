#pragma once
// QueryConstructor: the SQL of one table request, prepared with its parameters bound.
// The request is the table kind, the strategy (base view, base conditions, key column,
// default order), the client's columns (only their MV_INSTANCE tag matters), the sort
// parameters, the restriction and a few switches. The query selects only what places a
// row: the fixed columns of the kind ("o.id as id, o.object_version as version,
// o.unread as unread", or "o.x30000003 as rowid, o.object_version as messageVersion"
// for recipients), "mv_index", "child_num" (attachments), the sort columns "s0", "s1",
// ... and the aggregation's "agg_N" and "sN". Row values are read elsewhere and rows are
// sorted in memory, so the only ORDER BY is the strategy's default order.
//
// Limit modes: none; by identifier (the key column equals a value given at prepare
// time, for the reload of one row); the count form ("SELECT count(*) FROM (...)").
//
// Client values reach the SQL only as bound parameters. A text longer than the engine
// takes is refused with MAPI_E_TOO_COMPLEX before it is prepared.
//
// Made only by create and held by shared pointer; built complete by the constructor and
// never changed afterwards but for the identifier of prepareQuery. One thread at a time.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Guid.h"
#include "dbserver/db/QueryParam.h"
#include "dbserver/query/ConditionRoot.h"
#include "dbserver/query/RestrictionProcessorOwner.h"
#include "dbserver/query/SqlAstTypes.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class DbTableSortParams;
class ILogger;
class RestrictionProcessor;

namespace queryLimit {
inline constexpr int none = 0;
inline constexpr int byIdentifier = 1;
inline constexpr int count = 2;
}  // namespace queryLimit

// What a running search adds to a query: the text conditions the mail server answers,
// the property ids that no object of the store has, and the full-text index operations.
// Every pointer may be null and is not owned; the absent ids are read only while the
// query is built.
struct QuerySearchInputs {
  const IServerSearchConditions* serverTextCriteria = nullptr;
  const std::set<std::uint16_t>* absentPropIds = nullptr;
  const FullTextQuery* fullTextQuery = nullptr;
};

class QueryConstructor : private RestrictionProcessorOwner {
  struct Private {};

 public:
  // The longest query text the engine prepares.
  static constexpr std::size_t kMaxQueryText = 65535;

  static std::shared_ptr<QueryConstructor> create(const SPropTagArray* columns,
                                                  std::shared_ptr<const DbTableSortParams> sortParams,
                                                  const _SRestrictionEx* restriction, std::int32_t tableKind,
                                                  const CDbTableStrategyPtr& strategy,
                                                  const boost::shared_ptr<ILogger>& log, int limitMode,
                                                  const std::string& extraSelect = {}, bool fullText = false,
                                                  const QuerySearchInputs& search = {});

  // The prepared (unexecuted) statement of a plain query on the transaction: no limit,
  // no extra select text, no full-text join.
  static SqlClient::IStatementPtr createStatement(const SPropTagArray* columns,
                                                  std::shared_ptr<const DbTableSortParams> sortParams,
                                                  const _SRestrictionEx* restriction, std::int32_t tableKind,
                                                  const CDbTableStrategyPtr& strategy,
                                                  const boost::shared_ptr<ILogger>& log, DbTransaction& transaction);

  QueryConstructor(Private, const SPropTagArray* columns, std::shared_ptr<const DbTableSortParams> sortParams,
                   const _SRestrictionEx* restriction, std::int32_t tableKind, const CDbTableStrategyPtr& strategy,
                   const boost::shared_ptr<ILogger>& log, int limitMode, const std::string& extraSelect, bool fullText,
                   const QuerySearchInputs& search);
  ~QueryConstructor() override;
  QueryConstructor(const QueryConstructor&) = delete;
  QueryConstructor& operator=(const QueryConstructor&) = delete;

  // The statement of the text on the transaction's statement cache, the joins'
  // parameters bound from index 1 and the condition's after them.
  SqlClient::IStatementPtr prepare(DbTransaction& transaction);
  // The same for prefix + text + suffix (an INSERT ... SELECT around the query).
  SqlClient::IStatementPtr prepareWrapped(DbTransaction& transaction, const std::string& prefix,
                                          const std::string& suffix);
  // A non-null identifier (a non-zero value) is the key of the one row to read: only for
  // a query limited by identifier, else E_INVALIDARG. A null one prepares unchanged.
  SqlClient::IStatementPtr prepareQuery(DbTransaction& transaction, const Guid& identifier);
  SqlClient::IStatementPtr prepareQuery(DbTransaction& transaction, std::int32_t value);

  const std::string& getQueryText() const noexcept { return queryText_; }
  int getLimitMode() const noexcept { return limitMode_; }

 private:
  void createQuery(const SPropTagArray* columns, const _SRestrictionEx* restriction,
                   const CDbTableStrategyPtr& strategy, const std::string& extraSelect, bool fullText);
  void addJoinByPropertyWithColumn(ULONG tag, const std::string& name);
  void addSortByProperty(ULONG tag, ULONG mvInstanceTag);
  void addAggregateByProperties(ULONG categoryTag, ULONG valueTag, ULONG mvInstanceTag);
  ColumnRef sortColumnOf(ULONG tag, ULONG mvInstanceTag, bool allowInstanceKey, const char* function);
  void addSelectColumn(ColumnRef column, const std::string& name);
  SqlClient::IStatementPtr prepareText(DbTransaction& transaction, const std::string& text);

  // RestrictionProcessorOwner
  const IServerSearchConditions* getServerSearchConditions() const override { return search_.serverTextCriteria; }
  const std::set<std::uint16_t>* getAbsentPropIds() const override { return search_.absentPropIds; }
  std::string getMvInstanceAlias() const override { return mvInstanceAlias_; }
  const FullTextQuery* getFullTextQuery() const override { return search_.fullTextQuery; }

  int limitMode_;
  QuerySearchInputs search_;
  std::shared_ptr<const DbTableSortParams> sortParams_;
  std::int32_t tableKind_;
  std::shared_ptr<RestrictionProcessor> processor_;
  std::string selectList_;
  std::vector<std::pair<ColumnRef, std::string>> selectColumns_;
  std::shared_ptr<QueryParamValueGenerator> valueGenerator_;
  ConditionRoot conditionRoot_;
  std::string queryText_;
  boost::shared_ptr<ILogger> log_;
  std::string mvInstanceAlias_;
  std::int32_t sortCounter_ = 0;
  JoinerPtr joiner_;
  std::uint32_t aliasCounter_ = 0;
};

using QueryConstructorPtr = std::shared_ptr<QueryConstructor>;
