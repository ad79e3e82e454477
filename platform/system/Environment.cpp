/*
 * Answers Windows-style environment questions from the Linux process environment, with UTF-8
 * inside and wide characters at the interface. Expansion scans for "%" pairs and looks each name
 * up in two passes; the folder and locale functions read a setting and fall back to a default.
 * Values are read anew at each call, with nothing cached. Running out of memory in the two string
 * functions becomes a result of 0 with a last error instead of an exception.
 */
#include "platform/system/Environment.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>
#include <optional>
#include <string>

#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

extern char** environ;

namespace {

constexpr LCID kDefaultLcid = 1033;

// An exact match wins; otherwise the first entry that matches without regard to case is taken, in
// the order of environ.
std::optional<std::string> variable(const std::string& name) {
  if (const char* value = std::getenv(name.c_str()); value != nullptr) return std::string(value);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Comparing the lengths first keeps PATH from matching PATHEXT, as the comparison below looks
    // at just that many characters.
    if (equals == nullptr || static_cast<std::size_t>(equals - *entry) != name.size()) continue;
    if (strncasecmp(*entry, name.c_str(), name.size()) == 0) return std::string(equals + 1);
  }
  return std::nullopt;
}

std::wstring expand(std::wstring_view source) {
  std::wstring out;
  std::size_t at = 0;
  while (at < source.size()) {
    const std::size_t open = source.find(L'%', at);
    const std::size_t close = open == std::wstring_view::npos ? open : source.find(L'%', open + 1);
    if (close == std::wstring_view::npos) {
      out.append(source.substr(at));
      break;
    }
    out.append(source.substr(at, open - at));
    const std::wstring_view name = source.substr(open + 1, close - open - 1);
    // "%%" has an empty name, which is not looked up and so stays in the text.
    const std::optional<std::string> value = name.empty() ? std::nullopt : variable(utf::wideToUtf8(name));
    if (value) {
      // The value is appended without being scanned again, so a "%" inside it is not expanded.
      out += utf::utf8ToWide(*value);
      at = close + 1;
    } else {
      // Not a reference: the "%" stays, and the closing one may open the next.
      out.append(source.substr(open, close - open));
      // With A unknown and B set to x, "%A%B%" first keeps "%A", then starts again at the second
      // "%" and finds "%B%", giving "%Ax".
      at = close;
    }
  }
  return out;
}

std::string executableFolder() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return "/";
  // readlink writes no terminator; its result is the length.
  buffer.resize(static_cast<std::size_t>(n));
  const std::size_t slash = buffer.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : buffer.substr(0, slash);
}

LCID lcidSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return kDefaultLcid;
  std::string_view digits(text);
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    // The prefix has to go, since from_chars does not accept "0x" even in base 16.
    digits.remove_prefix(2);
    base = 16;
  }
  LCID value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text must be a number that fits: "0x407" gives 1031, while "1033x", a bare "0x" or
  // an overflow gives the default.
  return error == std::errc() && end == digits.data() + digits.size() ? value : kDefaultLcid;
}

}  // namespace

DWORD ExpandEnvironmentStringsW(const wchar_t* source, wchar_t* destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    const std::wstring out = expand(source);
    // Counts the terminator, so "ab" needs 3. A null destination merely asks for this size.
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination != nullptr && needed <= size) {
      std::copy(out.begin(), out.end(), destination);
      destination[out.size()] = L'\0';
    }
    return needed;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

UINT GetSystemDirectoryW(wchar_t* buffer, UINT size) {
  try {
    const char* configured = std::getenv("VESK_SYSTEM_DIRECTORY");
    std::string folder = configured != nullptr && *configured != '\0' ? configured : executableFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::wstring wide = utf::utf8ToWide(folder);
    // The two results differ by the terminator: "/opt" returns 4 when it fits and 5 when it does
    // not, so a result below size means success.
    if (buffer == nullptr || wide.size() + 1 > size) return static_cast<UINT>(wide.size() + 1);
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = L'\0';
    return static_cast<UINT>(wide.size());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

LCID GetUserDefaultLCID() { return lcidSetting("VESK_USER_LCID"); }

LCID GetSystemDefaultLCID() { return lcidSetting("VESK_SYSTEM_LCID"); }
