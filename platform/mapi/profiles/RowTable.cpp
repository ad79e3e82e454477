/*
 * Serves a fixed set of property rows as a MAPI table that callers can filter, walk and copy out.
 * The rows in all_ never change after construction; visible_ lists the indices that pass the
 * current restriction, and cursor_ is a position within visible_, from 0 up to its size. Restrict
 * rebuilds visible_, the seek and find calls move cursor_, and QueryRows copies rows from there
 * using the tags in columns_. Restrictions are evaluated recursively by matches, which needs no
 * lock because it reads nothing but its arguments. The mutex guards visible_, columns_ and
 * cursor_.
 */
#include "platform/mapi/profiles/RowTable.h"

#include <algorithm>
#include <cstddef>

#include "platform/com/TaskMemoryChain.h"
#include "platform/mapi/profiles/ProfileSection.h"

namespace mapiProfiles {
namespace {

// Bounds the recursion in matches, so a deeply nested restriction cannot exhaust the stack. The
// root is depth 0, so a condition 64 levels below it still passes and one at 65 is refused.
constexpr int kMaxDepth = 64;

// Folds A to Z only and independently of the locale: "Inbox" equals "INBOX", while accented
// letters that differ in case stay different.
std::wstring folded(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// <0, 0, >0 as a is below, equal to or above b; both of the restriction's type.
int compare(const StoredProp& a, const StoredProp& b) {
  const ULONG type = PROP_TYPE(b.tag);
  if (type == PT_STRING8 || type == PT_UNICODE) return folded(storedText(a)).compare(folded(storedText(b)));
  // The lengths are checked before the bytes are indexed; a value of another length falls through
  // to the bytewise order. Assembling a signed number matters: FF FF FF FF is -1 and sorts below
  // 0, which a bytewise comparison would reverse.
  if (type == PT_LONG && a.bytes.size() == 4 && b.bytes.size() == 4) {
    const auto value = [](const StoredProp& p) {
      return static_cast<LONG>(static_cast<ULONG>(p.bytes[0]) | static_cast<ULONG>(p.bytes[1]) << 8 |
                               static_cast<ULONG>(p.bytes[2]) << 16 | static_cast<ULONG>(p.bytes[3]) << 24);
    };
    return value(a) < value(b) ? -1 : value(a) > value(b) ? 1 : 0;
  }
  // A prefix sorts below the longer value, so 01 is below 01 00.
  if (std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end())) return -1;
  return a.bytes == b.bytes ? 0 : 1;
}

bool holds(ULONG relop, int order) {
  switch (relop) {
    case RELOP_LT: return order < 0;
    case RELOP_LE: return order <= 0;
    case RELOP_GT: return order > 0;
    case RELOP_GE: return order >= 0;
    case RELOP_EQ: return order == 0;
    // Stands for RELOP_NE, since matches refuses larger operators before calling here.
    default: return order != 0;
  }
}

// Releases the first count rows' values, then the set. The order matters because the pointers to
// the values live inside the set.
HRESULT freeRows(SRowSet* rows, ULONG count) {
  for (ULONG i = 0; i < count; ++i) taskMemFreeBuffer(rows->aRow[i].lpProps);
  taskMemFreeBuffer(rows);
  return S_OK;
}

}  // namespace

RowTable::RowTable(std::vector<StoredProps> rows) : all_(std::move(rows)) {
  for (std::size_t i = 0; i < all_.size(); ++i) visible_.push_back(i);
  if (!all_.empty())
    for (const StoredProp& prop : all_.front()) columns_.push_back(prop.tag);
}

// Evaluates against an empty row purely for the error code. Without this a malformed restriction
// would go unnoticed when there are no rows to test.
HRESULT RowTable::checkRestriction(const SRestriction& restriction) const {
  bool ignored = false;
  return matches({}, restriction, ignored, 0);
}

HRESULT RowTable::matches(const StoredProps& row, const SRestriction& restriction, bool& result, int depth) const {
  if (depth > kMaxDepth) return MAPI_E_TOO_COMPLEX;
  switch (restriction.rt) {
    case RES_AND:
    case RES_OR: {
      const SAndRestriction& list = restriction.res.resAnd;
      if (list.cRes != 0 && list.lpRes == nullptr) return E_INVALIDARG;
      const bool isAnd = restriction.rt == RES_AND;
      // Starts from the neutral value, so an AND without conditions matches and an OR without
      // conditions does not.
      result = isAnd;
      for (ULONG i = 0; i < list.cRes; ++i) {
        bool part = false;
        if (const HRESULT hr = matches(row, list.lpRes[i], part, depth + 1); FAILED(hr)) return hr;
        // There is no early exit once the result is settled: an invalid later condition must still
        // be reported, which checkRestriction relies on.
        if (isAnd)
          result = result && part;
        else
          result = result || part;
      }
      return S_OK;
    }
    case RES_NOT: {
      if (restriction.res.resNot.lpRes == nullptr) return E_INVALIDARG;
      bool inner = false;
      if (const HRESULT hr = matches(row, *restriction.res.resNot.lpRes, inner, depth + 1); FAILED(hr)) return hr;
      result = !inner;
      return S_OK;
    }
    case RES_EXIST: result = findProp(row, restriction.res.resExist.ulPropTag).has_value(); return S_OK;
    case RES_PROPERTY: {
      const SPropertyRestriction& property = restriction.res.resProperty;
      if (property.lpProp == nullptr || property.relop > RELOP_NE)
        return property.lpProp ? MAPI_E_TOO_COMPLEX : E_INVALIDARG;
      // compare takes the type from the wanted value alone, so the two tags must agree; even
      // PT_STRING8 against PT_UNICODE is refused.
      if (PROP_TYPE(property.ulPropTag) != PROP_TYPE(property.lpProp->ulPropTag)) return E_INVALIDARG;
      StoredProp wanted;
      // Converted before the row is looked at, so an unsupported type is reported even for a row
      // lacking the property.
      if (const HRESULT hr = toStored(*property.lpProp, wanted); FAILED(hr)) return hr;
      const auto value = findProp(row, property.ulPropTag);
      // A missing property fails every operator, RELOP_NE included. A RES_NOT around RELOP_EQ, by
      // contrast, does match such a row.
      result = value.has_value() && holds(property.relop, compare(*value, wanted));
      return S_OK;
    }
    default: return MAPI_E_TOO_COMPLEX;
  }
}

HRESULT RowTable::Advise(ULONG, IMAPIAdviseSink*, ULONG_PTR*) { return MAPI_E_NO_SUPPORT; }
HRESULT RowTable::Unadvise(ULONG_PTR) { return MAPI_E_NO_SUPPORT; }

HRESULT RowTable::GetStatus(ULONG* tableStatus, ULONG* tableType) {
  if (tableStatus == nullptr || tableType == nullptr) return E_INVALIDARG;
  *tableStatus = 0;  // TBLSTAT_COMPLETE
  *tableType = 1;    // TBLTYPE_SNAPSHOT
  return S_OK;
}

HRESULT RowTable::SetColumns(LPSPropTagArray columns, ULONG flags) {
  if (columns == nullptr || columns->cValues == 0) return E_INVALIDARG;
  std::lock_guard guard(mutex_);
  columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
  return S_OK;
}

HRESULT RowTable::QueryColumns(ULONG flags, LPSPropTagArray* columns) {
  if (columns == nullptr) return E_INVALIDARG;
  std::lock_guard guard(mutex_);
  void* memory = nullptr;
  const auto size = static_cast<ULONG>(offsetof(SPropTagArray, aulPropTag) + sizeof(ULONG) * (columns_.size() + 1));
  if (const HRESULT hr = taskMemAllocateBuffer(size, &memory); FAILED(hr)) return hr;
  auto* list = static_cast<SPropTagArray*>(memory);
  list->cValues = static_cast<ULONG>(columns_.size());
  std::copy(columns_.begin(), columns_.end(), list->aulPropTag);
  *columns = list;
  return S_OK;
}

HRESULT RowTable::GetRowCount(ULONG flags, ULONG* count) {
  if (count == nullptr) return E_INVALIDARG;
  std::lock_guard guard(mutex_);
  *count = static_cast<ULONG>(visible_.size());
  return S_OK;
}

HRESULT RowTable::SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) {
  std::lock_guard guard(mutex_);
  long long start = 0;
  if (origin == BOOKMARK_CURRENT)
    start = static_cast<long long>(cursor_);
  else if (origin == BOOKMARK_END)
    start = static_cast<long long>(visible_.size());
  else if (origin != BOOKMARK_BEGINNING)
    return MAPI_E_INVALID_BOOKMARK;
  // Clamped to the table, with rowsSought reporting the distance really moved: with 10 rows and
  // the cursor at 8, asking for 5 stops at 10 and reports 2. The sum is 64-bit, so extreme counts
  // do not overflow.
  const long long target = std::clamp<long long>(start + rowCount, 0, static_cast<long long>(visible_.size()));
  cursor_ = static_cast<std::size_t>(target);
  if (rowsSought != nullptr) *rowsSought = static_cast<LONG>(target - start);
  return S_OK;
}

