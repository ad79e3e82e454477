#pragma once
// The suppliers of a table's base query. A folder class hands its strategy to
// CDbTable::create for its hierarchy, contents and associated-contents tables, a message
// for its attachment and recipient tables: the generic strategy reads
// "object_visible_view o" of one folder, the search strategy the results of a search
// folder, the sub-object strategy the attachments or recipients of one message version.
//
// A strategy answers everything that differs between the kinds of tables: the base view
// and conditions of the query, the row key, the transaction a read runs in (handed out
// by getTransaction and taken back by releaseTransaction; one transaction held across a
// batch of store notifications), whether a single-row query may be kept, the default
// order and the subscription of the table's sink to store changes.
//
// Strategies are made only by their factories and held by shared pointer. A strategy
// has no lock: its table serialises the calls.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/query/SqlAstTypes.h"
#include "platform/com/ComPtr.h"
#include "platform/wintypes.h"

class DbTransaction;
struct IAppConnection;
struct IDbAdviseSink;
class SubobjectTableSource;

// The table kinds: the object type code of the rows.
namespace tableKind {
inline constexpr int hierarchy = 1;
inline constexpr int contents = 2;
inline constexpr int associatedContents = 3;
inline constexpr int attachments = 5;
inline constexpr int recipients = 6;
}  // namespace tableKind

// The answers of CDbTableStrategy::getKind.
namespace strategyKind {
inline constexpr int generic = 1;
inline constexpr int searchFolder = 2;
inline constexpr int subobject = 3;
inline constexpr int runningSearch = 4;
}  // namespace strategyKind

using DbTransactionPtr = boost::shared_ptr<DbTransaction>;

class CDbTableStrategy {
 public:
  // Releases the advise sink.
  virtual ~CDbTableStrategy();
  CDbTableStrategy(const CDbTableStrategy&) = delete;
  CDbTableStrategy& operator=(const CDbTableStrategy&) = delete;

  // Keeps the sink (a null sink: E_INVALIDARG, nothing changes) and answers subscribe().
  HRESULT setAdviseSink(IDbAdviseSink* sink);
  IDbAdviseSink* getAdviseSink() const noexcept { return adviseSink_.get(); }

  // The joiner of the query's FROM clause over the base view; the base conditions go
  // into `andNode`. The counter is the query's alias counter, handed to the joiner.
  virtual JoinerPtr doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                        const ConditionPtr& andNode) = 0;
  // Whether the table may keep the query of a single-row reload for the next ones.
  virtual bool canCacheQuery() const = 0;
  // The object version of the object whose children the table lists.
  virtual std::int64_t getParentVersion() = 0;
  // The column (without alias) that names one row of the base view.
  virtual std::string getKeyColumn() const;
  // The transaction of one read, and its end. A strategy that reads through no
  // transaction of its own answers an empty pointer.
  virtual DbTransactionPtr getTransaction() = 0;
  virtual void releaseTransaction(const DbTransactionPtr& transaction) = 0;
  // A transaction that getTransaction hands out until dropHeldTransaction ends it; an
  // empty pointer when the strategy holds none.
  virtual DbTransactionPtr holdTransaction() = 0;
  virtual void dropHeldTransaction() = 0;
  // The SQL appended to a row query that is ordered by delivery time, or that has no sort
  // parameters and comes from a strategy of kind 2 or 4.
  virtual std::string getDefaultOrder() const;
  // One of strategyKind.
  virtual int getKind() const = 0;
  // Subscribes the advise sink: E_INVALIDARG without one, E_FAIL when subscribed already.
  virtual HRESULT subscribe() = 0;

 protected:
  CDbTableStrategy() = default;

 private:
  ComPtr<IDbAdviseSink> adviseSink_;
};

using CDbTableStrategyPtr = boost::shared_ptr<CDbTableStrategy>;

// The strategy of one folder's hierarchy (object type 1), contents (2) or associated
// contents (3): the children of the folder's version of that type, read in read-only
// transactions of the folder's client connection, subscribed at the notification engine.
class CDbGenericTableStrategy : public CDbTableStrategy {
 public:
  static CDbTableStrategyPtr create(IAppConnection* connection, const VersionedId& folder, const VersionedId& store,
                                    int objectType);

