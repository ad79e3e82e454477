#pragma once
// The search criteria of a search folder: the record that the folder keeps in its
// property PR_NAMED_SEARCH_CRITERIA, flattened, and the loader and writer of that form.
//
// The flattened format belongs to the search engine; until it is installed the loader
// and the writer answer E_NOTIMPL. A loaded record and everything hanging from it is one
// allocation chain of the task-memory MAPI allocators: freeing the record frees it all.

#include <cstddef>
#include <memory>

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
  GUID* folderIds;
  ULONG searchState;
};

// The flattened form of the criteria.
class SearchCriteriaCodec {
 public:
  virtual ~SearchCriteriaCodec() = default;
  // A new record chain made from the bytes; failures raise.
  virtual SearchCriteria* read(const BYTE* bytes, ULONG size) = 0;
  virtual std::size_t getSize(const SearchCriteria& criteria) = 0;
  // Writes the criteria at buffer and answers the end of what it wrote.
  virtual BYTE* write(BYTE* buffer, const SearchCriteria& criteria) = 0;

  // The codec in use (none: E_NOTIMPL); answers the one it replaces.
  static std::shared_ptr<SearchCriteriaCodec> install(std::shared_ptr<SearchCriteriaCodec> codec);
  static std::shared_ptr<SearchCriteriaCodec> current();
};

namespace SearchCriteriaLoader {
// The stored criteria of the folder, read on a read transaction of the accessor:
// MAPI_E_NOT_INITIALIZED ("PR_NAMED_SEARCH_CRITERIA not found") when it has none,
// MAPI_E_INVALID_TYPE for a value that is not binary, E_POINTER for a null out; other
// failures as the common handler translates them.
HRESULT load(DbAccessor& accessor, const Guid& folderId, const Guid& storeId, SearchCriteria** out) noexcept;
// A zero-filled record as a new chain.
SearchCriteria* makeEmpty();
void free(SearchCriteria* criteria) noexcept;
}  // namespace SearchCriteriaLoader

namespace SearchCriteriaWriter {
std::size_t getSize(const SearchCriteria& criteria);
BYTE* write(BYTE* buffer, const SearchCriteria& criteria);
}  // namespace SearchCriteriaWriter

namespace DbUtilities {
// The search cannot run the restriction: it would make a statement too complex.
class TooComplexException : public HResultException {
 public:
  using HResultException::HResultException;
};
}  // namespace DbUtilities
