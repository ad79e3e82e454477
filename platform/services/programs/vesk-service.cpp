// vesk-service: the service database and the services from the command line, for
// scripts and tests.
//   vesk-service create <name> <program> [--start auto|manual|disabled]
//                [--stop-timeout <ms>] [--security <SDDL>] [--display <text>] [-- <argument>...]
//   vesk-service delete <name>
//   vesk-service config <name> auto|manual|disabled
//   vesk-service security <name> <SDDL>
//   vesk-service start <name>
//   vesk-service stop <name>
//   vesk-service query <name>     prints "state <n>" and "pid <n>"
// Exit code 0 on success; otherwise 1 with the Win32 error on standard error.

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/services/ServiceControl.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kUsage =
    "usage: vesk-service create <name> <program> [--start auto|manual|disabled] [--stop-timeout <ms>]\n"
    "                          [--security <SDDL>] [--display <text>] [-- <argument>...]\n"
    "       vesk-service delete|start|stop|query <name>\n"
    "       vesk-service config <name> auto|manual|disabled\n"
    "       vesk-service security <name> <SDDL>\n";

// Exit code 2 marks a malformed command line, apart from the 1 that result gives for a failed
// operation.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Turns a Win32 error into the exit code, so callers can return it directly; 0 passes through
// without output.
int result(DWORD error, const char* what) {
  if (error == 0) return 0;
  std::fprintf(stderr, "vesk-service: %s failed, error=%u\n", what, static_cast<unsigned>(error));
  return 1;
}

// Accepts the exact lower-case words. For anything else it returns false and leaves type
// untouched, so the caller must check the result before using it.
bool startType(const std::string& text, DWORD& type) {
  if (text == "auto")
    type = SERVICE_AUTO_START;
  else if (text == "manual")
    type = SERVICE_DEMAND_START;
  else if (text == "disabled")
    type = SERVICE_DISABLED;
  else
    return false;
  return true;
}

int create(const std::vector<std::string>& args) {
  // args[0] is the command itself, so three entries mean that both the name and the program are
  // present.
  if (args.size() < 3) return usage();
  services::ServiceEntry entry;
  entry.program = args[2];
  // Options come in pairs, and the value is consumed inside the body. In "create Foo /bin/foo
  // --start manual -- -v", index 3 takes its value from 4, the loop moves on to 5, finds "--", and
  // the arguments start at 6. Options left out keep the entry's defaults, and a repeated one takes
  // its last value.
  for (std::size_t at = 3; at < args.size(); ++at) {
    const std::string& option = args[at];
    // Tested before the value check because "--" may stand last, giving an empty argument list.
    // What follows it goes to the program unread, even words that look like options.
    if (option == "--") {
      entry.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
      break;
    }
    if (at + 1 >= args.size()) return usage();
    const std::string& value = args[++at];
    if (option == "--start") {
      if (!startType(value, entry.startType)) return usage();
    } else if (option == "--stop-timeout") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), entry.stopTimeoutMs);
      // from_chars stops at the first character that does not fit, so the end is compared too:
      // "500ms" parses as 500 but is refused.
      if (error != std::errc() || end != value.data() + value.size()) return usage();
    } else if (option == "--security") {
      entry.security = utf::utf8ToWide(value);
    } else if (option == "--display") {
      entry.displayName = value;
    } else {
      return usage();
    }
  }
  return result(services::createService(args[1], entry), "create");
}

// Opens the service with `access`; prints the failure and returns null.
struct Handles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // Closes in reverse order of opening and skips handles still null, which covers the early
  // returns in control.
  ~Handles() {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
  }
};

// Expects one of start, stop or query, which main has checked; any other word would be handled as
// a query.
int control(const std::string& command, const std::string& name) {
  // Asks for just the right the command needs, so a caller allowed to query but not to stop can
  // still query.
  const DWORD access = command == "start" ? SERVICE_START : command == "stop" ? SERVICE_STOP : SERVICE_QUERY_STATUS;
  Handles handles;
  handles.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (handles.manager == nullptr) return result(GetLastError(), "connecting to the service manager");
  handles.service = OpenServiceA(handles.manager, name.c_str(), access);
  if (handles.service == nullptr) return result(GetLastError(), "opening the service");
  // GetLastError is read while building the return value, before the destructor of handles makes
  // further calls that could change it.
  if (command == "start") return StartServiceA(handles.service, 0, nullptr) ? 0 : result(GetLastError(), "start");
  if (command == "stop") {
    SERVICE_STATUS status{};
    return ControlService(handles.service, SERVICE_CONTROL_STOP, &status) ? 0 : result(GetLastError(), "stop");
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(handles.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed))
    return result(GetLastError(), "query");
  // The state is printed as its raw Win32 number, so a running service shows "state 4".
  std::printf("state %u\npid %u\n", static_cast<unsigned>(status.dwCurrentState),
              static_cast<unsigned>(status.dwProcessId));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Checked ahead of the length test, which would otherwise reject a lone --help. Help that was
  // asked for goes to standard output with exit code 0.
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() < 2) return usage();
  const std::string& command = args[0];
  if (command == "create") return create(args);
  // The argument count is part of each condition, so a known command with too few or too many
  // words falls through to the usage text. create checks its own count because its length varies.
  if (command == "delete" && args.size() == 2) return result(services::deleteService(args[1]), "delete");
  if (command == "config" && args.size() == 3) {
    DWORD type = 0;
    // The word is parsed before the database call, so a misspelt start type changes nothing.
    if (!startType(args[2], type)) return usage();
    return result(services::setServiceStartType(args[1], type), "config");
  }
  if (command == "security" && args.size() == 3)
    return result(services::setServiceSecurity(args[1], utf::utf8ToWide(args[2])), "security");
  if ((command == "start" || command == "stop" || command == "query") && args.size() == 2)
    return control(command, args[1]);
  return usage();
}
