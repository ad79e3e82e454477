// The backend with the processes it starts, all of them real: the RTF conversion server
// for the HTML and RTF-only bodies and the search daemon's service. None of them holds
// the backend's database files, so the backend's own re-attaches (the pools rebuilt by
// the cleanup service, a new session at once after the last one, a backend started
// again after a kill) and every later backend attach them. In the test's own registry,
// data, temporary, engine-lock and daemon folders; every wait is bounded.

#include <gtest/gtest.h>

// Before the system headers: <fcntl.h> defines names the COM headers use.
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kPrograms = fs::path(VESK_BACKEND).parent_path();
constexpr char kService[] = "VESKIndexingService";

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A program of the build whose standard output and error go to a file; killed when the
// object goes.
class Program {
 public:
  Program(const std::vector<std::string>& argv, fs::path output)
      : output_(std::move(output)), child_(argv, vesk::testing::ChildStreams::logFile(output_)) {}

  // The exit code, or nothing when it did not end within the limit (it is killed then)
  // or was signalled.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const int code = child_.wait(limit);
    if (code < 0) return std::nullopt;
    return code;
  }
  void kill() {
    child_.kill();
    child_.finish();
  }
  std::string output() const { return readFile(output_); }
  // Waits until the output holds `what`.
  bool printed(const std::string& what, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (output().find(what) == std::string::npos) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  fs::path output_;
  vesk::testing::ChildProcess child_;
};

// Runs a program of the build to its end (at most 60 s): its exit code.
int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  static int runs = 0;
  const fs::path file = vesk::testing::testSubdir("outputs") / ("run-" + std::to_string(++runs) + ".txt");
  Program program(argv, file);
  const int code = program.wait(vesk::testing::kWaitBound).value_or(-1);
  if (output != nullptr) *output = readFile(file);
  return code;
}

// The processes of this test (their environment names its registry) whose program is
// `name`.
std::vector<pid_t> processesNamed(const std::string& name) {
  const std::string marker = std::string("VESK_REGISTRY=") + std::getenv("VESK_REGISTRY");
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command = readFile(entry.path() / "cmdline");
    if (fs::path(command.substr(0, command.find('\0'))).filename() != name) continue;
    const std::string state = readFile(entry.path() / "stat");
    const auto close = state.rfind(") ");
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
    const std::string environment = readFile(entry.path() / "environ");
    if (environment.find(marker + '\0') != std::string::npos) found.push_back(std::stoi(id));
  }
  return found;
}

// The database files a process holds open.
std::vector<std::string> databaseFilesOf(pid_t pid) {
  std::vector<std::string> held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unread;
    const std::string target = fs::read_symlink(entry.path(), unread).string();
    if (target.size() > 4 && target.compare(target.size() - 4, 4, ".fdb") == 0) held.push_back(target);
  }
  return held;
}

// A port of 127.0.0.1 that nobody listens on now.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string program(const char* name) { return (kPrograms / name).string(); }

const std::string kHtml =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body><p>Tender "
    "number NUMBER for the tramways is open.</p></body></html>";
const std::string kRtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Minutes of meeting NUMBER.\\par}";

std::string numbered(std::string text, int number) {
  return text.replace(text.find("NUMBER"), 6, std::to_string(number));
}

// A saved message: its body's plain text as the read-back prints it.
struct Saved {
  std::string subject;
  std::string text;
};

class BackendChildProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) vesk::testing::setProductDword(mask, ~0u);
    ASSERT_EQ(run({program("VeskRtfWrapper"), "-RegServerPerUser"}), 0);
    const std::string daemon = std::getenv("VESK_SEARCHD_HOME");
    ASSERT_EQ(run({VESK_SEARCHD_PROGRAM, "--write-config", daemon, std::to_string(freePort())}), 0);
    ASSERT_EQ(run({program("vesk-service"), "create", kService, VESK_SEARCHD_PROGRAM, "--start", "auto", "--", daemon}),
              0);
    ASSERT_EQ(run({program("vesk-service"), "start", kService}), 0);
  }
  void TearDown() override {
    run({program("vesk-service"), "stop", kService});
    for (const char* name : {"VeskBackend", "VeskRtfWrapper", "vesk-searchd", "vesk-service-host", "vesk-client"})
      for (const pid_t pid : processesNamed(name)) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<Program> startBackend() {
    return std::make_unique<Program>(std::vector<std::string>{VESK_BACKEND},
                                     vesk::testing::testSubdir("outputs") / ("backend-" + std::to_string(++backends_)));
  }
  // A vesk-client session over the script, started; its output in its own file.
  std::unique_ptr<Program> startSession(const std::string& script) {
    const fs::path folder = vesk::testing::testSubdir("outputs");
    const std::string name = "session-" + std::to_string(++sessions_);
    std::ofstream(folder / (name + ".txt")) << script;
    return std::make_unique<Program>(std::vector<std::string>{VESK_CLIENT, (folder / (name + ".txt")).string()},
                                     folder / (name + ".out"));
  }
  // Runs a session to its end: it must succeed; its output.
  std::string session(const std::string& script) {
    const auto client = startSession(script);
    const std::optional<int> code = client->wait(vesk::testing::kWaitBound);
    const std::string output = client->output();
    EXPECT_EQ(code, 0) << output;
    return output;
  }

  static std::string opening() {
    return "activate\npid\nset profile Home\nset mailprofile Outlook\nset host mail.example.com\nset user user\n"
           "set password pw-Child85\nset type 0\nset service 1\n";
  }
  std::string openFolder() const { return "connect\nopenstore " + storeId_ + "\nopenfolder " + folderId_ + "\n"; }

  // The commands that save message `number`, its HTML (even numbers) or RTF-only body.
  std::string saveCommands(int number) {
    const bool html = number % 2 == 0;
    const std::string subject = "Child test " + std::to_string(number);
    pending_[subject] = {subject, html ? "Tender number " + std::to_string(number) + " for the tramways is open."
                                       : "Minutes of meeting " + std::to_string(number) + "."};
    return "createmessage\nsetprop subject " + subject + "\nsetprop class IPM.Note\n" +
           (html ? "sethtml " + numbered(kHtml, number) : "setrtf " + numbered(kRtf, number)) + "\nsavemessage\n";
  }
  // The messages whose save the output shows done.
  void noteSaves(const std::string& output) {
    std::istringstream lines(output);
    std::string line, subject;
    while (std::getline(lines, line)) {
      if (line.rfind("> setprop subject ", 0) == 0) subject = line.substr(18);
      if (line.rfind("message {", 0) == 0 && line.find("} saved") != std::string::npos && pending_.count(subject))
        saved_[line.substr(8, 38)] = pending_.at(subject);
    }
  }
  // Every message saved so far, read back whole.
  void readBack() {
    std::string script = opening() + openFolder();
    for (const auto& [id, message] : saved_) script += "openmessage " + id + "\nreadmessage\nreadbody plain\n";
    script += "release\n";
    const std::string output = session(script);
    for (const auto& [id, message] : saved_) {
      const std::size_t at = output.find("> openmessage " + id);
      ASSERT_NE(at, std::string::npos) << output;
      const std::string part = output.substr(at, output.find("> openmessage ", at + 1) - at);
      EXPECT_NE(part.find("prop subject = " + message.subject + "\n"), std::string::npos) << part;
      EXPECT_NE(part.find("| " + message.text), std::string::npos) << part;
    }
  }

  // Waits for the backend to quit when idle.
  static void expectIdleQuit(Program& backend) {
    EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0) << backend.output();
  }

  // The statistics updates of the store so far, counted by its altered procedure; read
  // while no backend runs.
  static std::int64_t statisticsUpdates(const fs::path& store) {
    vesk::testing::SqlSession database(store.string(), "");
    const auto counted = database.prepare("select SCHEDULED_STATS_UPDATE from INFO");
    counted->Execute();
    std::int64_t updates = 0;
    if (counted->Fetch()) counted->Get(1, updates);
    return updates;
  }

  // The profile's store database (the one beside base.fdb).
  static fs::path storeFile() {
    for (const auto& entry : fs::recursive_directory_iterator(std::getenv("XDG_DATA_HOME")))
      if (entry.path().extension() == ".fdb" && entry.path().filename() != "base.fdb") return entry.path();
    return {};
  }

  int backends_ = 0;
  int sessions_ = 0;
  std::string storeId_;
  std::string folderId_;
  std::map<std::string, Saved> pending_;  // by subject
  std::map<std::string, Saved> saved_;    // by id
};

