// FTSWatcher against the real supervisor with the search daemon registered as
// VESKIndexingService, and the recovery mutex shared with a second process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "dbserver/search/FTSWatcher.h"
#include "platform/TempFiles.h"
#include "platform/files/UniqueFd.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Mutex.h"
#include "platform/kernel/Wait.h"
#include "platform/kernel/detail/NamedMutex.h"
#include "platform/lasterror.h"
#include "platform/services/ScriptedServices.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceHandle.h"
#include "platform/services/ServiceRights.h"
#include "platform/services/ServiceState.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/StoppedProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

using services::UniqueServiceHandle;
using vesk::files::UniqueFd;

// Logger that keeps each line as a severity and a text, in the order logged. The three logging
// overloads end in record(), which takes the same lock as lines(), so a line written on another
// thread cannot disturb a read. Tests compare the whole list, which also proves that nothing extra
// was logged.
class Lines final : public ILogger {
 public:
  bool isEnabled(int, unsigned) override { return true; }
  HRESULT logException(int severity, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    return record(severity, text);
  }
  HRESULT log(int severity, unsigned, const char*, int, const char*, const std::wstring& text, HRESULT) override {
    return record(severity, text);
  }
  HRESULT log(int severity, unsigned, const char*, int, const char*, const wchar_t* text, HRESULT) override {
    return record(severity, text);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  // Hands out a copy made under the lock, so a caller may index into the result while logging goes
  // on.
  std::vector<std::pair<int, std::wstring>> lines() {
    const std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  HRESULT record(int severity, const std::wstring& text) {
    const std::lock_guard guard(mutex_);
    lines_.emplace_back(severity, text);
    return S_OK;
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::wstring>> lines_;  // guarded by mutex_
};

// Finds a port by binding to port 0 on loopback, which lets the kernel choose, and reading the
// choice back with getsockname. The socket closes on return, which frees the number for the daemon
// to bind. A failed call gives 0, and SetUp asserts against that.
std::uint16_t freePort() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  // The kernel stores the port in network order; callers get host order, and probe() converts it
  // back with htons.
  return ntohs(address.sin_port);
}

// Refused covers a failed connect of whatever cause. Silent covers a connection that brings no
// packet in time as well as one that is cut short or starts with other bytes.
enum class Answer { Refused, Silent, Greeting };

// Connects to the daemon and waits up to `wait` for the server's first packet, whose
// first byte after the four-byte header is the protocol version 10.
Answer probe(std::uint16_t port, std::chrono::milliseconds wait = vesk::testing::kWaitBound) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The kernel completes the handshake for a listening socket even when its process is frozen. A
  // hung daemon therefore gets past this line and shows up as Silent, while a stopped one has no
  // listener and is Refused.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Answer::Refused;
  pollfd watched{fd.get(), POLLIN, 0};
  // Zero from poll means the time ran out and a negative value means an error; both count as
  // Silent.
  if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return Answer::Silent;
  unsigned char head[5] = {};
  // MSG_WAITALL holds the read until all five bytes are there, so a header that arrives in pieces
  // is not misjudged. A peer that closes early yields a smaller count and reads as Silent.
  return ::recv(fd.get(), head, sizeof head, MSG_WAITALL) == 5 && head[4] == 10 ? Answer::Greeting : Answer::Silent;
}

// A process that ended but is not reaped yet (a zombie) counts as gone.
bool processExists(DWORD pid) {
  // Signal 0 only tests whether the process can be signalled. Pid 0 has to be turned away first,
  // because kill() would take it as the caller's own process group and succeed.
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the program name in parentheses, and that name may itself contain a
  // closing parenthesis, so the search runs from the end. With "4242 (searchd) Z 1" the match is
  // the ") " before Z, and the letter two places on marks a zombie.
  const auto end = text.rfind(") ");
  // When the stat text is missing or too short, the answer stays true, since the signal test above
  // has already found the process.
  return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'Z';
}

// Gives each test a daemon configuration on a port of its own. Registration is left to the tests,
// because they differ in the start type they need.
class FTSWatcherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    ASSERT_NE(port_, 0);
    const std::string folder = utf::wideToUtf8(FTSWatcher::getDaemonDirectory());
    // The daemon program writes its own configuration in a child process. This has to come before
    // a start, as the port stored here is the one the daemon must listen on for probe() to reach
    // it.
    ASSERT_EQ(vesk::testing::runChild({VESK_SEARCHD_PROGRAM, "--write-config", folder, std::to_string(port_)}), 0);
  }

  void TearDown() override {
    // Both ids are read before the first kill, since the recorded state may change once the daemon
    // dies. The checks for a positive id matter: kill() with 0 would signal the test's own process
    // group.
    const services::ServiceState state = services::readServiceState(kIndexingServiceName);
    if (state.processId > 0) ::kill(static_cast<pid_t>(state.processId), SIGKILL);
    if (state.hostId > 0) ::kill(state.hostId, SIGKILL);
  }

  // Registers without starting. The assertion inside leaves only this helper when it fails, so the
  // calling test goes on and fails at its next step.
  void registerDaemon(DWORD startType = SERVICE_AUTO_START) {
    services::ServiceEntry entry;
    entry.program = VESK_SEARCHD_PROGRAM;
    entry.arguments = {utf::wideToUtf8(FTSWatcher::getDaemonDirectory())};
    entry.startType = startType;
    ASSERT_EQ(services::createService(kIndexingServiceName, entry), 0u);
  }

  // The manager handle goes into the fixture, so it stays open beside the returned service handle.
  // Calling this again replaces the earlier manager handle.
  UniqueServiceHandle open() {
    manager_.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    return UniqueServiceHandle(OpenServiceA(manager_.get(), kIndexingServiceName, SERVICE_ALL_ACCESS));
  }

  static bool reaches(SC_HANDLE service, DWORD wanted) {
    SERVICE_STATUS status{};
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(vesk::testing::kWaitBound);
    return FTSWatcher::waitForServiceState(service, wanted, static_cast<DWORD>(bound.count()), status);
  }

  // Folds "not running" into pid 0, so a test can check the state and the process with a single
  // value.
  DWORD runningProcess() {
    DWORD pid = 0;
    return isIndexingServiceRunning(&pid) ? pid : 0;
  }

  std::uint16_t port_ = 0;
  UniqueServiceHandle manager_;
};

