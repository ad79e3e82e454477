// The backend as a child process: the registration switches, vesk-client sessions
// through the store provider stand-in (messages, tables, search folders, bodies through
// the RTF server), a client killed mid-session, and a run without clients. Every child runs in the test's own registry,
// data, temporary and engine-lock folders, and each run is bounded in time.

#include <gtest/gtest.h>

// Before the system headers: <fcntl.h> defines names the COM headers use.
#include "config/DataDirs/DataDirectories.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "mapiloader/MailClientRegistration.h"
#include "platform/hresults.h"
#include "platform/registry/Hive.h"
#include "platform/registry/Registry.h"
#include "platform/storeprovider/BackendActivation.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so that Piped's children get the test process's environment as it is at
// the moment of the spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The key is relative to the root being checked. expectRegistered holds the same class id again
// without the CLSID prefix, so the two must be changed together.
const std::wstring kClassKey = L"CLSID\\{0F1BE71C-DFE7-41B1-8D52-C76A054D1EAE}";
const std::wstring kAppId = L"{B2AA9516-5C35-4CF9-A44A-FA6A7ABC30EE}";

// A string value below root ("" for HKEY_CLASSES_ROOT, else a path of HKEY_CURRENT_USER).
std::optional<std::wstring> text(const std::wstring& root, const std::wstring& key, const wchar_t* name = nullptr) {
  HKEY base = root.empty() ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
  const std::wstring path = root.empty() ? key : root + L"\\" + key;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::nullopt;
  char16_t data[1024] = {};
  DWORD type = 0;
  // One character less than the buffer is offered. The buffer starts as zeros, so a value stored
  // without its terminator still ends in one. A value that does not fit fails the query and counts
  // as missing.
  DWORD size = sizeof data - sizeof(char16_t);
  const LSTATUS status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  // A value of another type counts as missing too, so the comparisons in expectRegistered check
  // the type along with the text. The key is closed already, whichever way this goes.
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return utf::utf16ToWide(data);
}

// Follows the convention of text(): an empty root means HKEY_CLASSES_ROOT, another is a path below
// HKEY_CURRENT_USER.
bool keyExists(const std::wstring& root, const std::wstring& key) {
  return root.empty() ? seed::keyExists(HKEY_CLASSES_ROOT, key)
                      : seed::keyExists(HKEY_CURRENT_USER, root + L"\\" + key);
}

// Checks the full set of values one registration writes. The same list holds for both places, with
// root "" after -RegServer and Software\Classes after -RegServerPerUser.
void expectRegistered(const std::wstring& root) {
  const std::wstring name = L"VeskBackend AppServer Class";
  const std::wstring classId = L"{0F1BE71C-DFE7-41B1-8D52-C76A054D1EAE}";
  EXPECT_EQ(text(root, L"AppID\\" + kAppId), L"VeskBackend");
  EXPECT_EQ(text(root, L"AppID\\VeskBackend.EXE", L"AppID"), kAppId);
  EXPECT_EQ(text(root, L"VeskBackend.AppServer.1"), name);
  EXPECT_EQ(text(root, L"VeskBackend.AppServer.1\\CLSID"), classId);
  EXPECT_EQ(text(root, L"VeskBackend.AppServer"), name);
  EXPECT_EQ(text(root, L"VeskBackend.AppServer\\CLSID"), classId);
  EXPECT_EQ(text(root, L"VeskBackend.AppServer\\CurVer"), L"VeskBackend.AppServer.1");
  EXPECT_EQ(text(root, kClassKey), name);
  EXPECT_EQ(text(root, kClassKey, L"AppID"), kAppId);
  EXPECT_EQ(text(root, kClassKey + L"\\ProgID"), L"VeskBackend.AppServer.1");
  EXPECT_EQ(text(root, kClassKey + L"\\VersionIndependentProgID"), L"VeskBackend.AppServer");
  // The path is expected in quotes, because the value is a command line and a blank in an unquoted
  // path would split it.
  EXPECT_EQ(text(root, kClassKey + L"\\LocalServer32"), L"\"" + utf::utf8ToWide(VESK_BACKEND) + L"\"");
}

void expectUnregistered(const std::wstring& root) {
  for (const std::wstring& key :
       {L"AppID\\" + kAppId, std::wstring(L"AppID\\VeskBackend.EXE"), std::wstring(L"VeskBackend.AppServer.1"),
        std::wstring(L"VeskBackend.AppServer"), kClassKey}) {
    EXPECT_FALSE(keyExists(root, key)) << utf::wideToUtf8(key);
  }
  // The two parent keys are shared with other classes, so unregistering may take out its own
  // subkeys but not these.
  EXPECT_TRUE(keyExists(root, L"AppID"));
  EXPECT_TRUE(keyExists(root, L"CLSID"));
}

// Runs the backend with one switch to its end and gives its exit code. It suits words that make
// the backend exit by itself, such as the registration switches.
int runBackend(const std::string& word) {
  return vesk::testing::runChild({VESK_BACKEND, word}, vesk::testing::kWaitBound);
}

