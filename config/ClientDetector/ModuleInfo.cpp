/*
 * Finds the program's path through a growing buffer, derives neighbouring paths from it as plain
 * text, and looks up a module by an address inside it. Failed system calls are raised as HRESULTs.
 */
#include "config/ClientDetector/ModuleInfo.h"

#include <vector>

#include "common/ErrorLocation.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace ModuleInfo {

std::string getModulePath() {
  std::vector<char> buffer(260);
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) VESK_HERE("ModuleInfo::getModulePath").raise(HRESULT_FROM_WIN32(GetLastError()));
    // A completely filled buffer together with ERROR_INSUFFICIENT_BUFFER means a cut path; the
    // buffer then doubles, 260 to 520 and so on, and the call is repeated.
    if (length < buffer.size() || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

std::string getPathNextToModule(const std::string& name) {
  std::string path = getModulePath();
  if (!path.empty()) {
    const std::size_t last = path.find_last_of("\\/");
    // Without a separator the whole path is kept.
    if (last != std::string::npos) path.erase(last);
  }
  if (!name.empty()) path += "/" + name;
  return path;
}

HMODULE getActualModuleHandle() {
  // Its address lies in whichever module this code is linked into, which need not be the
  // executable.
  static const char anchor = 0;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const wchar_t*>(&anchor), &module))
    VESK_HERE("ModuleInfo::getActualModuleHandle").raise(HRESULT_FROM_WIN32(GetLastError()));
  return module;
}

}  // namespace ModuleInfo