TEST_F(FTSWatcherServiceTest, TheDaemonRunsAndStopsAsTheService) {
  registerDaemon();
  const UniqueServiceHandle service = open();
  ASSERT_TRUE(service);
  // The automatic start type alone launches nothing on registration; the explicit start below
  // does.
  EXPECT_EQ(runningProcess(), 0u);
  EXPECT_EQ(probe(port_), Answer::Refused);
  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD pid = runningProcess();
  ASSERT_NE(pid, 0u);
  // The executable link proves that the reported pid is the daemon itself and not the process
  // hosting it.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::path(VESK_SEARCHD_PROGRAM));
  // Running is reported once the daemon listens.
  EXPECT_EQ(probe(port_), Answer::Greeting);

  SERVICE_STATUS status{};
  // Success here means only that the request was taken, so the test waits for the stopped state
  // before it looks at the process and the port.
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(runningProcess(), 0u);
  EXPECT_EQ(probe(port_), Answer::Refused);
}

TEST_F(FTSWatcherServiceTest, AKilledDaemonReadsStoppedAndRecoveryStartsAnotherOne) {
  registerDaemon();
  const auto logger = boost::make_shared<Lines>();
  RecoveryOutcome outcome;
  ASSERT_TRUE(FTSWatcher::recoverIndexingService(false, logger, false, false, &outcome));
  EXPECT_TRUE(outcome.startAttempted);
  const UniqueServiceHandle service = open();
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD first = runningProcess();
  ASSERT_NE(first, 0u);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The supervisor needs a moment to notice the death. A recovery called sooner could still see a
  // running service and, with no restart asked for, do nothing.
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(runningProcess(), 0u);

  ASSERT_TRUE(FTSWatcher::recoverIndexingService(false, logger, false, false));
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD second = runningProcess();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(probe(port_), Answer::Greeting);
  // Neither recovery was given a down time, so both starts pass without a log line.
  EXPECT_TRUE(logger->lines().empty());
}

