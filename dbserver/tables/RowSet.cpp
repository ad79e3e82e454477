/*
 * Keeps a table's rows in two structures that must agree: a tree of levels, which holds their
 * order, and an index by instance key and object. Changes enter through the root level, which
 * reports each added, modified or erased row back to the onRow handlers; these update the index,
 * queue notifications for visible rows and adjust bookmarks. Look-ups go the other way, from the
 * index to a row's path and from there to an iterator over the tree. Bookmarks are stored as keys
 * and turned into positions on demand.
 */
#include "dbserver/tables/RowSet.h"

#include <cstdio>
#include <string>

#include "common/SafeFormat.h"
#include "common/SizeCast.h"
#include "dbserver/tables/AggregationRowSet.h"
#include "dbserver/tables/CategoryRowSet.h"
#include "dbserver/tables/LeafRowSet.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiProfileInterfaces.h"

namespace DbTableRowSet {

namespace {

constexpr const char* kSource = "DbTableRowSet";

// Two upper-case digits a byte, so a byte of 10 gives "0A"; the buffer's third character is the
// terminator.
std::string hexText(const InstanceKey& key) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", key.data()[i]);
    text += digits;
  }
  return text;
}

}  // namespace

RowSet::RowSet(boost::shared_ptr<ILogger> logger, DbTableBookmarks& bookmarks,
               std::shared_ptr<DbTableNotifications> notifications, DbTableSortParamsPtr sortParams)
    : memory_(makeRowSetMemory()),
      rows_(RowIndex::ctor_args_list(), RowIndex::allocator_type(memory_.get())),
      notifications_(std::move(notifications)),
      notificationsEnabled_(notifications_ != nullptr),
      bookmarks_(bookmarks),
      logger_(std::move(logger)) {
  // Aggregation is tested before the category count, so sort parameters that have both get the
  // aggregation level.
  if (sortParams->isAggregation()) {
    root_ = std::make_shared<AggregationRowSet>(this, this, InstanceKey(), 0, -1, sortParams, memory_);
  } else if (sortParams->sortOrderSet().cCategories > 0) {
    root_ = std::make_shared<CategoryRowSet>(this, this, InstanceKey(), 0, 0, sortParams, memory_);
  } else {
    root_ = std::make_shared<LeafRowSet>(this, this, InstanceKey(), 0, 0, sortParams, memory_);
  }
  // The source is registered as a plain pointer to this object, which is why the destructor has to
  // detach it.
  if (notifications_) notifications_->attachPriorKeySource(this);
}

// Without sort parameters the root is a plain leaf level. No notifications object is set, so
// nothing is queued and the destructor has nothing to detach.
RowSet::RowSet(boost::shared_ptr<ILogger> logger, DbTableBookmarks& bookmarks)
    : memory_(makeRowSetMemory()),
      rows_(RowIndex::ctor_args_list(), RowIndex::allocator_type(memory_.get())),
      root_(std::make_shared<LeafRowSet>(this, this, memory_)),
      notificationsEnabled_(false),
      bookmarks_(bookmarks),
      logger_(std::move(logger)) {}

RowSet::~RowSet() {
  if (notifications_) notifications_->detachPriorKeySource(this);
}

void RowSet::addRow(const DbTableRow::TableRowPtr& row) { root_->addRow(row, {}, root_, false); }

// Returns false and leaves the levels untouched when the instance key is indexed already, so the
// first row wins.
bool RowSet::addNewRow(const DbTableRow::TableRowPtr& row) {
  // One look-up answers the duplicate rule and indexes the row; the levels' report of it
  // then finds it indexed already.
  const auto [indexed, added] = rows_.insert(row);
  if (!added) return false;
  try {
    // While this is set, onRowAdded skips the insert for this one row; other rows reported during
    // the call are still indexed.
    placing_ = row.get();
    addRow(row);
    placing_ = nullptr;
  } catch (...) {
    placing_ = nullptr;
    // A row the levels refused must leave the index again, or look-ups would find a row without a
    // place and a later row of the same key would count as a duplicate.
    rows_.erase(indexed);
    throw;
  }
  return true;
}

// Sizes both hash indexes up front, so that adding up to this many rows does not rehash them on
// the way.
void RowSet::reserve(std::size_t count) {
  rows_.get<rowSetIndex::ByKey>().reserve(count);
  rows_.get<rowSetIndex::ByObject>().reserve(count);
  // A leaf level at the root holds every row; the levels below headers get theirs as the
  // rows come.
  if (auto* leaf = dynamic_cast<LeafRowSet*>(root_.get())) leaf->reserve(count);
}

void RowSet::moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow) {
  if (!oldRow || !newRow) return;
  root_->moveRow(oldRow, newRow, {}, root_);
}

