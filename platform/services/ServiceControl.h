#pragma once
// The service control calls: a service control manager over the service database
// (ServiceDatabase.h), whose services run under the supervisor vesk-service-host, or,
// inside a ServiceBackendOverride, whatever backend a test installs (ScriptedServices.h).
// The calls answer as their Windows namesakes do: FALSE or null with the last error.

#include <cstddef>

#include "platform/wintypes.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Manager and service access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_DELETE = 0x00010000;
inline constexpr DWORD SERVICE_READ_CONTROL = 0x00020000;
inline constexpr DWORD SERVICE_WRITE_DAC = 0x00040000;
inline constexpr DWORD SERVICE_WRITE_OWNER = 0x00080000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Start types, the service type and the accepted controls.
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;

// QueryServiceStatusEx information level.
inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

// The texts follow the structure in the caller's buffer.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;
  char* lpServiceStartName;
  char* lpDisplayName;
};
static_assert(sizeof(QUERY_SERVICE_CONFIGA) == 64);

// Only the local machine and its active database: another machine is unreachable
// (RPC_S_SERVER_UNAVAILABLE), another database does not exist.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) noexcept;
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown name, ERROR_ACCESS_DENIED when the
// service's rights do not grant the caller `access`.
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) noexcept;
BOOL CloseServiceHandle(SC_HANDLE handle) noexcept;

// Need SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) noexcept;
// SC_STATUS_PROCESS_INFO only; ERROR_INSUFFICIENT_BUFFER (with the size needed) below
// sizeof(SERVICE_STATUS_PROCESS). The process id is 0 unless the service runs a process.
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) noexcept;
// Needs SERVICE_QUERY_CONFIG; ERROR_INSUFFICIENT_BUFFER (with the size needed) when the
// structure and its texts do not fit. The binary path is the program alone.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed) noexcept;

// Needs SERVICE_START; arguments are not supported (argc must be 0). Answers once the
// service's process is started (start pending): ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_ALREADY_RUNNING when it is not stopped, ERROR_SERVICE_REQUEST_TIMEOUT
// when the supervisor does not report.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) noexcept;
// SERVICE_CONTROL_STOP only (needs SERVICE_STOP): ERROR_SERVICE_NOT_ACTIVE when
// stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while start or stop pending,
// ERROR_SERVICE_REQUEST_TIMEOUT when the stop was not taken up in time. The status is
// filled in also on those errors.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) noexcept;