// A child whose standard input and output are pipes of the test.
class Piped {
 public:
  // `errorsToo`: the standard error goes to the output as well.
  explicit Piped(std::vector<std::string> argv, bool errorsToo = false) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the raw pipe ends out of this child and of children spawned later. dup2
    // clears the flag on the copies at 0 and 1. Without it a client would hold the writing end of
    // its own input, or of another client's, and closeInput would never reach it as end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errorsToo) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    // posix_spawn wants writable char pointers, so argv is taken by value and its strings are
    // pointed at directly. The list ends with a null, and the first word has to be a path, since
    // this variant does not search PATH.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The test keeps the writing end of the input and the reading end of the output. Its copies of
    // the child's ends are closed above, so a read sees the end of output once the child is gone.
    input_ = in[1];
    output_ = out[0];
  }
  // Cleans up after a test that left early, for example through a failed ASSERT. finish() sets
  // pid_ to -1, so a child already waited for is neither killed nor waited for again.
  ~Piped() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The pipe blocks, so a script larger than the pipe's buffer waits here until the child has read
  // enough of it. A short write fails the test.
  void write(const std::string& lines) {
    EXPECT_EQ(::write(input_, lines.data(), lines.size()), ssize_t(lines.size()));
  }
  void closeInput() {
    // The exchange makes a second call harmless, which the destructor relies on after a test has
    // closed the input itself.
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // Reads the output until it holds `what` at or after `from`; false when the child ends
  // or the wait bound passes.
  bool readUntil(const std::string& what, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    // The search runs over all output so far, so text that arrived together with an earlier match
    // is found without another read. Passing the old length as `from` keeps earlier matches out.
    while (output_text.find(what, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      // End of output or a read error. What came before stays in output_text, so a caller can
      // still print it with the failure.
      if (n <= 0) return false;
      output_text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The rest of the output and the exit code (-1 after a signal).
  int finish() {
    // The programs print text, so a zero byte is not expected and the read goes on to the end of
    // the output. The child must be on its way out by then, through closeInput, a kill or a
    // failure, or this waits for more.
    readUntil(std::string(1, '\0'));
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends the signal and returns. finish() still has to collect the child, and its -1 then shows
  // that it died of a signal.
  void kill() { ::kill(pid_, SIGKILL); }

  // Everything the child has printed so far. It only grows, so positions taken in it stay valid
  // between reads.
  std::string output_text;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A password no log line or message would hold by chance (the logs speak of the search
// daemon's "secret", for one).
const std::string kPassword = "pw-Zq81vX";
// The lines that describe the profile, sent before connect or create, which are refused while no
// profile is set. The password is spliced in from kPassword so that tests can search outputs and
// logs for the same text.
const std::string kConfiguration =
    "set profile Home\nset mailprofile Outlook\nset host mail.example.com\nset user user\n"
    "set password " +
    kPassword + "\nset type 0\nset service 1\n";

// A message with properties, a body, recipients and an attachment, saved.
const std::string kMessage =
    "createmessage\nsetprop subject Quarterly figures\nsetprop class IPM.Note\nsetprop importance 2\n"
    "setprop submittime 2026-03-04T05:06:07Z\nsetprop body The figures are attached.\n"
    "addrecipient to alice@example.com Alice Liddell\naddrecipient cc bob@example.com\n"
    "addattachment figures.txt 1,2,3\nsavemessage\nreadmessage\n";

// What kMessage wrote, as readmessage and readattach print it.
void expectMessageRead(const std::string& output) {
  // Looks for each line wherever it stands. Some were not set by the script: displaycc and
  // displayto come from the recipients, with bob's address in place of the name he was not given,
  // and hasattach comes from the attachment.
  for (const char* line :
       {"prop importance = 2\n", "prop class = IPM.Note\n", "prop subject = Quarterly figures\n",
        "prop submittime = 2026-03-04T05:06:07Z\n", "prop displaycc = bob@example.com\n",
        "prop displayto = Alice Liddell\n", "prop hasattach = true\n", "prop body = The figures are attached.\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
  // The session that writes the message runs no readattach, so the attachment's lines are demanded
  // only where the command's echo is in the output.
  if (output.find("\n> readattach") == std::string::npos) return;
  for (const char* line : {"prop data = \"1,2,3\"\n", "prop method = 1\n", "prop filename = figures.txt\n"})
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
}

// The id printed after the first occurrence of `prefix` ("" when there is none).
std::string printedId(const std::string& output, const std::string& prefix) {
  // The brace is part of the search, so a line that starts with the same word but has no id is
  // passed over. An id is 38 characters long: 36 of GUID text and two braces.
  const std::size_t at = output.find(prefix + "{");
  EXPECT_NE(at, std::string::npos) << prefix << output;
  return at == std::string::npos ? std::string() : output.substr(at + prefix.size(), 38);
}

// The word printed after the first occurrence of `prefix`.
std::string printedWord(const std::string& output, const std::string& prefix) {
  const std::size_t at = output.find(prefix);
  EXPECT_NE(at, std::string::npos) << prefix << output;
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + prefix.size();
  // The word ends at a blank or a line end. Without either, the length is huge and substr cuts it
  // at the end of the output.
  return output.substr(start, output.find_first_of(" \n", start) - start);
}

std::string readLogs() {
  std::string all;
  // Joins every .log file below the test's folder. The order of files in a directory walk is
  // unspecified, so callers may look for lines but not compare their order across files.
  for (const auto& entry : fs::recursive_directory_iterator(vesk::testing::testDir())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    all += bytes.str();
  }
  return all;
}

class BackendProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets every bit of both log masks before a child starts, so that the service lines the tests
    // look for in the logs are not masked out.
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) vesk::testing::setProductDword(mask, ~0u);
  }

  // The folder of the profile that kConfiguration names. The name here and the one in the script
  // must stay the same.
  static fs::path profileFolder() {
    std::wstring path;
    EXPECT_EQ(getProfileDataDir(path, L"Home", 1, false), S_OK);
    return fs::path(utf::wideToUtf8(path));
  }
};

TEST_F(BackendProgramTest, TheSwitchesWriteAndRemoveBothScriptsWithoutServing) {
  // The words differ in their first character and in case, and each must be taken as the same
  // switch. Repeating the registration also shows that it works over an existing one.
  for (const char* word : {"-RegServer", "/regserver", "/REGSERVER"}) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runBackend(word), 0) << word;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "no serving, no idle wait";
    expectRegistered(L"");
  }
  // A stale class key is replaced whole.
  seed::createKey(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32");
  // The extra subkey was put below the class by hand. It must be gone after this run, which shows
  // that registering removes the old class key before it writes the new one.
  ASSERT_EQ(runBackend("-RegServer"), 0);
  EXPECT_FALSE(keyExists(L"", kClassKey + L"\\InprocServer32"));
  ASSERT_EQ(runBackend("-UnregServer"), 0);
  expectUnregistered(L"");

  // The per-user switches write the same keys below HKEY_CURRENT_USER. The run comes after the
  // first registration has been removed, so the two cannot be mixed up.
  const std::wstring perUser = L"Software\\Classes";
  ASSERT_EQ(runBackend("-RegServerPerUser"), 0);
  expectRegistered(perUser);
  ASSERT_EQ(runBackend("/unregserverperuser"), 0);
  expectUnregistered(perUser);
}

// Two rounds over one profile. The first creates the store, folder and message and lets the
// backend quit by itself; the second starts new processes and must find all of it again. Ids and
// the attachment number pass from the first round to the second as printed text.
TEST_F(BackendProgramTest, SessionsMakeTheCacheAndTheBackendQuitsWhenIdle) {
  std::string storeId;
  std::string messageId;
  std::string attachment;
  {
    // Backend and client live in a block of their own, so both are gone before the second pair
    // starts on the same profile.
    vesk::testing::ChildProcess backend({VESK_BACKEND});
    Piped client({VESK_CLIENT, "-"});
    // Inbox is created twice, first on the hard connection and then on the client connection after
    // connect. The first answer is S_OK. The second is VESK_W_EXISTS, because the folder is there
    // and is opened instead.
    client.write("activate\npid\nbackendpid\n" + kConfiguration +
                 "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\n"
                 "disconnect\nconnect\nopenstore\nopenroot\ncreatefolder Inbox\n" +
                 kMessage + "disconnect\nrelease\n");
    client.closeInput();
    EXPECT_EQ(client.finish(), 0) << client.output_text;
    EXPECT_NE(client.output_text.find("AppServer activated"), std::string::npos);
    EXPECT_NE(client.output_text.find("created Home"), std::string::npos);
    EXPECT_NE(client.output_text.find("Inbox\n= 0x00000000 S_OK"), std::string::npos) << client.output_text;
    EXPECT_NE(client.output_text.find("Inbox\n= 0x00041008 VESK_W_EXISTS"), std::string::npos)
        << "the client connection opens the folder the synchronizator made";
    EXPECT_EQ(client.output_text.find(kPassword), std::string::npos) << "no password printed";
    // These look for the first occurrence, which is the line of the command that created the
    // object. The later "saved" line must carry the same message id.
    storeId = printedId(client.output_text, "\nstore ");
    messageId = printedId(client.output_text, "\nmessage ");
    attachment = printedWord(client.output_text, "\nattachment ");
    EXPECT_NE(client.output_text.find("message " + messageId + " saved"), std::string::npos) << client.output_text;
    expectMessageRead(client.output_text);
    EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0);
  }
  // Lists the folder anew at each call, so that the last check of this test sees what the second
  // session left there.
  const auto databases = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(profileFolder())) {
      if (entry.path().extension() == ".fdb") found.push_back(entry.path());
    }
    return found;
  };
  ASSERT_EQ(databases().size(), 2u) << "the common database and the store's";
  for (const fs::path& database : databases()) {
    // Compares the nine permission bits with owner read and write exactly, so a bit for group or
    // others fails as much as a missing one.
    EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << database;
  }
  // Read after the backend has exited, since the END line is among those expected.
  const std::string logs = readLogs();
  for (const char* line :
       {"****** START ******", "Cleanup service thread starting", "Body eviction service thread starting",
        "Starting notification engine event loop", "******* END *******"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(logs.find(kPassword), std::string::npos);

  // A second session on the profile opens what is there, makes no new store and reads
  // the message back.
  {
    vesk::testing::ChildProcess backend({VESK_BACKEND});
    Piped client({VESK_CLIENT, "-"});
    // The store, message and attachment are named by what the first session printed, so this reads
    // stored data and not objects still in memory. "create hard" on the existing profile must open
    // it: "stores" has to list one store.
    client.write("activate\npid\n" + kConfiguration + "create hard\nstores\nopenstore " + storeId +
                 "\nopenroot\ncreatefolder Inbox\ndisconnect\nconnect\nopenstore " + storeId + "\nopenmessage " +
                 messageId + "\nreadmessage\nreadattach " + attachment + "\n");
    client.closeInput();
    EXPECT_EQ(client.finish(), 0) << client.output_text;
    EXPECT_NE(client.output_text.find("stores 1\nstore " + storeId), std::string::npos) << client.output_text;
    EXPECT_NE(client.output_text.find("store " + storeId + " opened"), std::string::npos);
    expectMessageRead(client.output_text);
    EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0);
  }
  EXPECT_EQ(databases().size(), 2u) << "no new database";
}

// The answer to the first command line that starts with `command`: the lines after it,
// up to and with its result line ("" when the command is not there).
std::string answerTo(const std::string& output, const std::string& command) {
  // The command is matched as a prefix. "rows" would also find "rows 1", so callers add a line end
  // or more words when an earlier line starts the same way.
  const std::size_t at = output.find("> " + command);
  if (at == std::string::npos) return std::string();
  const std::size_t start = output.find('\n', at) + 1;
  // The search starts at the line end before the answer, so that a command that prints nothing but
  // its result is covered. For "> count\nrows 5\n= 0x00000000 S_OK\n" the answer is the last two
  // lines, with the final line end included.
  const std::size_t result = output.find("\n= ", start - 1);
  if (result == std::string::npos) return std::string();
  return output.substr(start, output.find('\n', result + 1) + 1 - start);
}

// A session on a fresh profile: the synchronizator's connection makes the store and the
// folders (Archive and Inbox below the root, Sub below Inbox), then a client connection
// runs `script` in Inbox. Its output, once the backend has quit.
std::string runOnNewStore(const std::string& script) {
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  Piped client({VESK_CLIENT, "-"});
  // createfolder also makes the folder current, so openroot stands between Archive and Inbox but
  // not between Inbox and Sub. The script must end in a line end, since "disconnect" is appended
  // directly. A script with commands meant to fail has to say "onerror continue", or the client
  // stops there and its exit code is not 0.
  client.write("activate\npid\n" + kConfiguration +
               "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Archive\nopenroot\n"
               "createfolder Inbox\ncreatefolder Sub\ndisconnect\nconnect\nopenstore\nopenroot\n"
               "createfolder Inbox\n" +
               script + "disconnect\nrelease\n");
  client.closeInput();
  EXPECT_EQ(client.finish(), 0) << client.output_text;
  EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0);
  return client.output_text;
}

// The commands for one saved message. `more` holds whole lines, each with its line end, and they
// run before the save, so their properties are stored with the message.
std::string message(const std::string& subject, const std::string& more) {
  return "createmessage\nsetprop subject " + subject + "\n" + more + "savemessage\n";
}

TEST_F(BackendProgramTest, TablesAreSortedAndRestrictedAsTheCommandSays) {
  // Gives each message a day in January 2026, an importance and its flags. These three decide the
  // order and the choice of rows in the tables below.
  const auto dated = [](const char* day, const char* importance, const char* flags) {
    return std::string("setprop deliverytime 2026-01-") + day + "T08:00:00Z\nsetprop importance " + importance +
           "\nsetprop flags " + flags + "\n";
  };
  // The data: "Figures one" has day 02, importance 2 and flags 1; "Figures two" has 03, 2 and 0;
  // "Other" has 01, 2 and 1; "figures three" has 04, 1 and 1. Each condition below leaves out at
  // least one of them. The two faulty commands come last, after "onerror continue".
  const std::string output =
      runOnNewStore(message("Figures one", dated("02", "2", "1")) + message("Figures two", dated("03", "2", "0")) +
                    message("Other", dated("01", "2", "1")) + message("figures three", dated("04", "1", "1")) +
                    "table contents subject,deliverytime,importance sort deliverytime desc\n"
                    "table contents subject sort deliverytime asc where subject contains FIGURES and importance = 2\n"
                    "table contents subject sort subject asc where flags & 0x1 and importance >= 2\n"
                    "table contents subject where flags !& 1\n"
                    "table contents subject where subject = \"Figures two\"\n"
                    "openroot\ntable hierarchy name sort name desc\n"
                    "onerror continue\ntable contents nosuch\ntable contents subject where subject contains \"open\n");
  // Without a condition all four rows come, from day 04 down to 01, with the columns in the order
  // the command named them.
  EXPECT_EQ(answerTo(output, "table contents subject,deliverytime"),
            "rows 4\n"
            "row 1 | subject = figures three | deliverytime = 2026-01-04T08:00:00Z | importance = 1\n"
            "row 2 | subject = Figures two | deliverytime = 2026-01-03T08:00:00Z | importance = 2\n"
            "row 3 | subject = Figures one | deliverytime = 2026-01-02T08:00:00Z | importance = 2\n"
            "row 4 | subject = Other | deliverytime = 2026-01-01T08:00:00Z | importance = 2\n"
            "= 0x00000000 S_OK\n")
      << output;
  // FIGURES matches three subjects whatever their case, and importance 2 then drops "figures
  // three". The sort uses deliverytime although it is not among the columns.
  EXPECT_EQ(answerTo(output, "table contents subject sort deliverytime asc"),
            "rows 2\nrow 1 | subject = Figures one\nrow 2 | subject = Figures two\n= 0x00000000 S_OK\n");
  // Bit 1 is set in three messages, and importance >= 2 drops "figures three" again.
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc"),
            "rows 2\nrow 1 | subject = Figures one\nrow 2 | subject = Other\n= 0x00000000 S_OK\n");
  // "!&" keeps rows where the bit is clear, which is "Figures two" alone with flags 0.
  EXPECT_EQ(answerTo(output, "table contents subject where flags"),
            "rows 1\nrow 1 | subject = Figures two\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table contents subject where subject ="),
            "rows 1\nrow 1 | subject = Figures two\n= 0x00000000 S_OK\n");
  // Sub lies below Inbox and is missing here, so the hierarchy table lists direct children only.
  // Inbox before Archive shows the descending sort.
  EXPECT_EQ(answerTo(output, "table hierarchy"),
            "rows 2\nrow 1 | name = Inbox\nrow 2 | name = Archive\n= 0x00000000 S_OK\n");
  // Both faulty commands are refused while their text is read, before a table is opened, so the
  // answer holds the reason and no "rows" line.
  EXPECT_EQ(answerTo(output, "table contents nosuch"), "not a tag: nosuch\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "table contents subject where subject contains \"open"),
            "unclosed quote, or a quote inside a word\n= FAILED 0x80070057 E_INVALIDARG\n");
}

