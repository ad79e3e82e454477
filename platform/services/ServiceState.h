#pragma once
// Where a supervised service's state lives, so that every process of the user sees it:
// files of the user's private folder (platform/TempFiles.h), named after the service:
//   "service.<name>.state"    the state, the service's process id and the host's, as
//                             one text line, read and written under a lock of the file
//   "service.<name>.host"     locked by the running host for its whole life: when no
//                             one holds it, no host runs and the service reads stopped
//   "service.<name>.control"  locked by whoever starts or stops the service, so that
//                             requests of several processes come one at a time
// The files are opened without following links and must be plain files of the user.

#include <sys/types.h>

#include <string>

#include "platform/files/UniqueFd.h"
#include "platform/wintypes.h"

namespace services {

struct ServiceState {
  DWORD state = 1;  // SERVICE_STOPPED
  DWORD processId = 0;
  pid_t hostId = 0;
};

// The state as the host last wrote it; stopped (and no process) when no host runs.
ServiceState readServiceState(const std::string& name);

// Replaces the state; false with the last error when the file cannot be written.
bool writeServiceState(const std::string& name, const ServiceState& state);

// The open service file of that kind ("state", "host", "control"), made when missing;
// invalid with the last error set.
vesk::files::UniqueFd openServiceFile(const std::string& name, const char* kind);

// The host's lock: held until the object goes (or the process ends).
class HostLock {
 public:
  // False when another host holds it.
  bool acquire(const std::string& name);

 private:
  vesk::files::UniqueFd file_;
};

// The lock of one start or stop request; waits for the request of another process.
class ControlLock {
 public:
  explicit ControlLock(const std::string& name);
  bool held() const { return static_cast<bool>(file_); }

 private:
  vesk::files::UniqueFd file_;
};

}  // namespace services
