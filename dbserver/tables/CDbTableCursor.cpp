// The cursor, bookmarks, findRow, queryRows and the category operations of CDbTable.

#include <boost/core/demangle.hpp>
#include <typeinfo>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "DbTable";

using DbTableRowSetIterators::Position;

const char* boolText(bool value) { return value ? "true" : "false"; }

template <class It>
bool atEnd(const It& position) {
  return position.position() == Position::AtEnd;
}
// An unset position counts as before the start too, so the backward walks stop on either.
template <class It>
bool beforeStart(const It& position) {
  return position.position() == Position::BeforeBegin || position.position() == Position::Unset;
}
// A position without a row counts as not visible, so callers may test it at the edges of the
// table.
template <class It>
bool onVisibleRow(const It& position) {
  const DbTableRow::TableRowPtr row = *position;
  return row && row->isVisible();
}

bool isHeader(const DbTableRow::TableRow& row) {
  return row.rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY) ||
         row.rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY);
}

}  // namespace

// ---- Moves

void CDbTable::moveToVisibleRow(ConstIterator& position, std::int64_t count) {
  // Uses the sign of count as a direction and ignores its size. A position already on a visible
  // row stays put, and so does one with a count of 0.
  if (onVisibleRow(position)) return;
  if (count > 0) {
    if (beforeStart(position)) position.increment();
    while (!atEnd(position) && !onVisibleRow(position)) position.increment();
  } else if (count < 0) {
    while (!beforeStart(position) && !onVisibleRow(position)) position.decrement();
    // Steps one past the visible row found, so the place can serve as the exclusive end of a
    // backward range. The first step of skipVisibleRows then returns to that row and counts it.
    // From before the start, the same step leads back into the table.
    position.increment();
  }
}

// Returns the steps made, positive forward and negative backward, and may stop short at an edge.
// Moving from the last row to the end counts as a step, but leaving the first row backward does
// not. On the first of three visible rows, a count of 5 gives 3 and stands at the end. On the
// third, a count of -5 gives -2 and stands on the first.
std::int64_t CDbTable::skipVisibleRows(ConstIterator& position, std::int64_t count) {
  std::int64_t done = 0;
  if (count >= 0) {
    while (done < count) {
      if (atEnd(position)) break;
      // The rows after a visible leaf row in its level are visible too (they have its
      // header): the steps among them are taken at once.
      if (onVisibleRow(position)) {
        // Asks for no more than the steps still to do.
        const std::size_t jumped = position.advanceWithinLeaf(static_cast<std::size_t>(count - done));
        done += static_cast<std::int64_t>(jumped);
        // With a jump of 0 the loop has to fall through to the single step below, or it would
        // repeat without moving.
        if (jumped > 0) continue;
      }
      // A move across a run of hidden rows counts as one step, however many rows it passes.
      position.increment();
      while (!atEnd(position) && !onVisibleRow(position)) position.increment();
      ++done;
    }
    return done;
  }
  for (; done < -count; ++done) {
    if (beforeStart(position)) break;
    position.decrement();
    while (!beforeStart(position) && !onVisibleRow(position)) position.decrement();
  }
  // The last counted step went off the front. It is taken back and left out of the result: three
  // counted steps return 1 - 3 = -2.
  if (beforeStart(position)) {
    position.increment();
    return 1 - done;
  }
  return -done;
}

// The raise flag chooses how a bad bookmark is reported: as an exception, or as a plain result
// that the caller handles itself.
HRESULT CDbTable::positionOn(ULONG bookmark, ConstIterator& position, const char* function, bool raise) {
  const HRESULT hr = rowSet_->bookmarkToIterator(bookmark, position);
  if (FAILED(hr) && raise) VESK_HERE(function).raise(hr);
  return hr;
}

