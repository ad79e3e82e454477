// The collapse state of CDbTable: which headers are expanded and where the client
// stands, as a self-contained little-endian blob.
//
//   0   u32 n, the number of records
//   4   position: 16-byte object GUID, u32 instance, u32 depth
//   28  n records: 16-byte object GUID of a leaf row, u32 instance, u32 depth of the
//       deepest expanded header above it
//
// Header rows are renumbered on every load, so each expanded chain of headers is named
// by a leaf row below it (object and instance survive a reload) and the depth down to
// which the headers above that leaf were expanded.

#include <cstring>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "common/SizeCast.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using DbTableRowSetIterators::Position;

// The header is the 4-byte count plus a position laid out like one record: 4 + 24 = 28. A state
// with two expanded chains therefore takes 28 + 24 * 2 = 76 bytes. Both constants are 64 bits
// wide, so the size sums below are done in 64 bits.
constexpr std::uint64_t kHeaderSize = 28;
constexpr std::uint64_t kRecordSize = 24;

struct CollapseStateRecord {
  GUID object{};
  ULONG instance = 0;
  ULONG depth = 0;
};

bool isExpandedHeader(const DbTableRow::TableRow& row) {
  return row.rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY);
}

// Takes the pointer by reference and leaves it behind the bytes written, so successive calls lay
// fields end to end. The shifts fix the byte order whatever the host uses: 0x00000102 goes out as
// 02 01 00 00.
void putU32(BYTE*& out, ULONG value) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<BYTE>(value >> (8 * i));
}
// The bytes are widened to ULONG before the shift, so a high bit in in[3] is not shifted into the
// sign of an int.
ULONG getU32(const BYTE* in) {
  return ULONG{in[0]} | (ULONG{in[1]} << 8) | (ULONG{in[2]} << 16) | (ULONG{in[3]} << 24);
}
// Moves the pointer by 16 + 4 + 4 bytes, which must stay equal to kRecordSize. AS_getCollapseState
// compares the final offset with the size it allocated.
void putRecord(BYTE*& out, const CollapseStateRecord& record) {
  std::memcpy(out, &record.object, sizeof(GUID));
  out += sizeof(GUID);
  putU32(out, record.instance);
  putU32(out, record.depth);
}
// Reads at the offsets putRecord writes. The caller must have made sure that 24 bytes can be read
// from here.
CollapseStateRecord getRecord(const BYTE* in) {
  CollapseStateRecord record;
  std::memcpy(&record.object, in, sizeof(GUID));
  record.instance = getU32(in + 16);
  record.depth = getU32(in + 20);
  return record;
}

// The first leaf of the content that holds the row, as GUID and instance.
void firstLeafOfContent(const DbTableRow::TableRow& row, CollapseStateRecord& record, const char* function) {
  // The key comes from the row's owner, so a collapsed header can be named without walking its
  // hidden rows.
  const InstanceKey first = row.ownerFirstKey();
  if (first.isEmpty()) {
    VESK_HERE(function).raise(MAPI_E_CORRUPT_STORE, L"Arrived at empty category while searching for leaf row");
  }
  first.decompose(record.object, record.instance);
}

}  // namespace

