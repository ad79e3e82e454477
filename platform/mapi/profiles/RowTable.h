#pragma once
// A table over rows taken when it was made, with columns, a restriction, a cursor and
// rows handed out in MAPI memory: the row set and every row's values are separate
// MAPIAllocateBuffer blocks, freed row by row and then the set.
//
// Restrictions: RES_AND, RES_OR, RES_NOT, RES_EXIST and RES_PROPERTY (every relational
// operator but RELOP_RE; texts compare without regard to case in the ASCII range,
// binaries bytewise, integers as signed numbers); others give MAPI_E_TOO_COMPLEX.

#include <vector>

#include "platform/mapi/profiles/MapiObject.h"
#include "platform/mapi/profiles/ProfileStore.h"

namespace mapiProfiles {

class RowTable final : public MapiObject<IMAPITable> {
 public:
  // The columns are those of the first row until SetColumns.
  explicit RowTable(std::vector<StoredProps> rows);

  HRESULT Advise(ULONG eventMask, IMAPIAdviseSink* sink, ULONG_PTR* connection) override;
  HRESULT Unadvise(ULONG_PTR connection) override;
  HRESULT GetStatus(ULONG* tableStatus, ULONG* tableType) override;
  HRESULT SetColumns(LPSPropTagArray columns, ULONG flags) override;
  HRESULT QueryColumns(ULONG flags, LPSPropTagArray* columns) override;
  HRESULT GetRowCount(ULONG flags, ULONG* count) override;
  HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) override;
  HRESULT SeekRowApprox(ULONG numerator, ULONG denominator) override;
  HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override;
  // Moves the cursor to the first matching row from the origin (BOOKMARK_BEGINNING,
  // BOOKMARK_CURRENT or BOOKMARK_END; backwards with DIR_BACKWARD); MAPI_E_NOT_FOUND
  // leaves it where it was.
  HRESULT FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) override;
  // A null restriction shows every row again; the cursor goes to the beginning.
  HRESULT Restrict(LPSRestriction restriction, ULONG flags) override;
  HRESULT CreateBookmark(BOOKMARK* position) override;
  HRESULT FreeBookmark(BOOKMARK position) override;
  HRESULT SortTable(LPSSortOrderSet sortCriteria, ULONG flags) override;
  HRESULT QuerySortOrder(LPSSortOrderSet* sortCriteria) override;
  // Up to rowCount rows forward from the cursor (backwards for a negative count); no
  // rows left gives an empty set.
  HRESULT QueryRows(LONG rowCount, ULONG flags, LPSRowSet* rows) override;
  HRESULT Abort() override;
  HRESULT ExpandRow(ULONG instanceKeySize, LPBYTE instanceKey, ULONG rowCount, ULONG flags, LPSRowSet* rows,
                    ULONG* moreRows) override;
  HRESULT CollapseRow(ULONG instanceKeySize, LPBYTE instanceKey, ULONG flags, ULONG* rowCount) override;
  HRESULT WaitForCompletion(ULONG flags, ULONG timeout, ULONG* tableStatus) override;
  HRESULT GetCollapseState(ULONG flags, ULONG instanceKeySize, LPBYTE instanceKey, ULONG* stateSize,
                           LPBYTE* state) override;
  HRESULT SetCollapseState(ULONG flags, ULONG stateSize, LPBYTE state, BOOKMARK* location) override;

 private:
  // Whether the row matches; MAPI_E_TOO_COMPLEX (or E_INVALIDARG) for a restriction
  // this table cannot evaluate.
  HRESULT matches(const StoredProps& row, const SRestriction& restriction, bool& result, int depth) const;
  HRESULT checkRestriction(const SRestriction& restriction) const;

  std::mutex mutex_;
  const std::vector<StoredProps> all_;
  std::vector<std::size_t> visible_;  // guarded by mutex_
  std::vector<ULONG> columns_;        // guarded by mutex_
  std::size_t cursor_ = 0;            // guarded by mutex_
};

}  // namespace mapiProfiles
