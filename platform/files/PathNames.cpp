/*
 * Tells whether a name can serve as a single path component.
 */
#include "platform/files/PathNames.h"

namespace vesk::files {

bool isPlainName(std::wstring_view name) noexcept {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The explicit length 3 keeps the NUL in the searched set.
  return name.find_first_of(std::wstring_view(L"/\\\0", 3)) == std::wstring_view::npos;
}

}  // namespace vesk::files