TEST_F(BackendProgramTest, ASearchFolderFindsTheMessagesOfBothConditionsInTheTree) {
  const auto body = [](const char* text) { return std::string("setprop body ") + text + "\n"; };
  // Three messages go into Inbox and one into Sub. "alpha report" and "Alpha below" have both
  // words, "alpha notes" lacks budget in its body and "beta" lacks alpha in its subject. After Sub
  // and after each search folder the script goes back to Inbox through the root, because those
  // commands change the current folder, and "." means the current one.
  const std::string output = runOnNewStore(
      message("alpha report", body("the budget for May")) + message("alpha notes", body("no figures")) +
      message("beta", body("the budget again")) + "createfolder Sub\n" + message("Alpha below", body("BUDGET below")) +
      "openroot\ncreatefolder Inbox\n"
      "searchfolder Found recursive . subject alpha body budget\nwaitsearch 20000 2\n"
      "table contents subject sort subject asc\nopenroot\ncreatefolder Inbox\n"
      "searchfolder Shallow shallow . subject alpha body budget\nwaitsearch 20000\n"
      "table contents subject\n"
      "onerror continue\nwaitsearch 300 5\nwaitindexed 300\n"
      "searchfolder Bad recursive {not-an-id} subject x\nopenroot\ncreatefolder Inbox\nwaitsearch 300\n"
      "waitsearch 300 3\n");
  EXPECT_NE(output.find("\nsearchfolder {"), std::string::npos) << output;
  // The first number is the time limit in milliseconds, the second the row count to wait for. The
  // recursive search reaches Sub, so it finds two, one of them through BUDGET in capitals.
  EXPECT_EQ(answerTo(output, "waitsearch 20000 2"), "search 2 rows, complete\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc"),
            "rows 2\nrow 1 | subject = Alpha below\nrow 2 | subject = alpha report\n= 0x00000000 S_OK\n")
      << output;
  // The line end in the search text passes over the earlier "waitsearch 20000 2". This wait has no
  // count and ends when the search reports complete, and the shallow search leaves out the message
  // in Sub.
  EXPECT_EQ(answerTo(output, "waitsearch 20000\n"), "search 1 rows, complete\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "table contents subject\n"),
            "rows 1\nrow 1 | subject = alpha report\n= 0x00000000 S_OK\n");
  // The search is complete with 1 row, but 5 were asked for, so the wait runs its full 300 ms and
  // the answer gives both numbers.
  EXPECT_EQ(answerTo(output, "waitsearch 300 5"),
            "timed out after 300 ms: search 1 rows, complete (5 expected)\n= FAILED 0x80040401 MAPI_E_TIMEOUT\n");
  // The test runs no search daemon: the index never reports complete.
  EXPECT_NE(answerTo(output, "waitindexed 300").find("timed out after 300 ms: "), std::string::npos) << output;
  EXPECT_NE(answerTo(output, "waitindexed 300").find("MAPI_E_TIMEOUT"), std::string::npos);
  EXPECT_EQ(answerTo(output, "searchfolder Bad"), "not a folder id: {not-an-id}\n= FAILED 0x80070057 E_INVALIDARG\n");
  // A folder not made by searchfolder in this session is waited for by its count only.
  EXPECT_EQ(answerTo(output, "waitsearch 300\n"),
            "the search's end is heard only for a folder made by searchfolder: give COUNT\n"
            "= FAILED 0x8000ffff E_UNEXPECTED\n");
  // Inbox itself is current here. It holds the three messages made in it, so the count is reached
  // although no end of a search can be heard.
  EXPECT_EQ(answerTo(output, "waitsearch 300 3"), "search 3 rows, running\n= 0x00000000 S_OK\n");
}

TEST_F(BackendProgramTest, BodiesReadBackInEachFormThroughTheRtfServer) {
  // Both registrations must be in place before runOnNewStore starts the backend, since converting
  // between the body forms uses the RTF server and the MAPI library registered here.
  ASSERT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}), 0);
  ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
  // The string is broken after \x9F on purpose. A hex escape takes every hex digit that follows,
  // so an "e" right behind it would become part of the number. The same break appears in the
  // expected texts below.
  const std::string output = runOnNewStore(
      "createmessage\nsetprop subject html\nsethtml <html><body><p>Gr\xC3\xBC\xC3\x9F"
      "e &amp; <b>bold</b></p>"
      "</body></html>\nsavemessage\nreadbody plain\nreadbody html\nreadbody rtf\nreadbody rtfsize\n"
      "createmessage\nsetprop subject rtf\nsetrtf {\\rtf1\\ansi\\deff0 {\\fonttbl{\\f0 Arial;}}\\f0 Hello "
      "from RTF\\par}\nsavemessage\nreadbody plain\nreadbody rtf\n"
      "onerror continue\nreadbody html\nreadbody word\n");
  const std::string plain = answerTo(output, "readbody plain");
  EXPECT_NE(plain.find("| Gr\xC3\xBC\xC3\x9F"
                       "e & bold\n"),
            std::string::npos)
      << output;
  // 58 counts UTF-8 bytes: 15 for the opening tags, 7 for the first word with its two two-byte
  // letters, 7 for " &amp; ", 11 for the bold part and 18 for the closing tags.
  EXPECT_EQ(answerTo(output, "readbody html"),
            "body html 58 bytes\n| <html><body><p>Gr\xC3\xBC\xC3\x9F"
            "e &amp; <b>bold</b></p></body></html>\n"
            "= 0x00000000 S_OK\n");
  const std::string rtf = answerTo(output, "readbody rtf\n");
  EXPECT_NE(rtf.find("| {\\rtf1"), std::string::npos) << output;
  // \fromhtml1 is the control word that marks RTF made from HTML, so this shows that the RTF body
  // was made from the HTML given above.
  EXPECT_NE(rtf.find("\\fromhtml1"), std::string::npos) << rtf;
  const std::string size = printedWord(output, "body rtfsize ");
  // A missing word becomes "0", so the check fails with the output shown instead of stoul
  // throwing.
  EXPECT_GT(std::stoul(size.empty() ? "0" : size), 16u) << output;

  // The message given only compressed RTF got its plain body from it.
  const std::size_t second = output.find("> setrtf");
  // Both messages are read with the same commands and answerTo takes the first match, so the
  // output is cut where the second message gets its RTF.
  ASSERT_NE(second, std::string::npos);
  const std::string rtfOnly = output.substr(second);
  EXPECT_NE(answerTo(rtfOnly, "readbody plain").find("| Hello from RTF"), std::string::npos) << rtfOnly;
  EXPECT_NE(answerTo(rtfOnly, "readbody rtf").find("Hello from RTF\\par}"), std::string::npos) << rtfOnly;
  // No HTML is made from plain RTF: the message that was given RTF alone has a plain body and an
  // RTF body, and reading html fails.
  EXPECT_NE(answerTo(rtfOnly, "readbody html").find("= FAILED"), std::string::npos) << rtfOnly;
  EXPECT_EQ(answerTo(rtfOnly, "readbody word"),
            "usage: readbody plain|html|rtf|rtfsize\n= FAILED 0x80070057 E_INVALIDARG\n");
}

// Kills a client that has one message saved and another open with an unsaved property. The backend
// must let go of the dead client's objects, or it would not become idle and quit. A second session
// then checks what was kept.
TEST_F(BackendProgramTest, AKilledClientIsNoticedAndTheBackendStillQuits) {
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  Piped client({VESK_CLIENT, "-"});
  client.write("activate\npid\n" + kConfiguration +
               "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\n"
               "createmessage\nsetprop subject Kept\naddrecipient to kept@example.com\nsavemessage\n"
               "createmessage\nsetprop subject Unsaved\n");
  // Waits until the last setprop has been answered, so the unsaved message is known to exist in
  // the backend when the kill comes. Without this wait the kill could arrive before the save.
  ASSERT_TRUE(client.readUntil("Unsaved\nset subject\n= 0x00000000 S_OK\n")) << client.output_text;
  client.kill();
  EXPECT_EQ(client.finish(), -1);
  EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0) << "the client's objects were released";
  // What was committed before the kill is there for the next session; the unsaved
  // message is not.
  const std::string storeId = printedId(client.output_text, "\nstore ");
  const std::string kept = printedId(client.output_text, "\nmessage ");
  // The last "message {" line belongs to the unsaved message, the first to the saved one.
  // "\nmessage " is 9 characters long, so the 38 characters of the id start at offset 9.
  const std::size_t second = client.output_text.rfind("\nmessage {");
  ASSERT_NE(second, std::string::npos);
  const std::string unsaved = client.output_text.substr(second + 9, 38);
  ASSERT_NE(kept, unsaved);
  vesk::testing::ChildProcess again({VESK_BACKEND});
  Piped next({VESK_CLIENT, "-"});
  // Opening the unsaved message stands last because the script keeps the default of stopping at a
  // failure. The client therefore exits with 1, after everything about the saved message has been
  // printed.
  next.write("activate\n" + kConfiguration + "connect\nopenstore " + storeId + "\nopenmessage " + kept +
             "\nreadmessage\nopenmessage " + unsaved + "\n");
  next.closeInput();
  EXPECT_EQ(next.finish(), 1) << next.output_text;
  EXPECT_NE(next.output_text.find("prop subject = Kept\n"), std::string::npos) << next.output_text;
  EXPECT_NE(next.output_text.find("prop displayto = kept@example.com\n"), std::string::npos);
  EXPECT_NE(answerTo(next.output_text, "openmessage " + unsaved).find("= FAILED"), std::string::npos)
      << next.output_text;
  EXPECT_EQ(again.wait(vesk::testing::kWaitBound), 0);
}

TEST_F(BackendProgramTest, WithoutClientsTheBackendWaits) {
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  // wait gives -1 when the time passes with the child still running. Two seconds without a client
  // must not be enough for the backend to quit.
  EXPECT_EQ(backend.wait(2s), -1) << "still waiting for clients after 2 s";
}

