#pragma once
// The service database: one key per service in the registry, under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>", holding
//   "Program"      REG_SZ        the program's absolute path
//   "Arguments"    REG_MULTI_SZ  its arguments, one string each (never one command text)
//   "Start"        REG_DWORD     2 automatic, 3 manual, 4 disabled
//   "StopTimeout"  REG_DWORD     milliseconds between the stop signal and the kill
//   "DisplayName"  REG_SZ
// and the service's rights as the key's security (SDDL, see ServiceRights.h).
// Errors are Win32 codes (0 for success).

#include <string>
#include <vector>

#include "platform/services/ServiceControl.h"

namespace services {

inline constexpr DWORD kDefaultStopTimeoutMs = 20000;

struct ServiceEntry {
  std::string program;
  std::vector<std::string> arguments;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD stopTimeoutMs = kDefaultStopTimeoutMs;
  std::string displayName;
  // Empty: the user's own full rights (defaultServiceSecurity()).
  std::wstring security;
};

// A name of 1 to 256 printable ASCII characters without "/" or "\".
bool isValidServiceName(const std::string& name);

// ERROR_SERVICE_EXISTS when the name is taken; ERROR_INVALID_PARAMETER for a program
// that is not an absolute path, a start type other than 2, 3 or 4, or malformed rights.
DWORD createService(const std::string& name, const ServiceEntry& entry);
// Refused with ERROR_SERVICE_CANNOT_ACCEPT_CTRL while the service is not stopped.
DWORD deleteService(const std::string& name);
DWORD setServiceStartType(const std::string& name, DWORD startType);
DWORD setServiceSecurity(const std::string& name, const std::wstring& sddl);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
DWORD readService(const std::string& name, ServiceEntry& entry);

}  // namespace services
