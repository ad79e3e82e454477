/*
 * Collects the changes of a table while its lock is held and sends them to the advised sinks after
 * the lock is released. A TableGuard spans one such batch. Within it, row events for the same
 * instance key are merged in a sorted queue; on finish the prior keys are corrected, row values
 * are filled in and the notifications move to an outgoing list. Delivery works on that list and a
 * copy of the sinks, so it needs no access to the queue. A guard that ends without finish drops
 * its batch.
 */
#include "dbserver/tables/DbTableNotifications.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/NotificationSequence.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFinish = "DbTableNotifications::TableGuard::finish";

// Row events are ordered by row key in the queue, other table events by their event number.
bool isRowEvent(ULONG event) noexcept {
  return event == TABLE_ROW_ADDED || event == TABLE_ROW_DELETED || event == TABLE_ROW_MODIFIED;
}

// PR_INSTANCE_KEY with the key's bytes under the notification, or PR_NULL for an empty key.
void setKeyValue(SPropValue& value, const InstanceKey& key, NOTIFICATION* notification) {
  if (key.isEmpty()) {
    value = SPropValue{PR_NULL, 0, {}};
    return;
  }
  SBinary bytes{};
  // Allocated with the notification as parent, so the bytes live as long as it does and need no
  // freeing of their own.
  key.toSBinary(bytes, notification);
  value = SPropValue{PR_INSTANCE_KEY, 0, {}};
  value.Value.bin = bytes;
}

// The instance key a PR_INSTANCE_KEY value names; empty for PR_NULL or no bytes.
InstanceKey keyOfValue(const SPropValue& value) {
  if (value.ulPropTag != PR_INSTANCE_KEY || value.Value.bin.cb == 0) return InstanceKey();
  return InstanceKey(value.Value.bin);
}

}  // namespace

bool DbTableNotifications::LessPredicate::operator()(const TableNotification& left,
                                                     const TableNotification& right) const {
  if (!left.notification || !right.notification) {
    VESK_HERE("DbTableNotifications::LessPredicate::operator ()").raise(E_INVALIDARG);
  }
  const NOTIFICATION& l = *left.notification;
  const NOTIFICATION& r = *right.notification;
  // Notifications of other types are ordered by type alone; two of the same such type count as
  // equal.
  if (l.ulEventType != fnevTableModified || l.ulEventType != r.ulEventType) return l.ulEventType < r.ulEventType;
  // Row events have the neighbouring numbers 3 to 5, so comparing them by key does not clash with
  // the event order below: events 1 and 2 come before all rows, 6 and above after them.
  if (isRowEvent(l.info.tab.ulTableEvent) && isRowEvent(r.info.tab.ulTableEvent)) {
    return params_->compare(left.key, right.key, -1, DbTableSortParams::kAllLevels) < 0;
  }
  return l.info.tab.ulTableEvent < r.info.tab.ulTableEvent;
}

DbTableNotifications::DbTableNotifications(ITableNotificationOwner& owner, CLock tableLock,
                                           DbTableSortParamsPtr sortParams)
    : owner_(owner), lock_(std::move(tableLock)), queue_(makeQueue(std::move(sortParams))) {}

DbTableNotifications::Queue DbTableNotifications::makeQueue(DbTableSortParamsPtr sortParams) {
  // The predicate needs parameters to compare with, so a null argument is replaced by default
  // ones.
  if (!sortParams) sortParams = DbTableSortParams::create();
  return Queue(boost::make_tuple(
      boost::make_tuple(boost::multi_index::identity<TableNotification>(), LessPredicate(std::move(sortParams))),
      Queue::index<rowSetIndex::ByKey>::type::ctor_args()));
}

ULONG DbTableNotifications::advise(IDbAdviseSink* sink, bool synchronous) {
  // Raised before use, so the first connection gets number 1.
  const ULONG connection = ++connectionCounter_;
  sinks_[connection] = std::make_shared<CDbNotificationEngine::NotifSinkHolder>(sink, synchronous);
  return connection;
}

