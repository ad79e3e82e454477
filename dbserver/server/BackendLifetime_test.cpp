// The backend's start and end as separate processes: sessions that come at every moment
// of an idle quit (each one served, by the quitting backend or by the next, which the
// client starts and which waits for the quitting one), backends that no session holds,
// and SIGTERM and SIGINT; none leaves a socket or a lock file in the private folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TempFiles.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A backend's idle time, its pause and its services' end, on a loaded machine.
constexpr auto kEndBound = 90s;

const std::string kConfiguration =
    "set profile Home\nset mailprofile Outlook\nset host mail.example.com\nset user user\nset password pw\n"
    "set type 0\nset service 1\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// What the sessions and backends left in the private folder. The lock file of a named
// mutex stays by design (it carries the mark by which the next holder learns that a
// holder died): a backend on a loaded machine may count the search daemon as hung and
// take the recovery's mutex, which leaves its file, so those files are not counted.
std::vector<std::string> namesInPrivateFolder() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tempfiles::privateFolder()))
    if (const std::string name = entry.path().filename().string(); name.rfind("mutex.", 0) != 0) names.push_back(name);
  return names;
}

// A vesk-client session of a script, its output and errors in a file.
class Client {
 public:
  Client(const std::string& name, const std::string& script)
      : script_(vesk::testing::testDir() / (name + ".script")), log_(vesk::testing::testDir() / (name + ".out")) {
    std::ofstream(script_) << script;
    child_ = std::make_unique<vesk::testing::ChildProcess>(std::vector<std::string>{VESK_CLIENT, script_.string()},
                                                           vesk::testing::ChildStreams::logFile(log_));
  }
  // The exit code once it has ended (-1 when it did not in time).
  int finish() { return child_->finish(vesk::testing::kWaitBound).value_or(-1); }
  std::string output() const { return readFile(log_); }
  // The backend's process id that "backendpid" printed, 0 without one.
  pid_t backend() const {
    const std::string text = output();
    const std::size_t at = text.find("\nbackend ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(at + 9)));
  }

 private:
  fs::path script_;
  fs::path log_;
  std::unique_ptr<vesk::testing::ChildProcess> child_;
};

class BackendLifetimeTest : public ::testing::Test {
 protected:
  // Sessions started at offsets spread over the idle quit of the session before: before
  // its idle time runs out, around the suspend and through the pause until the process
  // is gone. Each reads the store the first one made, so a backend that served while
  // its predecessor still held the databases would fail.
  static void sessionsAcrossTheQuit(bool backendFirst) {
    ASSERT_EQ(vesk::testing::runChild({VESK_BACKEND, "-RegServerPerUser"}), 0);
    std::optional<vesk::testing::ChildProcess> first;
    if (backendFirst) {
      first.emplace(std::vector<std::string>{VESK_BACKEND});
      // Started first means serving first: a client that came before its socket would start
      // a backend of its own, and the one started by hand would find it serving.
      ASSERT_TRUE(eventually([] { return fs::exists(tempfiles::privateFolder() / storeProvider::kSocketName); }));
    }
    std::set<pid_t> backends;
    Client setup("setup", "activate\npid\nbackendpid\n" + kConfiguration +
                              "create hard\ncreatestore owner@example.com\ndisconnect\nrelease\n");
    ASSERT_EQ(setup.finish(), 0) << setup.output();
    backends.insert(setup.backend());
    auto lastEnd = Clock::now();
    int number = 0;
    for (const auto offset : {4600ms, 4950ms, 5050ms, 5300ms, 5700ms, 6200ms, 7000ms}) {
      std::this_thread::sleep_until(lastEnd + offset);
      Client probe("probe" + std::to_string(++number), "activate\npid\nbackendpid\n" + kConfiguration +
                                                           "connect\nopenstore\nopenroot\ndisconnect\nrelease\n");
      EXPECT_EQ(probe.finish(), 0) << offset.count() << " ms after the last session:\n" << probe.output();
      EXPECT_NE(probe.output().find("AppServer activated"), std::string::npos) << probe.output();
      lastEnd = Clock::now();
      backends.insert(probe.backend());
    }
    backends.erase(0);
    EXPECT_GE(backends.size(), 2u) << "some session came after a backend's suspend";
    if (first) {
      EXPECT_EQ(first->finish(kEndBound), 0);
    }
    for (const pid_t backend : backends) EXPECT_TRUE(eventually([&] { return ended(backend); }, kEndBound)) << backend;
    EXPECT_EQ(namesInPrivateFolder(), std::vector<std::string>{});
  }
};

TEST_F(BackendLifetimeTest, SessionsAtEveryMomentOfAQuitSucceedWithABackendStartedByHand) {
  sessionsAcrossTheQuit(true);
}

TEST_F(BackendLifetimeTest, SessionsAtEveryMomentOfAQuitSucceedWithBackendsTheClientsStart) {
  sessionsAcrossTheQuit(false);
}

TEST_F(BackendLifetimeTest, ABackendThatNoSessionHoldsEndsThroughItsIdleQuit) {
  struct Case {
    const char* name;
    std::vector<std::string> backend;
    const char* script;  // null: no client
  };
  const Case cases[] = {
      {"no client", {VESK_BACKEND}, nullptr},
      {"--help", {VESK_BACKEND, "--help"}, nullptr},
      {"a session of set lines only", {VESK_BACKEND}, "set profile Home\nset user user\n"},
      {"a session stopped at a mistyped first command", {VESK_BACKEND}, "activte\nactivate\n"},
  };
  // Each backend with its own private folder, so that they run side by side.
  const std::string temporary = std::getenv("TMPDIR");
  std::vector<std::unique_ptr<vesk::testing::ChildProcess>> backends;
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    const fs::path folder = vesk::testing::testDir() / ("tmp-" + std::to_string(backends.size()));
    fs::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    backends.push_back(std::make_unique<vesk::testing::ChildProcess>(c.backend));
    if (c.script != nullptr)
      clients.push_back(std::make_unique<Client>("client-" + std::to_string(clients.size()), c.script));
  }
  ::setenv("TMPDIR", temporary.c_str(), 1);
  for (const auto& client : clients) EXPECT_NE(client->finish(), -1) << client->output();
  for (std::size_t i = 0; i < backends.size(); ++i) EXPECT_EQ(backends[i]->finish(kEndBound), 0) << cases[i].name;
}

