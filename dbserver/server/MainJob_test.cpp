// The main job (scripts/main-job.sh) on the programs of this build, in the test's own
// registry, data, temporary, engine-lock and daemon folders: the profile ProfileMaker
// wrote, the search daemon run as the indexing service, the backend serving the job
// session and quitting when idle, the bodies it made, the index and the search folder's
// results, CacheBackup refused while the job holds the databases and shrinking them
// afterwards, and the verify session. Then what the programs left: the modes of their
// files and folders, no process of theirs, and no secret in any output or log.

#include <gtest/gtest.h>

// Before the system headers: <fcntl.h> defines names the COM headers use.
#include "common/Guid.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "platform/searchd/DaemonFolder.h"
#include "platform/storeprovider/programs/ProfileConfiguration.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPrograms = fs::path(VESK_BACKEND).parent_path();
// Secrets no output would hold by chance.
const std::string kPassword = "acct-Pw7Rq2";
const std::string kProfile = "Vesk";
constexpr const char* kEngineAdministratorPassword = "plumtarns";

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A child whose standard output and error go to a file; killed when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // Its own process group, so that the end of the test can end whatever it left.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code; -1 after a signal or when the limit passed (the child is killed).
  int wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end (at most the wait bound); its exit code and what it printed.
int run(const std::vector<std::string>& argv, std::string& output) {
  const fs::path file = vesk::testing::testSubdir("outputs") / ("run-" + std::to_string(::getpid()) + ".txt");
  int code = -1;
  {
    Child child(argv, file);
    code = child.wait(vesk::testing::kWaitBound);
  }
  output = readFile(file);
  fs::remove(file);
  return code;
}

// The processes (other than this one) whose environment names this test's registry.
std::vector<pid_t> processesOfThisTest() {
  const std::string marker = std::string("VESK_REGISTRY=") + std::getenv("VESK_REGISTRY");
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string environment = readFile(entry.path() / "environ");
    const std::string state = readFile(entry.path() / "stat");
    const auto close = state.rfind(") ");
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
    std::size_t at = 0;
    for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1)
      if (environment.compare(at, end - at, marker) == 0) found.push_back(pid);
  }
  return found;
}

// What each subject's message got as its id, from the session's output.
std::map<std::string, std::string> messageIds(const std::string& output) {
  std::map<std::string, std::string> ids;
  std::istringstream lines(output);
  std::string line, subject;
  while (std::getline(lines, line)) {
    if (line.rfind("> setprop subject ", 0) == 0) subject = line.substr(18);
    if (line.rfind("message {", 0) == 0 && line.size() > 46 && line.compare(46, 6, " saved") == 0)
      ids[subject] = line.substr(8, 38);
  }
  return ids;
}

