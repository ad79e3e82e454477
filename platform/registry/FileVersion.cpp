/*
 * Stores file versions as registry text and serves them through the Win32 version calls. A stored
 * text is parsed into four 16-bit numbers, which are packed into a binary block in the caller's
 * memory. Callers ask for the size, fetch the block, then query it. The size and fetch calls each
 * read the registry anew, so a version removed between them makes the fetch fail; the query reads
 * just the caller's block.
 */
#include "platform/registry/FileVersion.h"

#include <cstdio>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace fileversion {
namespace {

// Version block: magic, total size, then the fixed file information.
constexpr DWORD kMagic = 0x52455656;  // "VVER"
// Made of DWORDs throughout, so there is no padding: fixed starts at byte 8 and the block takes 8
// + 52 = 60 bytes.
struct Block {
  DWORD magic;
  DWORD size;
  VS_FIXEDFILEINFO fixed;
};

std::optional<FileVersion> parse(const std::wstring& text) {
  unsigned parts[4];
  wchar_t rest = 0;
  if (std::swscanf(text.c_str(), L"%u.%u.%u.%u%lc", &parts[0], &parts[1], &parts[2], &parts[3], &rest) != 4)
    return std::nullopt;
  // Without this check the casts below would cut 65536 down to 0.
  for (unsigned part : parts)
    if (part > 0xFFFF) return std::nullopt;
  return FileVersion{static_cast<WORD>(parts[0]), static_cast<WORD>(parts[1]), static_cast<WORD>(parts[2]),
                     static_cast<WORD>(parts[3])};
}

Block blockOf(const FileVersion& version) {
  // Zeroed first, so the flags, type and date fields not set below read as 0.
  Block block{};
  block.magic = kMagic;
  block.size = sizeof(Block);
  block.fixed.dwSignature = VS_FFI_SIGNATURE;
  block.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  // The first number of each pair goes into the high half: 16.0 becomes 0x00100000.
  block.fixed.dwFileVersionMS = static_cast<DWORD>(version.major) << 16 | version.minor;
  block.fixed.dwFileVersionLS = static_cast<DWORD>(version.build) << 16 | version.revision;
  block.fixed.dwProductVersionMS = block.fixed.dwFileVersionMS;
  block.fixed.dwProductVersionLS = block.fixed.dwFileVersionLS;
  return block;
}

}  // namespace

LONG setFileVersion(const std::wstring& path, const std::optional<FileVersion>& version) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVersionsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  if (version) {
    const std::wstring text = std::to_wstring(version->major) + L"." + std::to_wstring(version->minor) + L"." +
                              std::to_wstring(version->build) + L"." + std::to_wstring(version->revision);
    // Registry strings are UTF-16, while wchar_t is four bytes wide on Linux.
    const std::u16string data = utf::wideToUtf16(text);
    status = RegSetValueExW(key, path.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
  } else {
    status = RegDeleteValueW(key, path.c_str());
    // Taking away a version that was not set counts as success, so removal can be repeated.
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return status;
}

std::optional<FileVersion> fileVersion(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::u16string data;
  LONG status = RegQueryValueExW(key, path.c_str(), nullptr, &type, nullptr, &size);
  // An odd size cannot be UTF-16; data then stays empty and parse refuses it.
  if (status == ERROR_SUCCESS && type == REG_SZ && size % 2 == 0) {
    data.resize(size / 2);
    status = RegQueryValueExW(key, path.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  }
  RegCloseKey(key);
  // The type is checked again because the value may have been replaced between the two queries.
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  while (!data.empty() && data.back() == u'\0') data.pop_back();
  return parse(utf::utf16ToWide(data));
}

}  // namespace fileversion

DWORD GetFileVersionInfoSizeW(const wchar_t* path, DWORD* handle) {
  if (handle != nullptr) *handle = 0;
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!fileversion::fileVersion(path)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(fileversion::Block);
}

BOOL GetFileVersionInfoW(const wchar_t* path, DWORD handle, DWORD size, void* data) {
  if (path == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto version = fileversion::fileVersion(path);
  if (!version) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (size < sizeof(fileversion::Block)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const fileversion::Block block = fileversion::blockOf(*version);
  // Copied as bytes, so the caller's buffer needs no particular alignment.
  std::memcpy(data, &block, sizeof block);
  return TRUE;
}

// On success buffer points into the caller's block, so it is valid no longer than that block. No
// size is passed in, so the block must be a whole one as filled by GetFileVersionInfoW.
BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer, UINT* length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
  DWORD magic = 0;
  std::memcpy(&magic, block, sizeof magic);
  if (magic != fileversion::kMagic || std::wcscmp(subBlock, L"\\") != 0) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<BYTE*>(static_cast<const BYTE*>(block) + offsetof(fileversion::Block, fixed));
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