TEST_F(BackendProgramTest, ASecondBackendOfTheUserIsRefused) {
  vesk::testing::ChildProcess first({VESK_BACKEND});
  // The first has its socket once a client reaches it.
  Piped client({VESK_CLIENT, "-"});
  client.write("activate\n");
  // Without this wait the second backend could be the first to serve, and the wrong one of the two
  // would be refused.
  ASSERT_TRUE(client.readUntil("AppServer activated"));
  EXPECT_NE(vesk::testing::runChild({VESK_BACKEND}, vesk::testing::kWaitBound), 0);
  // The first backend must be unharmed by the refused one: its client can still release and leave,
  // and it then exits with 0.
  client.write("release\n");
  client.closeInput();
  EXPECT_EQ(client.finish(), 0);
  EXPECT_EQ(first.wait(vesk::testing::kWaitBound), 0);
}

// How long a backend may take to quit once its last client has gone: its idle time and
// its services' end, on a loaded machine.
constexpr auto kQuitBound = 90s;

// A backend and a vesk-client session on a fresh profile, fed a script at a time: the
// synchronizator's connection makes the store and the folders Archive and Inbox below the
// root, then a client connection opens Inbox.
class LiveSession {
 public:
  // The members are set up before this body runs, so both processes exist when the first script
  // goes out. What it printed is kept in `setup`, where tests find the ids of the store and the
  // folders.
  LiveSession() {
    setup = run("activate\npid\n" + kConfiguration +
                "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Archive\nopenroot\n"
                "createfolder Inbox\ndisconnect\nconnect\nopenstore\nopenroot\ncreatefolder Inbox\n");
  }
  // Ends the session in order and expects 0 from both processes, so a test using this class also
  // checks the shutdown. A script that makes the client stop at a failure breaks these checks, so
  // commands meant to fail need "onerror continue".
  ~LiveSession() {
    client_.write("disconnect\nrelease\n");
    client_.closeInput();
    EXPECT_EQ(client_.finish(), 0) << client_.output_text;
    EXPECT_EQ(backend_.wait(kQuitBound), 0);
  }

  // Runs the script; what it printed (up to where the client stopped).
  std::string run(const std::string& script) {
    // Only output printed after this point is searched and returned, so equal commands of earlier
    // scripts do not get in the way.
    const std::size_t from = client_.output_text.size();
    // backendpid serves as an end mark, because the client itself keeps waiting for more input.
    // The script counts as done once the mark's echo, its "backend" line and then its result line
    // have come. If the client stops earlier, the mark never appears and the check fails. The
    // script must end in a line end so that the mark is a line of its own.
    client_.write(script + "backendpid\n");
    EXPECT_TRUE(client_.readUntil("> backendpid\nbackend ", from) &&
                client_.readUntil("\n= ", client_.output_text.find("> backendpid\nbackend ", from)))
        << client_.output_text.substr(from);
    return client_.output_text.substr(from);
  }

  std::string setup;

 private:
  // Declared before the client, so it is started first and destroyed last.
  vesk::testing::ChildProcess backend_{{VESK_BACKEND}};
  Piped client_{{VESK_CLIENT, "-"}};
};

// The id of the folder NAME as createfolder printed it.
std::string folderId(const std::string& output, const std::string& name) {
  // The search finds the closing brace in front of the name. The opening brace is 37 places before
  // it, and 38 characters from there are the whole id. The test for at < 37 keeps the subtraction
  // from wrapping round.
  const std::size_t at = output.find("} " + name + "\n");
  EXPECT_NE(at, std::string::npos) << name << output;
  return at == std::string::npos || at < 37 ? std::string() : output.substr(at - 37, 38);
}

// The id each subject's message got when it was saved.
std::string savedId(const std::string& output, const std::string& subject) {
  // Goes from the subject's command to the next " saved" and takes the 38 characters in front of
  // it. This gives the id of the right message among several, where printedId would give the first
  // one created.
  const std::size_t at = output.find("> setprop subject " + subject + "\n");
  EXPECT_NE(at, std::string::npos) << subject;
  const std::size_t saved = output.find(" saved\n", at);
  return at == std::string::npos || saved == std::string::npos ? std::string() : output.substr(saved - 38, 38);
}

TEST_F(BackendProgramTest, ObjectCommandsMoveCopyDeleteAndRestoreMessagesAndFolders) {
  LiveSession session;
  const std::string archive = folderId(session.setup, "Archive");
  const std::string inbox = folderId(session.setup, "Inbox");
  // Message One holds a text attachment and an embedded message with a save of its own, and gets
  // its recipient after the embedded one is closed. "createfolder Sub" leaves Two and Three in
  // Inbox. The last savemessage comes after Sub became current and saves Three, the current
  // message, once more.
  const std::string made = session.run(
      "createmessage\nsetprop subject One\naddattachment a.txt hello there\naddembedded\nsetprop subject Inner\n"
      "savemessage\ncloseembedded\naddrecipient to ann@example.com Ann\nsavemessage\n" +
      message("Two", "") + message("Three", "") + "createfolder Sub\nsavemessage\n");
  // One's own save comes after its embedded message's.
  const std::string one = printedId(made, "\nmessage "), two = savedId(made, "Two"), three = savedId(made, "Three");
  const std::string sub = folderId(made, "Sub");
  const std::string attached = printedWord(made, "\nattachment ");
  const std::string embedded = printedWord(made, " in attachment ");
  // Two moves to Archive, Three is copied there and One is deleted, so Inbox keeps Three. Later
  // Sub is copied to Archive as "Copied", then moved there and deleted, which leaves the copy.
  // Faulty commands come at the end, where they cannot disturb the steps before.
  const std::string output = session.run(
      "onerror continue\nopenmessage " + one + "\nrecipients\nreadattachdata " + attached + "\nopenembedded " +
      embedded + "\nreadprop subject\ncloseembedded\nopenfolder " + inbox + "\nmovemessages " + two + " " + archive +
      "\ncopymessage " + three + " " + archive + "\ndeletemessages " + one +
      " soft\ntable contents subject sort subject asc\nsetreadflags " + three +
      "\ntable contents subject where flags & 1\nsetreadflags all unread\ntable contents subject where flags & 0x1\n"
      "getstatus " +
      three + "\nsetstatus " + three +
      " 0x1000 0x1000\n"
      "openfolder " +
      archive +
      "\ntable contents subject sort subject asc\n"
      "openfolder " +
      inbox + "\ncopyfolder " + sub + " " + archive + " Copied\nmovefolder " + sub + " " + archive + "\nopenfolder " +
      archive + "\ntable hierarchy name sort name asc\ndeletefolder " + sub +
      " subfolders messages\ntable hierarchy name\nemptyfolder\ntable contents subject\n"
      "onerror continue\nmovemessages " +
      two +
      " {00000000-0000-0000-0000-000000000000}\n"
      "copyfolder " +
      sub + "\nsetstatus " + two + " x 1\n");
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc"),
            "rows 1\nrow 1 | subject = Three\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "table contents subject where flags & 1"),
            "rows 1\nrow 1 | subject = Three\n= 0x00000000 S_OK\n");
  // The same condition as above with the mask written as 0x1, so that answerTo can tell the two
  // commands apart. Marking all as unread has cleared the bit that setreadflags had set on Three.
  EXPECT_EQ(answerTo(output, "table contents subject where flags & 0x1"), "rows 0\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "getstatus"), "status 0x0\n= 0x00000000 S_OK\n");
  // The answer gives the new status and the one before it, which agrees with the 0x0 that
  // getstatus had just printed.
  EXPECT_EQ(answerTo(output, "setstatus " + three + " 0x1000"), "status 0x1000 was 0x0\n= 0x00000000 S_OK\n");
  // Inbox is listed with the same command earlier, so the output is cut where Archive is opened.
  // Two came by the move, Three by the copy.
  const std::string archived = answerTo(output.substr(output.find("> openfolder " + archive)), "table contents");
  EXPECT_EQ(archived, "rows 2\nrow 1 | subject = Three\nrow 2 | subject = Two\n= 0x00000000 S_OK\n") << output;
  EXPECT_NE(answerTo(output, "recipients").find("rows 1\nrow 1 | 0x30000003 = "), std::string::npos) << output;
  EXPECT_NE(answerTo(output, "recipients").find(" | name = Ann | email = ann@example.com | recipienttype = 1\n"),
            std::string::npos);
  EXPECT_EQ(answerTo(output, "readattachdata"), "attachdata 11 bytes\n| \"hello there\"\n= 0x00000000 S_OK\n");
  // Read between openembedded and closeembedded, so the subject is the embedded message's "Inner"
  // and not "One".
  EXPECT_EQ(answerTo(output, "readprop subject"), "prop subject = Inner\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table hierarchy name sort name asc"),
            "rows 2\nrow 1 | name = Copied\nrow 2 | name = Sub\n= 0x00000000 S_OK\n");
  // The line end passes over the sorted listing of the same table. It was taken before Sub was
  // deleted, and this one after.
  EXPECT_EQ(answerTo(output, "table hierarchy name\n"), "rows 1\nrow 1 | name = Copied\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table contents subject\n"), "rows 0\n= 0x00000000 S_OK\n");
  EXPECT_NE(answerTo(output, "movemessages " + two + " {0000").find("= FAILED"), std::string::npos) << output;
  EXPECT_EQ(answerTo(output, "copyfolder " + sub + "\n"),
            "usage: copyfolder ID DEST [NAME] [nosubfolders]\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "setstatus " + two + " x"),
            "usage: setstatus ID STATUS MASK\n= FAILED 0x80070057 E_INVALIDARG\n");
}

