#pragma once
// Profile names come from clients and become folder names below the data root. One check,
// run before any file of a profile is touched: a name must be one plain folder name.

#include <string>

#include "platform/wintypes.h"

// Raises E_INVALIDARG ("Invalid profile name") for an empty name, one holding a
// separator ("/" or "\"), or a zero unit, and for "." and "..".
void checkProfileName(const std::wstring& name, const char* function);
// The same for a client's text (null counts as empty), answered as the name.
std::wstring checkedProfileName(const char16_t* name, const char* function);
std::wstring checkedProfileName(const wchar_t* name, const char* function);
