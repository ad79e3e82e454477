#pragma once
// The bookmarks of one table: the beginning, the current position and the end, and every
// bookmark a client made. A bookmark names its row by instance key, so it survives every
// change of the rowset tree; when its row is removed it gets a fallback, the next visible
// row, which takes over the next time the bookmark is used.

#include <cstdint>
#include <functional>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "dbserver/tables/DbTableRowSetIterators.h"

class DbTableBookmarks {
 public:
  enum Kind : ULONG { kBegin = 0, kRow = 1, kEnd = 2 };

  struct BookmarkEntry {
    ULONG id = 0;
    ULONG kind = kBegin;
    InstanceKey rowKey;
    ULONG rowDepth = 0;
    ULONG fallbackKind = kBegin;
    InstanceKey fallbackKey;
    ULONG fallbackDepth = 0;
    bool valid = false;
    bool hasFallback = false;
  };

  // An iterator on the row with that instance key, or at the end of a forward walk when
  // the rowset has no such row.
  using RowFinder = std::function<DbTableRowSetIterators::RowSetConstIterator(const InstanceKey&)>;

  // The three standard bookmarks: the current one and the beginning at the beginning.
  DbTableBookmarks();

  void setBegin(ULONG id);
  void setEnd(ULONG id);
  void setRow(ULONG id, const InstanceKey& rowKey, ULONG rowDepth);
  // A copy of the entry; not valid for a number without one.
  BookmarkEntry get(ULONG id) const;
  // The removed entry; not valid when there was none.
  BookmarkEntry erase(ULONG id);
  // The bookmark moves to its fallback for good.
  void promoteFallback(ULONG id);
  // Called while the removed row is still in the tree: every bookmark on that row, and
  // every fallback naming it, gets the next visible row after it (or the end).
  void onRowRemoved(const RowFinder& find, const InstanceKey& rowKey);
  // The standard bookmarks back at their places (the current one kept when asked);
  // client bookmarks stay.
  void reset(bool keepCurrent);
  // Only the standard bookmarks remain, at their places.
  void clear();

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct ById {};
  struct ByRow {};
  struct ByFallback {};
  using Entries = boost::multi_index_container<
      BookmarkEntry,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_unique<boost::multi_index::tag<ById>,
                                             boost::multi_index::member<BookmarkEntry, ULONG, &BookmarkEntry::id>>,
          boost::multi_index::hashed_non_unique<
              boost::multi_index::tag<ByRow>,
              boost::multi_index::member<BookmarkEntry, InstanceKey, &BookmarkEntry::rowKey>, std::hash<InstanceKey>>,
          boost::multi_index::hashed_non_unique<
              boost::multi_index::tag<ByFallback>,
              boost::multi_index::member<BookmarkEntry, InstanceKey, &BookmarkEntry::fallbackKey>,
              std::hash<InstanceKey>>>>;

  void set(const BookmarkEntry& entry);

  Entries entries_;
};