TEST_F(BackendProgramTest, BadInputIsAnsweredClearlyAndTheSessionGoesOn) {
  const fs::path outputs = vesk::testing::testSubdir("outputs");
  // A body of 1.5 MB goes whole through a file both ways; a line that long is refused.
  std::string big;
  // Adds numbered lines until the text reaches 1,500,000 bytes. No two lines are equal, so a block
  // lost, repeated or moved on the way shows when the file read back is compared.
  for (int i = 0; big.size() < 1500000; ++i) big += "line " + std::to_string(i) + " of the long body\n";
  std::ofstream(outputs / "big.txt", std::ios::binary) << big;
  // With its 16 characters of command the line has 1,500,016 bytes, well over the limit of
  // 1,048,576 named in the expected answer.
  std::string tooLong = "setprop subject " + std::string(1500000, 'x');
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  Piped client({VESK_CLIENT, "-"});
  // The script starts with commands that come too early: createstore before a connection and
  // connect before a profile. The password is then set once with two blanks and once with tabs,
  // because hiding it in the echo must not depend on a single blank. "onerror continue" holds
  // until "onerror stop" near the end, so holduntil is the failure that ends the client.
  client.write("onerror continue\ncreatestore x\nactivate\nconnect\nset  password " + kPassword + "\nset\tpassword\t" +
               kPassword + "\n" + kConfiguration +
               "create hard\ncreatestore owner@example.com\nopenroot\ncreatemessage\n" + tooLong + "\nfromfile " +
               (outputs / "big.txt").string() + " sethtml\nsavemessage\ntofile " + (outputs / "back.txt").string() +
               " readbody html\ncreatefolder " + std::string(300, 'n') + "\ncreatefolder " + std::string(255, 'n') +
               "\nsearchfolder " + std::string(256, 's') +
               " recursive . subject x\nnosuch\nreadprop {}\nonerror stop\nholduntil " + (outputs / "never").string() +
               " 1\nreadmessage\n");
  client.closeInput();
  EXPECT_EQ(client.finish(), 1) << "stopped at holduntil's time-out";
  const std::string& output = client.output_text;
  EXPECT_EQ(output.find(kPassword), std::string::npos) << "no password printed, whatever the blanks";
  // Both odd spellings are echoed in the same normal form, one after the other, with the value
  // replaced by stars.
  EXPECT_NE(output.find("> set password ***\n= 0x00000000 S_OK\n> set password ***\n"), std::string::npos) << output;
  EXPECT_EQ(answerTo(output, "createstore x"),
            "not connected: connect or create first\n= FAILED 0x8000ffff E_UNEXPECTED\n");
  EXPECT_EQ(answerTo(output, "connect"),
            "the profile is not set: set profile NAME before connect\n= FAILED 0x80070057 E_INVALIDARG\n");
  // The line is dropped, but the session goes on: fromfile then brings the large body in as raw
  // data.
  EXPECT_EQ(answerTo(output, "setprop subject xxx"),
            "a line over 1048576 bytes was dropped: longer values go raw (vesk-client's fromfile sends them)\n"
            "= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_NE(output.find("set html " + std::to_string(big.size()) + " bytes\n= 0x00000000 S_OK\n"), std::string::npos);
  EXPECT_NE(output.find("body html " + std::to_string(big.size()) + " bytes\ndata " + std::to_string(big.size()) +
                        " bytes to "),
            std::string::npos)
      << output.substr(output.find("> tofile"), 300);
  std::ifstream back(outputs / "back.txt", std::ios::binary);
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two texts of 1.5 MB.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(back), {}) == big) << "the body read back whole";
  // The lengths around the limit: 300 and 256 are refused, each with its own number in the answer,
  // and 255 is accepted just below.
  EXPECT_EQ(answerTo(output, "createfolder nnn"),
            "a folder name is at most 255 characters; this one has 300\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_NE(output.find(std::string(255, 'n') + "\n= 0x00000000 S_OK\n"), std::string::npos);
  EXPECT_EQ(answerTo(output, "searchfolder sss"),
            "a folder name is at most 255 characters; this one has 256\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "nosuch"), "unknown command: nosuch\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "readprop {}"), "usage: readprop TAG\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_NE(output.find("never did not appear within 1 s\n= FAILED 0x800705B4 ERROR_TIMEOUT\n"), std::string::npos);
  // The readmessage after holduntil was sent too. Its echo must be missing, since "onerror stop"
  // was in force when the time ran out.
  EXPECT_EQ(output.find("> readmessage"), std::string::npos) << "nothing runs after the time-out";
  EXPECT_EQ(backend.wait(kQuitBound), 0);
}

// Several clients ask for one folder name at the same moment. The looking and the creating must
// act as one step in the backend, or two clients would each create a folder and get different ids.
TEST_F(BackendProgramTest, EightClientsMakingOneFolderAllGetTheSameFolder) {
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  {
    // The store is created and this client has ended before the others start, so the race below is
    // about the folder and nothing else.
    Piped first({VESK_CLIENT, "-"});
    first.write("activate\n" + kConfiguration + "create hard\ncreatestore owner@example.com\n");
    first.closeInput();
    ASSERT_EQ(first.finish(), 0) << first.output_text;
  }
  std::vector<std::unique_ptr<Piped>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Piped>(std::vector<std::string>{VESK_CLIENT, "-"}));
    clients.back()->write("activate\n" + kConfiguration + "connect\nopenstore\nopenroot\n");
  }
  // Brings all eight to the same point, with the root open, before the first createfolder is sent.
  // Otherwise process start times would spread the requests out.
  for (auto& client : clients) ASSERT_TRUE(client->readUntil("root folder opened\n= ")) << client->output_text;
  // All at once, so that several look for the name before any has made it.
  for (auto& client : clients) client->write("createfolder Shared\n");
  std::set<std::string> ids;
  for (auto& client : clients) {
    client->closeInput();
    EXPECT_EQ(client->finish(), 0) << client->output_text;
    // Whether a client created the folder or found it, it prints the id. Equal ids fall together
    // in the set, so one entry means one folder.
    ids.insert(printedId(client->output_text, "\nfolder "));
  }
  EXPECT_EQ(ids.size(), 1u);
  clients.clear();
  EXPECT_EQ(backend.wait(kQuitBound), 0);
}

TEST_F(BackendProgramTest, AnOpenTableIsMovedThroughCollapsedAndHearsItsChanges) {
  LiveSession session;
  // The class decides the category a message falls into and the importance serves the conditions.
  // Alpha and Beta are notes, Gamma is a task.
  const auto classed = [](const char* type, const char* importance) {
    return std::string("setprop class ") + type + "\nsetprop importance " + importance + "\n";
  };
  session.run(message("Alpha", classed("IPM.Note", "2") + "addrecipient to ann@example.com Ann\n") +
              message("Beta", classed("IPM.Note", "1")) + message("Gamma", classed("IPM.Task", "2")));
  // Four single tables test the conditions. One table then stays open and is moved through,
  // collapsed, given new columns, sort and restriction, and left open while Delta is saved. The
  // mistakes come last, with a "rows" after closetable.
  const std::string output = session.run(
      "table contents subject sort subject asc where importance = 1 or not class startswith IPM.N\n"
      "table contents subject where recipients ( email is ann@example.com )\n"
      "table contents subject sort subject asc where importance exists and subject size > 8\n"
      "table contents subject where importance = prop importance and ( subject = Beta or subject = Gamma ) and not "
      "subject is gamma\n"
      "opentable contents subject,class,0x0FF60102 sort class asc subject asc categories 1\nrows\n"
      "collapse \"C00000001\"\nseek beginning\nrows\nexpand \"C00000001\"\ncount\n"
      "seek beginning 2\nbookmark\nrows 1\nseek end -1\nposition\n"
      "findrow backward from end where class = IPM.Note and subject exists\n"
      "columns subject\nsort subject desc\nrestrict where subject contains a\n"
      "waitnotification 20000 restrict_done\nnotifications\n" +
      message("Delta", "") +
      "waitnotification 20000 row_added\nnotifications\nrestrict\nseek beginning\nrows\n"
      "onerror continue\ncollapse 00\nfindrow where subject = Omega\nseek nowhere\nclosetable\nrows\n");
  // Beta passes through its importance of 1, Gamma because its class does not start with IPM.N.
  // Alpha meets neither side of the "or".
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc where importance = 1"),
            "rows 2\nrow 1 | subject = Beta\nrow 2 | subject = Gamma\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "table contents subject where recipients"),
            "rows 1\nrow 1 | subject = Alpha\n= 0x00000000 S_OK\n");
  // Sizes count the text's UTF-16 bytes: Beta has 8.
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc where importance exists"),
            "rows 2\nrow 1 | subject = Alpha\nrow 2 | subject = Gamma\n= 0x00000000 S_OK\n");
  // A property compared with itself is true where it exists, so the rest decides: Beta or Gamma,
  // without the one whose subject is gamma. "is" must ignore case for this to leave Beta alone.
  EXPECT_EQ(answerTo(output, "table contents subject where importance = prop"),
            "rows 1\nrow 1 | subject = Beta\n= 0x00000000 S_OK\n");
  // One category row a class, its key printed as text, then its messages.
  const std::string all = answerTo(output, "rows\n");
  // A category row has no subject of its own. Its column therefore comes as an error value: the
  // tag keeps the subject's id 0x0037 and has the error type 000A in place of a text type.
  EXPECT_NE(all.find("row 1 | 0x0037000A = error 0x8004010f MAPI_E_NOT_FOUND | class = IPM.Note | 0x0FF60102 = "
                     "\"C00000001\"\nrow 2 | subject = Alpha | class = IPM.Note | 0x0FF60102 = 4c"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\nrow 5 | subject = Gamma | class = IPM.Task"), std::string::npos) << all;
  // Alpha and Beta are hidden, so the table shrinks from five rows to three.
  EXPECT_EQ(answerTo(output, "collapse \"C"), "collapsed 2 rows\n= 0x00000000 S_OK\n");
  // The full listing was printed by the same command, so the output is cut at the collapse.
  const std::string collapsed = answerTo(output.substr(output.find("> collapse \"C")), "rows\n");
  // The notes' category shows its row only; the tasks' stays expanded.
  EXPECT_NE(collapsed.find("row 1 | 0x0037000A"), std::string::npos) << collapsed;
  EXPECT_NE(collapsed.find("row 2 | 0x0037000A = error 0x8004010f MAPI_E_NOT_FOUND | class = IPM.Task"),
            std::string::npos)
      << collapsed;
  EXPECT_NE(collapsed.find("row 3 | subject = Gamma"), std::string::npos) << collapsed;
  EXPECT_EQ(collapsed.find("row 4"), std::string::npos) << collapsed;
  EXPECT_EQ(answerTo(output, "expand"), "expanded 2 rows\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "count"), "rows 5\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "seek beginning 2"), "sought 2\n= 0x00000000 S_OK\n");
  // Positions count from zero: two rows from the beginning the cursor stands before the third,
  // which is Beta after its category row and Alpha.
  EXPECT_NE(answerTo(output, "rows 1").find("row 3 | subject = Beta"), std::string::npos) << output;
  EXPECT_EQ(answerTo(output, "seek end -1"), "sought -1\n= 0x00000000 S_OK\n");
  // One back from the end of five rows is position 4, the last row.
  EXPECT_EQ(answerTo(output, "position"), "position 4 of 5\n= 0x00000000 S_OK\n");
  // Going backward from the end, Gamma fails on its class and the tasks' category row does too, so
  // Beta in row 3 is the first match.
  EXPECT_NE(answerTo(output, "findrow backward").find("row 3 | subject = Beta | class = IPM.Note"), std::string::npos)
      << output;
  // The new columns and sort have replaced the categories, so these are three plain messages, each
  // with an "a" in its subject.
  EXPECT_EQ(answerTo(output, "restrict where"), "rows 3\n= 0x00000000 S_OK\n");
  // One notification for each of the three changes, in the order the commands ran. Waiting for
  // restrict_done first makes sure that the last of them has arrived.
  EXPECT_EQ(answerTo(output, "notifications"),
            "notification setcol_done\nnotification sort_done\nnotification restrict_done\nnotifications 3\n"
            "= 0x00000000 S_OK\n")
      << output;
  // The new message came to the open table; without the restriction all four are there.
  EXPECT_EQ(answerTo(output, "waitnotification 20000 row_added"), "notified\n= 0x00000000 S_OK\n");
  // The first notifications command was answered before Delta was saved, so the output is cut at
  // the second wait.
  EXPECT_NE(answerTo(output.substr(output.find("> waitnotification 20000 row_added")), "notifications")
                .find("notification row_added | subject = Delta\n"),
            std::string::npos)
      << output;
  // "restrict" without a condition lifts the restriction. The line end in the search text keeps
  // the earlier "restrict where" out.
  const std::string after = answerTo(output.substr(output.find("> restrict\n")), "rows\n");
  EXPECT_EQ(after,
            "row 1 | subject = Gamma\nrow 2 | subject = Delta\nrow 3 | subject = Beta\nrow 4 | subject = Alpha\n"
            "= 0x00000000 S_OK\n");
  EXPECT_NE(answerTo(output, "collapse 00").find("= FAILED"), std::string::npos);
  EXPECT_EQ(answerTo(output, "findrow where subject = Omega"), "no row found\n= FAILED 0x8004010f MAPI_E_NOT_FOUND\n");
  EXPECT_EQ(answerTo(output, "seek nowhere"),
            "usage: seek beginning|current|end|BOOKMARK [N]\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output.substr(output.find("> closetable")), "rows"),
            "no table: opentable first\n= FAILED 0x8000ffff E_UNEXPECTED\n");
}