// Returns the row that follows the erased one, or end() if the key is unknown or nothing follows.
RowSet::Iterator RowSet::eraseRow(const InstanceKey& key) {
  const auto found = rows_.find(key);
  if (found == rows_.end()) return end();
  const DbTableRow::TableRowPtr row = *found;
  Iterator next = find(key, false);
  next.increment();
  // The follower is remembered by key, not by iterator, because the erase changes the tree under
  // it. Looking it up again also covers a follower that went away or is not visible afterwards:
  // find then gives end().
  const InstanceKey noted = *next ? (*next)->instanceKey : InstanceKey();
  root_->eraseRow(row, false);
  return noted.isEmpty() ? end() : find(noted, true);
}

ULONG RowSet::getTotalRowCount() const { return root_->totalRowCount(); }

ULONG RowSet::getVisibleRowCount() const { return root_->visibleRowCount(); }

void RowSet::collapseAll() { root_->collapseAll(); }

// With visible set, a row that exists but is hidden gives end(), just like an unknown key.
RowSet::Iterator RowSet::find(const InstanceKey& key, bool visible) {
  const auto found = rows_.find(key);
  if (found == rows_.end() || (visible && !(*found)->isVisible())) return end();
  return Iterator(root_, (*found)->path(), true);
}

RowSet::ConstIterator RowSet::findConst(const InstanceKey& key, bool visible) const {
  const auto found = rows_.find(key);
  if (found == rows_.end() || (visible && !(*found)->isVisible())) return cend();
  return ConstIterator(root_, (*found)->path(), true);
}

bool RowSet::containsRow(const InstanceKey& key, bool visible) const {
  const auto found = rows_.find(key);
  return found != rows_.end() && (!visible || (*found)->isVisible());
}

RowSet::ObjectRows RowSet::rowsOfObject(const Guid& objectId) const {
  return rows_.get<rowSetIndex::ByObject>().equal_range(objectId);
}

RowSet::Iterator RowSet::begin() { return Iterator(root_, Iterator::kForward, true); }

RowSet::Iterator RowSet::end() { return Iterator(root_, Iterator::kForward, true, Iterator::EndTag{}); }

RowSet::Iterator RowSet::rend() { return Iterator(root_, Iterator::kBackward, true, Iterator::EndTag{}); }

RowSet::ConstIterator RowSet::cbegin() const { return ConstIterator(root_, ConstIterator::kForward, true); }

RowSet::ConstIterator RowSet::cend() const {
  return ConstIterator(root_, ConstIterator::kForward, true, ConstIterator::EndTag{});
}

RowSet::ConstIterator RowSet::crend() const {
  return ConstIterator(root_, ConstIterator::kBackward, true, ConstIterator::EndTag{});
}

bool RowSet::queues(const DbTableRow::TableRow& row) const {
  return notificationsEnabled_ && notifications_ && row.isVisible();
}

// The row must be indexed and visible; otherwise findConst gives cend() and the step back starts
// from there instead of from the row. The first row has nothing before it and gets an empty key.
InstanceKey RowSet::priorKeyOf(const DbTableRow::TableRow& row) const {
  ConstIterator position = findConst(row.instanceKey, true);
  position.decrement();
  const DbTableRow::TableRowPtr prior = *position;
  return prior ? prior->instanceKey : InstanceKey();
}

// False, with prior left unchanged, when the row is gone or hidden; true with an empty prior when
// the row comes first.
bool RowSet::currentPriorKey(const InstanceKey& row, InstanceKey& prior) const {
  const auto found = rows_.find(row);
  if (found == rows_.end() || !(*found)->isVisible()) return false;
  prior = priorKeyOf(**found);
  return true;
}

void RowSet::onRowAdded(const DbTableRow::TableRowPtr& row) {
  // Indexing comes before the notification because priorKeyOf finds the row through the index.
  if (row.get() != placing_) rows_.insert(row);
  if (!queues(*row)) return;
  notifications_->addRowNotification(TABLE_ROW_ADDED, row->instanceKey, priorKeyOf(*row), row, nullptr);
}

void RowSet::onRowModified(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow) {
  // A replaced row is erased before its successor goes in: both may have the same instance key,
  // and the insert would then be refused. A row changed in place is the same pointer and keeps its
  // entry.
  if (oldRow != newRow) {
    rows_.erase(oldRow->instanceKey);
    rows_.insert(newRow);
  }
  if (!queues(*newRow)) return;
  notifications_->addRowNotification(TABLE_ROW_MODIFIED, newRow->instanceKey, priorKeyOf(*newRow), newRow, oldRow);
}

void RowSet::onRowErased(const DbTableRow::TableRowPtr& row) {
  if (queues(*row)) {
    notifications_->addRowNotification(TABLE_ROW_DELETED, row->instanceKey, InstanceKey(), row, nullptr);
  }
  // The bookmarks look up the row's position through the index, hidden rows included, so this must
  // run before the row is erased from it.
  bookmarks_.onRowRemoved([this](const InstanceKey& key) { return findConst(key, false); }, row->instanceKey);
  rows_.erase(row->instanceKey);
}

