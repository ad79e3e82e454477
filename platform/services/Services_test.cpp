/*
 * Exercises the service database, the rights check, the supervisor and the command line tool
 * against real processes. The fixture registers a test program whose first arguments choose its
 * behaviour, opens handles through the service control calls, and polls the reported state, since
 * starts and stops finish in other processes. Some tests also look at /proc and at the state files
 * to see what the control calls do not tell. A test that creates a service adds its name to the
 * fixture's list if it may leave processes running, and the teardown kills these.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/lasterror.h"
#include "platform/services/ServiceControl.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceHandle.h"
#include "platform/services/ServiceRights.h"
#include "platform/services/ServiceState.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/SharedDescriptors.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

using services::ServiceEntry;
using services::UniqueServiceHandle;

constexpr char kService[] = "ProbeService";

// A process that ended but is not reaped yet (a zombie) counts as gone.
bool processExists(DWORD pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled. Pid 0 is
  // excluded because kill would take it as the caller's own process group.
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may itself hold ")" or spaces, so the last ") "
  // is searched. In "42 (a) b) Z 1" the state letter is the "Z" two places after it.
  const auto end = text.rfind(") ");
  // A text without that mark counts as existing; the loops that wait for an end simply ask again.
  return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'Z';
}

// Holds what the tests share: the names of the services to clean up and the manager handle behind
// the last open().
class ServicesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left running goes, host and program alike.
    for (const std::string& name : created_) {
      const services::ServiceState state = services::readServiceState(name);
      // The ids are 0 when no host runs. They must not reach kill then, since 0 would signal the
      // test's own process group.
      if (state.hostId > 0) ::kill(state.hostId, SIGKILL);
      if (state.processId > 0) ::kill(static_cast<pid_t>(state.processId), SIGKILL);
    }
  }

  // A failed ASSERT leaves only this helper, not the calling test. The name is recorded after the
  // creation succeeded.
  void create(const std::vector<std::string>& arguments, DWORD startType = SERVICE_DEMAND_START,
              DWORD stopTimeoutMs = services::kDefaultStopTimeoutMs, const char* name = kService) {
    ServiceEntry entry;
    entry.program = VESK_TEST_PROCESS;
    entry.arguments = arguments;
    entry.startType = startType;
    entry.stopTimeoutMs = stopTimeoutMs;
    ASSERT_EQ(services::createService(name, entry), 0u);
    created_.push_back(name);
  }

  UniqueServiceHandle open(DWORD access = SERVICE_ALL_ACCESS, const char* name = kService) {
    // The manager is a member so that it stays open when this function returns: closing it here
    // could disturb the last error that tests read after a refused open. A later call closes the
    // previous manager, while service handles opened through it stay in use.
    manager_.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    EXPECT_TRUE(manager_);
    return UniqueServiceHandle(OpenServiceA(manager_.get(), name, access));
  }

  static SERVICE_STATUS_PROCESS status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS result{};
    DWORD needed = 0;
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // After a failure the zeroed result matches no service state.
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&result), sizeof result,
                                     &needed));
    return result;
  }

  // Polls (real time, bounded) until the service reads `wanted`.
  static bool reaches(SC_HANDLE service, DWORD wanted, std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A state that lasts less than the 10 ms between two looks can be missed, so tests wait for
    // states that last.
    while (std::chrono::steady_clock::now() < deadline) {
      if (status(service).dwCurrentState == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> created_;
  UniqueServiceHandle manager_;
};

TEST_F(ServicesTest, TheDatabaseKeepsProgramArgumentsAndStartType) {
  // Spaces, quotes and shell characters show that each argument is stored as a string of its own.
  const std::vector<std::string> arguments{"service", "two words", "'quoted' \"too\"", "; rm -rf /", ""};
  create(arguments, SERVICE_AUTO_START, 1234);
  ServiceEntry entry;
  ASSERT_EQ(services::readService(kService, entry), 0u);
  EXPECT_EQ(entry.program, VESK_TEST_PROCESS);
  // The empty last argument is not kept: a REG_MULTI_SZ list ends at an empty string. The four
  // before it come back unchanged.
  EXPECT_EQ(entry.arguments, std::vector<std::string>(arguments.begin(), arguments.end() - 1));
  EXPECT_EQ(entry.startType, SERVICE_AUTO_START);
  EXPECT_EQ(entry.stopTimeoutMs, 1234u);
  // The entry was created with empty security, which reads back as the default text.
  EXPECT_EQ(entry.security, services::defaultServiceSecurity());

  EXPECT_EQ(services::createService(kService, entry), ERROR_SERVICE_EXISTS);
  ServiceEntry relative = entry;
  // The other fields stay valid, so the relative path alone must cause the refusal.
  relative.program = "vesk-test-process";
  EXPECT_EQ(services::createService("Other", relative), ERROR_INVALID_PARAMETER);
  for (const char* bad : {"", "a/b", "a\\b", "with space"})
    EXPECT_EQ(services::createService(bad, entry), ERROR_INVALID_NAME);
  ASSERT_EQ(services::setServiceStartType(kService, SERVICE_DISABLED), 0u);
  EXPECT_EQ(services::setServiceStartType(kService, 7), ERROR_INVALID_PARAMETER);

  const UniqueServiceHandle service = open(SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(service);
  DWORD needed = 0;
  // The first call has no buffer and only learns the size needed.
  EXPECT_FALSE(QueryServiceConfigA(service.get(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The strings lie in the same buffer behind the structure, so the size must exceed the structure
  // alone.
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGA));
  // 1024 elements of 8 bytes give the 8192 bytes passed below, aligned for the pointers in the
  // structure.
  std::vector<std::uint64_t> buffer(8192 / 8);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  // One byte too few must fail just like no buffer at all.
  EXPECT_FALSE(QueryServiceConfigA(service.get(), config, needed - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(QueryServiceConfigA(service.get(), config, 8192, &needed));
  // Still disabled: the refused start type 7 has changed nothing.
  EXPECT_EQ(config->dwStartType, SERVICE_DISABLED);
  EXPECT_STREQ(config->lpBinaryPathName, VESK_TEST_PROCESS);
  // No display name was given at creation, so the service's name stands in for it.
  EXPECT_STREQ(config->lpDisplayName, kService);

  EXPECT_FALSE(open(SERVICE_QUERY_STATUS, "Absent"));
  // The failed open returned a null handle, whose destructor makes no close call that could change
  // the last error.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The handle opened above is still alive here; it does not keep the service in the database.
  EXPECT_EQ(services::deleteService(kService), 0u);
  EXPECT_FALSE(open(SERVICE_QUERY_STATUS));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, RightsComeFromTheKeySecurity) {
  const std::wstring user = services::currentUserSid();
  struct Case {
    std::wstring sddl;
    DWORD access;
    bool granted;
  };
  // 0x35 is query config (0x1), query status (0x4), start (0x10) and stop (0x20). An open is all
  // or nothing: "LCCC" covers only 0x5 of it, so the third case is refused. The two cases with a
  // deny of WP differ only in their order, and the deny works only when it comes first.
  const std::vector<Case> cases{
      {services::defaultServiceSecurity(), 0x35, true},
      {L"D:(A;;LCCC;;;" + user + L")", SERVICE_QUERY_STATUS, true},
      {L"D:(A;;LCCC;;;" + user + L")", 0x35, false},
      {L"D:(A;;RPWPLCCC;;;" + user + L")", 0x35, true},
      {L"D:(A;;0x35;;;" + user + L")", 0x35, true},
      {L"D:(A;;GA;;;S-1-22-1-999999)", SERVICE_QUERY_STATUS, false},
      {L"D:(A;;GA;;;WD)", 0x35, true},
      {L"D:(D;;WP;;;WD)(A;;GA;;;" + user + L")", 0x35, false},
      {L"D:(A;;GA;;;" + user + L")(D;;WP;;;WD)", 0x35, true},
      {L"D:", SERVICE_QUERY_STATUS, false},
  };
  create({"service", "ready"});
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.sddl.begin(), test.sddl.end()));
    ASSERT_EQ(services::setServiceSecurity(kService, test.sddl), 0u);
    // The rights are checked at the open, so each case needs a new handle after its security was
    // set.
    const UniqueServiceHandle service = open(test.access);
    EXPECT_EQ(static_cast<bool>(service), test.granted);
    if (!test.granted) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
  }
  // "XX" names no right, so the text is refused when it is set and not first when the service is
  // opened.
  EXPECT_EQ(services::setServiceSecurity(kService, L"D:(A;;XX;;;WD)"), ERROR_INVALID_PARAMETER);

  // A handle does only what it was opened for.
  ASSERT_EQ(services::setServiceSecurity(kService, services::defaultServiceSecurity()), 0u);
  // The key grants this user everything, so the refusals below come from the access asked for
  // here.
  const UniqueServiceHandle service = open(SERVICE_QUERY_STATUS);
  EXPECT_FALSE(StartServiceA(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SERVICE_STATUS stopStatus{};
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopStatus));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(status(service.get()).dwCurrentState, SERVICE_STOPPED);
}

// The program's arguments as the running process got them.
std::vector<std::string> commandLine(DWORD pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> result;
  // /proc ends each argument with a zero byte, so getline also returns empty arguments and adds no
  // extra piece at the end.
  for (std::string part; std::getline(file, part, '\0');) result.push_back(part);
  return result;
}

TEST_F(ServicesTest, TheSupervisorRunsTheProgramUntilItIsStopped) {
  // Arguments reach the program one by one, never through a shell.
  const std::vector<std::string> arguments{"service", "ready", "$(touch injected); touch injected", "*"};
  create(arguments);
  const UniqueServiceHandle service = open();
  ASSERT_TRUE(service);
  SERVICE_STATUS stopStatus{};
  // A refused stop still fills in the status, here stopped.
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopStatus));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(stopStatus.dwCurrentState, SERVICE_STOPPED);

  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD pid = status(service.get()).dwProcessId;
  EXPECT_TRUE(processExists(pid));
  // The host passes the program's path as argument zero, so it comes before the configured ones.
  std::vector<std::string> expected{VESK_TEST_PROCESS};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(commandLine(pid), expected);
  EXPECT_FALSE(std::filesystem::exists("injected"));
  // The supervisor is no child of ours: it lives in a session of its own.
  const services::ServiceState state = services::readServiceState(kService);
  // getsid(0) is the session of the test process itself.
  EXPECT_NE(::getsid(state.hostId), ::getsid(0));
  EXPECT_FALSE(StartServiceA(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopStatus)) << GetLastError();
  // Both answers are right: a program that ends quickly may already be gone when the call returns.
  EXPECT_TRUE(stopStatus.dwCurrentState == SERVICE_STOP_PENDING || stopStatus.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(status(service.get()).dwProcessId, 0u);
  // The wait is bounded, so a program that never ends fails the test and does not hang it.
  const auto gone = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (processExists(pid) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(processExists(pid));
}

// Neither the supervisor nor the program holds anything of the process that started the
// service, though it has a file open across exec (as the database engine leaves its files).
TEST_F(ServicesTest, TheHostAndTheProgramHoldNothingOfTheirStarter) {
  const std::string held = (vesk::testing::testDir() / "held").string();
  // O_CLOEXEC is left out on purpose: the descriptor survives an exec, so it would show up in the
  // host or the program if the start did not drop it.
  const int fd = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  create({"service", "ready"});
  const UniqueServiceHandle service = open();
  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
  // Once the program has reported itself ready, its exec is over and its descriptors can be
  // examined.
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const auto program = static_cast<pid_t>(status(service.get()).dwProcessId);
  // The service status gives only the program's id; the host's comes from the state file.
  const pid_t host = services::readServiceState(kService).hostId;
  EXPECT_EQ(vesk::testing::descriptorsSharedWith(program), std::vector<std::string>{});
  EXPECT_EQ(vesk::testing::descriptorsSharedWith(host), std::vector<std::string>{});
  // The program's descriptors beyond its standard streams are its own.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(program) + "/fd"))
    EXPECT_LE(std::stoi(entry.path().filename().string()), 2) << std::filesystem::read_symlink(entry.path());
  ::close(fd);
}

TEST_F(ServicesTest, AProgramThatEndsOrWhoseHostDiesReadsStopped) {
  create({"service", "ready"});
  const UniqueServiceHandle service = open();
  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr));
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD first = status(service.get()).dwProcessId;
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // No stop was requested here. The host learns of the end through SIGCHLD and writes stopped
  // itself.
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));

  // The service can read stopped just before the old host has let go of its lock; the new host's
  // retries in HostLock::acquire bridge that gap.
  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr));
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD second = status(service.get()).dwProcessId;
  EXPECT_NE(second, first);
  // The host killed: the service reads stopped at once, and its program goes with it.
  ::kill(services::readServiceState(kService).hostId, SIGKILL);
  // A killed host writes no last state. The service reads stopped because the kernel freed the
  // host's lock, although the file still says running.
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  const auto gone = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  // The program dies by the death signal it asked for before its exec. That happens apart from the
  // freeing of the lock, so its end needs a wait of its own.
  while (processExists(second) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(processExists(second));
}

TEST_F(ServicesTest, StartPendingUntilReadyAndKilledWhenTheStopIsIgnored) {
  // The two services differ in their stop time-out: 20000 ms for the one that never becomes ready,
  // 200 ms for the one that ignores the stop.
  create({"service", "never-ready"}, SERVICE_DEMAND_START, 20000, "Silent");
  create({"service", "ignore-stop"}, SERVICE_DEMAND_START, 200, "Stubborn");
  const UniqueServiceHandle silent = open(SERVICE_ALL_ACCESS, "Silent");
  ASSERT_TRUE(StartServiceA(silent.get(), 0, nullptr));
  // The start returns once the program runs, not once it is ready, so the state is still pending
  // while the process id is already known.
  EXPECT_EQ(status(silent.get()).dwCurrentState, SERVICE_START_PENDING);
  EXPECT_TRUE(processExists(status(silent.get()).dwProcessId));
  SERVICE_STATUS stopStatus{};
  EXPECT_FALSE(ControlService(silent.get(), SERVICE_CONTROL_STOP, &stopStatus));
  // A service that is still starting takes no stop request, and the status filled in says why.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(stopStatus.dwCurrentState, SERVICE_START_PENDING);

  const UniqueServiceHandle stubborn = open(SERVICE_ALL_ACCESS, "Stubborn");
  ASSERT_TRUE(StartServiceA(stubborn.get(), 0, nullptr));
  // The program must be running first, since a stop during the start would be refused as above.
  ASSERT_TRUE(reaches(stubborn.get(), SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(stubborn.get(), SERVICE_CONTROL_STOP, &stopStatus));
  // Stop pending is the only right answer here, because a program that ignores SIGTERM lives on
  // until its 200 ms are over.
  EXPECT_EQ(stopStatus.dwCurrentState, SERVICE_STOP_PENDING);
  // Only the SIGKILL after the time-out can bring this about. The silent service is left running
  // for the teardown.
  EXPECT_TRUE(reaches(stubborn.get(), SERVICE_STOPPED, vesk::testing::kWaitBound));
}

TEST_F(ServicesTest, StartRefusals) {
  create({"service", "ready"}, SERVICE_DISABLED);
  const UniqueServiceHandle service = open();
  EXPECT_FALSE(StartServiceA(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  ServiceEntry missing;
  missing.program = "/nonexistent/program";
  // The creation succeeds because the path is absolute; that no such program exists shows only at
  // the start.
  ASSERT_EQ(services::createService("Missing", missing), 0u);
  created_.push_back("Missing");
  const UniqueServiceHandle absent = open(SERVICE_ALL_ACCESS, "Missing");
  EXPECT_FALSE(StartServiceA(absent.get(), 0, nullptr));
  // The failed exec sends its errno through the pipe to the host, which reports it as a Win32 code
  // to the starter.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(status(absent.get()).dwCurrentState, SERVICE_STOPPED);

  // Only the local machine and its default database can be opened; another name for either has its
  // own error.
  EXPECT_EQ(OpenSCManagerA("elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManagerA(nullptr, "Other", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  // The handle value is made up and the status pointer is null; the error expected is the one for
  // the handle.
  EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(0x1234), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServicesTest, TheCommandLineToolDrivesTheService) {
  using vesk::testing::runChild;
  // What follows "--" goes to the program as its arguments. The tool's exit code is 0 for success,
  // 1 for a refused request and 2 for an unknown command.
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "create", kService, VESK_TEST_PROCESS, "--start", "manual", "--", "service",
                      "ready"}),
            0);
  // The tool made this service without the fixture's create(), so its name is recorded by hand for
  // the teardown.
  created_.push_back(kService);
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "start", kService}), 0);
  // The handle only watches the state; the changes come from the tool.
  const UniqueServiceHandle service = open(SERVICE_QUERY_STATUS);
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "start", kService}), 1);
  // A running service cannot be deleted. It is stopped first, and the same command then succeeds
  // further down.
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "delete", kService}), 1);
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "stop", kService}), 0);
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "config", kService, "disabled"}), 0);
  // The service is stopped now, so this start fails because it is disabled and not because it
  // already runs.
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "start", kService}), 1);
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "delete", kService}), 0);
  // The deleted service is unknown to the query, which is a refusal (1) and not a wrong command
  // (2).
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "query", kService}), 1);
  EXPECT_EQ(runChild({VESK_SERVICE_TOOL, "bogus"}), 2);
}

}  // namespace
