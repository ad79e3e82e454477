/*
 * Works out the folder and file paths where the backend keeps its data, and creates the folders
 * when asked. A path starts from a configured cache root or from the user's application-data
 * folder and is extended by the profile name and service number. The database, template and
 * zone-definition lookups go through getProfileDataDir, so the choice of root is made in one
 * place. Overloads without a settings argument pass the process-wide settings, which are read at
 * the first call and then kept; the others work from the settings they are given.
 */
#include "config/DataDirs/DataDirectories.h"

#include <cwchar>
#include <mutex>
#include <utility>

#include "config/Registry/RegistrySettings.h"
#include "platform/files/Files.h"
#include "platform/files/KnownFolders.h"
#include "platform/files/PathNames.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

constexpr const wchar_t* kCompany = L"Talvo";
constexpr const wchar_t* kProduct = L"Mailbox Bridge";

// A path being built in a MAX_PATH buffer.
class PathBuffer {
 public:
  // Refuses text of MAX_PATH characters or more, since the terminator needs the last place;
  // copying size() + 1 characters takes the terminator along. With a MAX_PATH of 260 the longest
  // text accepted has 259 characters.
  bool assign(const std::wstring& text) {
    if (text.size() >= MAX_PATH) return false;
    std::wmemcpy(buffer_, text.c_str(), text.size() + 1);
    return true;
  }
  bool append(const std::wstring& more) { return PathAppendW(buffer_, more.c_str()) != FALSE; }
  // The path with its trailing separator.
  std::wstring folder() const {
    std::wstring text(buffer_);
    // A path that already ends with the separator, such as a cache root written that way, does not
    // get a second one.
    if (text.empty() || text.back() != L'/') text += L'/';
    return text;
  }
  const wchar_t* c_str() const { return buffer_; }

 private:
  wchar_t buffer_[MAX_PATH] = {};
};

// True for a name that is not empty and not one plain folder or file name.
bool badName(const std::wstring& name) { return !name.empty() && !vesk::files::isPlainName(name); }

// Creates a single level, so the parent must exist first. ERROR_ALREADY_EXISTS counts as success,
// so repeated calls for the same folder succeed.
HRESULT createdOrThere(const wchar_t* path) {
  if (CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return S_OK;
  return HRESULT_FROM_WIN32(GetLastError());
}

// A folder below the data root, created with the root.
HRESULT rootSubfolder(const DataRootSettings& settings, const wchar_t* name, std::wstring& path) {
  std::wstring root;
  // The root is created here because createdOrThere below makes only the last level.
  const HRESULT hr = getProfileDataDir(settings, root, L"", 0, true);
  if (FAILED(hr)) return hr;
  PathBuffer buffer;
  if (!buffer.assign(root) || !buffer.append(name)) return E_FAIL;
  const HRESULT created = createdOrThere(buffer.c_str());
  if (FAILED(created)) return created;
  path = buffer.folder();
  return S_OK;
}

}  // namespace

const DataRootSettings& DataRootSettings::process() {
  static DataRootSettings settings;
  // The settings object is static, so the lambdas need no capture. call_once makes concurrent
  // first callers wait until the read is done; if a read throws, its flag stays unset and the next
  // call tries again.
  static std::once_flag cacheRootRead, roamingRead;
  std::call_once(cacheRootRead, [] { settings.cacheRoot = registrySettings::cacheRootPath(); });
  std::call_once(roamingRead, [] { settings.roaming = registrySettings::useRoamingProfile(); });
  return settings;
}

const DataFileNames& getDataFileNames() {
  static const DataFileNames names;
  return names;
}

std::wstring formatServiceNumber(ULONG serviceNumber) {
  // Sixteen places hold the widest 32-bit value, ten digits, with its terminator. The 8 in the
  // format is a minimum width: 7 becomes 00000007, while a nine-digit number is written in full.
  wchar_t text[16];
  std::swprintf(text, 16, L"%08u", static_cast<unsigned>(serviceNumber));
  return text;
}

HRESULT getAppDataProductDir(std::wstring& path, bool roaming, const std::wstring& profileName, ULONG serviceNumber,
                             bool create) {
  if (badName(profileName)) return E_INVALIDARG;
  PathBuffer buffer;
  wchar_t base[MAX_PATH];
  const HRESULT hr =
      SHGetFolderPathW(nullptr, (roaming ? CSIDL_APPDATA : CSIDL_LOCAL_APPDATA) | (create ? CSIDL_FLAG_CREATE : 0),
                       nullptr, SHGFP_TYPE_CURRENT, base);
  if (FAILED(hr)) return hr;
  // base has MAX_PATH places including its terminator, so what it holds fits the buffer and the
  // result needs no check.
  buffer.assign(base);
  // Levels from the top down, four at most: company, product, profile and service number. Only the
  // first count entries are in use.
  std::wstring levels[4] = {kCompany, kProduct};
  int count = 2;
  if (!profileName.empty()) {
    levels[count++] = profileName;
    if (serviceNumber != 0) levels[count++] = formatServiceNumber(serviceNumber);
  }
  for (int i = 0; i < count; ++i) {
    if (!buffer.append(levels[i])) return E_FAIL;
    // CreateDirectoryW makes one level at a time, so each parent is created before its child is
    // appended. Levels made before a later failure stay on disk.
    if (create) {
      const HRESULT created = createdOrThere(buffer.c_str());
      if (FAILED(created)) return created;
    }
  }
  path = buffer.folder();
  return S_OK;
}