HRESULT CDbTable::AS_getCollapseState(ULONG keySize, BYTE* instanceKey, ULONG* stateSize, BYTE** state) {
  constexpr const char* function = "CDbTable::AS_getCollapseState";
  try {
    if (instanceKey == nullptr || stateSize == nullptr || state == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    const HRESULT loaded = loadTable(true);
    if (FAILED(loaded)) VESK_HERE(function).raise(loaded);
    std::vector<CollapseStateRecord> records;
    Iterator position = rowSet_->begin();
    // A pass of this loop either skips one row or turns one unbroken run of expanded headers into
    // one record. The row that ends a run is not an expanded header, so the next pass steps over
    // it.
    while (position.position() != Position::AtEnd) {
      if (!isExpandedHeader(**position)) {
        position.increment();
        continue;
      }
      std::int32_t chainDepth = (*position)->depth;
      // Follows the headers down and keeps the depth of the last one. Headers at depth 0 and 1
      // above a leaf at depth 2 give one record: that leaf, with depth 1.
      while (position.position() != Position::AtEnd && isExpandedHeader(**position)) {
        const std::int32_t depth = (*position)->depth;
        // A shallower header here means that the one before it was expanded but had no rows, and
        // then no leaf can name it. The first pass compares the header with itself and passes.
        if (depth < chainDepth) {
          VESK_HERE(function).raiseFormatted(MAPI_E_CORRUPT_STORE,
                                             "Arrived at row of depth %d while searching for leaf row at depth > %d",
                                             depth, chainDepth);
        }
        chainDepth = depth;
        position.increment();
      }
      if (position.position() == Position::AtEnd) {
        VESK_HERE(function).raise(MAPI_E_CORRUPT_STORE, L"Arrived at table end while searching for leaf row");
      }
      const DbTableRow::TableRowPtr reached = *position;
      CollapseStateRecord record;
      if (reached->rowType == static_cast<std::int32_t>(TBL_LEAF_ROW)) {
        record.object = reached->objectId;
        record.instance = static_cast<ULONG>(reached->instance);
      } else if (reached->rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY)) {
        firstLeafOfContent(*reached, record, function);
      } else {
        VESK_HERE(function).raiseFormatted(MAPI_E_CORRUPT_STORE, "Invalid row type: %d", reached->rowType);
      }
      record.depth = static_cast<ULONG>(chainDepth);
      records.push_back(record);
    }
    // Keeps its default values when the key is not valid or its row is not found. The call still
    // succeeds, and the expanded chains are stored.
    CollapseStateRecord where;
    const InstanceKey key(instanceKey, keySize);
    const Iterator found = key.isValid() ? rowSet_->find(key, true) : rowSet_->end();
    if (found.position() != Position::AtEnd) {
      // The row may be a header, whose own key would not outlast a reload. The leaf plus the row's
      // depth lets AS_setCollapseState climb back from the leaf to that header.
      firstLeafOfContent(**found, where, function);
      where.depth = static_cast<ULONG>((*found)->depth);
    }
    const auto size = size_cast<ULONG>(kHeaderSize + kRecordSize * records.size());
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (buffer == nullptr) {
      VESK_HERE(function).raiseFormatted(E_OUTOFMEMORY, "Cannot allocate buffer of size %d", size);
    }
    BYTE* out = buffer;
    putU32(out, size_cast<ULONG>(records.size()));
    putRecord(out, where);
    for (const CollapseStateRecord& record : records) putRecord(out, record);
    const auto written = static_cast<ULONG>(out - buffer);
    // No holder owns the buffer, so it has to be freed by hand before the raise.
    if (written != size) {
      CoTaskMemFree(buffer);
      VESK_HERE(function).raiseFormatted(
          MAPI_E_CORRUPT_DATA, "Output pointer mismatch: outPtr is at offset %d, should be at %d", written, size);
    }
    guard.finish();
    *stateSize = size;
    *state = buffer;
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_setCollapseState(ULONG stateSize, BYTE* state, ULONG* bookmark) {
  constexpr const char* function = "CDbTable::AS_setCollapseState";
  try {
    if (state == nullptr || bookmark == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    const HRESULT loaded = loadTable(true);
    if (FAILED(loaded)) VESK_HERE(function).raise(loaded);
    // The count itself takes 4 bytes, so this test must come before it is read.
    if (stateSize < 4) {
      VESK_HERE(function).raiseFormatted(MAPI_E_UNABLE_TO_COMPLETE, "collapse data size %d is too small", stateSize);
    }
    const ULONG count = getU32(state);
    // In 64 bits: a record count whose size wraps in 32 bits must not pass the check.
    const std::uint64_t expected = kHeaderSize + kRecordSize * count;
    // The size must match exactly: a count of 1 asks for 52 bytes, and 51 or 53 are refused. The
    // later reads rely on this, and since it runs before collapseAll, a bad blob leaves the
    // expanded headers as they are.
    if (expected != stateSize) {
      VESK_HERE(function).raiseFormatted(MAPI_E_UNABLE_TO_COMPLETE,
                                         "Invalid size of collapse data: expected=%d (record count=%d), actual=%d",
                                         expected, count, stateSize);
    }
    // The records name expanded chains alone, so without this reset a header that is open now but
    // absent from the blob would stay open.
    rowSet_->collapseAll();
    for (ULONG i = 0; i < count; ++i) {
      const CollapseStateRecord record = getRecord(state + kHeaderSize + kRecordSize * i);
      const Iterator found = rowSet_->find(InstanceKey(record.object, record.instance), false);
      // A leaf that has gone since the state was taken is skipped, and the other chains are still
      // restored.
      if (found.position() != Position::AtEnd) (*found)->expandUpTo(static_cast<std::int32_t>(record.depth));
    }
    const CollapseStateRecord where = getRecord(state + 4);
    ULONG result = BOOKMARK_BEGINNING;
    Iterator position = rowSet_->find(InstanceKey(where.object, where.instance), true);
    if (position.position() != Position::AtEnd) {
      const ULONG id = nextBookmark_++;
      // Opens the headers down to the stored depth, then walks back from the leaf to the nearest
      // row no deeper than that. With a stored depth of 1 and a leaf at depth 2, the walk stops at
      // the depth 1 header.
      const auto depth = static_cast<std::int32_t>(where.depth);
      (*position)->expandUpTo(depth);
      while (position.position() != Position::BeforeBegin && (*position)->depth > depth) position.decrement();
      // If the walk ran off the front, the client gets BOOKMARK_BEGINNING, as it does when the
      // leaf is not found.
      if (position.position() != Position::BeforeBegin) {
        rowSet_->setBookmarkAtEdges(position, id);
        result = id;
      }
    }
    *bookmark = result;
    guard.finish();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}
