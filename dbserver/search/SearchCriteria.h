#pragma once
// The search criteria of a search folder: the record that the folder keeps in its
// property PR_NAMED_SEARCH_CRITERIA, its flattened byte form, the writer and reader of
// that form and the loader of a folder's stored criteria.
//
// The flattened form is a u32 length followed by the record. All integers are u32
// little-endian without alignment; every pointer is a u32 index into a table seeded with
// null at 0: a pointer met for the first time gets the next index, followed at once by
// what it points to; one met before is its index alone. A loaded record and everything
// hanging from it is one allocation chain of the task-memory MAPI allocators: freeing
// the record frees it all.

#include <cstddef>

#include "common/Guid.h"
#include "common/HResultException.h"
#include "platform/mapi/MapiStructs.h"

class DbAccessor;

inline constexpr ULONG kSearchCriteriaTag = 0xAF140102;
// Bits of searchState.
inline constexpr ULONG kSearchRunning = 0x1;
inline constexpr ULONG kSearchRecursive = 0x4;

struct SearchCriteria {
  _SRestrictionEx* restriction;  // null when none is set
  ULONG folderCount;
  GUID* folderIds;  // null when folderCount is 0
  ULONG searchState;
};

namespace SearchCriteriaWriter {
// The size of the flattened criteria, the length field included; a null record is 8.
// Types outside the format, a pointer reused as another kind of item, a cycle or
// restrictions nested deeper than kMaxRestrictionDepth raise MAPI_E_CORRUPT_DATA.
ULONG getSize(const SearchCriteria* criteria);
// Writes the flattened criteria into a buffer of at least getSize bytes and answers the
// position after the last byte written.
BYTE* write(BYTE* buffer, const SearchCriteria* criteria);
inline ULONG getSize(const SearchCriteria& criteria) { return getSize(&criteria); }
inline BYTE* write(BYTE* buffer, const SearchCriteria& criteria) { return write(buffer, &criteria); }
}  // namespace SearchCriteriaWriter

namespace SearchCriteriaReader {
// Rebuilds the record of the first size bytes at bytes into *out (null for a blob holding
// no record) and answers the position after the last byte read. A blob that is cut short
// or inconsistent raises MAPI_E_CORRUPT_DATA, a failed allocation E_OUTOFMEMORY; then
// nothing stays allocated and *out is left as it was.
const BYTE* read(const BYTE* bytes, ULONG size, SearchCriteria** out);
}  // namespace SearchCriteriaReader

namespace SearchCriteriaLoader {
// The stored criteria of the folder, read on a read transaction of the accessor:
// MAPI_E_NOT_INITIALIZED ("PR_NAMED_SEARCH_CRITERIA not found", a warning) when it has
// none, MAPI_E_INVALID_TYPE for a value that is not binary, E_POINTER for a null out;
// other failures as the common handler translates them.
HRESULT load(DbAccessor& accessor, const Guid& folderId, const Guid& storeId, SearchCriteria** out) noexcept;
// A zero-filled record as a new chain.
SearchCriteria* makeEmpty();
void free(SearchCriteria* criteria) noexcept;
}  // namespace SearchCriteriaLoader

// The failures of the criteria writer and reader.
namespace SearchFolderErrorHandler {
// Memory that cannot be read or written, a blob cut short: MAPI_E_CORRUPT_DATA.
[[noreturn]] void badMemory();
// A failed allocation: E_OUTOFMEMORY.
[[noreturn]] void noMemory();
// An unrecognised restriction or property type or an inconsistent item: MAPI_E_CORRUPT_DATA.
[[noreturn]] void invalidData();
}  // namespace SearchFolderErrorHandler

namespace DbUtilities {
// The search cannot run the restriction: it would make a statement too complex.
class TooComplexException : public HResultException {
 public:
  using HResultException::HResultException;
};
}  // namespace DbUtilities
