/*
 * Implements the service control calls on top of an exchangeable backend. Opening the manager
 * picks the current backend and stores it in a handle table entry; opening a service passes that
 * backend on to a new entry together with the name and the access asked for. Later calls look the
 * entry up, check the access and the arguments, and forward to the backend by name. Backend errors
 * become the last error and a FALSE or null result. The table and the installed backend each have
 * their own lock, and neither is held while a backend answers a request.
 */
#include "platform/services/ServiceControl.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/lasterror.h"
#include "platform/services/ServiceBackend.h"
#include "platform/services/SupervisedServices.h"
#include "platform/winerror.h"

namespace services {
namespace {

std::mutex gBackendLock;
std::shared_ptr<ServiceBackend> gBackend;  // guarded by gBackendLock; null: the supervised services

// What a handle stands for: the manager or one opened service.
struct HandleEntry {
  // Shared ownership keeps the backend alive for as long as the handle is open, even after the
  // override that installed it has ended.
  std::shared_ptr<ServiceBackend> backend;
  bool manager = false;
  // Empty for a manager handle.
  std::string name;
  // The rights asked for at opening; for a service handle serviceWith checks later calls against
  // them.
  DWORD access = 0;
};

std::mutex gHandleLock;
std::map<std::uintptr_t, HandleEntry> gHandles;  // guarded by gHandleLock
std::uintptr_t gNextHandle = 0x5C000;            // guarded by gHandleLock

// Handles are table keys, not pointers to memory, so they must not be dereferenced. The counter
// moves on before use, which makes the first handle 0x5C008, and it does not go back, so a closed
// handle's value is not given out again by the next opening.
SC_HANDLE insertHandle(HandleEntry entry) {
  const std::lock_guard guard(gHandleLock);
  gNextHandle += 8;
  gHandles.emplace(gNextHandle, std::move(entry));
  return reinterpret_cast<SC_HANDLE>(gNextHandle);
}

// A copy of the entry of a handle, or nothing with ERROR_INVALID_HANDLE.
std::optional<HandleEntry> findHandle(SC_HANDLE handle, bool manager) {
  // Returning a copy lets the caller work without the lock, and another thread may close the
  // handle meanwhile without taking the backend away from the running call. A manager handle
  // passed where a service is expected, or the reverse, counts as invalid.
  const std::lock_guard guard(gHandleLock);
  const auto found = gHandles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == gHandles.end() || found->second.manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return found->second;
}

// The service entry of a handle when it was opened with `needed`; nothing with the
// last error otherwise.
std::optional<HandleEntry> serviceWith(SC_HANDLE handle, DWORD needed) {
  auto entry = findHandle(handle, false);
  // Every needed bit must be present. A handle opened with SERVICE_QUERY_STATUS (0x4) fails a
  // request for SERVICE_STOP (0x20), because 0x4 & 0x20 is 0.
  if (entry && (entry->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return entry;
}

// Sets the last error on success too, so a call that ends here with 0 clears an earlier error.
BOOL answer(DWORD error) {
  SetLastError(error);
  return error == 0 ? TRUE : FALSE;
}

}  // namespace

std::shared_ptr<ServiceBackend> currentServiceBackend() {
  const std::lock_guard guard(gBackendLock);
  if (gBackend) return gBackend;
  // Created on the first call that finds no override, then shared by later ones; a process that
  // stays inside overrides does not create it.
  static const auto supervised = std::make_shared<SupervisedServices>();
  return supervised;
}

// Keeps the backend that was installed before, so nested scopes work as a stack. They must end in
// the reverse order of their start, or a destructor would put back the wrong backend.
ServiceBackendOverride::ServiceBackendOverride(std::shared_ptr<ServiceBackend> backend) {
  const std::lock_guard guard(gBackendLock);
  previous_ = std::exchange(gBackend, std::move(backend));
}

ServiceBackendOverride::~ServiceBackendOverride() {
  const std::lock_guard guard(gBackendLock);
  gBackend = std::move(previous_);
}

}  // namespace services

using namespace services;

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) noexcept {
  try {
    // Null and the empty string both mean the local machine; any other name is refused, even if it
    // names this one.
    if (machine != nullptr && *machine != '\0') {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return nullptr;
    }
    // The comparison is case-sensitive. Null or empty selects the active database.
    if (database != nullptr && *database != '\0' && std::strcmp(database, "ServicesActive") != 0) {
      SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
      return nullptr;
    }
    auto backend = currentServiceBackend();
    if (const DWORD error = backend->connect(access)) {
      SetLastError(error);
      return nullptr;
    }
    return insertHandle({std::move(backend), true, {}, access});
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) noexcept {
  try {
    const auto entry = findHandle(manager, true);
    if (!entry) return nullptr;
    if (name == nullptr || *name == '\0') {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    // The backend decides on existence and rights before a handle is made, so a refused opening
    // leaves nothing to close.
    if (const DWORD error = entry->backend->open(name, access)) {
      SetLastError(error);
      return nullptr;
    }
    return insertHandle({entry->backend, false, name, access});
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL CloseServiceHandle(SC_HANDLE handle) noexcept {
  // Declared before the guard and therefore destroyed after it: if this was the last reference to
  // a backend, its destructor runs without gHandleLock held.
  std::optional<HandleEntry> closed;  // released after the lock
  const std::lock_guard guard(gHandleLock);
  const auto found = gHandles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == gHandles.end()) return answer(ERROR_INVALID_HANDLE);
  closed = std::move(found->second);
  gHandles.erase(found);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) noexcept {
  try {
    const auto entry = serviceWith(service, SERVICE_QUERY_STATUS);
    if (!entry) return FALSE;
    if (status == nullptr) return answer(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_PROCESS full{};
    if (const DWORD error = entry->backend->queryStatus(entry->name, full)) return answer(error);
    // SERVICE_STATUS has the same seven leading DWORDs as the larger structure, so its 28 bytes
    // are a prefix of the 36. Changing the field order of either one would break this copy.
    std::memcpy(status, &full, sizeof *status);
    return TRUE;
  } catch (const std::exception&) {
    return answer(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) noexcept {
  try {
    const auto entry = serviceWith(service, SERVICE_QUERY_STATUS);
    if (!entry) return FALSE;
    if (level != SC_STATUS_PROCESS_INFO) return answer(ERROR_INVALID_LEVEL);
    if (needed == nullptr) return answer(ERROR_INVALID_PARAMETER);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // The needed size is already stored at this point, so a caller can ask with a null buffer and
    // size 0, allocate, and call again.
    if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) return answer(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS_PROCESS status{};
    if (const DWORD error = entry->backend->queryStatus(entry->name, status)) return answer(error);
    std::memcpy(buffer, &status, sizeof status);
    return TRUE;
  } catch (const std::exception&) {
    return answer(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed) noexcept {
  try {
    const auto entry = serviceWith(service, SERVICE_QUERY_CONFIG);
    if (!entry) return FALSE;
    if (needed == nullptr) return answer(ERROR_INVALID_PARAMETER);
    ServiceConfigInfo info;
    if (const DWORD error = entry->backend->queryConfig(entry->name, info)) return answer(error);
    // The texts after the structure: binary path, load order group, dependencies (a
    // list ending in two terminators), start name, display name.
    const std::size_t textBytes = info.program.size() + 1 + 1 + 2 + 1 + info.displayName.size() + 1;
    // Must match the place calls below byte for byte. For the program /usr/bin/a and the display
    // name a, the texts take 11 + 1 + 2 + 1 + 2 = 17 bytes, and the total is 64 + 17 = 81.
    const std::size_t total = sizeof(QUERY_SERVICE_CONFIGA) + textBytes;
    *needed = static_cast<DWORD>(total);
    if (config == nullptr || size < total) return answer(ERROR_INSUFFICIENT_BUFFER);
    char* text = reinterpret_cast<char*>(config + 1);
    // Copies a text to the write position, adds the terminators, moves the position past them and
    // returns where the text begins. The returned pointers lead into the caller's buffer and last
    // only as long as it does.
    const auto place = [&text](const std::string& value, std::size_t terminators) {
      char* start = text;
      std::memcpy(text, value.data(), value.size());
      std::memset(text + value.size(), 0, terminators);
      text += value.size() + terminators;
      return start;
    };
    config->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    config->dwStartType = info.startType;
    config->dwErrorControl = SERVICE_ERROR_NORMAL;
    config->lpBinaryPathName = place(info.program, 1);
    config->lpLoadOrderGroup = place({}, 1);
    config->dwTagId = 0;
    config->lpDependencies = place({}, 2);
    config->lpServiceStartName = place({}, 1);
    config->lpDisplayName = place(info.displayName, 1);
    return TRUE;
  } catch (const std::exception&) {
    return answer(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** /*argv*/) noexcept {
  try {
    const auto entry = serviceWith(service, SERVICE_START);
    if (!entry) return FALSE;
    if (argc != 0) return answer(ERROR_NOT_SUPPORTED);
    return answer(entry->backend->start(entry->name));
  } catch (const std::exception&) {
    return answer(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) noexcept {
  try {
    // Other controls are refused without asking the backend, but a bad handle is still reported
    // first.
    if (control != SERVICE_CONTROL_STOP) {
      if (!findHandle(service, false)) return FALSE;
      return answer(ERROR_INVALID_SERVICE_CONTROL);
    }
    const auto entry = serviceWith(service, SERVICE_STOP);
    if (!entry) return FALSE;
    if (status == nullptr) return answer(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_PROCESS full{};
    const DWORD error = entry->backend->control(entry->name, control, full);
    // Copied before the error is looked at, since a refused stop can still report the state. If
    // the backend filled nothing in, the caller gets zeros.
    std::memcpy(status, &full, sizeof *status);
    return answer(error);
  } catch (const std::exception&) {
    return answer(ERROR_NOT_ENOUGH_MEMORY);
  }
}
