#pragma once
// The version resources of files. Linux files carry none, so by default every file
// answers that it has no version (ERROR_RESOURCE_TYPE_NOT_FOUND). A version can be
// given to a file through the registry: the value named by the file's path under
// HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\File Versions, a REG_SZ "major.minor.build.revision".
// Only the fixed file information ("\") can be queried from a version block.

#include <optional>
#include <string>

#include "platform/wintypes.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;

// The size of the file's version block, 0 when it has none; handle receives 0.
DWORD GetFileVersionInfoSizeW(const wchar_t* path, DWORD* handle);
BOOL GetFileVersionInfoW(const wchar_t* path, DWORD handle, DWORD size, void* data);
BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer, UINT* length);

namespace fileversion {

struct FileVersion {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;
};

inline constexpr const wchar_t* kVersionsKey = L"SOFTWARE\\Vesk\\File Versions";

// Gives a file its version, or with nothing takes it away; a Win32 error code.
LONG setFileVersion(const std::wstring& path, const std::optional<FileVersion>& version);
// The version a file has been given.
std::optional<FileVersion> fileVersion(const std::wstring& path);

}  // namespace fileversion