TEST_F(BackendLifetimeTest, SigtermAndSigintEndTheBackendAsItsQuitDoes) {
  for (const bool withSession : {false, true}) {
    for (const int signal : {SIGTERM, SIGINT}) {
      const std::string name = std::to_string(signal) + (withSession ? "-session" : "");
      vesk::testing::ChildProcess backend({VESK_BACKEND});
      const fs::path release = vesk::testing::testDir() / (name + ".release");
      std::optional<Client> client;
      if (withSession) {
        client.emplace(name, "activate\nholduntil " + release.string() + " 300\nrelease\n");
        ASSERT_TRUE(eventually([&] { return client->output().find("> holduntil") != std::string::npos; }))
            << client->output();
      } else {
        ASSERT_TRUE(eventually([] {
          const std::vector<std::string> names = namesInPrivateFolder();
          return std::find(names.begin(), names.end(), "vesk-backend") != names.end();
        }));
      }
      backend.signal(signal);
      EXPECT_EQ(backend.finish(kEndBound), 0) << name;
      if (client) {
        std::ofstream(release).put('\n');
        EXPECT_EQ(client->finish(), 2) << "the session was ended: " << client->output();
      }
      EXPECT_EQ(namesInPrivateFolder(), std::vector<std::string>{}) << name;
    }
  }
}

}  // namespace
