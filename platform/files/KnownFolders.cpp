/*
 * Resolves application-data and common-files folders from environment variables and joins paths in
 * fixed buffers. SHGetFolderPathW picks one of the two lookups, trims the result, checks that it
 * fits, and only then touches the disk to test for or create the folder. The caller's buffer is
 * written last, so a failed lookup leaves it as it was.
 */
#include "platform/files/KnownFolders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/files/Files.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

std::wstring dataHome() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // Only an absolute value counts; a relative or empty one falls through to HOME.
  if (data != nullptr && *data == '/') return utf::utf8ToWide(data);
  const char* home = std::getenv("HOME");
  return utf::utf8ToWide(home != nullptr ? home : "") + L"/.local/share";
}

std::wstring commonFiles() {
  const char* configured = std::getenv("VESK_COMMON_FILES");
  if (configured != nullptr && *configured == '/') return utf::utf8ToWide(configured);
  return dataHome() + L"/Common Files";
}

}  // namespace

HRESULT SHGetFolderPathW(void*, int folder, HANDLE, DWORD, wchar_t* path) noexcept {
  try {
    // The create flag travels in the same integer as the folder number, so it is masked off before
    // comparing.
    const int which = folder & ~CSIDL_FLAG_CREATE;
    if (path == nullptr ||
        (which != CSIDL_APPDATA && which != CSIDL_LOCAL_APPDATA && which != CSIDL_PROGRAM_FILES_COMMON))
      return E_INVALIDARG;
    std::wstring found = which == CSIDL_PROGRAM_FILES_COMMON ? commonFiles() : dataHome();
    while (found.size() > 1 && found.back() == L'/') found.pop_back();
    // Refusing 260 characters or more here leaves room for the terminator in the copy below, and
    // no folder is created for a path that cannot be returned.
    if (found.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    struct stat info {};
    bool exists = ::stat(utf::wideToUtf8(found).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!exists && (folder & CSIDL_FLAG_CREATE) != 0) {
      const int created = SHCreateDirectoryExW(nullptr, found.c_str(), nullptr);
      // Another process may create the folder between the stat and this call, so "already exists"
      // counts as success.
      if (created != static_cast<int>(ERROR_SUCCESS) && created != static_cast<int>(ERROR_ALREADY_EXISTS))
        return HRESULT_FROM_WIN32(static_cast<DWORD>(created));
      exists = true;
    }
    std::wmemcpy(path, found.c_str(), found.size() + 1);
    return exists ? S_OK : S_FALSE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

BOOL PathAppendW(wchar_t* path, const wchar_t* more) noexcept {
  if (path == nullptr || more == nullptr) return FALSE;
  const std::size_t length = std::wcslen(path);
  while (*more == L'/') ++more;
  const std::size_t extra = std::wcslen(more);
  const bool separator = length > 0 && path[length - 1] != L'/' && extra > 0;
  // With 250 characters in path, a separator and 8 more make 259 and fit; 9 more make 260 and are
  // refused before anything is written.
  if (length + (separator ? 1 : 0) + extra >= MAX_PATH) return FALSE;
  if (separator) path[length] = L'/';
  std::wmemcpy(path + length + (separator ? 1 : 0), more, extra + 1);
  return TRUE;
}