bool DbTableNotifications::unadvise(std::uint64_t connection) {
  // Without this test the cast would cut the number down: 0x100000001 would become 1 and remove
  // another client's sink.
  if (connection > 0xFFFFFFFFull) return false;
  return sinks_.erase(static_cast<ULONG>(connection)) != 0;
}

void DbTableNotifications::reportTableEvents(HRESULT result) {
  const std::pair<bool*, ULONG> flags[] = {{&setColumnsPending_, TABLE_SETCOL_DONE},
                                           {&sortPending_, TABLE_SORT_DONE},
                                           {&restrictPending_, TABLE_RESTRICT_DONE}};
  // This order is not the order of sending. The queue sorts by event number, so sort done (6) goes
  // out before restrict done (7) and set columns done (8).
  for (const auto& [flag, event] : flags) {
    if (!*flag) continue;
    // The flag is cleared after the event is queued; if queuing throws, the event stays pending.
    addTableNotification(event, result);
    *flag = false;
  }
}

DbTableNotifications::NotificationPtr DbTableNotifications::makeNotification(ULONG event, HRESULT result,
                                                                             const InstanceKey& rowKey,
                                                                             const InstanceKey& priorKey) const {
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  NOTIFICATION* raw = nullptr;
  InternalMapiAlloc::allocNotification(&raw, nullptr, alloc);
  // Owned from here on, so an exception while the keys are set frees the notification and what was
  // allocated under it.
  NotificationPtr notification(raw, [free = alloc.freeBuffer](NOTIFICATION* n) { free(n); });
  notification->ulEventType = fnevTableModified;
  notification->info.tab.ulTableEvent = event;
  notification->info.tab.hResult = result;
  setKeyValue(notification->info.tab.propIndex, rowKey, raw);
  setKeyValue(notification->info.tab.propPrior, priorKey, raw);
  return notification;
}

void DbTableNotifications::addTableNotification(ULONG event, HRESULT result) {
  addNotification(TableNotification{makeNotification(event, result, InstanceKey(), InstanceKey()), nullptr, {}});
}

// The queue entry is keyed by the row's former state when oldRow is given, while its values later
// come from the new row. A deletion keeps the old row, or row itself when there is no other.
void DbTableNotifications::addRowNotification(ULONG event, const InstanceKey& rowKey, const InstanceKey& priorKey,
                                              const DbTableRow::TableRowPtr& row,
                                              const DbTableRow::TableRowPtr& oldRow) {
  NotificationPtr notification = makeNotification(event, S_OK, rowKey, priorKey);
  const DbTableRow::TableRowPtr& old = oldRow ? oldRow : row;
  if (row && event != TABLE_ROW_DELETED) {
    addNotification(TableNotification{std::move(notification), row, DbTableRow::TableKey(*old)});
    return;
  }
  DbTableRow::TableKey key;
  // The flag is false only for a row without object id, with instance 0 and category number 0.
  // With neither row given, the key keeps its defaults.
  if (old) key.assign(*old, old->objectId.isSet() || old->instance != 0 || old->categoryNumber != 0);
  addNotification(TableNotification{std::move(notification), old, std::move(key)});
}

