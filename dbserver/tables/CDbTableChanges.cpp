// Change processing of a live table: the arrays of store notifications its sink
// receives become row changes of the loaded rowset, or one TABLE_CHANGED when a change
// cannot be applied row by row.

#include <map>
#include <optional>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/NotificationSequence.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// The rows an object had and has, by instance key.
struct RowChange {
  DbTableRow::TableRowPtr oldRow;
  DbTableRow::TableRowPtr newRow;
};

// The data source's held transaction for one array; dropped at the latest when it goes.
class HeldTransaction {
 public:
  explicit HeldTransaction(ITableDataSource& source) : source_(source) { source_.holdTransaction(); }
  ~HeldTransaction() {
    try {
      drop();
    } catch (...) {
    }
  }
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;

  void drop() {
    if (!held_) return;
    held_ = false;
    source_.dropHeldTransaction();
  }

 private:
  ITableDataSource& source_;
  bool held_ = true;
};

}  // namespace

// Every load of a client thread reads through the strategy's transaction holding the
// table lock, so the held one lives within one hold of that lock: taken after the lock,
// it serves the array's reads and the rows of its row events, and is dropped before the
// lock goes and the events are delivered. No client call comes in between.
HRESULT CDbTable::handleNotification(_NOTIFICATION_ARRAY* notifications) {
  constexpr const char* function = "CDbTable::handleNotification";
  if (notifications == nullptr || notifications->count == 0) return S_OK;
  TableGuard guard(notifications_);
  std::optional<HeldTransaction> held;
  try {
    held.emplace(*source_);
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
  HRESULT result = onNotifyHelper(notifications);
  HRESULT dropped = S_OK;
  // The queued row events go to the advise sinks once the table lock is released.
  try {
    guard.finish([&]() noexcept {
      try {
        held->drop();
      } catch (const std::exception& error) {
        dropped = fail(error, __LINE__, function);
      }
    });
  } catch (const std::exception& error) {
    if (SUCCEEDED(result)) result = fail(error, __LINE__, function);
  }
  return FAILED(result) ? result : dropped;
}

HRESULT CDbTable::onNotifyHelper(_NOTIFICATION_ARRAY* notifications) {
  constexpr const char* function = "CDbTable::onNotifyHelper";
  const NOTIFICATION* array = notifications->notifications;
  const ULONG count = notifications->count;
  const bool unsequenced = NotificationSequence::hasUnstamped(array, count);
  bool emptinessChecked = false;
  HRESULT result = S_OK;
  bool stop = false;
  for (ULONG i = 0; i < count && !stop; ++i) {
    const NOTIFICATION& notification = array[i];
    const ULONG event = notification.ulEventType;
    try {
      const bool recipientTableChange = event == fnevTableModified && kind_ == tableKind::recipients;
      if ((event & 0xFC) == 0 && !recipientTableChange) {
        VESK_HERE(function).raiseFormatted(MAPI_E_INVALID_TYPE, "Table received notification of type %08x", event);
      }
      if (event == fnevSearchComplete) {
        invalidate(true, 0);
        notifications_->addRowNotification(TABLE_CHANGED, InstanceKey(), InstanceKey(), nullptr, nullptr);
        stop = true;
        continue;
      }
      if (!NotificationSequence::isCurrent(notification, engineCounter_)) {
        trace(__LINE__, function, safeFormat(L"Dropping obsolete notification: actual counter=%u", engineCounter_));
        reloadForTheRest(array, i + 1, count);
        stop = true;
        continue;
      }
      const OBJECT_NOTIFICATION& object = notification.info.obj;
      const EntryId entry(object.lpEntryID, object.cbEntryID);
      GUID objectGuid;
      GUID storeGuid;
      _ObjectType objectType;
      entry.getComponents(objectGuid, storeGuid, objectType);
      if (static_cast<int>(objectType) != kind_) {
        trace(__LINE__, function,
              safeFormat(L"Dropping unwanted notification: objectType=%s, tableType=%s",
                         std::string(objectTypeCode(static_cast<std::uint32_t>(objectType))),
                         std::string(objectTypeCode(static_cast<std::uint32_t>(kind_)))));
        reloadForTheRest(array, i + 1, count);
        stop = true;
        continue;
      }
      if (recipientTableChange) {
        invalidate(false, 0);
        notifications_->addRowNotification(TABLE_CHANGED, InstanceKey(), InstanceKey(), nullptr, nullptr);
        stop = true;
        continue;
      }
      if (!emptinessChecked) {
        emptinessChecked = true;
        bool leaves = event == fnevObjectDeleted;
        if (event == fnevObjectMoved && object.cbOldParentID != 0) {
          const EntryId oldParent(object.lpOldParentID, object.cbOldParentID);
          leaves = Guid(oldParent.getObjectGuid()) == ownerId_.id;
        }
        if (leaves && (!loaded_ || !unsequenced || count >= rowSet_->getVisibleRowCount()) &&
            countRowsInDatabase() == 0) {
          const bool showedRows = loaded_ && rowSet_ && rowSet_->getTotalRowCount() != 0;
          invalidate(false, 0);
          if (showedRows) {
            notifications_->addRowNotification(TABLE_CHANGED, InstanceKey(), InstanceKey(), nullptr, nullptr);
          }
          stop = true;
          continue;
        }
      }
      processModification(entry, event);
      if (traceEnabled()) {
        trace(__LINE__, function,
              safeFormat(L"Processed notification of type %08x in %s table of object %s", event,
                         std::string(objectTypeCode(static_cast<std::uint32_t>(kind_))), ownerId_.id.toString()));
      }
    } catch (const std::exception& error) {
      result = fail(error, __LINE__, function);
      stop = true;
    }
  }
  return result;
}

void CDbTable::reloadForTheRest(const NOTIFICATION* array, ULONG next, ULONG count) {
  // The array's processing stops here; a current notification after this one would be
  // lost on rows that stay loaded, so the rows are read anew at the next use.
  if (!loaded_) return;
  for (ULONG i = next; i < count; ++i) {
    if (!NotificationSequence::isCurrent(array[i], engineCounter_)) continue;
    invalidate(true, 0);
    notifications_->addRowNotification(TABLE_CHANGED, InstanceKey(), InstanceKey(), nullptr, nullptr);
    return;
  }
}

void CDbTable::processModification(const EntryId& entry, ULONG event) {
  constexpr const char* function = "CDbTable::processModification";
  if (const HRESULT hr = loadTable(false); FAILED(hr)) VESK_HERE(function).raise(hr);
  const Guid object =
      kind_ == tableKind::recipients ? DbUtilities::guidFromNumber(entry.getChildId()) : Guid(entry.getObjectGuid());

  std::map<InstanceKey, RowChange> changes;
  const auto held = rowSet_->rowsOfObject(object);
  for (auto row = held.first; row != held.second; ++row) changes[(*row)->instanceKey].oldRow = *row;

  DbTableRowSet::RowSet scratch(accessor_.getLogger(), bookmarks_);
  loadTableFromDatabase(scratch, &object);
  const auto fresh = scratch.rowsOfObject(object);
  for (auto row = fresh.first; row != fresh.second; ++row) changes[(*row)->instanceKey].newRow = *row;

  if (event == fnevObjectCreated) {
    // A created object is reported as added, whatever rows it seemed to have.
    std::vector<InstanceKey> stale;
    for (auto& [key, change] : changes) {
      if (!change.oldRow) continue;
      change.oldRow.reset();
      stale.push_back(key);
    }
    rowSet_->suspendNotifications();
    try {
      for (const InstanceKey& key : stale) rowSet_->eraseRow(key);
    } catch (...) {
      rowSet_->resumeNotifications();
      throw;
    }
    rowSet_->resumeNotifications();
  }

  for (const auto& [key, change] : changes) {
    if (change.oldRow && change.newRow) {
      rowSet_->moveRow(change.oldRow, change.newRow);
    } else if (change.oldRow) {
      rowSet_->eraseRow(key);
    } else if (change.newRow) {
      rowSet_->addRow(change.newRow);
    }
  }
}