TEST_F(FTSWatcherServiceTest, ADaemonThatAnswersNothingIsStoppedAndStarted) {
  registerDaemon();
  const UniqueServiceHandle service = open();
  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr));
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD hung = runningProcess();
  ASSERT_TRUE(vesk::testing::stopProcess(static_cast<pid_t>(hung)));
  // This wait is expected to run out in full, so it is kept to 300 ms instead of the general
  // bound.
  EXPECT_EQ(probe(port_, std::chrono::milliseconds(300)), Answer::Silent);

  const auto logger = boost::make_shared<Lines>();
  RecoveryOutcome outcome;
  ASSERT_TRUE(FTSWatcher::recoverIndexingService(true, logger, false, false, &outcome));
  EXPECT_TRUE(outcome.stopDelivered);
  EXPECT_FALSE(outcome.stopUnconfirmed);
  EXPECT_TRUE(outcome.startAttempted);
  // The record names the process found before the stop, not the one started afterwards, so it must
  // equal the frozen pid.
  EXPECT_EQ(outcome.processId, hung);
  EXPECT_FALSE(processExists(hung));
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  const DWORD fresh = runningProcess();
  EXPECT_NE(fresh, hung);
  EXPECT_EQ(probe(port_), Answer::Greeting);
}

TEST_F(FTSWatcherServiceTest, AStoppedManualServiceStaysStopped) {
  registerDaemon(SERVICE_DEMAND_START);
  const auto logger = boost::make_shared<Lines>();
  RecoveryOutcome outcome;
  EXPECT_FALSE(FTSWatcher::recoverIndexingService(false, logger, false, false, &outcome));
  EXPECT_TRUE(outcome.startNotAllowed);
  EXPECT_FALSE(outcome.startAttempted);
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_NE(logger->lines()[0].second.find(L"not configured for automatic start"), std::wstring::npos);
  // Read from the service database, which shows that the refusal left the service untouched and
  // not merely that recovery returned false.
  EXPECT_EQ(services::readServiceState(kIndexingServiceName).state, SERVICE_STOPPED);
  EXPECT_EQ(probe(port_), Answer::Refused);
}

TEST_F(FTSWatcherServiceTest, AUserWithoutStartAndStopRightsIsRefused) {
  registerDaemon();
  // The list holds a single allow entry, for the current user, without the rights to start and
  // stop. Reading the status stays possible, as the end of the test relies on.
  ASSERT_EQ(services::setServiceSecurity(kIndexingServiceName, L"D:(A;;LCCC;;;" + services::currentUserSid() + L")"),
            0u);
  const auto logger = boost::make_shared<Lines>();
  EXPECT_FALSE(FTSWatcher::checkRecoveryRights(logger));
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].first, logSeverity::error);
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(logger->lines()[0].second.rfind(L"[FTS] Recovery rights: this user may not start or stop", 0), 0u);
  manager_.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_FALSE(OpenServiceA(manager_.get(), kIndexingServiceName, 0x35));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(FTSWatcher::recoverIndexingService(false, logger, false, false));
  ASSERT_EQ(logger->lines().size(), 2u);
  EXPECT_EQ(logger->lines()[1].second.rfind(L"[FTS] Recovery: access to VESKIndexingService denied", 0), 0u);
  // The running check needs only the status right.
  EXPECT_EQ(runningProcess(), 0u);
  EXPECT_EQ(services::readServiceState(kIndexingServiceName).state, SERVICE_STOPPED);
}

// Builds the path with the mutex implementation's own naming function, so the link test plants its
// link exactly where the recovery will look.
std::filesystem::path recoveryLockFile() {
  return tempfiles::privateFolder() / vesk::kernel::detail::namedMutexFileName(L"Global\\FTSMutex");
}

