/*
 * Supplies tables over a folder or a search folder with their base query, their read transactions
 * and their subscription to store changes. A table passes in an and-node, gets a joiner back and
 * finds the base conditions added to that node; both queries name the view o, which the default
 * order relies on. A read takes a transaction from getTransaction and gives it back to
 * releaseTransaction, which commits it unless it is the held one. While held_ is set, reads share
 * that transaction until dropHeldTransaction commits it. A nonzero cookie_ marks a live
 * subscription.
 */
#include "dbserver/tables/CDbTableStrategy.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/db/QueryParam.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"

namespace detail {

// The pooled connection of the store for the client connection's role.
boost::shared_ptr<DbConnection> getDbConnection(IAppConnection* connection, const Guid& storeId) {
  static constexpr const char* kWhere = "detail::getDbConnection";
  // The strategy constructors accept a null connection, so it is noticed only here, at the first
  // transaction, or in subscribe.
  if (connection == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG);
  ComPtr<IAppConnectionServices> services;
  if (const HRESULT hr = connection->QueryInterface(IID_CAppConnection, reinterpret_cast<void**>(services.put()));
      FAILED(hr))
    VESK_HERE(kWhere).raise(hr);
  return services->getDbConnection(storeId, true);
}

}  // namespace detail

namespace {

// Each factory makes its strategy in one allocation with the reference count.
class CDbGenericTableStrategyCreator : public CDbGenericTableStrategy {
 public:
  // The base constructor is protected, but make_shared needs a public one to call.
  CDbGenericTableStrategyCreator(IAppConnection* connection, const VersionedId& folder, const VersionedId& store,
                                 int objectType)
      : CDbGenericTableStrategy(connection, folder, store, objectType) {}
};

class CDbSearchTableStrategyCreator : public CDbSearchTableStrategy {
 public:
  CDbSearchTableStrategyCreator(IAppConnection* connection, const VersionedId& folder, const VersionedId& store)
      : CDbSearchTableStrategy(connection, folder, store) {}
};

QueryParam numberParam(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

// The type is bound as its text code, not as a number. The length is counted up to the terminating
// zero, so objectTypeCode must answer a non-null string.
QueryParam codeParam(std::uint32_t objectType) {
  const char* code = objectTypeCode(objectType);
  QueryParam param;
  param.setString(code, std::char_traits<char>::length(code));
  return param;
}

}  // namespace

// ---- CDbTableStrategy

CDbTableStrategy::~CDbTableStrategy() = default;

HRESULT CDbTableStrategy::setAdviseSink(IDbAdviseSink* sink) {
  if (sink == nullptr) return E_INVALIDARG;
  // The sink is stored before subscribe runs, because subscribe reads it back through
  // getAdviseSink.
  if (sink != adviseSink_.get()) adviseSink_ = ComPtr<IDbAdviseSink>(sink);
  return subscribe();
}

std::string CDbTableStrategy::getKeyColumn() const { return "id"; }

// The leading space matters, as the text is appended directly to finished SQL.
std::string CDbTableStrategy::getDefaultOrder() const { return " order by o.delivery_time desc"; }

// ---- CDbGenericTableStrategy

CDbTableStrategyPtr CDbGenericTableStrategy::create(IAppConnection* connection, const VersionedId& folder,
                                                    const VersionedId& store, int objectType) {
  return boost::make_shared<CDbGenericTableStrategyCreator>(connection, folder, store, objectType);
}

CDbGenericTableStrategy::CDbGenericTableStrategy(IAppConnection* connection, const VersionedId& folder,
                                                 const VersionedId& store, int objectType)
    : connection_(connection), folder_(folder), store_(store), objectType_(objectType) {}

CDbGenericTableStrategy::~CDbGenericTableStrategy() {
  // Members outlive the destructor's body, so connection_ is still usable here. It cannot be null
  // when cookie_ is nonzero, because subscribe refuses a null connection before it asks for a
  // cookie.
  if (cookie_ != 0) unsubscribe();
  // The held transaction goes without a commit.
  held_.reset();
}

JoinerPtr CDbGenericTableStrategy::doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                                       const ConditionPtr& andNode) {
  using F = SqlAstFactory;
  JoinerPtr joiner = SqlTableJoiner::create(tableKind, "object_visible_view", "o", "object_version",
                                            "object_visible_view o", aliasCounter);
  // Children are matched by the folder's version, not its id, so the query stays tied to the
  // version given at construction.
  F::addConditionToAndNode(
      andNode, F::createEqualsNode(F::createColumnRef("o", "parent_version"), numberParam(folder_.version), false));
  F::addConditionToAndNode(andNode,
                           F::createEqualsNode(F::createColumnRef("o", "object_type"), codeParam(objectType_), false));
  return joiner;
}

