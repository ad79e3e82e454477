/*
 * Finds the mail client's executable through the registry and reads its version from the file's
 * version resource. The constructor runs the steps in order and stops at the first that fails,
 * leaving the remaining members at their defaults. For product majors 9 to 11 a library beside the
 * executable supplies the finer version numbers.
 */
#include "platform/system/MailClientVersion.h"

#include <vector>

#include "platform/registry/FileVersion.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

constexpr const wchar_t* kAppPathKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
constexpr int kKnownMajors[] = {9, 10, 11, 12, 14, 15, 16, 17, 0};

// The registered path of the executable, from the key's default value.
bool readExecutablePath(std::wstring& path) {
  HKEY key = nullptr;
  // Tries the default registry view first, then the 64-bit view and the 32-bit view explicitly;
  // the first key that opens is used.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return false;
  std::vector<BYTE> buffer(260);
  LONG status = ERROR_MORE_DATA;
  DWORD size = 0;
  // The value may be longer than the 260 bytes offered, or grow between two calls, so the query
  // repeats with the size reported until it fits or fails otherwise.
  while (status == ERROR_MORE_DATA) {
    size = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExW(key, nullptr, nullptr, nullptr, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) buffer.resize(size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  std::u16string text;
  // The bytes are UTF-16 with the low byte first. Text ends at the first zero unit or at the size
  // returned, so a missing terminator does no harm, and an odd last byte is ignored.
  for (DWORD i = 0; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == u'\0') break;
    text += unit;
  }
  path = utf::utf16ToWide(text);
  return true;
}

// The fixed file information of a file's version resource.
bool readFileVersion(const std::wstring& path, VS_FIXEDFILEINFO& info) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return false;
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", &fixed, &length) || length == 0) return false;
  // fixed points into block, so the structure is copied out before block is released.
  info = *static_cast<const VS_FIXEDFILEINFO*>(fixed);
  return true;
}

// The drive and folder of a path (both separators count), with the trailing separator.
std::wstring driveAndFolder(const std::wstring& path) {
  // "C:\Office\a.exe" gives "C:\Office\", "C:a.exe" gives "C:" and "a.exe" gives an empty string,
  // so a file name can be appended directly in each case.
  const std::size_t last = path.find_last_of(L"\\/");
  if (last != std::wstring::npos) return path.substr(0, last + 1);
  return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : std::wstring();
}

}  // namespace

int MailClientVersion::normaliseMajor(int major) noexcept {
  for (int known : kKnownMajors)
    if (known == major) return known;
  // Majors from 18 to 254 count as 17. Others outside the list, such as 13 or 255, give 0.
  return major >= 18 && major <= 254 ? 17 : 0;
}

MailClientVersion::MailClientVersion() {
  if (!readExecutablePath(executablePath)) return;
  VS_FIXEDFILEINFO info{};
  if (!readFileVersion(executablePath, info)) return;
  // Each 32-bit half packs two numbers, the first in the high 16 bits: 0x00100002 is major 16,
  // minor 2.
  fileMajor = static_cast<int>(info.dwFileVersionMS >> 16);
  fileMinor = static_cast<int>(info.dwFileVersionMS & 0xFFFF);
  fileBuild = static_cast<int>(info.dwFileVersionLS >> 16);
  fileRevision = static_cast<int>(info.dwFileVersionLS & 0xFFFF);
  productMajor = normaliseMajor(fileMajor);
  if (productMajor >= 9 && productMajor <= 11) {
    VS_FIXEDFILEINFO library{};
    // The major stays the executable's own. If the library cannot be read, the executable's other
    // numbers stay as well.
    if (readFileVersion(driveAndFolder(executablePath) + L"OUTLLIB.DLL", library)) {
      fileMinor = static_cast<int>(library.dwFileVersionMS & 0xFFFF);
      fileBuild = static_cast<int>(library.dwFileVersionLS >> 16);
      fileRevision = static_cast<int>(library.dwFileVersionLS & 0xFFFF);
    }
  }
  fileMajorText = std::to_wstring(fileMajor);
}