HRESULT getLocalAppDataProductDir(std::wstring& path, const std::wstring& profileName, ULONG serviceNumber,
                                  bool create) {
  return getAppDataProductDir(path, false, profileName, serviceNumber, create);
}

HRESULT getLocalDataRoot(std::wstring& path, bool create) { return getAppDataProductDir(path, false, L"", 0, create); }

HRESULT getProfileDataDir(std::wstring& path, const std::wstring& profileName, ULONG serviceNumber, bool create) {
  return getProfileDataDir(DataRootSettings::process(), path, profileName, serviceNumber, create);
}

HRESULT getProfileDataDir(const DataRootSettings& settings, std::wstring& path, const std::wstring& profileName,
                          ULONG serviceNumber, bool create) {
  if (badName(profileName)) return E_INVALIDARG;
  // The roaming setting matters only without a cache root; with one, the company and product
  // levels are left out too.
  if (settings.cacheRoot.empty())
    return getAppDataProductDir(path, settings.roaming, profileName, serviceNumber, create);
  PathBuffer buffer;
  HRESULT hr = S_OK;
  if (!buffer.assign(settings.cacheRoot)) {
    hr = E_FAIL;
  } else if (!profileName.empty()) {
    if (!buffer.append(profileName) || (serviceNumber != 0 && !buffer.append(formatServiceNumber(serviceNumber))))
      hr = E_FAIL;
  }
  if (FAILED(hr)) return hr;
  const std::wstring folder = buffer.folder();
  if (create) {
    // SHCreateDirectoryExW also makes missing parents, so the cache root need not exist
    // beforehand. It returns the error code itself, so GetLastError is not consulted.
    const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created != static_cast<int>(ERROR_SUCCESS) && created != static_cast<int>(ERROR_ALREADY_EXISTS))
      return HRESULT_FROM_WIN32(static_cast<DWORD>(created));
  }
  path = folder;
  return S_OK;
}

HRESULT getDatabaseFilePath(std::wstring& path, int kind, const std::wstring& profileName, ULONG serviceNumber,
                            const std::wstring& fileName, bool create) {
  return getDatabaseFilePath(DataRootSettings::process(), path, kind, profileName, serviceNumber, fileName, create);
}

HRESULT getDatabaseFilePath(const DataRootSettings& settings, std::wstring& path, int kind,
                            const std::wstring& profileName, ULONG serviceNumber, const std::wstring& fileName,
                            bool create) {
  path.clear();
  // The file stays in the profile folder: a name with a separator, "." or ".." is refused.
  if (badName(fileName)) return E_INVALIDARG;
  std::wstring folder;
  // create applies to the folder; the database file itself is not made here.
  const HRESULT hr = getProfileDataDir(settings, folder, profileName, serviceNumber, create);
  if (FAILED(hr)) return hr;
  const DataFileNames& names = getDataFileNames();
  std::wstring file = folder + (fileName.empty() ? names.defaultBaseName : fileName) + L"." +
                      (kind == 1 ? names.migrationExtension : names.databaseExtension);
  // The folder was held to MAX_PATH in its buffer, but the name and extension were added outside
  // it, so the whole length is checked again. Under "/tmp/" a name of 255 characters gives 5 + 255
  // + 4 = 264, which is too long for 260.
  if (file.size() >= MAX_PATH) return E_FAIL;
  path = std::move(file);
  return S_OK;
}

HRESULT getDbTemplatesDir(std::wstring& path) { return getDbTemplatesDir(DataRootSettings::process(), path); }
HRESULT getDbTemplatesDir(const DataRootSettings& settings, std::wstring& path) {
  return rootSubfolder(settings, L"dbtemplates", path);
}

HRESULT getTzDefsDir(std::wstring& path) { return getTzDefsDir(DataRootSettings::process(), path); }
HRESULT getTzDefsDir(const DataRootSettings& settings, std::wstring& path) {
  return rootSubfolder(settings, L"tzdefs", path);
}

HRESULT isNonDefaultCacheRoot() { return isNonDefaultCacheRoot(DataRootSettings::process()); }

HRESULT isNonDefaultCacheRoot(const DataRootSettings& settings) {
  std::wstring root, local;
  HRESULT hr = getProfileDataDir(settings, root, L"", 0, false);
  if (FAILED(hr)) return hr;
  hr = getLocalDataRoot(local, false);
  if (FAILED(hr)) return hr;
  // Both folders end with a separator, so a cache root written with or without one compares alike.
  // The 1 is a success code as well, so SUCCEEDED cannot tell the two answers apart and a caller
  // has to look at the value.
  return lstrcmpiW(utf::wideToUtf16(root).c_str(), utf::wideToUtf16(local).c_str()) == 0 ? 0 : 1;
}
