#pragma once
// A table's notification queue and advise sinks.
//
// While a table operation holds the table lock, the rowset tree and change processing
// queue row events (added, deleted, modified), TABLE_CHANGED and the done events of
// setColumns, sortTable and restrict. Successive events of one row are merged, the queue
// follows the table's row order (TABLE_CHANGED first, then the row events, then
// TABLE_SORT_DONE, TABLE_RESTRICT_DONE and TABLE_SETCOL_DONE), prior-row keys are mended
// so that each names a row the client already knows, and row values are filled once per
// entry at the flush. The batch goes to the notification engine for exactly the table's
// current sinks after the lock has been released.
//
// TableGuard is the scope of every table operation: it takes the lock and opens a batch;
// finish closes the batch, releases the lock and delivers. A guard that ends without
// finish (the operation failed) releases the lock and drops the batch.

#include <boost/multi_index/global_fun.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/Lock.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/RowSetIndexTags.h"
#include "dbserver/tables/TableNotificationOwner.h"
#include "dbserver/tables/TableRow.h"
#include "platform/mapi/MapiStructs.h"

class DbTableNotifications {
 public:
  // The rows of the table as they stand at the flush. A prior key taken when an event
  // was queued may have gone stale by then (a row was placed, moved or removed next to
  // it later in the batch); the flush asks again for the rows it still shows.
  class IPriorKeySource {
   public:
    // False when the row is not shown; else the row it follows now (empty at the top).
    virtual bool currentPriorKey(const InstanceKey& row, InstanceKey& prior) const = 0;

   protected:
    ~IPriorKeySource() = default;
  };

  using NotificationPtr = std::shared_ptr<NOTIFICATION>;
  using NotificationList = std::list<NotificationPtr>;

  // One queued notification: the row whose values it carries (none for table-level
  // events), and the key that places it in table order and names it (a default key, with
  // an empty instance key, for table-level events).
  struct TableNotification {
    NotificationPtr notification;
    mutable DbTableRow::TableRowPtr row;
    DbTableRow::TableKey key;
  };

  // The queue order of Algorithms B: event type, then row order for row events, then the
  // table event.
  class LessPredicate {
   public:
    explicit LessPredicate(DbTableSortParamsPtr params) : params_(std::move(params)) {}
    bool operator()(const TableNotification& left, const TableNotification& right) const;

   private:
    DbTableSortParamsPtr params_;
  };

  class TableGuard {
   public:
    // Takes the table lock and opens a new batch.
    explicit TableGuard(std::shared_ptr<DbTableNotifications> queue);
    // Without finish: releases the lock and drops the batch.
    ~TableGuard();
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

    // Prepares the batch under the lock, releases the lock and delivers it to the sinks
    // present now. A failure to prepare raises (the lock released, nothing delivered); a
    // failure of the delivery is logged and recorded, and swallowed. Only the first call
    // does anything. `lastUnderLock` (which must not raise) runs as the last step under
    // the lock, after the batch's rows were filled, also when preparing failed.
    void finish(const std::function<void()>& lastUnderLock = {});

   private:
    void release() noexcept;

    std::shared_ptr<DbTableNotifications> queue_;
    bool clientCall_;
    bool locked_ = true;
  };

  DbTableNotifications(ITableNotificationOwner& owner, CLock tableLock, DbTableSortParamsPtr sortParams);
  DbTableNotifications(const DbTableNotifications&) = delete;
  DbTableNotifications& operator=(const DbTableNotifications&) = delete;

  // A new connection number (from 1, never handed out twice) for the sink.
  ULONG advise(IDbAdviseSink* sink, bool synchronous);
  // Whether a sink was registered under the number.
  bool unadvise(std::uint64_t connection);

  void setSetColumnsPending(bool pending) noexcept { setColumnsPending_ = pending; }
  void setSortPending(bool pending) noexcept { sortPending_ = pending; }
  void setRestrictPending(bool pending) noexcept { restrictPending_ = pending; }
  // Queues the done event of each pending flag with the result, and clears the flags.
  void reportTableEvents(HRESULT result);

  void addTableNotification(ULONG event, HRESULT result);
  // An empty old row means the row itself. A modified row is placed by the old row's key
  // and carries the new row's values.
  void addRowNotification(ULONG event, const InstanceKey& rowKey, const InstanceKey& priorKey,
                          const DbTableRow::TableRowPtr& row, const DbTableRow::TableRowPtr& oldRow);
  // Merges the entry with the queued one of the same row, or queues it. A merge the
  // events do not allow raises E_INVALIDARG and leaves the queue as it was.
  void addNotification(TableNotification entry);

  // The rows of the table answer for the prior keys at the flush from now on; detaching
  // a source that is no longer attached does nothing.
  void attachPriorKeySource(const IPriorKeySource* source) noexcept { priorKeySource_ = source; }
  void detachPriorKeySource(const IPriorKeySource* source) noexcept {
    if (priorKeySource_ == source) priorKeySource_ = nullptr;
  }

  // The flush: mends the prior keys, fills row values and moves everything queued to the
  // outgoing list.
  void prepareNotifications();
  // Flushes under the old order, then orders the queue by the new parameters.
  void setSortParams(DbTableSortParamsPtr sortParams);

  std::size_t queuedCount() const noexcept { return queue_.size(); }

 private:
  static const InstanceKey& instanceKeyOf(const TableNotification& entry) noexcept { return entry.key.instanceKey; }

  using Queue = boost::multi_index_container<
      TableNotification,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_non_unique<boost::multi_index::tag<rowSetIndex::InOrder>,
                                                 boost::multi_index::identity<TableNotification>, LessPredicate>,
          boost::multi_index::hashed_non_unique<
              boost::multi_index::tag<rowSetIndex::ByKey>,
              boost::multi_index::global_fun<const TableNotification&, const InstanceKey&,
                                             &DbTableNotifications::instanceKeyOf>,
              std::hash<InstanceKey>>>>;
  using SinkPtr = CDbNotificationEngine::NotifSinkHolderPtr;

  static Queue makeQueue(DbTableSortParamsPtr sortParams);
  NotificationPtr makeNotification(ULONG event, HRESULT result, const InstanceKey& rowKey,
                                   const InstanceKey& priorKey) const;
  void renewPriorKeys();
  void mendPriorKeys();
  void fillRowValues(const TableNotification& entry);
  // The batch and the live sinks, the dead ones removed; nothing when nothing is queued.
  void takeBatch(NotificationList& list, std::vector<SinkPtr>& sinks);
  void dropBatch() noexcept;
  void deliver(bool clientCall, const NotificationList& list, const std::vector<SinkPtr>& sinks);

  ITableNotificationOwner& owner_;
  CLock lock_;
  ULONG connectionCounter_ = 0;                 // guarded by lock_
  std::shared_ptr<NotificationList> outgoing_;  // guarded by lock_
  bool setColumnsPending_ = false;              // guarded by lock_
  bool sortPending_ = false;                    // guarded by lock_
  bool restrictPending_ = false;                // guarded by lock_
  Queue queue_;                                 // guarded by lock_
  std::map<ULONG, SinkPtr> sinks_;              // guarded by lock_
  // Rows added and deleted again within the batch, with the prior key they were added
  // after: entries placed after such a row are placed after that prior instead.
  std::unordered_map<InstanceKey, InstanceKey> vanished_;  // guarded by lock_
  const IPriorKeySource* priorKeySource_ = nullptr;        // guarded by lock_
};
