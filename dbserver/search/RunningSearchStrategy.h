#pragma once
// RunningSearchStrategy: the table strategy that a running search hands to the query
// construction for its own statements (never a client table's): the store's messages
// of the searched folders, optionally joined with the mail server's text hits. It
// supplies no transaction and subscribes to nothing: the running search reads in its
// own transactions and receives its notifications itself.

#include <boost/shared_ptr.hpp>
#include <vector>

#include "common/Guid.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/hresults.h"

class RunningSearch;

class RunningSearchStrategy : public CDbTableStrategy {
 public:
  // folders: the messages directly in these folders (null: the search's own scope);
  // serverHits: join the server's hits; defaultOrder: order by delivery time. The search
  // and the folders must outlive the strategy.
  static boost::shared_ptr<RunningSearchStrategy> create(RunningSearch& search, const std::vector<Guid>* folders,
                                                         bool serverHits, bool defaultOrder);

  JoinerPtr doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                const ConditionPtr& andNode) override;
  // True when made without a folder list.
  bool canCacheQuery() const override { return folders_ == nullptr; }
  // The search folder's version.
  std::int64_t getParentVersion() override;
  DbTransactionPtr getTransaction() override { return {}; }
  void releaseTransaction(const DbTransactionPtr&) override {}
  DbTransactionPtr holdTransaction() override { return {}; }
  void dropHeldTransaction() override {}
  std::string getDefaultOrder() const override;
  int getKind() const override { return strategyKind::runningSearch; }
  HRESULT subscribe() override { return S_OK; }

 protected:
  RunningSearchStrategy(RunningSearch& search, const std::vector<Guid>* folders, bool serverHits, bool defaultOrder);

 private:
  RunningSearch& search_;
  const std::vector<Guid>* folders_;  // may be null; not owned
  bool serverHits_;
  bool defaultOrder_;
};