// Merges a new event with the one queued for the same row, so that a client sees the net change.
// Added then modified stays added, deleted then added becomes modified, and added then deleted
// disappears. An entry without a key is queued as it is.
void DbTableNotifications::addNotification(TableNotification entry) {
  const InstanceKey& key = entry.key.instanceKey;
  if (key.isEmpty()) {
    queue_.insert(std::move(entry));
    return;
  }
  auto& byKey = queue_.get<rowSetIndex::ByKey>();
  const auto found = byKey.find(key);
  if (found == byKey.end()) {
    // The row is announced again, so it no longer counts as vanished. This has to precede the
    // move, because key refers into entry.
    vanished_.erase(key);
    queue_.insert(std::move(entry));
    return;
  }
  NOTIFICATION& queued = *found->notification;
  const ULONG before = queued.info.tab.ulTableEvent;
  const ULONG event = entry.notification->info.tab.ulTableEvent;
  // Q takes the new event with N's prior key and row, in its own place.
  const auto become = [&](ULONG newEvent) {
    SPropValue prior{};
    // The key bytes are copied under the queued notification, since the new one may be freed
    // together with entry.
    setKeyValue(prior, keyOfValue(entry.notification->info.tab.propPrior), &queued);
    // Changing the event in place keeps the queue sorted: the new event is a row event too, and
    // those are compared by their unchanged keys.
    queued.info.tab.ulTableEvent = newEvent;
    queued.info.tab.propPrior = prior;
    found->row = entry.row;
  };
  // The client has not heard of the row yet, so it must still arrive as added, with the newer
  // values.
  if (before == TABLE_ROW_ADDED && event == TABLE_ROW_MODIFIED) {
    become(TABLE_ROW_ADDED);
  } else if (before == TABLE_ROW_ADDED && event == TABLE_ROW_DELETED) {
    // Read before the erase, which may free the queued notification. The prior is remembered
    // because other entries may name this row as theirs; mendPriorKeys then puts it in place.
    const InstanceKey prior = keyOfValue(queued.info.tab.propPrior);
    vanished_[key] = prior;
    byKey.erase(found);
  } else if (before == TABLE_ROW_DELETED && event == TABLE_ROW_ADDED) {
    // The client still has the row, as the deletion was not sent, so a change is all it needs to
    // hear of.
    become(TABLE_ROW_MODIFIED);
  } else if (before == TABLE_ROW_DELETED && event == TABLE_ROW_DELETED) {
    // The row is announced deleted once.
  } else if (before == TABLE_ROW_MODIFIED && event == TABLE_ROW_MODIFIED) {
    become(TABLE_ROW_MODIFIED);
  } else if (before == TABLE_ROW_MODIFIED && event == TABLE_ROW_DELETED) {
    // The deletion is queued as a new entry and takes the place its own key gives it.
    byKey.erase(found);
    queue_.insert(std::move(entry));
  } else {
    // Left are added after added, added after modified and modified after deleted; these sequences
    // are refused.
    VESK_HERE("DbTableNotifications::addNotification").raise(E_INVALIDARG);
  }
}

// Asks the source for the row now standing before each added or modified one, as later changes in
// the batch may have moved it. When the source gives no answer, the queued prior key stays.
void DbTableNotifications::renewPriorKeys() {
  if (priorKeySource_ == nullptr) return;
  for (const TableNotification& entry : queue_) {
    TABLE_NOTIFICATION& tab = entry.notification->info.tab;
    if (tab.ulTableEvent != TABLE_ROW_ADDED && tab.ulTableEvent != TABLE_ROW_MODIFIED) continue;
    InstanceKey prior;
    if (priorKeySource_->currentPriorKey(keyOfValue(tab.propIndex), prior)) {
      setKeyValue(tab.propPrior, prior, entry.notification.get());
    }
  }
}