// The lines a command printed in the output: from its "> " line to its result line.
std::string answerTo(const std::string& output, const std::string& command, std::size_t from = 0) {
  const std::size_t start = output.find("> " + command + "\n", from);
  if (start == std::string::npos) return {};
  const std::size_t end = output.find("\n= ", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

MYSQL* daemonLogin(std::uint16_t port, const char* password) {
  MYSQL* handle = mysql_init(nullptr);
  unsigned timeout = 5;
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
  if (mysql_real_connect(handle, "127.0.0.1", "root", password, nullptr, port, nullptr, 0) == nullptr) {
    mysql_close(handle);
    return nullptr;
  }
  return handle;
}

std::string tableName(const std::string& storeFile) {
  // "{D13F8303-B17B-...}.fdb" to "indexed_d13f8303_b17b_..."
  std::string name = "indexed_" + storeFile.substr(1, 36);
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

class MainJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs make their files private whatever the umask they start with.
    previousMask_ = ::umask(022);
    ::setenv("VESK_JOB_PASSWORD", kPassword.c_str(), 1);
    ::setenv("VESK_JOB_PROFILE", kProfile.c_str(), 1);
    ::setenv("VESK_JOB_HOLD_FILE", (vesk::testing::testSubdir("outputs") / "release").c_str(), 1);
    ::setenv("VESK_JOB_HOLD_SECONDS", "900", 1);
  }
  void TearDown() override {
    for (const char* name : {"VESK_JOB_PASSWORD", "VESK_JOB_PROFILE", "VESK_JOB_HOLD_FILE", "VESK_JOB_HOLD_SECONDS"})
      ::unsetenv(name);
    for (const pid_t pid : processesOfThisTest()) ::kill(pid, SIGKILL);
    ::umask(previousMask_);
  }

  // Waits until the job's output holds `what` while the job runs.
  bool jobPrinted(Child& job, const std::string& what, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (readFile(jobOutput_).find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !job.running()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Everything below the test's folder is the user's alone: files 0600, folders 0700,
  // sockets without rights of others; the folders the test main made for the test, and the test's own
  // outputs, are the test's.
  void expectPrivate() {
    const fs::path outputs = vesk::testing::testSubdir("outputs");
    const std::set<fs::path> made = {vesk::testing::testDir(),
                                     vesk::testing::testDir() / "registry",
                                     data_.parent_path().parent_path(),
                                     vesk::testing::testDir() / "config",
                                     vesk::testing::testDir() / "cache",
                                     vesk::testing::testDir() / "tmp",
                                     outputs};
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(vesk::testing::testDir(), error);
         entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      if (error) break;
      if (made.count(entry->path()) != 0 || entry->path().parent_path() == outputs) continue;
      struct stat status {};
      // Files that went meanwhile (a program's temporary files) do not count.
      if (::lstat(entry->path().c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
      if (S_ISSOCK(status.st_mode)) {
        EXPECT_EQ(status.st_mode & 077, 0u) << entry->path();
        continue;
      }
      const unsigned expected = S_ISDIR(status.st_mode) ? 0700u : 0600u;
      EXPECT_EQ(status.st_mode & 0777, expected) << entry->path();
    }
  }

  const fs::path jobFolder_ = vesk::testing::testDir() / "job";
  const fs::path jobOutput_ = vesk::testing::testSubdir("outputs") / "main-job.txt";
  const fs::path data_ = fs::path(std::getenv("XDG_DATA_HOME")) / "Talvo" / "Mailbox Bridge";
  const fs::path profileFolder_ = data_ / kProfile;
  const fs::path daemon_ = std::getenv("VESK_SEARCHD_HOME");
  mode_t previousMask_ = 022;
};

TEST_F(MainJobTest, TheFourProgramsRunTheJobEndToEnd) {
  Child job({"/bin/bash", VESK_MAIN_JOB, kPrograms.string(), jobFolder_.string()}, jobOutput_);
  ASSERT_TRUE(jobPrinted(job, "holding until", 3 * vesk::testing::kWaitBound)) << readFile(jobOutput_);

  // The service runs (state 4, SERVICE_RUNNING) with the daemon as its process.
  EXPECT_NE(readFile(jobOutput_).find("state 4\npid "), std::string::npos) << readFile(jobOutput_);

  // The profile as the store provider reads it: the twelve properties and the data key.
  const std::vector<storeProvider::ProfileField> fields = storeProvider::readProfileConfiguration(kProfile);
  std::map<std::string, std::string> configuration;
  for (const auto& field : fields) configuration[field.name] = field.value;
  EXPECT_EQ(configuration, (std::map<std::string, std::string>{{"profile", kProfile},
                                                               {"mailprofile", kProfile},
                                                               {"host", "mail.example.com"},
                                                               {"user", "user"},
                                                               {"settingtext", "user"},
                                                               {"password", kPassword},
                                                               {"keeppassword", "1"},
                                                               {"secure", "1"},
                                                               {"port", "443"},
                                                               {"setting1", "6"},  // compression, offline
                                                               {"setting2", "180"},
                                                               {"setting3", "80"},
                                                               {"type", "0"},
                                                               {"service", "0"}}));

  // Both databases, the user's alone.
  std::string storeFile;
  for (const fs::directory_entry& entry : fs::directory_iterator(profileFolder_))
    if (entry.path().extension() == ".fdb" && entry.path().filename() != "base.fdb")
      storeFile = entry.path().filename();
  ASSERT_FALSE(storeFile.empty());
  const fs::path base = profileFolder_ / "base.fdb";
  const fs::path store = profileFolder_ / storeFile;
  for (const fs::path& database : {base, store}) {
    struct stat status {};
    ASSERT_EQ(::stat(database.c_str(), &status), 0) << database;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << database;
  }

  // The daemon answers only logins with its secret, and holds one row per message.
  const auto listen = vesk::searchd::parseListenLine(readFile(vesk::searchd::configPath(daemon_)));
  ASSERT_TRUE(listen);
  const std::string secret = vesk::searchd::readSecret(daemon_);
  EXPECT_EQ(daemonLogin(listen->port, nullptr), nullptr);
  EXPECT_EQ(daemonLogin(listen->port, "not-the-secret"), nullptr);
  MYSQL* daemon = daemonLogin(listen->port, secret.c_str());
  ASSERT_NE(daemon, nullptr) << "the daemon refused its secret";
  const std::string rows = "SELECT id FROM " + tableName(storeFile) + " LIMIT 1000";
  ASSERT_EQ(mysql_real_query(daemon, rows.data(), rows.size()), 0) << mysql_error(daemon);
  MYSQL_RES* result = mysql_store_result(daemon);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(mysql_num_rows(result), 4u);
  mysql_free_result(result);
  mysql_close(daemon);

  // What the running programs made (sockets, service state, logs) is private.
  expectPrivate();

  // While the job holds the databases, CacheBackup fails cleanly and changes nothing.
  const std::string baseBytes = readFile(base), storeBytes = readFile(store);
  std::string output;
  EXPECT_EQ(run({(kPrograms / "CacheBackup").string(), "b", store.string(),
                 (vesk::testing::testSubdir("outputs") / "store.fbk").string()},
                output),
            2)
      << output;
  EXPECT_NE(output.find("Backup failed: "), std::string::npos) << output;
  EXPECT_EQ(run({(kPrograms / "CacheBackup").string(), "s", kProfile}, output), 2);
  EXPECT_NE(output.find(" failed: "), std::string::npos) << output;
  EXPECT_TRUE(readFile(base) == baseBytes);
  EXPECT_TRUE(readFile(store) == storeBytes);

  std::ofstream(vesk::testing::testSubdir("outputs") / "release").put('\n');
  ASSERT_EQ(job.wait(3 * vesk::testing::kWaitBound), 0) << readFile(jobOutput_);
  const std::string printed = readFile(jobOutput_);

  // The backend quit when idle after both sessions; the shrink ran once per database.
  std::size_t ends = 0;
  for (std::size_t at = 0; (at = printed.find("VeskBackend ended with 0 after", at)) != std::string::npos; ++at) ++ends;
  EXPECT_EQ(ends, 2u) << printed;
  EXPECT_NE(printed.find("Shrinking database nr. 1 (of 2)...done\nShrinking database nr. 2 (of 2)...done\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("the verify session read back 4 messages"), std::string::npos) << printed;

  // The bodies: the HTML message's plain text and its RTF with the HTML inside; the
  // RTF-only message's plain text.
  const std::string session = readFile(jobFolder_ / "session.out");
  const std::string html = answerTo(session, "readbody rtf", session.find("> sethtml "));
  EXPECT_NE(answerTo(session, "readbody plain", session.find("> sethtml "))
                .find("| Grüße aus Zürich: the tramways tender is open."),
            std::string::npos)
      << session;
  EXPECT_NE(html.find("\\fromhtml1"), std::string::npos) << html;
  EXPECT_NE(html.find("the tramways tender is open."), std::string::npos) << html;
  EXPECT_NE(answerTo(session, "readbody plain", session.find("> setrtf ")).find("| Minutes of the review meeting."),
            std::string::npos)
      << session;

  // The search folder's results: the two messages that meet both conditions.
  const auto ids = messageIds(session);
  ASSERT_EQ(ids.size(), 4u) << session;
  {
    vesk::testing::SqlSession database(store.string(), "");
    const auto statement = database.prepare("select RESULT_ID from SEARCH_RESULTS");
    statement->Execute();
    std::set<std::string> found;
    while (statement->Fetch()) {
      std::string bytes;
      statement->Get(1, bytes);
      ASSERT_EQ(bytes.size(), sizeof(GUID));
      GUID id{};
      std::memcpy(&id, bytes.data(), sizeof id);
      found.insert(Guid(id).toString());
    }
    EXPECT_EQ(found, (std::set<std::string>{ids.at("Tender note"), ids.at("Tender for the tramways")}));
  }

  // The logs: the group's activation, the indexing, the conversions and the search.
  const std::string log = readFile(data_ / "debug.log");
  const std::string rtfLog = readFile(data_ / "rtfwrapper.log");
  // The indexing goes in batches as the saves come (the daemon's rows show that every
  // message arrived); the full search took its candidates from the index for both
  // conditions.
  for (const char* line : {"ConnectionGroup::startSearches", "[FTS] Indexed ", "[FTS] Search index updated in",
                           "HtmlToPlain conversion - end",
                           "WHERE MATCH('((@(X0037001f,long_X0037001f) tender) (@(p4096_string,p4096_long_string) "
                           "tramways))')"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  for (const char* line : {"setClientProcessId called.", "wrapCompressedRtfStreamEx called"})
    EXPECT_NE(rtfLog.find(line), std::string::npos) << line;

  // No process of the job is left: the RTF server, the service host and the daemon end
  // with their work.
  const auto end = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!processesOfThisTest().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  for (const pid_t pid : processesOfThisTest())
    ADD_FAILURE() << "left behind: " << pid << " " << readFile("/proc/" + std::to_string(pid) + "/cmdline");

  // Everything the programs made is the user's alone.
  expectPrivate();

  // No secret in any output or log: the account's password, the daemon's secret, the
  // cache login and the engine administrator's password.
  std::vector<fs::path> texts = {jobOutput_};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(vesk::testing::testDir()))
    if (entry.is_regular_file() && (entry.path().extension() == ".out" || entry.path().extension() == ".log" ||
                                    entry.path().filename() == "rtfwrapper.log.1"))
      texts.push_back(entry.path());
  for (const fs::path& text : texts) {
    const std::string content = readFile(text);
    for (const std::string& secretText :
         {kPassword, secret, std::string(vesk::testing::kTestUser), std::string(kEngineAdministratorPassword)})
      EXPECT_EQ(content.find(secretText), std::string::npos) << text << " holds a secret";
  }
}

// A profile that cannot be read ends the client before it reaches any backend.
TEST(VeskClientProfile, AMissingProfileOrServiceEndsTheClientWithItsReason) {
  const fs::path script = vesk::testing::testSubdir("outputs") / "empty.txt";
  std::ofstream(script).put('\n');
  std::string output;
  EXPECT_EQ(run({VESK_CLIENT, "--profile", "Missing", script.string()}, output), 2);
  EXPECT_NE(output.find("vesk-client: cannot read the MAPI profile Missing: AdminServices failed: "), std::string::npos)
      << output;
  EXPECT_EQ(run({VESK_CLIENT, "--profile", "", script.string()}, output), 2);
  EXPECT_NE(output.find("usage: vesk-client [--profile NAME] [--wait SECONDS] SCRIPT"), std::string::npos) << output;
}

// --wait takes whole seconds up to an hour, once; with no backend the client fails
// after that long, so --wait 0 fails at once.
TEST(VeskClientWait, TheWaitIsWholeSecondsAndNoBackendEndsTheClientAfterIt) {
  const fs::path script = vesk::testing::testSubdir("outputs") / "empty.txt";
  std::ofstream(script).put('\n');
  std::string output;
  for (const std::vector<std::string>& refused :
       std::vector<std::vector<std::string>>{{"--wait", "", script.string()},
                                             {"--wait", "ten", script.string()},
                                             {"--wait", "-1", script.string()},
                                             {"--wait", "5s", script.string()},
                                             {"--wait", "3601", script.string()},
                                             {"--wait", "1", "--wait", "1", script.string()},
                                             {"--wait", "1"}}) {
    std::vector<std::string> command{VESK_CLIENT};
    command.insert(command.end(), refused.begin(), refused.end());
    EXPECT_EQ(run(command, output), 2) << refused[1];
    EXPECT_NE(output.find("usage: vesk-client"), std::string::npos) << refused[1] << ": " << output;
  }
  EXPECT_EQ(run({VESK_CLIENT, "--wait", "0", script.string()}, output), 2);
  EXPECT_NE(output.find("vesk-client: no backend at "), std::string::npos) << output;
}

// The project's own tools answer --help with their usage, and an unknown switch with it
// and a usage exit.
TEST(ProjectTools, HelpPrintsTheUsageAndAnUnknownSwitchIsRefusedWithIt) {
  struct Tool {
    const char* name;
    int refusedCode;
  };
  for (const Tool& tool : {Tool{"vesk-client", 2}, Tool{"vesk-reg", 87}, Tool{"vesk-service", 2},
                           Tool{"vesk-searchd", 1}, Tool{"vesk-log", 2}}) {
    const std::string program = (kPrograms / tool.name).string();
    std::string output;
    EXPECT_EQ(run({program, "--help"}, output), 0) << tool.name;
    EXPECT_EQ(output.rfind(std::string("usage: ") + tool.name, 0), 0u) << tool.name << ": " << output;
    EXPECT_EQ(run({program, "--no-such-switch"}, output), tool.refusedCode) << tool.name;
    EXPECT_NE(output.find(std::string("usage: ") + tool.name), std::string::npos) << tool.name << ": " << output;
  }
}

}  // namespace
