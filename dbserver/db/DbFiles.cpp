/*
 * Finds the folders of a profile's cache and deletes or renames the files in them. The overloads
 * of removeFiles end in one retry loop around a single deletion pass, and renameFiles makes one
 * pass without retries. Before touching a file by name, both ask the client layer whether it is an
 * attached database: deletion turns that into a sharing violation, which is retried, while
 * renaming passes over the file.
 */
#include "dbserver/db/DbFiles.h"

#include <filesystem>

#include "config/DataDirs/DataDirectories.h"
#include "platform/files/FileOperations.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/AttachedFiles.h"

namespace {

constexpr int kAttempts = 5;
constexpr DWORD kRetryPause = 500;

// Deletes what one exact path or one wildcard names, refusing attached databases.
DWORD deleteOnce(const std::wstring& path) {
  std::wstring folder = path.substr(0, path.find_last_of(L'/') + 1);
  const std::wstring name = path.substr(folder.size());
  if (name.find_first_of(L"*?") == std::wstring::npos)
    return SqlClient::IsDatabaseFileAttached(utf::wideToUtf8(path)) ? ERROR_SHARING_VIOLATION
                                                                    : vesk::files::deleteMatching(path);
  // Keeps the first failure but goes on, so one held file does not stop the deletion of the
  // others. A file that vanished since the listing counts as deleted.
  DWORD first = ERROR_SUCCESS;
  for (const std::wstring& match : vesk::files::findFiles(path)) {
    const std::wstring file = folder + match;
    const DWORD error = SqlClient::IsDatabaseFileAttached(utf::wideToUtf8(file)) ? ERROR_SHARING_VIOLATION
                                                                                 : vesk::files::deleteFile(file);
    if (first == ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) first = error;
  }
  return first;
}

}  // namespace

HRESULT getProfileDataFolder(const std::wstring& profile, ULONG service, bool create, std::wstring& folder) {
  // Files are deleted and masked per profile: no profile may be the data root itself
  // (an empty name) or the template cache beside the profiles.
  if (profile.empty() || profile == L"dbtemplates") return E_INVALIDARG;
  return getProfileDataDir(folder, profile, service, create);
}

HRESULT getDbTemplatesFolder(std::wstring& folder) { return getDbTemplatesDir(folder); }

HRESULT removeFiles(const std::wstring& path, int kind, bool exact) {
  // With kind 1 and a path ending in "/{", the pattern ends in "/{*.mig".
  const std::wstring pattern = exact ? path : path + L"*." + (kind == 0 ? L"fdb" : L"mig");
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    error = deleteOnce(pattern);
    if (error == ERROR_SUCCESS) return S_OK;
    Sleep(kRetryPause);
  }
  return HRESULT_FROM_WIN32(error);
}

HRESULT removeFiles(const std::wstring& path, int kind) { return removeFiles(path, kind, false); }

HRESULT removeFiles(const std::wstring& path) { return removeFiles(path, 0, true); }

HRESULT renameFiles(const std::wstring& folder, const std::wstring& extension, const std::wstring& newExtension) {
  const std::wstring base = vesk::files::withTrailingSeparator(folder);
  if (base.size() >= vesk::files::kMaxPath) return E_INVALIDARG;
  HRESULT result = S_FALSE;
  for (const std::wstring& name : vesk::files::findFiles(base + L"*." + extension)) {
    const std::wstring from = base + name;
    std::wstring to = from;
    // Returns at once; files renamed earlier in the loop keep their new extension.
    if (!vesk::files::renameExtension(to, newExtension)) return E_FAIL;
    // The target is checked too, since the move would replace it.
    if (SqlClient::IsDatabaseFileAttached(utf::wideToUtf8(from)) ||
        SqlClient::IsDatabaseFileAttached(utf::wideToUtf8(to)))
      continue;
    if (vesk::files::moveFileReplace(from, to) == ERROR_SUCCESS) result = S_OK;
  }
  return result;
}

bool getLegacyStorePath(const std::wstring& profile, ULONG service, bool check, std::wstring& folder, bool& exists) {
  std::wstring path;
  if (FAILED(getProfileDataFolder(profile, service, false, path))) return false;
  folder = path;
  // The output is written just when check is set and the folder could be formed; otherwise the
  // caller's value stays.
  if (check) exists = std::filesystem::exists(std::filesystem::path(utf::wideToUtf8(path + L"store.fdb")));
  return true;
}