TEST(FTSWatcherMutexTest, ARecoveryElsewhereMakesThisOneGiveUpUntilItsHolderDies) {
  services::ServiceScript script;
  // A stopped service is one that recovery would start, so the zero counts further down prove that
  // the mutex held it back.
  script.states = {{SERVICE_STOPPED}};
  services::ScriptedServicesScope fake(script);
  std::optional<vesk::testing::ChildProcess> holder;
  holder.emplace(std::vector<std::string>{VESK_TEST_PROCESS, "hold-mutex", "Global\\FTSMutex"});
  // Held once a try of ours no longer takes it.
  const UniqueHandle probeHandle(CreateMutexW(nullptr, FALSE, u"Global\\FTSMutex"));
  ASSERT_TRUE(probeHandle);
  bool held = false;
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // Success means the child does not own the mutex yet. It is released at once, and the short
    // sleep gives the child a chance to take it.
    if (WaitForSingleObject(probeHandle.get(), 0) == WAIT_TIMEOUT) {
      held = true;
    } else {
      ReleaseMutex(probeHandle.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(held);

  const auto logger = boost::make_shared<Lines>();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(FTSWatcher::recoverIndexingService(false, logger, false, false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0],
            std::make_pair(logSeverity::debug, std::wstring(L"[FTS] Recovery: another VESK instance is already "
                                                            L"recovering the indexing service")));
  // Not even a connection was made, so the mutex is tried before the service manager is contacted.
  EXPECT_EQ(fake.services().counts().connects, 0);
  EXPECT_EQ(fake.services().counts().starts, 0);

  // The holder killed, the next recovery takes the abandoned mutex and goes ahead.
  holder.reset();
  EXPECT_TRUE(FTSWatcher::recoverIndexingService(false, logger, false, false));
  EXPECT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(fake.services().counts().starts, 1);
  // And released it: the lock file reads free for the next one.
  EXPECT_EQ(WaitForSingleObject(probeHandle.get(), 0), WAIT_OBJECT_0);
  ReleaseMutex(probeHandle.get());
}

TEST(FTSWatcherMutexTest, ALinkAtTheLockFileIsNotFollowed) {
  services::ServiceScript script;
  // With the service running and no restart asked for, recovery has nothing to do, so the only
  // line can come from the mutex.
  script.states = {{SERVICE_RUNNING}};
  services::ScriptedServicesScope fake(script);
  const auto target = vesk::testing::testDir() / "victim";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, recoveryLockFile());
  const auto logger = boost::make_shared<Lines>();
  EXPECT_TRUE(FTSWatcher::recoverIndexingService(false, logger, false, false));
  ASSERT_EQ(logger->lines().size(), 1u);
  // Failing to create the mutex does not end the recovery: it warns, goes on unserialized and
  // still returns true.
  EXPECT_EQ(logger->lines()[0].second,
            L"[FTS] Recovery: failed to create the shared recovery mutex, error=5; continuing without cross-instance "
            L"serialization");
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");
  // Together with the unchanged text this shows that the link was neither written through nor
  // replaced by a real lock file.
  EXPECT_TRUE(std::filesystem::is_symlink(recoveryLockFile()));
}

TEST(FTSWatcherFilesTest, PathsAndStorageRemoval) {
  const std::filesystem::path daemon = utf::utf8ToWide(std::getenv("VESK_SEARCHD_HOME"));
  EXPECT_EQ(FTSWatcher::getDaemonDirectory(), daemon.wstring());
  EXPECT_EQ(FTSWatcher::getConfigPath(), (daemon / "config" / "manticore.conf").wstring());

  const auto store = daemon / "store";
  std::filesystem::create_directories(store / "idx_1" / "sub");
  { std::ofstream(store / "idx_1" / "sub" / "data") << "x"; }
  const auto outside = vesk::testing::testSubdir("outside");
  { std::ofstream(outside / "precious") << "x"; }
  // A link inside the store that leads out of it, used to check that removal takes the link and
  // spares what it points to.
  std::filesystem::create_directory_symlink(outside, store / "linked");
  std::filesystem::create_directories(store / "kept");

  const auto logger = boost::make_shared<Lines>();
  FTSWatcher::cleanupStorage(logger, L"idx_1");
  EXPECT_FALSE(std::filesystem::exists(store / "idx_1"));
  FTSWatcher::cleanupStorage(logger, L"never_made");
  EXPECT_TRUE(logger->lines().empty());

  FTSWatcher::cleanupStorage(logger, L"linked");
  // symlink_status looks at the link itself. A plain exists() would follow it and could not tell a
  // removed link from a dangling one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store / "linked")));
  EXPECT_TRUE(std::filesystem::exists(outside / "precious"));

  // Names that could leave the store or are no plain table name. Joined to the store, "kept/.."
  // would mean the store itself, and the empty name would too.
  for (const wchar_t* bad : {L"..", L"../outside", L"kept/..", L"", L"a b", L"x\\y"}) {
    FTSWatcher::cleanupStorage(logger, bad);
  }
  EXPECT_TRUE(std::filesystem::exists(store / "kept"));
  EXPECT_TRUE(std::filesystem::exists(outside / "precious"));
  const auto lines = logger->lines();
  // One line for each of the six bad names; removing the link logged nothing.
  ASSERT_EQ(lines.size(), 6u);
  // Index 1 is "../outside". The message shows the path as joined, with the dots unresolved.
  EXPECT_EQ(lines[1].second, L"[FTS] Failed to remove mancticore storage directory " +
                                 (store / "../outside").wstring() + L": not a plain table name");
}

}  // namespace