TEST_F(BackendProgramTest, SearchCriteriaAreSetAndReadBackInTheirOwnWords) {
  LiveSession session;
  const std::string inbox = folderId(session.setup, "Inbox");
  // The three messages separate the parts of the first condition: alpha has "ph" in its subject,
  // beta has importance 1, and gamma has neither.
  session.run(message("alpha", "setprop importance 2\n") + message("beta", "setprop importance 1\n") +
              message("gamma", "setprop importance 2\n"));
  // The search folder gets one set of criteria, then another, and each is read back after it has
  // been set. The second set replaces the scope and the condition, so its wait is for one row
  // where the first was for two.
  const std::string output =
      session.run("openroot\ncreatesearchfolder Found\nsetsearchcriteria " + inbox +
                  " recursive restart where ( subject contains ph or importance = 1 ) and not subject is gamma\n"
                  "getsearchcriteria\nwaitsearch 20000 2\ntable contents subject sort subject asc\n"
                  "setsearchcriteria " +
                  inbox +
                  " shallow restart where subject startswith g\nwaitsearch 20000 1\n"
                  "getsearchcriteria\nonerror continue\nsetsearchcriteria " +
                  inbox +
                  " sideways where subject exists\n"
                  "setsearchcriteria " +
                  inbox + " shallow\n");
  // The condition is rebuilt from the stored restriction and not kept as typed: brackets now stand
  // around the operand of "not", which the script did not write. The state differs from the
  // shallow one below by 0x4, for the recursive scope.
  EXPECT_EQ(answerTo(output, "getsearchcriteria"),
            "criteria 0x5\nfolder " + inbox +
                "\nwhere ( subject contains ph or importance = 1 ) and not ( subject is gamma )\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "waitsearch 20000 2"), "search 2 rows, running\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc"),
            "rows 2\nrow 1 | subject = alpha\nrow 2 | subject = beta\n= 0x00000000 S_OK\n");
  // Cut at the second setsearchcriteria, since getsearchcriteria is asked twice in the same words.
  EXPECT_EQ(answerTo(output.substr(output.find("shallow restart")), "getsearchcriteria"),
            "criteria 0x1\nfolder " + inbox + "\nwhere subject startswith g\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "setsearchcriteria " + inbox + " sideways"),
            "usage: setsearchcriteria FOLDERS recursive|shallow [restart|stop] where CONDITION\n"
            "= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "setsearchcriteria " + inbox + " shallow\n"),
            "usage: setsearchcriteria FOLDERS recursive|shallow [restart|stop] where CONDITION\n"
            "= FAILED 0x80070057 E_INVALIDARG\n");
}

TEST_F(BackendProgramTest, NamedPropertiesMapToIdsAndBackAcrossSessions) {
  const std::string set = "{00020329-0000-0000-C000-000000000046}";
  std::string tags;
  {
    // The first session and its backend end with this block. What the second one knows about the
    // names must therefore come from the stored data.
    LiveSession session;
    tags =
        session.run("namestoids " + set + ":Vesk-Label\nnamestoids create " + set + ":Vesk-Label " + set + ":0x9100\n");
    // Without "create" an unknown name gets no id. The answer says "unknown" and the result is a
    // warning, which is a success code, so the script goes on.
    EXPECT_EQ(answerTo(tags, "namestoids " + set),
              "named " + set + ":Vesk-Label = unknown\n= 0x00040380 MAPI_W_ERRORS_RETURNED\n")
        << tags;
  }
  const std::string created = answerTo(tags, "namestoids create");
  const std::string label = printedWord(created, set + ":Vesk-Label = ");
  const std::string numeric = printedWord(created, set + ":0x9100 = ");
  // A tag is printed as "0x" and eight hex digits, ten characters. The next four lines take it
  // apart on that basis.
  ASSERT_EQ(label.size(), 10u) << created;
  EXPECT_NE(label, numeric);
  EXPECT_EQ(label.substr(label.size() - 4), "0000") << "PT_UNSPECIFIED";
  LiveSession again;
  // The first six characters of the label are "0x" and the id. Adding 001F, the Unicode text type,
  // makes a tag that setprop and readprop can use, which the untyped tag from namestoids is not.
  const std::string output = again.run("namestoids " + set + ":Vesk-Label\nidstonames " + numeric + "," + label +
                                       "\nallnames " + set + "\ncreatemessage\nsetprop " + label.substr(0, 6) +
                                       "001F labelled\nsavemessage\nreadprop " + label.substr(0, 6) + "001F\n");
  EXPECT_EQ(answerTo(output, "namestoids"), "named " + set + ":Vesk-Label = " + label + "\n= 0x00000000 S_OK\n");
  // The ids are asked for with the number first and the label second, and the answers keep that
  // order. The name given as 0x9100 comes back as a number, not as text.
  EXPECT_EQ(answerTo(output, "idstonames"), "named " + numeric + " = " + set + ":0x9100\nnamed " + label + " = " + set +
                                                ":Vesk-Label\n= 0x00000000 S_OK\n");
  EXPECT_NE(answerTo(output, "allnames").find("named " + set + ":Vesk-Label = " + label), std::string::npos) << output;
  EXPECT_EQ(answerTo(output, "readprop"), "prop " + label.substr(0, 6) + "001F = labelled\n= 0x00000000 S_OK\n");
}

TEST_F(BackendProgramTest, APrivateFolderThatIsNotTheUsersOwnIsNamedInTheRefusal) {
  // The private folder is named after the effective user and lies in TMPDIR, which must be set for
  // this test. Each case puts something unsuitable at this path.
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / ("vesk-" + std::to_string(::geteuid()));
  fs::remove_all(folder);
  fs::create_directory(folder.string() + ".elsewhere");
  // `make` puts the obstacle in place and returns false where the system did not allow it.
  // `problem` is the part of the message that differs from case to case.
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"a link", [&] { return ::symlink((folder.string() + ".elsewhere").c_str(), folder.c_str()) == 0; },
       "is a link, not a folder of its own"},
      {"a file", [&] { return std::ofstream(folder).good(); }, "is not a folder"},
      // Only root can give a folder to another user.
      {"another user's", [&] { return fs::create_directory(folder) && ::chown(folder.c_str(), 65534, 65534) == 0; },
       "belongs to user 65534, not to this user (" + std::to_string(::geteuid()) + ")"},
  };
  for (const Case& c : cases) {
    // Clears what the last case left. A link is removed itself, and the folder it points to is not
    // followed, so the target stays for as long as it is needed.
    fs::remove_all(folder);
    // Changing the owner needs root, so this case is passed over for other users. For root a
    // failure to set the case up is an error of the test.
    if (!c.make()) {
      EXPECT_NE(::geteuid(), 0u) << c.name;
      continue;
    }
    const std::string said = "the private folder " + folder.string() + " " + c.problem;
    // The standard error is read as well, because the refusal is looked for in the joined output.
    // The input is closed at once, since the program is to give up without reading any.
    Piped backend({VESK_BACKEND}, true);
    backend.closeInput();
    EXPECT_NE(backend.finish(), 0) << c.name;
    EXPECT_NE(backend.output_text.find("VeskBackend: cannot serve: " + said + "\n"), std::string::npos)
        << c.name << ": " << backend.output_text;
    // The folder is the trouble here, so the answer must not put it down to a backend already
    // running.
    EXPECT_EQ(backend.output_text.find("another backend"), std::string::npos) << backend.output_text;
    Piped client({VESK_CLIENT, "-"}, true);
    client.closeInput();
    // The client ends with 2 when it cannot reach a backend at all, which differs from the 1 it
    // gives after a failed command. Its whole output is compared, so nothing else may be printed.
    EXPECT_EQ(client.finish(), 2) << c.name;
    EXPECT_EQ(client.output_text, "vesk-client: cannot reach a backend: " + said + "\n") << c.name;
  }
  fs::remove_all(folder);
}