// Makes the prior keys fit the order of sending, so that an entry does not refer to a row the
// client cannot know yet. It reads the prior keys that renewPriorKeys has set and must run after
// it.
void DbTableNotifications::mendPriorKeys() {
  struct Numbered {
    NOTIFICATION* notification;
    std::size_t position;
  };
  std::vector<Numbered> numbered;
  std::unordered_map<InstanceKey, std::size_t> positions;
  for (const TableNotification& entry : queue_) {
    const InstanceKey key = keyOfValue(entry.notification->info.tab.propIndex);
    // Table events carry no key and get no position. Empty prior keys are thus never found in
    // positions, which ends a walk at the first row.
    if (key.isEmpty()) continue;
    positions.emplace(key, numbered.size());
    numbered.push_back({entry.notification.get(), numbered.size()});
  }
  const auto priorOf = [](const NOTIFICATION& n) { return keyOfValue(n.info.tab.propPrior); };

  // A prior row that was added and deleted again within the batch never reaches the
  // client: its own prior takes its place, followed while that one vanished as well.
  if (!vanished_.empty()) {
    for (const Numbered& entry : numbered) {
      InstanceKey prior = priorOf(*entry.notification);
      std::unordered_set<InstanceKey> followed;
      bool changed = false;
      // If B vanished with prior A, and C vanished with prior B, an entry naming C is led over B
      // to A. The set of followed keys stops a circle.
      for (auto it = vanished_.find(prior); it != vanished_.end() && followed.insert(prior).second;
           it = vanished_.find(prior)) {
        prior = it->second;
        changed = true;
      }
      if (changed) setKeyValue(entry.notification->info.tab.propPrior, prior, entry.notification);
    }
  }

  // A prior row announced later in the batch is not known yet when the entry is applied:
  // the prior of that row is taken instead, followed while it is announced later too. A
  // circle of such rows (or one back to the entry itself) ends in no prior at all.
  const auto announcedAfter = [&positions](const InstanceKey& key, std::size_t position) {
    const auto it = positions.find(key);
    return it != positions.end() && it->second > position;
  };
  // Example: X names Y, Y comes later and names Z, which is not in the batch; X then gets Z. If Y
  // names X instead, the walk returns to X's own key and X gets no prior. Y keeps X, which has
  // been announced by then.
  for (const Numbered& entry : numbered) {
    InstanceKey prior = priorOf(*entry.notification);
    if (!announcedAfter(prior, entry.position)) continue;
    // The entry's own key ends the walk like a circle would.
    std::unordered_set<InstanceKey> followed{keyOfValue(entry.notification->info.tab.propIndex)};
    while (announcedAfter(prior, entry.position) || followed.count(prior) != 0) {
      if (!followed.insert(prior).second) {
        prior.clear();
        break;
      }
      // The lookup cannot fail: a key that passed the insert above was not followed before, so it
      // is one announced later. Entries further on still have their unmended priors, as the loop
      // runs in sending order.
      prior = priorOf(*numbered[positions.at(prior)].notification);
    }
    setKeyValue(entry.notification->info.tab.propPrior, prior, entry.notification);
  }
}

void DbTableNotifications::fillRowValues(const TableNotification& entry) {
  const SPropTagArray* columns = owner_.currentColumns();
  TABLE_NOTIFICATION& tab = entry.notification->info.tab;
  // Without columns the notification goes out with its keys but no row values.
  if (columns == nullptr || columns->cValues == 0) return;
  SPropValue* values = nullptr;
  // The values are allocated under the notification, so the two are freed together.
  InternalMapiAlloc::allocSProp(&values, columns->cValues, entry.notification.get(), MapiAlloc::taskMemoryFunctions());
  if (entry.row->rowType == static_cast<std::int32_t>(TBL_LEAF_ROW)) {
    owner_.fillLeafRow(*entry.row, *columns, values, entry.notification.get());
  } else {
    owner_.fillCategoryRow(*entry.row, *columns, values, entry.notification.get());
  }
  // Attached only once filled, so a failed read does not leave a half-filled array in the
  // notification.
  tab.row.cValues = columns->cValues;
  tab.row.lpProps = values;
}

// Empties the queue into the outgoing list. The order is fixed: renew the prior keys, mend them,
// then fill the values. A batch can pass here more than once, and later entries are appended.
void DbTableNotifications::prepareNotifications() {
  if (!outgoing_) outgoing_ = std::make_shared<NotificationList>();
  renewPriorKeys();
  mendPriorKeys();
  for (const TableNotification& entry : queue_) {
    // A deleted row is announced by its key alone; its values are not read.
    if (entry.row && entry.notification->info.tab.ulTableEvent != TABLE_ROW_DELETED) fillRowValues(entry);
    outgoing_->push_back(entry.notification);
  }
  queue_.clear();
  // Vanished rows matter only to the entries they were queued with, which have now left.
  vanished_.clear();
}

