/*
 * Gives a SID read access to registry keys by editing their DACL as text. For each key the
 * security descriptor is read, converted to SDDL, rewritten by sddlWithReadAccess, converted back
 * and written through the same open handle. A step that fails logs its error and returns before
 * anything is written, so the key keeps its old security and the next key still gets its turn.
 */
#include "dbserver/server/RegistryPermissions.h"

#include <memory>
#include <vector>

#include "platform/LocalMemory.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/registry/Registry.h"
#include "platform/system/WindowsVersion.h"
#include "platform/winerror.h"

namespace {

constexpr unsigned kFacility = logFacility::besConfig;

void logDebug(ILogger& logger, const char* function, const wchar_t* text) {
  if (logger.isEnabled(logSeverity::debug, kFacility))
    logger.log(logSeverity::debug, kFacility, __FILE__, __LINE__, function, text, S_OK);
}

void logError(ILogger& logger, const char* function, const wchar_t* text, HRESULT hr) {
  logger.log(logSeverity::error, kFacility, __FILE__, __LINE__, function, text, hr);
}

// For blocks that the two descriptor conversions allocate and that the caller must give back with
// LocalFree.
struct LocalFreer {
  void operator()(void* block) const noexcept { LocalFree(block); }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

struct KeyCloser {
  // HKEY is a pointer to HKEY__, which lets unique_ptr hold the key and close it on every return.
  void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<HKEY__, KeyCloser>;

// The first ACE at or after `from` that ends with `tail`: its start and length.
bool findAce(const std::wstring& text, const std::wstring& tail, std::size_t& start, std::size_t& length) {
  // Each turn looks at one ACE, from "(" to the next ")". A missing bracket ends the search with
  // false and leaves start and length untouched.
  for (std::size_t from = 0;;) {
    const std::size_t open = text.find(L'(', from);
    if (open == std::wstring::npos) return false;
    const std::size_t close = text.find(L')', open);
    if (close == std::wstring::npos) return false;
    const std::size_t size = close - open + 1;
    // The tail begins with ";", so it matches only a whole last field: ";AC)" fits "(A;;KA;;;AC)"
    // but not "(A;;KA;;;WAC)". The added 1 is for the opening bracket, and the size check keeps
    // the comparison inside this ACE.
    if (size >= tail.size() + 1 && text.compare(close + 1 - tail.size(), tail.size(), tail) == 0) {
      start = open;
      length = size;
      return true;
    }
    from = close + 1;
  }
}

}  // namespace

std::wstring sddlWithReadAccess(std::wstring_view sddl, std::wstring_view sid) {
  std::wstring text(sddl);
  const std::wstring tail = L";" + std::wstring(sid) + L")";
  std::size_t start = 0;
  std::size_t length = 0;
  // Each pass either drops an ACE or returns, so the loop ends. The search starts from the front
  // again because erasing shifts the text. Once an allow ACE is found, later ones for the SID stay
  // as they are.
  while (findAce(text, tail, start, length)) {
    // Tests the whole type field: "(D;" and "(OA;" both differ from "(A;" and are dropped.
    if (text.compare(start, 3, L"(A;") != 0) {
      text.erase(start, length);
      continue;
    }
    // The rights field starts after the ACE's second ";".
    const std::size_t rights = text.find(L';', start + 3) + 1;
    // In "(A;CI;CCDC;;;AC)" the search from offset 3 finds the ";" at 5, so the rights start at 6
    // and an insert there gives "(A;CI;KRCCDC;;;AC)". With empty flags, "(A;;CC;;;AC)", offset 3
    // is itself the second ";". The view points into text and must not be used after the insert.
    const std::wstring_view rest = std::wstring_view(text).substr(rights, start + length - rights);
    if (rest.find(L"KA") == std::wstring_view::npos && rest.find(L"KR") == std::wstring_view::npos)
      text.insert(rights, L"KR");
    return text;
  }
  const std::wstring ace = L"(A;CI;KR;;;" + std::wstring(sid) + L")";
  // "D:AI(A;;KA;;;BA)" has its first ACE at 4, so the new one lands behind the flags; "D:PAI" has
  // none and gets it appended.
  const std::size_t firstAce = text.find(L'(');
  text.insert(firstAce == std::wstring::npos ? text.size() : firstAce, ace);
  return text;
}

void setAccessReadPermOnly(const std::wstring& key, const boost::shared_ptr<ILogger>& logger, const std::wstring& sid) {
  const char* const function = "setAccessReadPermOnly";
  HKEY opened = nullptr;
  // One handle serves both reading and writing the DACL. The key is opened, not created, so a
  // missing key ends here.
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &opened);
  if (status != ERROR_SUCCESS) {
    logError(*logger, function, L"AapPermissionsInRegistry can't open key", HRESULT_FROM_WIN32(status));
    return;
  }
  const KeyHandle handle(opened);

  DWORD size = 0;
  // Asks only for the length: with no buffer the expected answer is ERROR_INSUFFICIENT_BUFFER with
  // size filled in. Any other status, success included, gives no length to go on with.
  status = RegGetKeySecurity(opened, DACL_SECURITY_INFORMATION, nullptr, &size);
  if (status != ERROR_INSUFFICIENT_BUFFER) {
    logError(*logger, function, L"AapPermissionsInRegistry can't get key security length", HRESULT_FROM_WIN32(status));
    return;
  }
  std::vector<BYTE> descriptor(size);
  status = RegGetKeySecurity(opened, DACL_SECURITY_INFORMATION, descriptor.data(), &size);
  if (status != ERROR_SUCCESS) {
    logError(*logger, function, L"AapPermissionsInRegistry can't get key security", HRESULT_FROM_WIN32(status));
    return;
  }

  wchar_t* oldText = nullptr;
  // The conversions report by BOOL and GetLastError, unlike the registry calls, which return their
  // error.
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &oldText, nullptr)) {
    logError(*logger, function, L"AapPermissionsInRegistry can't convert old security descriptor to string",
             HRESULT_FROM_WIN32(GetLastError()));
    return;
  }
  const LocalBlock oldTextBlock(oldText);

  const std::wstring newText = sddlWithReadAccess(oldText, sid);
  PSECURITY_DESCRIPTOR newDescriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(newText.c_str(), SDDL_REVISION_1, &newDescriptor,
                                                            nullptr)) {
    logError(*logger, function,
             L"AapPermissionsInRegistry can't convert concatted new string descriptor to security descriptor",
             HRESULT_FROM_WIN32(GetLastError()));
    return;
  }
  const LocalBlock newDescriptorBlock(newDescriptor);

  // Only the DACL is named, so the key's owner and group stay as they were.
  status = RegSetKeySecurity(opened, DACL_SECURITY_INFORMATION, newDescriptor);
  if (status != ERROR_SUCCESS)
    logError(*logger, function, L"AapPermissionsInRegistry can't set new key security", HRESULT_FROM_WIN32(status));
}

void setAapPermissionsInRegistry(const boost::shared_ptr<ILogger>& logger) {
  const char* const function = "setAapPermissionsInRegistry";
  // 6.2 is Windows 8, the first version with application packages.
  if (!isWindowsVersionOrGreater(6, 2, 0)) return;
  logDebug(*logger, function, L"AapPermissionsInRegistry start");
  // The subkey is treated on its own, whatever became of its parent: setAccessReadPermOnly reports
  // failures only to the log.
  setAccessReadPermOnly(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", logger, L"AC");
  setAccessReadPermOnly(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", logger, L"AC");
  logDebug(*logger, function, L"AapPermissionsInRegistry end");
}