  ~CDbGenericTableStrategy() override;

  JoinerPtr doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                const ConditionPtr& andNode) override;
  bool canCacheQuery() const override { return true; }
  std::int64_t getParentVersion() override { return folder_.version; }
  DbTransactionPtr getTransaction() override;
  void releaseTransaction(const DbTransactionPtr& transaction) override;
  DbTransactionPtr holdTransaction() override;
  void dropHeldTransaction() override;
  int getKind() const override { return strategyKind::generic; }
  HRESULT subscribe() override;
  // MAPI_E_NOT_FOUND when not subscribed.
  HRESULT unsubscribe();

  const VersionedId& getFolderId() const noexcept { return folder_; }
  const VersionedId& getStoreId() const noexcept { return store_; }
  int getObjectType() const noexcept { return objectType_; }
  IAppConnection* getConnection() const noexcept { return connection_.get(); }

 protected:
  CDbGenericTableStrategy(IAppConnection* connection, const VersionedId& folder, const VersionedId& store,
                          int objectType);

  // A new read-only transaction on the store's pooled connection of the client connection.
  DbTransactionPtr openTransaction();

 private:
  ComPtr<IAppConnection> connection_;
  VersionedId folder_;
  VersionedId store_;
  int objectType_;
  DbTransactionPtr held_;  // guarded by the table's lock
  unsigned long long cookie_ = 0;
};

// The strategy of a search folder's contents table: the messages that "search_results"
// records for the folder, wherever they live.
class CDbSearchTableStrategy : public CDbGenericTableStrategy {
 public:
  static CDbTableStrategyPtr create(IAppConnection* connection, const VersionedId& folder, const VersionedId& store);

  JoinerPtr doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                const ConditionPtr& andNode) override;
  int getKind() const override { return strategyKind::searchFolder; }

 protected:
  CDbSearchTableStrategy(IAppConnection* connection, const VersionedId& folder, const VersionedId& store);
};

// The strategy of a message's attachments (subobject kind 5) or recipients (6): read in
// the transactions of the message's property object, so that unsaved changes show, and
// subscribed at the message's sink registry.
class CDbSubobjectTableStrategy : public CDbTableStrategy {
 public:
  static CDbTableStrategyPtr create(SubobjectTableSource& parent, int subobjectKind);

  ~CDbSubobjectTableStrategy() override;

  // Kind 6 gives the recipient form; any other kind the attachment form, which refuses
  // kinds other than 5 with E_INVALIDARG.
  JoinerPtr doCreateObjectQuery(std::int32_t tableKind, std::uint32_t* aliasCounter,
                                const ConditionPtr& andNode) override;
  bool canCacheQuery() const override { return false; }
  std::int64_t getParentVersion() override;
  // "x30000003" for recipients.
  std::string getKeyColumn() const override;
  DbTransactionPtr getTransaction() override;
  void releaseTransaction(const DbTransactionPtr& transaction) override;
  DbTransactionPtr holdTransaction() override { return {}; }
  void dropHeldTransaction() override {}
  int getKind() const override { return strategyKind::subobject; }
  HRESULT subscribe() override;
  // MAPI_E_NOT_FOUND when not subscribed.
  HRESULT unsubscribe();

  int getSubobjectKind() const noexcept { return subobjectKind_; }
  SubobjectTableSource& getParent() const noexcept { return *parent_; }

 protected:
  CDbSubobjectTableStrategy(SubobjectTableSource& parent, int subobjectKind);

 private:
  JoinerPtr createRecipientQuery(std::uint32_t* aliasCounter, const ConditionPtr& andNode);
  JoinerPtr createAttachmentQuery(std::uint32_t* aliasCounter, const ConditionPtr& andNode);

  SubobjectTableSource* parent_;  // kept alive by parentRef_
  ComPtr<IUnknown> parentRef_;    // the counted reference of the message
  int subobjectKind_;
  ULONG cookie_ = 0;
};
