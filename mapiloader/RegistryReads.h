#pragma once
// Bounded registry reads of the MAPI library locator: each opens its key, reads one
// value into a buffer of a fixed size and closes the key again. A value that is
// missing, larger than the buffer or of another type reads as nothing.

#include <optional>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

namespace mapiLoader::detail {

struct StringValue {
  DWORD type;  // REG_SZ or REG_EXPAND_SZ
  std::wstring text;
};

// A REG_SZ or REG_EXPAND_SZ value of at most maxBytes bytes (the name empty for the
// default value), cut at its first terminator.
std::optional<StringValue> readString(HKEY root, const std::wstring& keyPath, const std::wstring& name, DWORD maxBytes);

// The type of a value of at most maxBytes bytes, whatever it is; nothing when it
// cannot be read.
std::optional<DWORD> valueType(HKEY root, const std::wstring& keyPath, const std::wstring& name, DWORD maxBytes);

// The strings of a REG_MULTI_SZ value of at most maxBytes bytes.
std::optional<std::vector<std::wstring>> readMultiString(HKEY root, const std::wstring& keyPath,
                                                         const std::wstring& name, DWORD maxBytes);

// A REG_DWORD value.
std::optional<DWORD> readDword(HKEY root, const std::wstring& keyPath, const std::wstring& name);

// REG_EXPAND_SZ text expanded into at most maxChars characters with the terminator
// (nothing when it does not fit); REG_SZ text unchanged.
std::optional<std::wstring> expandedText(const StringValue& value, DWORD maxChars);

}  // namespace mapiLoader::detail
