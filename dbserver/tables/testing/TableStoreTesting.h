#pragma once
// Test support for table strategies, queries and row loading over a real store: a
// profile served by the application server, the store made through its connection, a
// folder of messages written by the store procedures, a table stand-in that gives the
// row loader its owner, kind and accessor, and a strategy wrapper that counts the
// transactions handed out and back.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <vector>

#include "config/Log/NullLogger.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/objects/CDbFolder.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/QueryConstructor.h"

namespace vesk::testing {

// The view of a table that the row loader reads.
class TableStandIn : public DbTableAccessorOwner {
 public:
  TableStandIn(IAppConnection& connection, const VersionedId& owner, const VersionedId& store, std::int32_t kind)
      : owner_(owner), store_(store), kind_(kind), logger_(boost::make_shared<NullLogger>()) {
    accessor_.init(&connection, store.id, Guid());
  }
  const VersionedId& getTableOwnerId() const override { return owner_; }
  const VersionedId& getTableStoreId() const override { return store_; }
  std::int32_t getTableKind() const override { return kind_; }
  DbAccessor& getTableDbAccessor() override { return accessor_; }
  boost::shared_ptr<ILogger> getTableLogger() const override { return logger_; }

 private:
  VersionedId owner_;
  VersionedId store_;
  std::int32_t kind_;
  boost::shared_ptr<ILogger> logger_;
  DbAccessor accessor_;
};

// Forwards to a strategy and counts the transactions it hands out and takes back.
class CountingStrategy : public CDbTableStrategy {
 public:
  explicit CountingStrategy(CDbTableStrategyPtr inner, int kind = 0) : inner_(std::move(inner)), kind_(kind) {}
  JoinerPtr doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* counter, const ConditionPtr& node) override {
    return inner_->doCreateObjectQuery(tableKind, counter, node);
  }
  bool canCacheQuery() const override { return inner_->canCacheQuery(); }
  std::int64_t getParentVersion() override { return inner_->getParentVersion(); }
  std::string getKeyColumn() const override { return inner_->getKeyColumn(); }
  DbTransactionPtr getTransaction() override {
    ++taken;
    return inner_->getTransaction();
  }
  void releaseTransaction(const DbTransactionPtr& transaction) override {
    ++released;
    inner_->releaseTransaction(transaction);
  }
  DbTransactionPtr holdTransaction() override { return inner_->holdTransaction(); }
  void dropHeldTransaction() override { inner_->dropHeldTransaction(); }
  std::string getDefaultOrder() const override { return inner_->getDefaultOrder(); }
  int getKind() const override { return kind_ != 0 ? kind_ : inner_->getKind(); }
  HRESULT subscribe() override { return S_OK; }

  int taken = 0;
  int released = 0;

 private:
  CDbTableStrategyPtr inner_;
  int kind_;
};

class TableStoreFixture : public StoreConnectionFixture {
 protected:
  void SetUp() override {
    StoreConnectionFixture::SetUp();
    makeFolder(folderGuid, "Inbox");
    makeFolder(otherGuid, "Other");
    folder = folderIds(folderGuid);
    storeIds = folderStoreIds(folderGuid);
  }

  // The ids of a folder as its property object keeps them.
  VersionedId folderIds(const Guid& id) {
    ComPtr<IDbFolder> opened;
    EXPECT_EQ(soft->openFolder(id, storeId, 0, opened.put()), S_OK);
    return CDbFolder::implementation(opened.get())->getPropsObject()->getObjectIdRef();
  }
  VersionedId folderStoreIds(const Guid& id) {
    ComPtr<IDbFolder> opened;
    EXPECT_EQ(soft->openFolder(id, storeId, 0, opened.put()), S_OK);
    return CDbFolder::implementation(opened.get())->getPropsObject()->getStoreIdRef();
  }

  CDbTableStrategyPtr contents(int objectType = 2) {
    return CDbGenericTableStrategy::create(soft.get(), folder, storeIds, objectType);
  }

  struct LoadedRows {
    std::vector<DbTableRow::TableRowLeafPtr> rows;
    ULONG duplicates = 0;
  };
  // Every row of the query through a reader of a table stand-in of the kind.
  LoadedRows load(const CDbTableStrategyPtr& strategy, std::int32_t kind, const QueryConstructorPtr& query,
                  const DbTableSortParamsPtr& sort = {}, const Guid& objectId = Guid()) {
    TableStandIn table(*soft, folder, storeIds, kind);
    DbTableAccessor accessor(table, strategy);
    DbTableAccessor::Reader reader = accessor.createReader(query, objectId);
    LoadedRows loaded;
    DbTableAccessor::RowKeySet seen;
    DbTableRow::TableRowLeafPtr row;
    while (reader.fetchNextTableRow(row, seen, loaded.duplicates, sort)) loaded.rows.push_back(row);
    return loaded;
  }
  QueryConstructorPtr query(const CDbTableStrategyPtr& strategy, std::int32_t kind,
                            const DbTableSortParamsPtr& sort = {}, const SRestriction* restriction = nullptr,
                            const SPropTagArray* columns = nullptr, int limit = queryLimit::none) {
    return QueryConstructor::create(columns, sort, restriction, kind, strategy, logger, limit);
  }

  Guid folderGuid = testGuid(0x61);
  Guid otherGuid = testGuid(0x62);
  VersionedId folder;
  VersionedId storeIds;
  boost::shared_ptr<ILogger> logger = boost::make_shared<NullLogger>();
};

}  // namespace vesk::testing
