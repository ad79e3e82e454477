#pragma once
// The rows of a loaded table as a tree: one root level (aggregation groups, categories or
// the rows themselves, as the sort parameters ask) with a child content under each
// header, whose index entries all come from one pool of the rowset's own (RowSetMemory.h).
// The rowset indexes every row by instance key and by object, hears every row
// the levels add, change or erase, queues the table notifications of the visible ones,
// finds rows, hands out iterators in display order and turns bookmarks into positions.
// It has no lock of its own: the table's lock guards every call.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <utility>

#include "common/ILogger.h"
#include "dbserver/tables/DbTableBookmarks.h"
#include "dbserver/tables/DbTableNotifications.h"
#include "dbserver/tables/DbTableRowSetIterators.h"
#include "dbserver/tables/RowSetIndexTags.h"
#include "dbserver/tables/RowSetMemory.h"

namespace DbTableRowSet {

class RowSet : public IRowEvents, public IRowSetParent, private DbTableNotifications::IPriorKeySource {
  struct RowKey {
    using result_type = InstanceKey;
    const InstanceKey& operator()(const DbTableRow::TableRowPtr& row) const noexcept { return row->instanceKey; }
  };
  struct RowObject {
    using result_type = Guid;
    const Guid& operator()(const DbTableRow::TableRowPtr& row) const noexcept { return row->objectId; }
  };
  using RowIndex = boost::multi_index_container<
      DbTableRow::TableRowPtr,
      boost::multi_index::indexed_by<boost::multi_index::hashed_unique<boost::multi_index::tag<rowSetIndex::ByKey>,
                                                                       RowKey, std::hash<InstanceKey>>,
                                     boost::multi_index::hashed_non_unique<
                                         boost::multi_index::tag<rowSetIndex::ByObject>, RowObject, std::hash<Guid>>>,
      RowSetAllocator<DbTableRow::TableRowPtr>>;

 public:
  using Iterator = DbTableRowSetIterators::RowSetIterator;
  using ConstIterator = DbTableRowSetIterators::RowSetConstIterator;
  using ObjectRows = std::pair<RowIndex::index<rowSetIndex::ByObject>::type::const_iterator,
                               RowIndex::index<rowSetIndex::ByObject>::type::const_iterator>;

  // The tree the sort parameters ask for: aggregation groups, categories or a leaf level
  // at the root. Row events are queued when a queue is given.
  RowSet(boost::shared_ptr<ILogger> logger, DbTableBookmarks& bookmarks,
         std::shared_ptr<DbTableNotifications> notifications, DbTableSortParamsPtr sortParams);
  // A scratch rowset: an unsorted leaf level, no notifications.
  RowSet(boost::shared_ptr<ILogger> logger, DbTableBookmarks& bookmarks);
  ~RowSet() override;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  void addRow(const DbTableRow::TableRowPtr& row);
  // Adds the row unless a row of its instance key is here already; false then.
  bool addNewRow(const DbTableRow::TableRowPtr& row);
  // Room in the indexes for count rows, so that adding them rehashes nothing.
  void reserve(std::size_t count);
  // The new row (same instance key, new values) takes the old one's place in the tree.
  void moveRow(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow);
  // The visible row that followed the erased one, or the end.
  Iterator eraseRow(const InstanceKey& key);

  ULONG getTotalRowCount() const;
  ULONG getVisibleRowCount() const;
  void collapseAll();

  // An iterator on the row (skipping collapsed rows as it steps), or the end when the row
  // is absent or, with visible set, hidden.
  Iterator find(const InstanceKey& key, bool visible);
  ConstIterator findConst(const InstanceKey& key, bool visible) const;
  bool containsRow(const InstanceKey& key, bool visible) const;
  ObjectRows rowsOfObject(const Guid& objectId) const;
  std::size_t rowCount() const noexcept { return rows_.size(); }

  // Walks through the visible rows: on the first, past the last, before the first.
  Iterator begin();
  Iterator end();
  Iterator rend();
  ConstIterator cbegin() const;
  ConstIterator cend() const;
  ConstIterator crend() const;

  void suspendNotifications() noexcept { notificationsEnabled_ = false; }
  void resumeNotifications() noexcept { notificationsEnabled_ = true; }

  // The bookmark at a forward iterator's position: the beginning before the first row,
  // the end past the last, else the row.
  template <class Derived>
  void setBookmark(const DbTableRowSetIterators::AbstractRowSetIterator<Derived>& position, ULONG id) {
    setBookmarkAt(ConstIterator(position), id, false);
  }
  // The same, with the first visible row taken as the beginning and the end iterator as
  // the end.
  template <class Derived>
  void setBookmarkAtEdges(const DbTableRowSetIterators::AbstractRowSetIterator<Derived>& position, ULONG id) {
    setBookmarkAt(ConstIterator(position), id, true);
  }
  // The bookmark's position, falling back when its row is gone. S_OK; for a bookmark
  // that moved, MAPI_W_POSITION_CHANGED (S_OK for the current position) and the bookmark
  // now stands there; MAPI_E_INVALID_BOOKMARK when there is no such bookmark or position.
  HRESULT bookmarkToIterator(ULONG id, ConstIterator& position);
  // S_OK on a visible row; on a hidden row, moves to the first visible row after the
  // collapsed header that hides it and answers MAPI_W_POSITION_CHANGED; past the end,
  // MAPI_E_INVALID_BOOKMARK.
  HRESULT revealPosition(ConstIterator& position) const;

  const RowSetContentPtr& root() const noexcept { return root_; }

  // What the levels report.
  void onRowAdded(const DbTableRow::TableRowPtr& row) override;
  void onRowErased(const DbTableRow::TableRowPtr& row) override;
  void onRowModified(const DbTableRow::TableRowPtr& oldRow, const DbTableRow::TableRowPtr& newRow) override;
  ULONG nextCategoryNumber() override { return ++categoryCounter_; }
  void appendPath(std::deque<InstanceKey>&) const override {}
  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>&, std::int32_t, std::int32_t) override {}

 private:
  bool currentPriorKey(const InstanceKey& row, InstanceKey& prior) const override;
  HRESULT positionOnTarget(ULONG id, ULONG kind, const InstanceKey& key, ConstIterator& position) const;
  void setBookmarkAt(const ConstIterator& position, ULONG id, bool edges);
  // The instance key of the visible row before the row, empty at the top.
  InstanceKey priorKeyOf(const DbTableRow::TableRow& row) const;
  bool queues(const DbTableRow::TableRow& row) const;

  // memory_: the pool of the entries of the row index and of every level; declared first,
  // so that it outlives both. placing_: the row addNewRow indexed before the levels place
  // it, so that their report of it indexes nothing again.
  RowSetMemory memory_;                                  // guarded by the table lock
  RowIndex rows_;                                        // guarded by the table lock
  const DbTableRow::TableRow* placing_ = nullptr;        // guarded by the table lock
  RowSetContentPtr root_;                                // guarded by the table lock
  ULONG categoryCounter_ = 0;                            // guarded by the table lock
  std::shared_ptr<DbTableNotifications> notifications_;  // set once
  bool notificationsEnabled_;                            // guarded by the table lock
  DbTableBookmarks& bookmarks_;                          // guarded by the table lock
  boost::shared_ptr<ILogger> logger_;                    // set once
};

}  // namespace DbTableRowSet