void DbTableNotifications::setSortParams(DbTableSortParamsPtr sortParams) {
  // Entries sorted by the old parameters must leave first, since the new queue compares by the new
  // ones.
  prepareNotifications();
  queue_ = makeQueue(std::move(sortParams));
}

void DbTableNotifications::takeBatch(NotificationList& list, std::vector<SinkPtr>& sinks) {
  prepareNotifications();
  list = std::move(*outgoing_);
  outgoing_.reset();
  // Leaves sinks empty as well, by which finish knows that there is nothing to deliver.
  if (list.empty()) return;
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    // Sinks marked dead are taken out here, while the lock protects the map.
    if (it->second->dead.load()) {
      it = sinks_.erase(it);
    } else {
      // The shared pointer keeps the holder alive during delivery even if unadvise removes it from
      // the map meanwhile.
      sinks.push_back(it->second);
      ++it;
    }
  }
}

void DbTableNotifications::dropBatch() noexcept {
  queue_.clear();
  vanished_.clear();
  outgoing_.reset();
}

// Runs after the guard has given up the lock. A failure is handed to the table's logger and error
// reporter instead of the caller, whose change to the table is already done.
void DbTableNotifications::deliver(bool clientCall, const NotificationList& list, const std::vector<SinkPtr>& sinks) {
  try {
    const ComPtr<IDbNotificationEngine> engine = owner_.notificationEngine();
    if (!engine) VESK_HERE(kFinish).raise(E_POINTER, L"The table has no notification engine");
    ComPtr<CDbNotificationEngine> implementation;
    const HRESULT found = engine.queryInterface(IID_CDbNotificationEngine, implementation.putVoid());
    if (FAILED(found)) VESK_HERE(kFinish).raise(found);
    const unsigned counter = implementation->getNotificationCounter();
    // Batches of the synchronizator carry the counter's stamp; those of clients none.
    for (const NotificationPtr& notification : list) NotificationSequence::stamp(*notification, counter, !clientCall);
    const HRESULT hr = implementation->notifyWithSinkList(sinks, list);
    if (FAILED(hr)) raiseHResult(hr, __FILE__, __LINE__, kFinish);
  } catch (const std::exception& error) {
    DbUtilities::handleException(owner_.logger(), owner_.errorReporter(), error, __FILE__, __LINE__, kFinish);
  }
}

// Whether a client is calling is noted before locking and kept for delivery, which takes place
// after the lock is gone.
DbTableNotifications::TableGuard::TableGuard(std::shared_ptr<DbTableNotifications> queue)
    : queue_(std::move(queue)), clientCall_(queue_->owner_.isClientCall()) {
  queue_->lock_.lock();
  try {
    queue_->outgoing_ = std::make_shared<NotificationList>();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the lock has to be given back
    // here.
    queue_->lock_.unlock();
    throw;
  }
}

DbTableNotifications::TableGuard::~TableGuard() {
  // After finish the lock is already released; otherwise the batch was not completed and its
  // notifications are dropped.
  if (!locked_) return;
  queue_->dropBatch();
  release();
}

void DbTableNotifications::TableGuard::release() noexcept {
  locked_ = false;
  queue_->lock_.unlock();
}

// Takes the batch under the lock, runs the caller's last step, unlocks and then delivers. A second
// call does nothing. If the last step throws on the normal path, the guard is still locked and its
// destructor cleans up.
void DbTableNotifications::TableGuard::finish(const std::function<void()>& lastUnderLock) {
  if (!locked_) return;
  NotificationList list;
  std::vector<SinkPtr> sinks;
  try {
    queue_->takeBatch(list, sinks);
  } catch (...) {
    queue_->dropBatch();
    // The caller's last step runs on this path too, still under the lock, before the error goes
    // on.
    if (lastUnderLock) lastUnderLock();
    release();
    throw;
  }
  if (lastUnderLock) lastUnderLock();
  release();
  // Delivered without this guard's hold on the lock, so the table is not blocked while sinks are
  // notified.
  if (!sinks.empty()) queue_->deliver(clientCall_, list, sinks);
}