// With edges set, a position on the first row is stored as the beginning of the table and not as
// that row, so the bookmark stays at the top when another row is later sorted before it.
void RowSet::setBookmarkAt(const ConstIterator& position, ULONG id, bool edges) {
  const DbTableRow::TableRowPtr row = *position;
  // This test comes first because a position before the beginning has no row either and would
  // otherwise be stored as the end.
  if (position.position() == DbTableRowSetIterators::Position::BeforeBegin || (edges && position == cbegin())) {
    bookmarks_.setBegin(id);
  } else if (!row || (edges && position == cend())) {
    bookmarks_.setEnd(id);
  } else {
    bookmarks_.setRow(id, row->instanceKey, static_cast<ULONG>(row->depth));
  }
}

// A position on a hidden row moves to the one after its nearest visible ancestor: for a leaf under
// a collapsed header, the position following that header. The result is then the warning
// MAPI_W_POSITION_CHANGED, which counts as success. A position without a row is an invalid
// bookmark.
HRESULT RowSet::revealPosition(ConstIterator& position) const {
  const DbTableRow::TableRowPtr row = *position;
  if (!row) return MAPI_E_INVALID_BOOKMARK;
  if (row->isVisible()) return S_OK;
  DbTableRow::TableRowPtr shown = row->parent.lock();
  while (shown && !shown->isVisible()) shown = shown->parent.lock();
  position = shown ? findConst(shown->instanceKey, false) : cend();
  position.increment();
  return MAPI_W_POSITION_CHANGED;
}

HRESULT RowSet::positionOnTarget(ULONG id, ULONG kind, const InstanceKey& key, ConstIterator& position) const {
  switch (kind) {
    case DbTableBookmarks::kBegin: position = cbegin(); return S_OK;
    case DbTableBookmarks::kEnd: position = cend(); return S_OK;
    // A key that is no longer indexed gives cend(), which has no row, so revealPosition reports
    // the bookmark as invalid.
    case DbTableBookmarks::kRow: position = findConst(key, false); return revealPosition(position);
    default:
      if (logger_ && logger_->isEnabled(logSeverity::error, logFacility::table)) {
        logger_->log(logSeverity::error, logFacility::table, kSource, __LINE__,
                     "DbTableRowSet::RowSet::positionOnTarget",
                     safeFormat(L"Bookmark %08x has invalid type: %08x", id, kind), 0);
      }
      return MAPI_E_INVALID_BOOKMARK;
  }
}

// Resolves a bookmark in two attempts, first its own target and then, only if that fails, the
// fallback stored with it. A position that merely moved off a hidden row is no failure and does
// not use the fallback.
HRESULT RowSet::bookmarkToIterator(ULONG id, ConstIterator& position) {
  constexpr const char* kFunction = "DbTableRowSet::RowSet::bookmarkToIterator";
  const DbTableBookmarks::BookmarkEntry entry = bookmarks_.get(id);
  if (!entry.valid) {
    if (logger_ && logger_->isEnabled(logSeverity::debug, logFacility::table)) {
      logger_->log(logSeverity::debug, logFacility::table, kSource, __LINE__, kFunction,
                   safeFormat(L"Bookmark %08x not found in bookmark table", id), 0);
    }
    return MAPI_E_INVALID_BOOKMARK;
  }
  HRESULT result = positionOnTarget(id, entry.kind, entry.rowKey, position);
  bool fellBack = false;
  if (FAILED(result) && entry.hasFallback) {
    ConstIterator fallback;
    // The fallback is resolved into a separate iterator, so if it fails too, the first attempt's
    // position and error are what the caller gets.
    const HRESULT fallbackResult = positionOnTarget(id, entry.fallbackKind, entry.fallbackKey, fallback);
    if (SUCCEEDED(fallbackResult)) {
      bookmarks_.promoteFallback(id);
      position = fallback;
      result = fallbackResult;
      fellBack = true;
    }
  }
  // The bookmark is rewritten to the position found, so the next call starts from there. The
  // caller is told of the move, except for BOOKMARK_CURRENT, which returns S_OK.
  if (fellBack || result == MAPI_W_POSITION_CHANGED) {
    setBookmark(position, id);
    return id == BOOKMARK_CURRENT ? S_OK : MAPI_W_POSITION_CHANGED;
  }
  if (result == MAPI_E_INVALID_BOOKMARK && logger_ && logger_->isEnabled(logSeverity::error, logFacility::table)) {
    logger_->log(logSeverity::error, logFacility::table, kSource, __LINE__, kFunction,
                 safeFormat(L"Bookmark %08x points to instance key %s that's not present in the table", id,
                            hexText(entry.rowKey)),
                 0);
  }
  return result;
}

}  // namespace DbTableRowSet