HRESULT RowTable::SeekRowApprox(ULONG numerator, ULONG denominator) {
  if (denominator == 0) return E_INVALIDARG;
  std::lock_guard guard(mutex_);
  // Multiplies in 64 bits before dividing, rounding down: 1/3 of 10 rows gives position 3.
  // Fractions above one stop at the end.
  cursor_ = static_cast<std::size_t>(std::min<unsigned long long>(
      visible_.size(), static_cast<unsigned long long>(visible_.size()) * numerator / denominator));
  return S_OK;
}

// Gives the position as a fraction that SeekRowApprox maps back to the same row while visible_ is
// unchanged. An empty table gives 0/1, keeping the denominator valid.
HRESULT RowTable::QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) {
  if (row == nullptr || numerator == nullptr || denominator == nullptr) return E_INVALIDARG;
  std::lock_guard guard(mutex_);
  *row = static_cast<ULONG>(cursor_);
  *numerator = static_cast<ULONG>(cursor_);
  *denominator = static_cast<ULONG>(std::max<std::size_t>(visible_.size(), 1));
  return S_OK;
}

HRESULT RowTable::FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) {
  if (restriction == nullptr) return E_INVALIDARG;
  if (flags & ~DIR_BACKWARD) return MAPI_E_UNKNOWN_FLAGS;
  if (const HRESULT hr = checkRestriction(*restriction); FAILED(hr)) return hr;
  std::lock_guard guard(mutex_);
  long long position = 0;
  if (origin == BOOKMARK_CURRENT)
    position = static_cast<long long>(cursor_);
  else if (origin == BOOKMARK_END)
    position = static_cast<long long>(visible_.size());
  else if (origin != BOOKMARK_BEGINNING)
    return MAPI_E_INVALID_BOOKMARK;
  const bool backward = flags & DIR_BACKWARD;
  // Forward search includes the row at the starting position, backward search begins just before
  // it: from 4 it tests 4, 5 and on, or 3 down to 0. To find the next match, a caller must first
  // step past the current one.
  for (long long i = backward ? position - 1 : position; i >= 0 && i < static_cast<long long>(visible_.size());
       i += backward ? -1 : 1) {
    bool found = false;
    if (const HRESULT hr = matches(all_[visible_[static_cast<std::size_t>(i)]], *restriction, found, 0); FAILED(hr))
      return hr;
    if (found) {
      cursor_ = static_cast<std::size_t>(i);
      return S_OK;
    }
  }
  return MAPI_E_NOT_FOUND;
}