TEST_F(BackendChildProcessesTest, EveryAttachSucceedsWhileTheProcessesTheBackendStartedLive) {
  // The cache, a store and its folder.
  {
    const auto backend = startBackend();
    const std::string output =
        session(opening() + "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\nrelease\n");
    const auto idAfter = [&](const std::string& command, const std::string& line) {
      const std::size_t at = output.find(line, output.find("> " + command));
      return at == std::string::npos ? std::string() : output.substr(at + line.size() - 1, 38);
    };
    storeId_ = idAfter("createstore", "store {");
    folderId_ = idAfter("createfolder", "folder {");
    ASSERT_EQ(storeId_.size(), 38u) << output;
    ASSERT_EQ(folderId_.size(), 38u) << output;
    expectIdleQuit(*backend);
  }
  // Every statistics update of the store answers that it updated, and counts itself.
  const fs::path store = storeFile();
  ASSERT_FALSE(store.empty());
  {
    vesk::testing::SqlSession database(store.string(), "");
    database.exec(
        "alter procedure UPDATE_STATISTICS returns (IS_UPDATED T_BOOLEAN) as begin IS_UPDATED = 'T'; "
        "update INFO set SCHEDULED_STATS_UPDATE = SCHEDULED_STATS_UPDATE + 1; end");
    database.commit();
    database.exec("update INFO set SCHEDULED_STATS_UPDATE = 0");
    database.commit();
  }

  // 1. Saves through cleanup passes every 200 ms, each rebuilding the pools while the
  // conversions run; then, at once, a second session on the same backend. A fast build
  // may save them all before the new period's first pass: more backends save more
  // messages, each followed by a second's hold (a time-out that does not count), until
  // the pools were rebuilt at least five times.
  {
    auto first = startBackend();
    std::string script = opening() + "cleanupperiod 200\n" + openFolder();
    for (int number = 0; number < 12; ++number) script += saveCommands(number) + "readbody plain\n";
    script += "release\n";
    noteSaves(session(script));
    ASSERT_EQ(saved_.size(), 12u);
    std::string second = opening() + openFolder() + saveCommands(12) + "release\n";
    noteSaves(session(second));
    ASSERT_EQ(saved_.size(), 13u);
    expectIdleQuit(*first);
  }
  const fs::path never = vesk::testing::testSubdir("outputs") / "never";
  for (int round = 0; round < 20 && statisticsUpdates(store) < 5; ++round) {
    auto more = startBackend();
    std::string script = opening() + "cleanupperiod 200\n" + openFolder();
    for (int number = 100 + 4 * round; number < 104 + 4 * round; ++number)
      script +=
          saveCommands(number) + "readbody plain\nonerror continue\nholduntil " + never.string() + " 1\nonerror stop\n";
    noteSaves(session(script + "release\n"));
    expectIdleQuit(*more);
  }
  EXPECT_GE(statisticsUpdates(store), 5) << "statistics updates that rebuilt the pools";
  auto backend = startBackend();

  // 2. The backend killed while a conversion runs, and started again.
  {
    std::string script = opening() + openFolder();
    for (int number = 13; number < 19; ++number) script += saveCommands(number);
    const auto client = startSession(script);
    ASSERT_TRUE(client->printed("> sethtml ", vesk::testing::kWaitBound)) << client->output();
    const auto deadline = Clock::now() + vesk::testing::kWaitBound;
    while (processesNamed("VeskRtfWrapper").empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(processesNamed("VeskRtfWrapper").empty()) << "a conversion is under way";
    backend->kill();
    client->wait(vesk::testing::kWaitBound);
    noteSaves(client->output());
  }
  backend = startBackend();
  readBack();
  noteSaves(session(opening() + openFolder() + saveCommands(19) + saveCommands(20) + "release\n"));

  // 3. The search daemon killed under the running backend: its recovery starts the
  // service again.
  {
    std::string query;
    ASSERT_EQ(run({program("vesk-service"), "query", kService}, &query), 0);
    const std::size_t at = query.find("pid ");
    ASSERT_NE(at, std::string::npos) << query;
    const pid_t daemon = std::stoi(query.substr(at + 4));
    const fs::path release = vesk::testing::testSubdir("outputs") / "release";
    const auto holder = startSession(opening() + openFolder() + "holduntil " + release.string() + " 300\nrelease\n");
    ASSERT_TRUE(holder->printed("holding until", vesk::testing::kWaitBound)) << holder->output();
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    const auto deadline = Clock::now() + vesk::testing::kWaitBound;
    pid_t restarted = 0;
    while (restarted == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      run({program("vesk-service"), "query", kService}, &query);
      if (query.find("state 4\n") == std::string::npos) continue;
      const pid_t now = std::stoi(query.substr(query.find("pid ") + 4));
      if (now != daemon) restarted = now;
    }
    ASSERT_NE(restarted, 0) << "the backend's recovery starts the service again";
    // Neither the daemon nor its supervisor holds a database file of the backend.
    EXPECT_EQ(databaseFilesOf(restarted), std::vector<std::string>{});
    for (const pid_t host : processesNamed("vesk-service-host"))
      EXPECT_EQ(databaseFilesOf(host), std::vector<std::string>{});
    std::ofstream(release).put('\n');
    EXPECT_EQ(holder->wait(vesk::testing::kWaitBound), 0) << holder->output();
  }
  expectIdleQuit(*backend);

  // 4. A new backend after that: every saved message reads back, and it saves again.
  backend = startBackend();
  readBack();
  noteSaves(session(opening() + openFolder() + saveCommands(21) + saveCommands(22) + "release\n"));
  expectIdleQuit(*backend);

  // The pools were rebuilt while the sessions ran (one count per 'T' answer).
  EXPECT_GE(statisticsUpdates(store), 5) << "statistics updates that rebuilt the pools";
}

// A backend whose connect failed (the cache held by another process) still quits once
// idle.
TEST_F(BackendChildProcessesTest, ABackendWhoseConnectFailedQuitsWhenIdle) {
  {
    const auto backend = startBackend();
    session(opening() + "create hard\nrelease\n");
    expectIdleQuit(*backend);
  }
  fs::path common;
  for (const auto& entry : fs::recursive_directory_iterator(std::getenv("XDG_DATA_HOME")))
    if (entry.path().filename() == "base.fdb") common = entry.path();
  ASSERT_FALSE(common.empty());
  // The engine's own lock of a database it has open, taken here.
  const int held = ::open(common.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto backend = startBackend();
  const auto client = startSession(opening() + "connect\nrelease\n");
  EXPECT_EQ(client->wait(vesk::testing::kWaitBound), 1) << client->output();
  // The connect's answer: the lines it printed, then its failed result line.
  const std::string output = client->output();
  const std::size_t connect = output.find("> connect\n");
  ASSERT_NE(connect, std::string::npos) << output;
  const std::size_t result = output.find("\n= ", connect);
  ASSERT_NE(result, std::string::npos) << output;
  EXPECT_EQ(output.compare(result, 10, "\n= FAILED "), 0) << output;
  expectIdleQuit(*backend);
  ::close(held);
}

}  // namespace