TEST_F(BackendProgramTest, TheStoreAndTheConnectionsSmallServicesAnswerInOneLine) {
  LiveSession session;
  const std::string store = printedId(session.setup, "\nstore ");
  // One script with short commands and single answers. Some depend on earlier lines: the sending
  // commands use the id 1 that "sending register" gives out first, and the third cookie line reads
  // what the first two left.
  const std::string output = session.run(
      "onerror continue\nconfiguration\nsoft\nprofiletype\ncookie seen 7\ncookie seen 9 keep\ncookie seen\n"
      "sending register\n"
      "sending actual 1\nsending unregister 1\nmailbox owner@example.com\nmailboxname " +
      store +
      "\nsetfolderprop 0x3004001F the inbox\nreadfolder\nstorehierarchy root namesonly\nfirstcall reset\nfirstcall\n"
      "synchronized\nlasterror 0x80070057\nlimits drop\nundelete " +
      store +
      "\nsending actual x\n"
      "limits store " +
      store + " subject\n");
  const std::string configuration = answerTo(output, "configuration");
  EXPECT_NE(configuration.find("profile Home\n"), std::string::npos) << output;
  EXPECT_NE(configuration.find("password ***\n"), std::string::npos);
  // Checks the whole output, beyond the configuration's own line, for the password sent with the
  // setup script.
  EXPECT_EQ(output.find(kPassword), std::string::npos);
  EXPECT_EQ(answerTo(output, "soft"), "soft connection\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "profiletype"), "profile type 0\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "cookie seen 9 keep"),
            "cookie seen is set already and keep leaves it: leave out keep to replace it\n"
            "= FAILED 0x80070005 E_ACCESSDENIED\n")
      << "kept: not overwritten";
  // Still 7, so the refused "cookie seen 9 keep" changed nothing. The line end in the search text
  // passes over the two commands that give a value.
  EXPECT_EQ(answerTo(output, "cookie seen\n"), "cookie seen = 7\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "sending register"), "sending 1\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "sending actual 1"), "sending 1 current 1\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "mailbox owner"), "store " + store + "\n= 0x00000000 S_OK\n");
  // The way back from the line before: "mailbox" turned the owner into the store's id, and this
  // turns that id into the owner.
  EXPECT_EQ(answerTo(output, "mailboxname"), "mailbox owner@example.com\n= 0x00000000 S_OK\n") << output;
  EXPECT_NE(answerTo(output, "readfolder").find("\nprop 0x3004001F = the inbox\n"), std::string::npos) << output;
  const std::string hierarchy = answerTo(output, "storehierarchy");
  // Three rows are the root and its two children. The root comes first, with 0 in its first column
  // and an empty name.
  EXPECT_NE(hierarchy.find("rows 3\nrow 1 | 0x30050003 = 0 | name =  | "), std::string::npos) << hierarchy;
  EXPECT_NE(hierarchy.find(" = Archive"), std::string::npos) << hierarchy;
  EXPECT_NE(hierarchy.find(" = Inbox"), std::string::npos) << hierarchy;
  EXPECT_EQ(answerTo(output, "firstcall\n"), "first call\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "synchronized"), "synchronized\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "lasterror"), "no error recorded\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "limits drop"), "limits set\n= 0x00000000 S_OK\n");
  const std::string undelete = answerTo(output, "undelete");
  // A position of 0 from rfind means that the answer starts with this line. More lines may stand
  // between it and the result.
  EXPECT_EQ(undelete.rfind("undelete is refused on a client (soft) connection: disconnect, then connect hard\n", 0), 0u)
      << undelete;
  EXPECT_NE(undelete.find("\n= FAILED 0x80070005 E_ACCESSDENIED\n"), std::string::npos)
      << "a client connection's refusal";
  EXPECT_EQ(answerTo(output, "sending actual x"),
            "usage: sending register | sending unregister ID | sending actual ID\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "limits store"), "limits take TAG VALUE pairs\n= FAILED 0x80070057 E_INVALIDARG\n");
}

}  // namespace