DbTransactionPtr CDbGenericTableStrategy::openTransaction() {
  return boost::make_shared<DbTransaction>(detail::getDbConnection(connection_.get(), store_.id),
                                           DbTransactionKind::readOnly);
}

DbTransactionPtr CDbGenericTableStrategy::getTransaction() {
  if (held_) return held_;
  return openTransaction();
}

void CDbGenericTableStrategy::releaseTransaction(const DbTransactionPtr& transaction) {
  // A reader need not know which transaction it was given: the held one is left open for the next
  // reader, and an empty pointer is ignored. Readers must release before dropHeldTransaction runs,
  // since afterwards the pointer no longer matches held_ and would be committed again here.
  if (transaction && transaction != held_) transaction->commit();
}

DbTransactionPtr CDbGenericTableStrategy::holdTransaction() {
  held_ = openTransaction();
  return held_;
}

void CDbGenericTableStrategy::dropHeldTransaction() {
  if (!held_) return;
  // held_ is emptied before the commit, so a commit that throws cannot leave a finished
  // transaction to be handed out.
  const DbTransactionPtr held = std::move(held_);
  held->commit();
}

HRESULT CDbGenericTableStrategy::subscribe() {
  IDbAdviseSink* sink = getAdviseSink();
  if (sink == nullptr) return E_INVALIDARG;
  if (cookie_ != 0) return E_FAIL;
  if (connection_ == nullptr) return E_INVALIDARG;
  ComPtr<IDbNotificationEngine> engine;
  if (const HRESULT hr = connection_->getNotificationEngine(engine.put()); FAILED(hr)) return hr;
  // The key joins object type and folder id, without the version, so it stays the same when the
  // folder gets a new version.
  const std::string key = notificationKeyT(static_cast<std::uint32_t>(objectType_), folder_.id);
  return engine->subscribe(key.c_str(), 0xFC, sink, 1, &cookie_);
}

HRESULT CDbGenericTableStrategy::unsubscribe() {
  if (cookie_ == 0) return MAPI_E_NOT_FOUND;
  ComPtr<IDbNotificationEngine> engine;
  if (const HRESULT hr = connection_->getNotificationEngine(engine.put()); FAILED(hr)) return hr;
  const HRESULT hr = engine->unsubscribe(cookie_);
  // The cookie is cleared only on success, so after a failure the strategy still counts as
  // subscribed and the call can be repeated.
  if (SUCCEEDED(hr)) cookie_ = 0;
  return hr;
}

// ---- CDbSearchTableStrategy

CDbTableStrategyPtr CDbSearchTableStrategy::create(IAppConnection* connection, const VersionedId& folder,
                                                   const VersionedId& store) {
  return boost::make_shared<CDbSearchTableStrategyCreator>(connection, folder, store);
}

// The fixed otMessage also goes into the inherited subscription key, together with the search
// folder's own id.
CDbSearchTableStrategy::CDbSearchTableStrategy(IAppConnection* connection, const VersionedId& folder,
                                               const VersionedId& store)
    : CDbGenericTableStrategy(connection, folder, store, otMessage) {}

JoinerPtr CDbSearchTableStrategy::doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                                      const ConditionPtr& andNode) {
  using F = SqlAstFactory;
  JoinerPtr joiner =
      SqlTableJoiner::create(tableKind, "object_visible_view", "o", "object_version",
                             "object_visible_view o join search_results sr on o.id = sr.result_id", aliasCounter);
  QueryParam folder;
  folder.setGuid(getFolderId().id);
  // No parent_version condition is added here: membership comes from search_results alone, so
  // messages of different folders can appear together.
  F::addConditionToAndNode(andNode, F::createEqualsNode(F::createColumnRef("sr", "folder_id"), folder, false));
  F::addConditionToAndNode(andNode,
                           F::createEqualsNode(F::createColumnRef("o", "object_type"), codeParam(otMessage), false));
  return joiner;
}
