/*
 * Checks names and defines their order, on which ElementNameOrder is built, so a container sorted
 * by it treats names that differ only in case as duplicates.
 */
#include "platform/storage/ElementName.h"

#include <unicode/uchar.h>

#include "platform/hresults.h"
#include "platform/storage/Format.h"

namespace compoundFile {

HRESULT parseElementName(const OLECHAR* name, std::u16string& out) {
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  const std::u16string_view text{name};
  if (text.empty() || text.size() > kMaxNameLength) return STG_E_INVALIDNAME;
  if (text.find_first_of(u"/\\:!") != std::u16string_view::npos) return STG_E_INVALIDNAME;
  // Written only on success; a rejected name leaves out as it was.
  out.assign(text);
  return S_OK;
}

int compareElementNames(std::u16string_view a, std::u16string_view b) noexcept {
  // From here on the lengths are equal, so one index serves both strings.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    // Surrogates map to themselves, so each unit can be upper-cased on its own.
    const UChar32 x = u_toupper(a[i]);
    const UChar32 y = u_toupper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace compoundFile