HRESULT CDbTable::AS_seekRow(ULONG origin, LONG rowCount, LONG* rowsSought) {
  constexpr const char* function = "CDbTable::AS_seekRow";
  try {
    TableGuard guard(notifications_);
    HRESULT hr = loadTable(true);
    if (SUCCEEDED(hr)) {
      ConstIterator position;
      // A bad origin is not raised here. It is logged, set as the last error and returned along
      // the normal path, so the cursor keeps its place.
      hr = positionOn(origin, position, function, false);
      if (FAILED(hr)) {
        const std::wstring text = safeFormat(L"Cannot convert bookmark %08x to table iterator", origin);
        const boost::shared_ptr<ILogger>& log = accessor_.getLogger();
        if (log && log->isEnabled(logSeverity::error, logFacility::database)) {
          log->log(logSeverity::error, logFacility::database, kFile, __LINE__, function, text, hr);
        }
        accessor_.getErrorReporter()->setLastError(hr, function, text.c_str());
      } else {
        // The origin may lie on a row hidden by a collapsed header, so it is first brought to a
        // visible one in the direction of travel. A rowCount of 0 moves nothing and just makes the
        // origin the new cursor.
        moveToVisibleRow(position, rowCount);
        const std::int64_t moved = skipVisibleRows(position, rowCount);
        if (rowsSought != nullptr) *rowsSought = static_cast<LONG>(moved);
        // Bookmark 1 is BOOKMARK_CURRENT, the cursor that AS_queryPosition, AS_findRow and
        // AS_queryRows work with.
        rowSet_->setBookmark(position, 1);
        if (traceEnabled()) {
          trace(__LINE__, function,
                safeFormat(L"seekRow finished: table=%s, origin=%08x, rowCount=%d, really seeked %d, total_rows=%u, "
                           L"hres=%08x",
                           getDescription(), origin, rowCount, static_cast<LONG>(moved), rowSet_->getVisibleRowCount(),
                           static_cast<ULONG>(hr)));
        }
      }
    }
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_seekRowApprox(ULONG numerator, ULONG denominator) {
  constexpr const char* function = "CDbTable::AS_seekRowApprox";
  try {
    if (denominator == 0) VESK_HERE(function).raise(E_INVALIDARG, L"Denominator is 0");
    TableGuard guard(notifications_);
    const HRESULT hr = loadTable(true);
    if (SUCCEEDED(hr)) {
      // The target is a share of the visible rows, rounded down: 1/3 of 200 rows gives 66. A
      // fraction above 1 is accepted, and the walk then stops at the end: 3/2 gives a target of
      // 300, but 200 steps are made.
      const ULONG visible = rowSet_->getVisibleRowCount();
      // 64 bits: the product of a large table and a large numerator does not wrap.
      const std::uint64_t target = std::uint64_t{visible} * numerator / denominator;
      ConstIterator position = rowSet_->cbegin();
      moveToVisibleRow(position, static_cast<std::int64_t>(target));
      const std::int64_t moved = skipVisibleRows(position, static_cast<std::int64_t>(target));
      rowSet_->setBookmark(position, 1);
      trace(__LINE__, function,
            safeFormat(L"seekRowApprox finished: table=%s, (%d/%d) advanced %d rows to row %d of %d", getDescription(),
                       numerator, denominator, static_cast<ULONG>(target), static_cast<LONG>(moved), visible));
    }
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_queryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) {
  constexpr const char* function = "CDbTable::AS_queryPosition";
  try {
    if (row == nullptr || numerator == nullptr || denominator == nullptr) {
      VESK_HERE(function).raise(E_POINTER, L"One of parameters is NULL");
    }
    TableGuard guard(notifications_);
    const HRESULT hr = loadTable(true);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    ConstIterator position;
    // Raises on failure, so the three outputs are written only when the cursor has a valid
    // position.
    positionOn(1, position, function, true);
    // Row and numerator are the same visible index. An empty table reports a denominator of 1, so
    // a caller can divide by it. An index of 10 among 40 visible rows gives 10, 10 and 40.
    const ULONG visible = rowSet_->getVisibleRowCount();
    *row = *numerator = position.visibleIndex();
    *denominator = visible == 0 ? 1 : visible;
    trace(__LINE__, function,
          safeFormat(L"queryPosition finished: table=%s, row=%d, numerator=%d, denominator=%d", getDescription(), *row,
                     *numerator, *denominator));
    guard.finish();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

// ---- Bookmarks

HRESULT CDbTable::AS_createBookmark(ULONG* bookmark) {
  constexpr const char* function = "CDbTable::AS_createBookmark";
  try {
    if (bookmark == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    HRESULT hr = loadTable(true);
    if (SUCCEEDED(hr)) {
      ConstIterator position;
      hr = positionOn(1, position, function, false);
      if (SUCCEEDED(hr)) {
        // The id is drawn after the cursor has been resolved, so a failed call uses none up.
        // AS_setCollapseState draws from the same counter, which keeps the ids of both apart.
        const ULONG id = nextBookmark_++;
        rowSet_->setBookmark(position, id);
        *bookmark = id;
      }
    }
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_freeBookmark(ULONG bookmark) {
  constexpr const char* function = "CDbTable::AS_freeBookmark";
  try {
    TableGuard guard(notifications_);
    HRESULT hr = MAPI_E_INVALID_BOOKMARK;
    // The predefined bookmarks up to BOOKMARK_END cannot be freed. For the others, the result of
    // erase tells whether there was one to remove. The table need not be loaded for this.
    if (bookmark > BOOKMARK_END && bookmarks_.erase(bookmark).valid) hr = S_OK;
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

// ---- findRow

CDbTable::ConstIterator CDbTable::findMatchingRow(ConstIterator first, const ConstIterator& last,
                                                  const DbTablePredicate::FindRowPredicate& predicate) {
  // The starting position is tested before the first step, and after that the walk stops at
  // visible rows. It returns last when nothing matches. Given a reversed iterator, the same loop
  // searches toward the start.
  while (!(first == last)) {
    if (predicate.evaluate(*first)) break;
    first.increment();
    while (!(first == last) && !onVisibleRow(first)) first.increment();
  }
  return first;
}

HRESULT CDbTable::findRowByInstanceKey(const InstanceKey& key, ULONG origin, bool forward) {
  constexpr const char* function = "CDbTable::findRowByInstanceKey";
  // From a bookmark inside the table, the row is looked up by its key and its visible index is
  // then compared with that of the origin.
  if (origin != BOOKMARK_BEGINNING && origin != BOOKMARK_END) {
    ConstIterator position;
    const HRESULT hr = positionOn(origin, position, function, true);
    const ConstIterator found = rowSet_->findConst(key, true);
    if (atEnd(found)) return MAPI_E_NOT_FOUND;
    const ULONG foundIndex = found.visibleIndex();
    const ULONG originIndex = position.visibleIndex();
    // Forward includes the origin and backward does not. With the origin at index 5, forward
    // accepts 5 and above, backward 4 and below.
    const bool accepted = forward ? foundIndex >= originIndex : foundIndex < originIndex;
    if (!accepted) return MAPI_E_NOT_FOUND;
    // The cursor moves after the row has been accepted, so a search that finds nothing leaves it
    // where it was.
    bookmarks_.setRow(BOOKMARK_CURRENT, key, 100000);
    return hr;
  }
  // AS_findRow has already turned away a backward search from the beginning and a forward one from
  // the end. The whole table lies in the direction of search here, so it is enough that the row
  // exists.
  if (!rowSet_->containsRow(key, true)) return MAPI_E_NOT_FOUND;
  bookmarks_.setRow(BOOKMARK_CURRENT, key, 100000);
  return S_OK;
}

HRESULT CDbTable::AS_findRow(_SRestrictionEx* restriction, ULONG origin, int forward) {
  constexpr const char* function = "CDbTable::AS_findRow";
  // Declared outside the try block, as is hr, so the trace in the handler can still name the
  // predicate. It is empty if the call failed before one was chosen.
  std::string predicateName;
  HRESULT hr = S_OK;
  try {
    if (restriction == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"Restriction is NULL");
    TableGuard guard(notifications_);
    // Nothing lies beyond the end or before the beginning, so the answer is given without loading
    // the table.
    if ((origin == BOOKMARK_END && forward != 0) || (origin == BOOKMARK_BEGINNING && forward == 0)) {
      hr = MAPI_E_NOT_FOUND;
    } else {
      hr = loadTable(true);
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      // A restriction on the instance key is answered by a lookup instead of a walk over the rows.
      // The check must come first, because the next line reads the restriction as a property with
      // a binary value.
      if (DbTablePredicate::InstanceKeyPredicate::isCompatible(restriction)) {
        const InstanceKey key(restriction->res.resProperty.lpProp->Value.bin);
        if (!key.isValid()) VESK_HERE(function).raise(MAPI_E_NOT_FOUND, L"Invalid InstanceKey");
        predicateName = "default InstanceKeyPredicate";
        hr = findRowByInstanceKey(key, origin, forward != 0);
      } else {
        ConstIterator position;
        hr = positionOn(origin, position, function, true);
        std::shared_ptr<DbTablePredicate::FindRowPredicate> predicate;
        const SSortOrderSet& order = sortParams_->sortOrderSet();
        // A restriction that fits the current sort order gets its own predicate. For the rest the
        // data source builds one, and a null from it is reported as too complex.
        if (DbTablePredicate::SortOrderPredicate::isCompatibleWithSortOrder(restriction, &order)) {
          predicate = std::make_shared<DbTablePredicate::SortOrderPredicate>(restriction, &order);
        } else {
          predicate = source_->createFindPredicate(queryState(), restriction);
        }
        if (!predicate) VESK_HERE(function).raise(MAPI_E_TOO_COMPLEX, L"findPredicate is NULL");
        // Taken as a base reference, so typeid yields the class of the predicate actually chosen
        // for the trace.
        const DbTablePredicate::FindRowPredicate& found = *predicate;
        predicateName = boost::core::demangle(typeid(found).name());
        // Saves the walk over the table when the predicate already knows that no row can match.
        if (predicate->matchesNothing()) {
          hr = MAPI_E_NOT_FOUND;
        } else if (forward != 0) {
          const ConstIterator match = findMatchingRow(position, position.endOfWalk(), *predicate);
          if (atEnd(match)) {
            hr = MAPI_E_NOT_FOUND;
          } else {
            rowSet_->setBookmark(match, BOOKMARK_CURRENT);
          }
        } else {
          // In a reversed walk a miss ends before the start of the table, so the test below
          // differs from the forward one.
          const ConstIterator reversed = position.reversed();
          ConstIterator match = findMatchingRow(reversed, reversed.endOfWalk(), *predicate);
          if (beforeStart(match)) {
            hr = MAPI_E_NOT_FOUND;
          } else {
            // The match still runs backward. It is turned round before it is stored, so the cursor
            // is set from a forward position as in the other branch.
            match.flipDirection();
            rowSet_->setBookmark(match, BOOKMARK_CURRENT);
          }
        }
      }
    }
    trace(__LINE__, function,
          safeFormat(L"findRow finished: table=%s, from bookmark=%08x, forward=%s, predicate=%s, hres=%08x",
                     getDescription(), origin, boolText(forward != 0), predicateName, static_cast<ULONG>(hr)));
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    hr = fail(error, __LINE__, function);
    trace(__LINE__, function,
          safeFormat(L"findRow finished: table=%s, from bookmark=%08x, forward=%s, predicate=%s, hres=%08x",
                     getDescription(), origin, boolText(forward != 0), predicateName, static_cast<ULONG>(hr)));
    return hr;
  }
}

// ---- queryRows

HRESULT CDbTable::AS_queryRows(LONG rowCount, int advance, SRowSet** rows) {
  constexpr const char* function = "CDbTable::AS_queryRows";
  try {
    if (rows == nullptr) VESK_HERE(function).raise(E_POINTER);
    if (rowCount == 0) VESK_HERE(function).raise(E_INVALIDARG, L"Row count is 0");
    TableGuard guard(notifications_);
    const DWORD started = GetTickCount();
    HRESULT hr = loadTable(true);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    ConstIterator cursor;
    hr = rowSet_->bookmarkToIterator(BOOKMARK_CURRENT, cursor);
    if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot convert BOOKMARK_CURRENT to table iterator");
    // Start and end bound a half-open range: the row at end is not returned.
    ConstIterator start = cursor;
    ConstIterator end = cursor;
    // Forward, start is fixed first and end is counted off from it. Backward it is the other way
    // round, so the rows still come out in table order. With the cursor at index 10, a count of 5
    // returns 10 to 14 and a count of -3 returns 7 to 9.
    if (rowCount > 0) {
      moveToVisibleRow(start, rowCount);
      end = start;
      skipVisibleRows(end, rowCount);
    } else {
      moveToVisibleRow(end, rowCount);
      start = end;
      skipVisibleRows(start, rowCount);
    }
    // The cursor settles on start even without advance, since start may have moved off a hidden
    // row.
    rowSet_->setBookmark(start, BOOKMARK_CURRENT);
    SRowSet* result = nullptr;
    iteratorRangeToRowSet(start, end, &result);
    // Takes over the rows at once, so a raise further down still frees them.
    RowSetHolder holder(MapiAlloc::taskMemoryFunctions().freeBuffer, result);
    if (advance != 0) rowSet_->setBookmark(end, BOOKMARK_CURRENT);
    if (traceEnabled()) {
      trace(__LINE__, function,
            safeFormat(L"queryRows finished: table=%s, requested_rows=%d, returned_rows=%d, from_position=%d, "
                       L"total_rows=%d, columns=%d, advance=%s, time=%d ms",
                       getDescription(), rowCount, result->cRows, start.visibleIndex(), rowSet_->getVisibleRowCount(),
                       columns_->cValues, boolText(advance != 0), GetTickCount() - started));
    }
    // The rows are handed over after this call. If it raises, the holder still owns them and the
    // caller's pointer is untouched.
    guard.finish();
    *rows = holder.release();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

// ---- Categories

HRESULT CDbTable::AS_expandRow(ULONG keySize, BYTE* instanceKey, ULONG rowCount, SRowSet** rows, ULONG* moreRows) {
  constexpr const char* function = "CDbTable::AS_expandRow";
  try {
    if (keySize == 0 || instanceKey == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"Instance key is empty");
    TableGuard guard(notifications_);
    // Cleared before the load, so a failure from here on leaves no stale pointer or count with the
    // caller.
    if (rows != nullptr) *rows = nullptr;
    if (moreRows != nullptr) *moreRows = 0;
    const HRESULT loaded = loadTable(true);
    if (FAILED(loaded)) VESK_HERE(function).raise(loaded);
    Iterator position = rowSet_->find(InstanceKey(instanceKey, keySize), true);
    if (atEnd(position)) {
      guard.finish();
      return MAPI_E_NOT_FOUND;
    }
    const DbTableRow::TableRowPtr header = *position;
    // Visible rows are counted before and after the change, and the difference is what the
    // expansion revealed: from 10 to 13 gives 3. A leaf or a header that is already expanded gives
    // 0 and still succeeds.
    const ULONG before = rowSet_->getVisibleRowCount();
    if (header->rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY)) {
      header->rowType = static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY);
    }
    const ULONG delta = rowSet_->getVisibleRowCount() - before;
    position.increment();
    RowSetHolder holder(MapiAlloc::taskMemoryFunctions().freeBuffer);
    if (rows != nullptr && rowCount != 0) {
      const Iterator first = position;
      ULONG collected = 0;
      // The rows below a header are those that follow it at a greater depth. Under a header at
      // depth 0, rows of depth 1, 1, 0 end the walk at the third. It also ends at the table end or
      // after rowCount rows.
      while (!atEnd(position) && (*position)->depth > header->depth && collected < rowCount) {
        position.increment();
        ++collected;
      }
      SRowSet* result = nullptr;
      iteratorRangeToRowSet(first, position, &result);
      holder.reset(result);
    }
    // The cursor goes behind the last row collected, or directly below the header if no rows were
    // asked for.
    rowSet_->setBookmarkAtEdges(position, BOOKMARK_CURRENT);
    // Reports the whole number of rows revealed and does not subtract those returned in this call.
    if (moreRows != nullptr) *moreRows = delta;
    guard.finish();
    // The holder is empty when no rows were requested, and the caller's pointer then stays null.
    if (rows != nullptr && holder) *rows = holder.release();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_collapseRow(ULONG keySize, BYTE* instanceKey, ULONG* rowCount) {
  constexpr const char* function = "CDbTable::AS_collapseRow";
  try {
    if (keySize == 0 || instanceKey == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"Instance key is empty");
    TableGuard guard(notifications_);
    if (rowCount != nullptr) *rowCount = 0;
    const HRESULT loaded = loadTable(true);
    if (FAILED(loaded)) VESK_HERE(function).raise(loaded);
    const Iterator position = rowSet_->find(InstanceKey(instanceKey, keySize), true);
    if (atEnd(position)) {
      guard.finish();
      return MAPI_E_NOT_FOUND;
    }
    const DbTableRow::TableRowPtr header = *position;
    // The difference is taken the other way round than in AS_expandRow, because the count can fall
    // here and the type is unsigned. A leaf or an already collapsed header reports 0 and S_OK.
    const ULONG before = rowSet_->getVisibleRowCount();
    if (isHeader(*header) && header->rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY)) {
      // The cursor is not moved, so it may now stand on a hidden row. The next AS_seekRow or
      // AS_queryRows that starts there brings it to a visible one through moveToVisibleRow.
      header->rowType = static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY);
    }
    if (rowCount != nullptr) *rowCount = before - rowSet_->getVisibleRowCount();
    guard.finish();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}