HRESULT RowTable::Restrict(LPSRestriction restriction, ULONG flags) {
  if (restriction != nullptr)
    if (const HRESULT hr = checkRestriction(*restriction); FAILED(hr)) return hr;
  // Built aside from all_, not from visible_, so a new restriction replaces the previous one and a
  // failure leaves the table as it was.
  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < all_.size(); ++i) {
    bool found = true;
    if (restriction != nullptr)
      if (const HRESULT hr = matches(all_[i], *restriction, found, 0); FAILED(hr)) return hr;
    if (found) visible.push_back(i);
  }
  std::lock_guard guard(mutex_);
  visible_ = std::move(visible);
  // The old position might lie beyond the end of the new list.
  cursor_ = 0;
  return S_OK;
}

HRESULT RowTable::CreateBookmark(BOOKMARK*) { return MAPI_E_NO_SUPPORT; }
HRESULT RowTable::FreeBookmark(BOOKMARK) { return MAPI_E_NO_SUPPORT; }
HRESULT RowTable::SortTable(LPSSortOrderSet, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT RowTable::QuerySortOrder(LPSSortOrderSet*) { return MAPI_E_NO_SUPPORT; }

HRESULT RowTable::QueryRows(LONG rowCount, ULONG flags, LPSRowSet* rows) {
  if (rows == nullptr || rowCount == 0) return E_INVALIDARG;
  *rows = nullptr;
  std::lock_guard guard(mutex_);
  // Holds positions in visible_, not indices into all_.
  std::vector<std::size_t> taken;
  if (rowCount > 0) {
    while (taken.size() < static_cast<std::size_t>(rowCount) && cursor_ + taken.size() < visible_.size())
      taken.push_back(cursor_ + taken.size());
  } else {
    // Rows read backwards are still returned in table order: with the cursor at 5 and a count of
    // -2, positions 3 and 4 are taken and the cursor ends at 3. Widening before the negation keeps
    // the lowest LONG from overflowing.
    for (std::size_t i = cursor_; i > 0 && taken.size() < static_cast<std::size_t>(-static_cast<long long>(rowCount));
         --i)
      taken.insert(taken.begin(), i - 1);
  }
  void* memory = nullptr;
  const auto size = static_cast<ULONG>(offsetof(SRowSet, aRow) + sizeof(SRow) * (taken.size() + 1));
  if (const HRESULT hr = taskMemAllocateBuffer(size, &memory); FAILED(hr)) return hr;
  auto* set = static_cast<SRowSet*>(memory);
  // Counts finished rows only, rising after makeValues succeeds, so that on failure freeRows
  // touches no unfilled entry.
  set->cRows = 0;
  for (std::size_t position : taken) {
    SRow& row = set->aRow[set->cRows];
    row = SRow{};
    ULONG missing = 0;
    if (const HRESULT hr = makeValues(all_[visible_[position]], columns_, MAPI_UNICODE, &row.lpProps, missing);
        FAILED(hr))
      return freeRows(set, set->cRows), hr;
    row.cValues = static_cast<ULONG>(columns_.size());
    ++set->cRows;
  }
  // The cursor moves only once the whole set is built, so a failed call can be repeated from the
  // same place.
  if (rowCount > 0)
    cursor_ += taken.size();
  else
    cursor_ -= taken.size();
  *rows = set;
  return S_OK;
}

HRESULT RowTable::Abort() { return S_OK; }
HRESULT RowTable::ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT RowTable::CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }

// Returns at once, as no call leaves work running; unlike in GetStatus, the status pointer may be
// null.
HRESULT RowTable::WaitForCompletion(ULONG, ULONG, ULONG* tableStatus) {
  if (tableStatus != nullptr) *tableStatus = 0;
  return S_OK;
}

HRESULT RowTable::GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) { return MAPI_E_NO_SUPPORT; }
HRESULT RowTable::SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) { return MAPI_E_NO_SUPPORT; }

}  // namespace mapiProfiles
