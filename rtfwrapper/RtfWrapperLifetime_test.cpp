// The server's end as a separate process: after its client process is killed at any
// moment, when nobody reaches it, and at SIGTERM or SIGINT, leaving nothing in the
// private folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mapiloader/MailClientRegistration.h"
#include "platform/TempFiles.h"
#include "platform/hresults.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's idle time-out, its pause and its start, on a loaded machine.
constexpr auto kEndBound = 60s;

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What is named in the private folder: the servers' sockets and lock files, while any.
std::vector<std::string> namesInPrivateFolder() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tempfiles::privateFolder()))
    names.push_back(entry.path().filename().string());
  return names;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RtfServerLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}), 0);
    ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
  }
};

TEST_F(RtfServerLifetime, AServerEndsSoonAfterItsClientIsKilledAtAnyMoment) {
  // Before setClientProcessId, after it, and during a call.
  for (const std::string moment : {"activated", "watched", "converting"}) {
    const fs::path pidFile = vesk::testing::testDir() / (moment + ".pid");
    vesk::testing::ChildProcess client({VESK_RTF_TEST_CLIENT, moment, pidFile.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }, vesk::testing::kWaitBound)) << moment;
    pid_t server = 0;
    std::ifstream(pidFile) >> server;
    ASSERT_GT(server, 0) << moment;
    // The conversions are long enough for the kill to come during one.
    if (moment == "converting") std::this_thread::sleep_for(300ms);
    client.kill();
    client.finish();
    EXPECT_TRUE(endsWithin(server, kEndBound)) << moment;
  }
  EXPECT_EQ(namesInPrivateFolder(), std::vector<std::string>{});
}

TEST_F(RtfServerLifetime, AServerThatNoClientReachesEndsAfterItsIdleTime) {
  EXPECT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "--help"}, kEndBound), 0);
  EXPECT_EQ(namesInPrivateFolder(), std::vector<std::string>{});
}

TEST_F(RtfServerLifetime, SigtermAndSigintEndTheServerAsItsQuitDoes) {
  for (const int signal : {SIGTERM, SIGINT}) {
    vesk::testing::ChildProcess server({VESK_RTF_WRAPPER});
    ASSERT_TRUE(eventually([] { return !namesInPrivateFolder().empty(); }, vesk::testing::kWaitBound))
        << "the class published";
    server.signal(signal);
    EXPECT_EQ(server.finish(kEndBound), 0) << signal;
    EXPECT_EQ(namesInPrivateFolder(), std::vector<std::string>{}) << signal;
  }
}

}  // namespace
