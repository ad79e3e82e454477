/*
 * Finds a MAPI library by trying routes from the most specific to the most general; the first
 * module loaded wins and its reference goes to the caller. Paths come from registry values or the
 * installer and pass through loadCandidate or equal checks before a load. The Outlook route
 * changes the DLL directory of the whole process while it runs, and can end the whole search
 * through its stop flag. The language routes share one list of candidates, built from the Office
 * language and the system defaults.
 */
#include "mapiloader/MapiSearch.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "mapiloader/RegistryReads.h"
#include "platform/files/KnownFolders.h"
#include "platform/installer/Installer.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace mapiLoader {
namespace {

using detail::expandedText;
using detail::loadCandidate;
using detail::readString;

const std::wstring kMailClients = L"Software\\Clients\\Mail";
const std::wstring kOutlookClient = L"Microsoft Outlook";
const std::wstring kOutlookClientKey = kMailClients + L"\\" + kOutlookClient;
const std::wstring kOutlookAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
const std::wstring kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

constexpr DWORD kPathBytes = 2 * MAX_PATH;  // 520: a path of 259 characters and its terminator
// The byte limits make a larger registry value count as missing. 84 bytes hold 42 UTF-16 units; a
// braced GUID of 38 characters and its terminator needs 78.
constexpr DWORD kComponentIdBytes = 84;
constexpr DWORD kLcidPointerBytes = 1060;
// Counted in characters, unlike the limits above.
constexpr DWORD kProvidedPathChars = 520;

std::wstring lowerCase(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

bool isRegularFile(const std::wstring& path) {
  std::error_code error;
  // The error_code overload makes a failed lookup answer false instead of throwing.
  return !path.empty() && std::filesystem::is_regular_file(utf::wideToUtf8(path), error);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole text is the name.
std::wstring fileNameOf(const std::wstring& path) { return path.substr(path.rfind(L'/') + 1); }

// Closes a registry key when it goes.
class OpenKey {
 public:
  OpenKey(HKEY root, const std::wstring& path) {
    // A failed open leaves null, which callers test through get() and the destructor skips.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const noexcept { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The order is the order of preference. Duplicates stay in the list and only cost a repeated try.
std::vector<LCID> languageCandidates() {
  std::vector<LCID> candidates;
  for (const LCID lcid : {static_cast<LCID>(getOfficeLcid()), GetUserDefaultLCID(), GetSystemDefaultLCID(), LCID{1033}})
    if (lcid != 0) candidates.push_back(lcid);
  return candidates;
}

// The DWORD a language pointer (a key path and a value name) leads to, asking the
// given bases below HKEY_CURRENT_USER in order.
std::optional<DWORD> followLcidPointer(HKEY root, const std::wstring& pointerName,
                                       const std::array<const wchar_t*, 2>& bases) {
  const auto pointer = detail::readMultiString(root, kOutlookClientKey, pointerName, kLcidPointerBytes);
  // The first string is a key path, the second a value name: "Office\Language" and "UI" below
  // "Software" read the value "UI" of "Software\Office\Language".
  if (!pointer || pointer->size() < 2) return std::nullopt;
  for (const wchar_t* base : bases) {
    // A DWORD of 0 counts as found and ends the lookup; languageCandidates drops it later.
    if (auto value = detail::readDword(HKEY_CURRENT_USER, std::wstring(base) + L"\\" + (*pointer)[0], (*pointer)[1]))
      return value;
  }
  return std::nullopt;
}

// A user value that is missing, too long, empty or not REG_SZ falls through to the machine's.
std::optional<std::wstring> componentId() {
  for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    const auto value = readString(root, kOutlookClientKey, L"MSIComponentID", kComponentIdBytes);
    if (value && value->type == REG_SZ && !value->text.empty()) return value->text;
  }
  return std::nullopt;
}

// Steps 2 to 5 of the search, from Outlook's App Paths value on: the module, or
// nothing with stop set when the search must end without one.
HMODULE loadFromOutlookFolder(bool& stop) {
  stop = false;
  const OpenKey appPath(HKEY_LOCAL_MACHINE, kOutlookAppPath);
  if (appPath.get() == nullptr) return nullptr;
  std::wstring folder;
  // The type is asked first because a wrong type ends the whole search, while a missing or
  // oversized value only leaves the folder empty.
  if (const auto type = detail::valueType(HKEY_LOCAL_MACHINE, kOutlookAppPath, L"", kPathBytes)) {
    if (*type != REG_SZ) {
      stop = true;
      return nullptr;
    }
    const auto value = readString(HKEY_LOCAL_MACHINE, kOutlookAppPath, L"", kPathBytes);
    if (value) folder = detail::outlookFolder(value->text);
  }
  if (folder.size() >= MAX_PATH) return nullptr;

  SetErrorMode(0);
  // Lets the loader find the libraries that Outlook's own depends on. It holds for the whole
  // process until the reset below, so a return added in between would leave it set.
  if (!SetDllDirectoryW(detail::outlookDllDirectory(folder).c_str())) {
    stop = true;
    return nullptr;
  }
  const std::wstring olmapi = folder + L"olmapi32.dll";
  HMODULE module = nullptr;
  if (isRegularFile(olmapi)) {
    module = loadCandidate(olmapi);
  } else if ((module = loadMapiThroughMsi()) != nullptr && isRegularFile(olmapi)) {
    // The installer may have put Outlook's own library in place.
    if (HMODULE own = loadCandidate(olmapi); own != nullptr) {
      // Released only once Outlook's own library is loaded; if that load fails, the installer's
      // module is kept.
      FreeLibrary(module);
      module = own;
    }
  }
  // Null brings back the default search order, whether or not a module was found.
  SetDllDirectoryW(nullptr);
  return module;
}

}  // namespace

namespace detail {

HMODULE loadCandidate(const std::wstring& path) {
  // The empty test must come first, as front() needs a character.
  if (path.empty() || path.front() != L'/' || path.size() >= MAX_PATH || !isRegularFile(path)) return nullptr;
  return LoadLibraryW(path.c_str());
}

std::wstring outlookFolder(const std::wstring& appPath) {
  // Lower-casing goes character by character, so a position in the copy fits the original: in
  // "/opt/outlook/Outlook.Exe" the match is at 13, past the folder of similar name.
  const std::size_t at = lowerCase(appPath).find(L"outlook.exe");
  return at == std::wstring::npos ? appPath : appPath.substr(0, at);
}

std::wstring outlookDllDirectory(const std::wstring& folder) {
  if (lowerCase(folder).find(L"/office16") == std::wstring::npos) return folder;
  // Joined as text, so the folder must end in a slash, as it does when outlookFolder has cut off
  // the file name.
  return folder + L"../VFS/ProgramFilesCommonX64/Microsoft Shared/OFFICE16/";
}

std::optional<std::wstring> commonFilesFolder() {
  const auto value = readString(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CommonFilesDir", kPathBytes);
  if (!value) return std::nullopt;
  std::optional<std::wstring> folder = expandedText(*value, MAX_PATH);
  // The cut also drops the slash, which validateDllPath adds again.
  if (folder && isRegularFile(*folder)) folder = folder->substr(0, folder->rfind(L'/'));
  return folder;
}

}  // namespace detail

HMODULE loadMapiLibrary() {
  if (HMODULE module = loadDefaultMailClientMapi(); module != nullptr) return module;
  bool stop = false;
  HMODULE module = loadFromOutlookFolder(stop);
  // A stop skips the system library as well; a plain null goes on to it.
  if (stop) return nullptr;
  return module != nullptr ? module : loadSystemMapi();
}

HMODULE loadDefaultMailClientMapi() {
  const auto client = readString(HKEY_LOCAL_MACHINE, kMailClients, L"", kPathBytes);
  // Outlook is left to the App Paths route that loadMapiLibrary tries next.
  if (!client || client->type != REG_SZ || client->text.empty() || client->text == kOutlookClient) return nullptr;
  const OpenKey clientKey(HKEY_LOCAL_MACHINE, kMailClients + L"\\" + client->text);
  return clientKey.get() != nullptr ? loadDllPathEx(clientKey.get()) : nullptr;
}

HMODULE loadDllPathEx(HKEY clientKey) {
  // The empty key path reads from the client key itself.
  const auto value = readString(clientKey, L"", L"DllPathEx", kPathBytes);
  if (!value) return nullptr;
  const auto path = expandedText(*value, MAX_PATH);
  return path ? loadCandidate(*path) : nullptr;
}

HMODULE loadMapiThroughMsi() {
  const std::vector<LCID> candidates = languageCandidates();
  if (const auto folder = detail::commonFilesFolder()) {
    for (const LCID lcid : candidates) {
      if (HMODULE module = validateDllPath(*folder, lcid); module != nullptr) return module;
    }
  }
  const auto component = componentId();
  if (!component) return nullptr;
  // The suffix is the outer loop, so with 1031 and 1033 the order is "1031\NT", "1033\NT", "1031",
  // "1033".
  for (const wchar_t* suffix : {L"\\NT", L""}) {
    for (const LCID lcid : candidates) {
      if (HMODULE module = provideComponent(*component, std::to_wstring(lcid) + suffix); module != nullptr)
        return module;
    }
  }
  return nullptr;
}

HMODULE validateDllPath(const std::wstring& commonFilesFolder, LCID lcid) {
  std::wstring folder = commonFilesFolder;
  // An empty folder gets no slash, so the result stays relative and loadCandidate refuses it.
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  return loadCandidate(folder + L"System/MSMAPI/" + std::to_wstring(lcid) + L"/MSMAPI32.DLL");
}

HMODULE provideComponent(const std::wstring& componentId, const std::wstring& qualifier) {
  std::vector<wchar_t> buffer(kProvidedPathChars);
  DWORD size = kProvidedPathChars;
  if (MsiProvideQualifiedComponentW(componentId.c_str(), qualifier.c_str(), static_cast<DWORD>(INSTALLMODE_EXISTING),
                                    buffer.data(), &size) != ERROR_SUCCESS)
    return nullptr;
  const std::wstring path(buffer.data());
  if (!isRegularFile(path)) return nullptr;
  // Matched by file name alone, so a module loaded from another folder takes precedence.
  // GetModuleHandleW takes no reference; loading the module's own path again gives the caller a
  // counted handle.
  if (HMODULE loaded = GetModuleHandleW(fileNameOf(path).c_str()); loaded != nullptr) {
    std::vector<wchar_t> own(MAX_PATH);
    const DWORD length = GetModuleFileNameW(loaded, own.data(), MAX_PATH);
    // A length equal to the buffer size means the path was cut off.
    if (length == 0 || length >= MAX_PATH) return nullptr;
    return loadCandidate(own.data());
  }
  if (path.front() != L'/' || path.size() >= MAX_PATH) return nullptr;
  return LoadLibraryExW(path.c_str(), nullptr, 0);
}

DWORD getOfficeLcid() {
  static constexpr std::array<const wchar_t*, 2> kPolicyFirst{L"Software\\Policy", L"Software"};
  static constexpr std::array<const wchar_t*, 2> kSoftwareFirst{L"Software", L"Software\\Policy"};
  for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* pointer : {L"MSIApplicationLCID", L"MSIOfficeLCID"}) {
      // The order of the bases depends on where the pointer was found, though both are read below
      // the user's key.
      const auto& bases = root == HKEY_CURRENT_USER ? kPolicyFirst : kSoftwareFirst;
      if (const auto lcid = followLcidPointer(root, pointer, bases)) return *lcid;
    }
  }
  return 0;
}

HMODULE loadSystemMapi() {
  std::vector<wchar_t> folder(MAX_PATH);
  const UINT length = GetSystemDirectoryW(folder.data(), MAX_PATH);
  // A length of the buffer size or more means the folder did not fit.
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return loadCandidate(std::wstring(folder.data()) + L"/mapi32.dll");
}

}  // namespace mapiLoader
