#pragma once
// Value helpers: each opens its key for the one operation and closes it again, and
// reports a Win32 error as its HRESULT (a missing key or value 0x80070002, a DWORD of
// more than 4 bytes 0x800700EA, a wrong type or malformed string 0x8007000D). The
// writers open an existing key and never create one. String data are UTF-16 in the
// registry and wide text here; environment strings are not expanded.

#include <boost/shared_array.hpp>
#include <string>

#include "platform/registry/Registry.h"

HRESULT getRegistryDword(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD& value);
DWORD getRegistryDwordOr(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD defaultValue);
HRESULT setRegistryDword(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD value);

HRESULT getRegistryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value);
std::wstring getRegistryStringOr(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                                 const std::wstring& defaultValue);

HRESULT getRegistryBinary(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                          boost::shared_array<BYTE>& data, DWORD& length);
HRESULT setRegistryBinary(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, const BYTE* data,
                          DWORD length);

HRESULT deleteRegistryValue(HKEY root, const std::wstring& keyPath, const std::wstring& valueName);

// The 4 bytes stored under a name whatever its type (fewer bytes fill the low end of
// the default); the default when the key or value cannot be read.
DWORD getRegistryDwordAnyType(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                              DWORD defaultValue);