namespace {

// The answer to the first command line after `from` that starts with `command`.
std::string answerAfter(const std::string& output, const std::string& from, const std::string& command) {
  // The text passed on starts one character after the ">" of `from`, so that line cannot match
  // again. This lets `from` and `command` be equal, to reach the second of two equal commands.
  const std::size_t at = output.find("> " + from);
  return at == std::string::npos ? std::string() : answerTo(output.substr(at + 1), command);
}

TEST_F(BackendProgramTest, RawValuesComeOnlyFromTheClientsOwnLinesAndScriptTextStaysText) {
  const fs::path outputs = vesk::testing::testSubdir("outputs");
  // The braces in the file and in the script look like a mark for raw data. They must arrive as
  // plain characters both ways.
  std::ofstream(outputs / "subject.txt", std::ios::binary) << "From a file {2}";
  LiveSession session;
  const std::string output = session.run(
      "createmessage\nsetprop subject Budget {3}\nsetprop body Line one\nsavemessage\nreadprop subject\n"
      "readbody plain {}\nfromfile " +
      (outputs / "subject.txt").string() + " setprop subject\ntofile " + (outputs / "back.txt").string() +
      " readprop subject\n");
  EXPECT_EQ(answerTo(output, "setprop subject Budget"), "set subject\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "readprop subject"), "prop subject = Budget {3}\n= 0x00000000 S_OK\n");
  // "Line one" has 8 bytes, so the length is the same in the body's line and in the data's line,
  // and the text follows without the "| " of a normal answer.
  EXPECT_EQ(answerTo(output, "readbody plain {}"), "body plain 8 bytes\ndata 8 bytes\nLine one\n= 0x00000000 S_OK\n");
  // Each of the client's own lines is echoed once.
  for (const char* line : {"> fromfile ", "> tofile "}) {
    const std::size_t first = output.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << line << output;
  }
  std::ifstream back(outputs / "back.txt", std::ios::binary);
  // The file holds the value alone: "prop subject = " in front of it belongs to the printed answer
  // and is not written.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "From a file {2}");

  // A line of the client's kind the backend cannot read is answered at once.
  storeProvider::LineSocket raw = storeProvider::connectToBackend(10000);
  ASSERT_TRUE(raw);
  // A limit on receiving, so that an answer that does not come fails the test instead of blocking
  // it.
  const timeval bound{static_cast<time_t>(std::chrono::seconds(vesk::testing::kWaitBound).count()), 0};
  ASSERT_EQ(::setsockopt(raw.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  // The backend greets a connection once the session holds it.
  ASSERT_EQ(raw.readLine().value_or("<none>"), storeProvider::kGreeting);
  // Sends one line and gathers the reply up to its result line. When the connection ends first,
  // the lines read so far are returned.
  const auto answer = [&](const std::string& line) {
    EXPECT_TRUE(raw.writeLine(line));
    std::string lines;
    while (const auto read = raw.readLine()) {
      lines += *read + "\n";
      if (read->rfind("= ", 0) == 0) break;
    }
    return lines;
  };
  EXPECT_EQ(answer("#what backendpid"),
            "\"#what\" is no line vesk-client sends (#value N COMMAND and #read COMMAND are)\n"
            "= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_NE(answer("heap {4}").find("\n= 0x00000000 S_OK\n"), std::string::npos) << "{4} is a word, not bytes";
  // "many" is no byte count. The refusal and its result line still arrive before the backend
  // closes the connection, which the next read then shows.
  EXPECT_NE(answer("#value many setprop subject").find("the session ends\n= FAILED 0x80070057 E_INVALIDARG\n"),
            std::string::npos);
  EXPECT_FALSE(raw.readLine()) << "the session ended";
}

TEST_F(BackendProgramTest, AnEmbeddedMessageChangedAndNotSavedStaysOpenOrSaysWhatItDrops) {
  LiveSession session;
  // The first closeembedded comes before the embedded message is saved and is refused, so the
  // readprop after it must still read that message. After savemessage the second one succeeds, and
  // the last savemessage is for the outer message, current again.
  const std::string made = session.run(
      "createmessage\nsetprop subject Outer\naddembedded\nsetprop subject Inner\naddrecipient to ann@example.com\n"
      "onerror continue\ncloseembedded\nreadprop subject\nsavemessage\ncloseembedded\nsavemessage\n");
  const std::string number = printedWord(made, " in attachment ");
  EXPECT_NE(answerTo(made, "closeembedded")
                .find("has changes not saved (subject, recipients): savemessage keeps them, closeembedded discard "
                      "drops them\n= FAILED 0x80040109 MAPI_E_OBJECT_CHANGED\n"),
            std::string::npos)
      << made;
  EXPECT_EQ(answerTo(made, "readprop subject"), "prop subject = Inner\n= 0x00000000 S_OK\n") << "still current";
  // The answer is taken after the savemessage, as the first closeembedded of the output is the
  // refused one.
  EXPECT_NE(answerAfter(made, "savemessage", "closeembedded").find(" is current\n= 0x00000000 S_OK\n"),
            std::string::npos)
      << made;
  // Opens the embedded message, changes its subject, drops the change and opens it again. The
  // subject is read before the change and after the second opening, and both must show the saved
  // text.
  const std::string output = session.run("openembedded " + number +
                                         "\nreadprop subject\nsetprop subject Changed\ncloseembedded discard\n"
                                         "openembedded " +
                                         number + "\nreadprop subject\ncloseembedded\n");
  EXPECT_EQ(answerTo(output, "readprop subject"), "prop subject = Inner\n= 0x00000000 S_OK\n") << output;
  EXPECT_NE(answerTo(output, "closeembedded discard").find("discarded: subject\n"), std::string::npos) << output;
  EXPECT_EQ(answerAfter(output, "closeembedded discard", "readprop subject"),
            "prop subject = Inner\n= 0x00000000 S_OK\n")
      << "the dropped change is gone";
}

TEST_F(BackendProgramTest, FailuresNameTheirCodeTheReportersTextAndWhatToDo) {
  LiveSession session;
  // Each case is a command line and the parts its answer must hold. A line that ends in a line end
  // is matched whole by answerTo, for commands that could otherwise match a longer line.
  struct Case {
    std::string line;
    std::vector<std::string> said;  // lines of the answer, the result line last
  };
  const std::string nobody = "{00000000-0000-0000-0000-000000000001}";
  // The cases run in this order in one session. createmessage stands before "setprop nosuch" and
  // "readattach 0", which would otherwise be refused for want of a message. compact is refused
  // because this session has the profile's databases open.
  const Case cases[] = {
      {"undelete " + nobody,
       {"undelete is refused on a client (soft) connection: disconnect, then connect hard\nerror: ",
        "= FAILED 0x80070005 E_ACCESSDENIED\n"}},
      {"storehierarchy\n",
       {"the store has no IPM subtree (createstore makes only the root folder): storehierarchy root lists the "
        "folders below the root\n",
        "= FAILED 0x8004010f MAPI_E_NOT_FOUND\n"}},
      {"cookie unset\n",
       {"cookie unset is not set (cookies live as long as the backend): cookie unset VALUE puts it\n",
        "= FAILED 0x80070005 E_ACCESSDENIED\n"}},
      {"cookie seen many",
       {"a cookie's value is a whole number (decimal, or hex with 0x): cookie seen NUMBER [keep]\n",
        "= FAILED 0x80070057 E_INVALIDARG\n"}},
      {"providerid " + nobody,
       {"store " + nobody + " is not a store of the profile, or no provider id was recorded for it\n",
        "= FAILED 0x8004010f MAPI_E_NOT_FOUND\n"}},
      {"calendar", {"the current store has no calendar folder\n", "= FAILED 0x8004010f MAPI_E_NOT_FOUND\n"}},
      {"table contents subject where subject exists sort",
       {"conditions are joined by and, or: sort (sort and categories come before where: KIND COLUMNS [sort ...] "
        "[categories N] [where CONDITION])\n",
        "= FAILED 0x80070057 E_INVALIDARG\n"}},
      {"openstore " + nobody,
       {"error: CAppConnection::AS_openStore: ", nobody.substr(1, 36), "= FAILED 0x8004010f MAPI_E_NOT_FOUND\n"}},
      {"compact\n",
       {"a store database is in use: compact needs the profile's databases closed, so disconnect first\n",
        "= FAILED 0x80070020 ERROR_SHARING_VIOLATION\n"}},
      {"createmessage\n", {"= 0x00000000 S_OK\n"}},
      {"setprop nosuch 1",
       {"not a tag: nosuch (a name such as subject, body or email, or 0x and eight hex digits)\n",
        "= FAILED 0x80070057 E_INVALIDARG\n"}},
      {"readattach 0",
       {"the message has no attachment 0 (saved): attachments lists their numbers\nerror: ",
        "= FAILED 0x8004010f MAPI_E_NOT_FOUND\n"}},
  };
  std::string script = "onerror continue\n";
  // Adds the line end where a case has none, so each command is sent as exactly one line.
  for (const Case& c : cases) script += c.line + (c.line.back() == '\n' ? "" : "\n");
  const std::string output = session.run(script);
  for (const Case& c : cases) {
    const std::string answer = answerTo(output, c.line);
    for (const std::string& part : c.said) EXPECT_NE(answer.find(part), std::string::npos) << c.line << ":\n" << answer;
    // The last part must close the answer, so a further line after the result would fail here. The
    // other parts may stand anywhere.
    EXPECT_EQ(answer.substr(answer.size() - c.said.back().size()), c.said.back()) << c.line;
  }
  // A reporter's record stays until one of the same code replaces it: a text printed
  // once is not printed again, so that no earlier failure's text is taken for this one's.
  const std::string again = session.run("onerror continue\nopenstore " + nobody + "\n");
  EXPECT_EQ(answerTo(again, "openstore"), "= FAILED 0x8004010f MAPI_E_NOT_FOUND\n") << again;
}

TEST_F(BackendProgramTest, TheObjectsMessagesAndTablesAnswerTheRestOfTheirMethods) {
  LiveSession session;
  const std::string inbox = folderId(session.setup, "Inbox");
  const std::string store = printedId(session.setup, "\nstore ");
  // The body is set through a stream and read back by readbody, and the table is opened with one
  // column and one sort, so that querycolumns and querysort have something known to return. The
  // last command names an object of a kind that identity does not take.
  const std::string output = session.run(
      "onerror continue\ncreatemessage\nsetprop subject Whole\naddrecipient to ann@example.com Ann\n"
      "setstreamprop body Streamed text\nsavemessage\nidentity message\nidentity folder\nproplist message\n"
      "readbody plain\nrecipients\nchangedprops message\nconsolidatebodies\nscheduleindexing new\n"
      "opentable contents subject sort subject desc\ntableowner\nquerycolumns\nquerysort\nclosetable\n"
      "createlocalfolder Local\nidentity store\nlasterror message 0x8004010F\nidentity attachment\n");
  // From here on the name hides the function message() in this test, so new messages have to be
  // written out in the script above.
  const std::string message = printedId(output, "\nmessage ");
  EXPECT_EQ(answerTo(output, "identity message"),
            "type 2 id " + message + " parent " + inbox + " store " + store + " writable\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_NE(answerTo(output, "identity folder").find("type 1 id " + inbox), std::string::npos);
  // The commas on both sides make this a match for the whole word, not for part of a longer tag
  // name.
  EXPECT_NE(answerTo(output, "proplist message").find(",subject,"), std::string::npos);
  EXPECT_EQ(answerTo(output, "readbody plain"), "body plain 13 bytes\n| Streamed text\n= 0x00000000 S_OK\n");
  EXPECT_NE(answerTo(output, "recipients").find("| name = Ann |"), std::string::npos);
  EXPECT_NE(answerTo(output, "changedprops").find("the changed-property list is the synchronizator's"),
            std::string::npos)
      << output;
  EXPECT_EQ(answerTo(output, "consolidatebodies"), "bodies consolidated\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "scheduleindexing"), "indexing scheduled\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "tableowner"), "owner " + inbox + "\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "querycolumns"), "columns subject\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "querysort"), "sort subject desc\n= 0x00000000 S_OK\n");
  EXPECT_NE(answerTo(output, "createlocalfolder").find("local folder {"), std::string::npos) << output;
  EXPECT_NE(answerTo(output, "identity store").find("type 0 id " + store), std::string::npos);
  EXPECT_NE(answerTo(output, "lasterror message").find("error 0x8004010f MAPI_E_NOT_FOUND"), std::string::npos);
  EXPECT_EQ(answerTo(output, "identity attachment"),
            "an object is store, folder or message, not \"attachment\"\n= FAILED 0x8000ffff E_UNEXPECTED\n");
}

TEST_F(BackendProgramTest, TheStoresEntriesAndTheConnectionsRequestsAnswerInTheirOwnWords) {
  LiveSession session;
  const std::string inbox = folderId(session.setup, "Inbox");
  // The postpone commands share the two ids 0a0b and 0c0d: the entry is saved, found by the
  // second, removed by the first and looked for again. openstore fails on purpose, so that
  // lasterror has a record to show. The last postpone lacks two arguments.
  const std::string output =
      session.run("onerror continue\nopenentry " + inbox +
                  "\nsetentryid 0011aabb\npresearch\npresearch\nsidobject nosuch\n"
                  "postpone save 0a0b 0c0d 60\npostpone find 0c0d\npostpone fallen 0\npostpone remove 0a0b\n"
                  "postpone find 0c0d\nglobalobjectid 0c0d\nvisibleprops " +
                  inbox +
                  " 1 name\nsetconfiguration\nsyncui\nopenstore {00000000-0000-0000-0000-000000000001}\n"
                  "lasterror connection 0x8004010F\npostpone save 0a0b\n");
  // openentry prints the object's type and, as it is a folder, makes it the current one.
  EXPECT_EQ(answerTo(output, "openentry"),
            "object " + inbox + " type 1\nfolder " + inbox + " is current\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "setentryid"), "entry id set, 4 bytes\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "presearch"), "presearch started\n= 0x00000000 S_OK\n");
  // The second call is told apart by S_FALSE. That is a success code, so asking twice is no
  // failure.
  EXPECT_EQ(answerAfter(output, "presearch", "presearch"), "presearch started before\n= 0x00000001 S_FALSE\n");
  EXPECT_NE(answerTo(output, "sidobject")
                .find("sidobject is refused on a client (soft) connection: disconnect, then connect hard\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(answerTo(output, "postpone save 0a0b 0c0d"), "postponed\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "postpone find"), "found 1\nsid 0a0b\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "postpone fallen 0"), "found 0\n= 0x00000001 S_FALSE\n") << "nothing is older than now";
  // The same question as before the removal, now with no result. An empty answer comes with
  // S_FALSE here and in the calls around it.
  EXPECT_EQ(answerAfter(output, "postpone remove", "postpone find"), "found 0\n= 0x00000001 S_FALSE\n");
  EXPECT_EQ(answerTo(output, "globalobjectid"), "meetings 0\n= 0x00000001 S_FALSE\n");
  EXPECT_EQ(answerTo(output, "visibleprops"), "prop name = Inbox\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "setconfiguration"), "configuration set\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "syncui"), "sync UI object\n= 0x00000000 S_OK\n");
  // The record keeps the name of the reporting method along with the code, so the text shows that
  // it came from the failed openstore.
  EXPECT_NE(answerTo(output, "lasterror connection")
                .find("error 0x8004010f MAPI_E_NOT_FOUND sql 0 engine 0: "
                      "CAppConnection::AS_openStore: "),
            std::string::npos)
      << output;
  EXPECT_NE(answerTo(output, "postpone save 0a0b\n").find("usage: postpone save SID GOID SECONDS"), std::string::npos);
}

TEST_F(BackendProgramTest, CompactionGoesStepByStepAndAConnectionAppendsToItsGroup) {
  LiveSession session;
  // Goes through the compaction with the profile still connected. Starting, asking for progress,
  // cancelling and ending are allowed then, but "next" would touch a database in use and is
  // refused.
  const std::string output = session.run(
      "onerror continue\ncompact begin\ncompact begin\ncompact progress\ncompact next\ncompact cancel\n"
      "compact end\nmigrate\nappend\nsoft\ncompact sideways\n");
  EXPECT_EQ(answerTo(output, "compact begin"), "compacting 1 stores\n= 0x00000000 S_OK\n") << output;
  // A second begin is answered with the reason and the number of stores, and the running
  // compaction goes on, as the progress line after it shows.
  EXPECT_EQ(answerAfter(output, "compact begin", "compact begin"),
            "another compaction runs: end it first (compact end)\ncompacting 1 stores\n= 0x00000001 S_FALSE\n");
  EXPECT_NE(answerTo(output, "compact progress").find("progress 0% "), std::string::npos);
  EXPECT_NE(answerTo(output, "compact next").find("so disconnect first\n"), std::string::npos) << output;
  EXPECT_EQ(answerTo(output, "compact cancel"), "compaction cancelled\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "compact end"), "compaction ended\n= 0x00000000 S_OK\n");
  EXPECT_NE(answerTo(output, "migrate").find("the profile has no cache of an older version to migrate\n"),
            std::string::npos);
  EXPECT_NE(answerTo(output, "migrate").find("= FAILED 0x8004010f MAPI_E_NOT_FOUND\n"), std::string::npos);
  EXPECT_EQ(answerTo(output, "append"), "appended Home\n= 0x00000000 S_OK\n");
  // Asked after "append", which must not have changed the kind of the connection.
  EXPECT_EQ(answerTo(output, "soft"), "soft connection\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "compact sideways"),
            "usage: compact [begin|next|progress|cancel|end]\n= FAILED 0x80070057 E_INVALIDARG\n");
}

TEST_F(BackendProgramTest, AProfileInADamagedRegistryFileNamesTheFile) {
  const fs::path hive = registry::hiveFor(registry::registryFolder(), registry::Root::CurrentUser)->file();
  ASSERT_TRUE(fs::exists(hive)) << hive;
  std::ifstream in(hive, std::ios::binary);
  // Keeps the file's bytes for the end of the test, where they are written back so that what runs
  // later finds a registry it can read.
  const std::string kept((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // The stream is a temporary and closes at the end of this statement, so the damaged text is in
  // the file before the client starts.
  std::ofstream(hive, std::ios::binary | std::ios::trunc) << "not a hive {";
  // With --profile the client reads the profile from the registry itself. No backend is started in
  // this test, so the message and the exit code 2 come from the client alone.
  Piped client({VESK_CLIENT, "--profile", "Home", "-"}, true);
  client.closeInput();
  EXPECT_EQ(client.finish(), 2);
  EXPECT_NE(client.output_text.find("vesk-client: the registry file " + hive.string() +
                                    " cannot be read (damaged): restore it from a copy, or move it away and make the "
                                    "profile again with ProfileMaker\n"),
            std::string::npos)
      << client.output_text;
  std::ofstream(hive, std::ios::binary | std::ios::trunc) << kept;
}

}  // namespace
