/*
 * Refuses names that are not one plain folder name, after turning a client's text, null included,
 * into a wide string.
 */
#include "dbserver/server/ProfileNameCheck.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

void checkProfileName(const std::wstring& name, const char* function) {
  // The length 3 keeps the zero in the set, which would otherwise end the literal. "../x" fails by
  // its slash, while "a..b" and "..." pass.
  const bool plain = !name.empty() && name != L"." && name != L".." &&
                     name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
  if (!plain) ErrorLocation{__FILE__, __LINE__, function}.raise(E_INVALIDARG, L"Invalid profile name");
}

std::wstring checkedProfileName(const char16_t* name, const char* function) {
  std::wstring text = name != nullptr ? utf::utf16ToWide(name) : std::wstring();
  checkProfileName(text, function);
  return text;
}

std::wstring checkedProfileName(const wchar_t* name, const char* function) {
  std::wstring text = name != nullptr ? std::wstring(name) : std::wstring();
  checkProfileName(text, function);
  return text;
}
