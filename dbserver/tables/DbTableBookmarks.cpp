/*
 * Keeps each bookmark as one entry in a container with three indexes: by number, by row key and by
 * fallback key. The setters build a full entry and pass it to one insert-or-replace step. When a
 * row is about to go, its key leads to the entries concerned, which all get the same fallback;
 * promoting later turns that fallback into the position. Entries are changed by replacing them
 * whole, so that the three indexes stay in step.
 */
#include "dbserver/tables/DbTableBookmarks.h"

#include <set>

#include "platform/mapi/MapiProfileInterfaces.h"

DbTableBookmarks::DbTableBookmarks() { clear(); }

void DbTableBookmarks::set(const BookmarkEntry& entry) {
  auto& byId = entries_.get<ById>();
  const auto found = byId.find(entry.id);
  if (found == byId.end()) {
    byId.insert(entry);
  } else {
    // The stored entry is overwritten whole, so a fallback left from its former row goes with it.
    byId.replace(found, entry);
  }
}

void DbTableBookmarks::setBegin(ULONG id) {
  BookmarkEntry entry;
  entry.id = id;
  entry.kind = kBegin;
  entry.valid = true;
  set(entry);
}

void DbTableBookmarks::setEnd(ULONG id) {
  BookmarkEntry entry;
  entry.id = id;
  entry.kind = kEnd;
  entry.valid = true;
  set(entry);
}

void DbTableBookmarks::setRow(ULONG id, const InstanceKey& rowKey, ULONG rowDepth) {
  BookmarkEntry entry;
  entry.id = id;
  entry.kind = kRow;
  entry.rowKey = rowKey;
  entry.rowDepth = rowDepth;
  entry.valid = true;
  set(entry);
}

DbTableBookmarks::BookmarkEntry DbTableBookmarks::get(ULONG id) const {
  const auto& byId = entries_.get<ById>();
  const auto found = byId.find(id);
  return found == byId.end() ? BookmarkEntry{} : *found;
}

DbTableBookmarks::BookmarkEntry DbTableBookmarks::erase(ULONG id) {
  auto& byId = entries_.get<ById>();
  const auto found = byId.find(id);
  if (found == byId.end()) return BookmarkEntry{};
  // Copied out first, because erasing destroys the entry the iterator points to.
  BookmarkEntry removed = *found;
  byId.erase(found);
  return removed;
}

void DbTableBookmarks::promoteFallback(ULONG id) {
  auto& byId = entries_.get<ById>();
  const auto found = byId.find(id);
  if (found == byId.end()) return;
  BookmarkEntry entry = *found;
  // hasFallback is not tested here: an entry without a fallback moves to the beginning, the
  // default of its fallback fields.
  entry.kind = entry.fallbackKind;
  entry.rowKey = entry.fallbackKey;
  entry.rowDepth = entry.fallbackDepth;
  entry.hasFallback = false;
  entry.fallbackKind = kBegin;
  entry.fallbackKey.clear();
  entry.fallbackDepth = 0;
  byId.replace(found, entry);
}

void DbTableBookmarks::onRowRemoved(const RowFinder& find, const InstanceKey& rowKey) {
  // Beginning and end entries have an empty row key, so an empty key would match them.
  if (rowKey.isEmpty()) return;
  // The numbers are gathered before anything changes, because replacing an entry can move it
  // within the fallback index being walked.
  std::set<ULONG> ids;
  for (auto [it, end] = entries_.get<ByRow>().equal_range(rowKey); it != end; ++it) ids.insert(it->id);
  // A fallback naming the removed row is renewed too, or its bookmark would resolve to
  // nothing once both rows are gone.
  for (auto [it, end] = entries_.get<ByFallback>().equal_range(rowKey); it != end; ++it) {
    if (it->hasFallback) ids.insert(it->id);
  }
  if (ids.empty()) return;

  ULONG kind = kEnd;
  InstanceKey key;
  ULONG depth = 0;
  auto position = find(rowKey);
  const auto end = position.endOfWalk();
  if (!(position == end) && *position) {
    // The first step leaves the removed row itself; further steps pass hidden rows. If no visible
    // row follows, the end set above stands.
    do {
      position.increment();
    } while (!(position == end) && *position && !(*position)->isVisible());
    if (!(position == end) && *position) {
      kind = kRow;
      key = (*position)->instanceKey;
      depth = static_cast<ULONG>((*position)->depth);
    }
  }

  auto& byId = entries_.get<ById>();
  for (const ULONG id : ids) {
    const auto found = byId.find(id);
    BookmarkEntry entry = *found;
    entry.fallbackKind = kind;
    entry.fallbackKey = key;
    entry.fallbackDepth = depth;
    entry.hasFallback = true;
    byId.replace(found, entry);
  }
}

void DbTableBookmarks::reset(bool keepCurrent) {
  setBegin(BOOKMARK_BEGINNING);
  if (!keepCurrent) setBegin(BOOKMARK_CURRENT);
  setEnd(BOOKMARK_END);
}

void DbTableBookmarks::clear() {
  entries_.clear();
  reset(false);
}
