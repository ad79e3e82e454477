#include "platform/module/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <new>
#include <string>

#include "platform/lasterror.h"
#include "platform/module/BuiltinLibraries.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

std::mutex dllDirectoryMutex;

// Loads by path go one at a time. The loader guards its objects with a lock of its own,
// which the thread checker does not see: without this lock a load that finds the object
// another thread has just mapped reads its link map with no order between the two.
// Recursive: a library's constructor may load another.
std::recursive_mutex loadMutex;
std::wstring dllDirectory;  // guarded by dllDirectoryMutex
std::atomic<UINT> errorMode{0};

// The address where an object is mapped: its lowest loaded segment.
HMODULE baseOf(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_LOAD)
      return reinterpret_cast<HMODULE>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
  }
  return nullptr;
}

bool sameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

struct LoadedModule {
  HMODULE base = nullptr;
  std::string path;
};

// The loaded shared object of a name (see GetModuleHandleW); the executable is not
// among them.
bool findLoaded(std::wstring_view name, LoadedModule& found) {
  struct Search {
    std::wstring name;
    bool byPath;
    LoadedModule* found;
  } search{std::wstring(name), name.find(L'/') != std::wstring_view::npos, &found};
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void* data) -> int {
               auto& search = *static_cast<Search*>(data);
               if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
               const std::wstring path = utf::utf8ToWide(info->dlpi_name);
               const std::wstring_view compared =
                   search.byPath ? std::wstring_view(path) : std::wstring_view(path).substr(path.rfind(L'/') + 1);
               if (!sameIgnoringCase(compared, search.name)) return 0;
               search.found->base = baseOf(*info);
               search.found->path = info->dlpi_name;
               return 1;
             },
             &search) != 0;
}

// The dlopen handle of a loaded module, with one more reference; null when the
// address is not where a shared object is mapped.
void* handleOf(HMODULE module, int extraFlags = 0) {
  Dl_info info{};
  if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr)
    return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | extraFlags);
}

std::string executableFolder();

// Where a name is loaded from: as it stands when it holds a "/", else the first
// folder of the search that has a file of that name; empty when none has.
std::string resolve(const std::wstring& name) {
  const std::string native = utf::wideToUtf8(name);
  if (native.find('/') != std::string::npos) return native;
  std::string folders[2];
  {
    std::lock_guard lock(dllDirectoryMutex);
    folders[0] = utf::wideToUtf8(dllDirectory);
  }
  folders[1] = executableFolder();
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + native;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return path;
  }
  return {};
}

// Copies text into a buffer of size characters as the Win32 calls that report a
// folder do: the length without the terminator when it fits, else the size needed
// with the terminator (and nothing copied).
DWORD copyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
  if (buffer == nullptr || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}

// The address where the executable is mapped (its lowest loaded segment).
HMODULE executableBase() {
  HMODULE base = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) -> int {
        *static_cast<HMODULE*>(out) = baseOf(*info);
        return 1;  // the first object is the executable
      },
      &base);
  return base;
}

bool executablePath(std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      path.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string executableFolder() {
  std::string path;
  if (!executablePath(path)) return {};
  return path.substr(0, path.rfind('/'));
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  std::string path;
  if (module == nullptr || module == executableBase()) {
    if (!executablePath(path)) {
      setLastErrorFromErrno();
      return 0;
    }
  } else {
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase != module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = info.dli_fname;
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    Dl_info info{};
    if (dladdr(name, &info) == 0 || info.dli_fbase == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    *module = info.dli_fbase;
    return TRUE;
  }
  if (name == nullptr) {
    *module = executableBase();
    return *module != nullptr ? TRUE : FALSE;
  }
  try {
    LoadedModule found;
    if (!findLoaded(name, found)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0) {
      // Pinned: the reference taken here is never given back.
      if (dlopen(found.path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
      }
    } else if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
      if (dlopen(found.path.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
      }
    }
    *module = found.base;
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
  std::string path;
  if (module == nullptr || module == executableBase()) {
    if (!executablePath(path)) {
      setLastErrorFromErrno();
      return 0;
    }
  } else {
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase != module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = info.dli_fname;
  }
  const std::wstring wide = utf::utf8ToWide(path);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() + 1 > size) {
    std::copy(wide.begin(), wide.begin() + (size - 1), buffer);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

HMODULE GetModuleHandleW(const wchar_t* name) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ? module : nullptr;
}

HMODULE LoadLibraryW(const wchar_t* name) { return LoadLibraryExW(name, nullptr, 0); }

HMODULE LoadLibraryExW(const wchar_t* name, HANDLE file, DWORD flags) {
  if (name == nullptr || name[0] == L'\0' || file != nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    if (HMODULE builtin = vesk::module::loadBuiltinLibrary(std::wstring_view(name))) return builtin;
    const std::string path = resolve(name);
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    const std::lock_guard load(loadMutex);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    // The module's address: where the object holding its dynamic section is mapped.
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      dlclose(handle);
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(map->l_ld), &info) == 0 || info.dli_fbase == nullptr) {
      dlclose(handle);
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    return info.dli_fbase;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL FreeLibrary(HMODULE module) {
  if (vesk::module::freeBuiltinLibrary(module)) return TRUE;
  void* handle = handleOf(module);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  dlclose(handle);  // the reference handleOf took
  dlclose(handle);  // the caller's
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (vesk::module::isBuiltinLibrary(module)) {  // built-in libraries export nothing by name
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const bool executable = module == nullptr || module == executableBase();
  void* handle = executable ? dlopen(nullptr, RTLD_NOW) : handleOf(module);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* address = dlsym(handle, name);
  dlclose(handle);
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

BOOL SetDllDirectoryW(const wchar_t* path) {
  try {
    std::lock_guard lock(dllDirectoryMutex);
    dllDirectory = path != nullptr ? path : L"";
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

DWORD GetDllDirectoryW(DWORD size, wchar_t* buffer) {
  try {
    std::wstring folder;
    {
      std::lock_guard lock(dllDirectoryMutex);
      folder = dllDirectory;
    }
    return copyOut(folder, buffer, size);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

UINT SetErrorMode(UINT mode) { return errorMode.exchange(mode); }
