#pragma once
// The program's resources: named blocks of data that the build links into the program
// (cmake/Resources.cmake generates a source per file that registers its bytes at
// start-up). FindResource, SizeofResource, LoadResource, LockResource and
// EnumResourceNames answer as their Windows namesakes do over that table. A resource is
// named by text or by an integer (MAKEINTRESOURCE), and so is its type; names compare
// without regard to case. The program is one module here, so every module handle
// (null included) reaches the same table.

#include <cstddef>
#include <cstdint>

#include "platform/module/Module.h"
#include "platform/wintypes.h"

struct ResourceEntry;
using HRSRC = const ResourceEntry*;
using HGLOBAL = const void*;

inline LPCWSTR MAKEINTRESOURCEW(WORD id) noexcept { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) noexcept { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }

inline constexpr WORD RT_RCDATA_ID = 10;
inline const LPCWSTR RT_RCDATA = MAKEINTRESOURCEW(RT_RCDATA_ID);

// Null with ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) noexcept;
// 0 with ERROR_INVALID_HANDLE for a null resource.
DWORD SizeofResource(HMODULE module, HRSRC resource) noexcept;
HGLOBAL LoadResource(HMODULE module, HRSRC resource) noexcept;
// The bytes, valid for the life of the process.
LPVOID LockResource(HGLOBAL data) noexcept;

// Called for each name of a type: named resources first, in the alphabetical order of
// their upper-case names (the name passed is that upper-case form), then the integer
// ones in ascending order. Returning FALSE stops the enumeration, which then answers
// FALSE with ERROR_RESOURCE_ENUM_USER_STOP.
using ENUMRESNAMEPROCW = BOOL (*)(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);
BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param);

namespace vesk::resources {

// Adds a resource of the program; the bytes must stay valid for the life of the
// process. A later resource of the same type and name replaces the earlier one.
void add(LPCWSTR type, LPCWSTR name, const void* data, std::size_t size);

// The registration the build's generated sources make at start-up.
struct Registration {
  Registration(WORD type, const char16_t* name, const unsigned char* data, std::size_t size) {
    add(MAKEINTRESOURCEW(type), name, data, size);
  }
};

}  // namespace vesk::resources
