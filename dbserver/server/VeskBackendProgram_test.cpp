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
#include "platform/registry/Registry.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  DWORD size = sizeof data - sizeof(char16_t);
  const LSTATUS status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return utf::utf16ToWide(data);
}

bool keyExists(const std::wstring& root, const std::wstring& key) {
  return root.empty() ? seed::keyExists(HKEY_CLASSES_ROOT, key)
                      : seed::keyExists(HKEY_CURRENT_USER, root + L"\\" + key);
}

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
  EXPECT_EQ(text(root, kClassKey + L"\\LocalServer32"), L"\"" + utf::utf8ToWide(VESK_BACKEND) + L"\"");
}

void expectUnregistered(const std::wstring& root) {
  for (const std::wstring& key :
       {L"AppID\\" + kAppId, std::wstring(L"AppID\\VeskBackend.EXE"), std::wstring(L"VeskBackend.AppServer.1"),
        std::wstring(L"VeskBackend.AppServer"), kClassKey}) {
    EXPECT_FALSE(keyExists(root, key)) << utf::wideToUtf8(key);
  }
  EXPECT_TRUE(keyExists(root, L"AppID"));
  EXPECT_TRUE(keyExists(root, L"CLSID"));
}

int runBackend(const std::string& word) {
  return vesk::testing::runChild({VESK_BACKEND, word}, vesk::testing::kWaitBound);
}

// A child whose standard input and output are pipes of the test.
class Piped {
 public:
  explicit Piped(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Piped() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write(const std::string& lines) {
    EXPECT_EQ(::write(input_, lines.data(), lines.size()), ssize_t(lines.size()));
  }
  void closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // Reads the output until it holds `what`; false when the child ends or 30 s pass.
  bool readUntil(const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    while (output_text.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return false;
      output_text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The rest of the output and the exit code (-1 after a signal).
  int finish() {
    readUntil(std::string(1, '\0'));
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() { ::kill(pid_, SIGKILL); }

  std::string output_text;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A password no log line or message would hold by chance (the logs speak of the search
// daemon's "secret", for one).
const std::string kPassword = "pw-Zq81vX";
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
  for (const char* line :
       {"prop importance = 2\n", "prop class = IPM.Note\n", "prop subject = Quarterly figures\n",
        "prop submittime = 2026-03-04T05:06:07Z\n", "prop displaycc = bob@example.com\n",
        "prop displayto = Alice Liddell\n", "prop hasattach = true\n", "prop body = The figures are attached.\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
  if (output.find("\n> readattach") == std::string::npos) return;
  for (const char* line : {"prop data = \"1,2,3\"\n", "prop method = 1\n", "prop filename = figures.txt\n"})
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
}

// The id printed after the first occurrence of `prefix` ("" when there is none).
std::string printedId(const std::string& output, const std::string& prefix) {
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
  return output.substr(start, output.find_first_of(" \n", start) - start);
}

std::string readLogs() {
  std::string all;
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
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) vesk::testing::setProductDword(mask, ~0u);
  }

  static fs::path profileFolder() {
    std::wstring path;
    EXPECT_EQ(getProfileDataDir(path, L"Home", 1, false), S_OK);
    return fs::path(utf::wideToUtf8(path));
  }
};

TEST_F(BackendProgramTest, TheSwitchesWriteAndRemoveBothScriptsWithoutServing) {
  for (const char* word : {"-RegServer", "/regserver", "/REGSERVER"}) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runBackend(word), 0) << word;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "no serving, no idle wait";
    expectRegistered(L"");
  }
  // A stale class key is replaced whole.
  seed::createKey(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32");
  ASSERT_EQ(runBackend("-RegServer"), 0);
  EXPECT_FALSE(keyExists(L"", kClassKey + L"\\InprocServer32"));
  ASSERT_EQ(runBackend("-UnregServer"), 0);
  expectUnregistered(L"");

  const std::wstring perUser = L"Software\\Classes";
  ASSERT_EQ(runBackend("-RegServerPerUser"), 0);
  expectRegistered(perUser);
  ASSERT_EQ(runBackend("/unregserverperuser"), 0);
  expectUnregistered(perUser);
}

TEST_F(BackendProgramTest, SessionsMakeTheCacheAndTheBackendQuitsWhenIdle) {
  std::string storeId;
  std::string messageId;
  std::string attachment;
  {
    vesk::testing::ChildProcess backend({VESK_BACKEND});
    Piped client({VESK_CLIENT, "-"});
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
    storeId = printedId(client.output_text, "\nstore ");
    messageId = printedId(client.output_text, "\nmessage ");
    attachment = printedWord(client.output_text, "\nattachment ");
    EXPECT_NE(client.output_text.find("message " + messageId + " saved"), std::string::npos) << client.output_text;
    expectMessageRead(client.output_text);
    EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0);
  }
  const auto databases = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(profileFolder())) {
      if (entry.path().extension() == ".fdb") found.push_back(entry.path());
    }
    return found;
  };
  ASSERT_EQ(databases().size(), 2u) << "the common database and the store's";
  for (const fs::path& database : databases()) {
    EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << database;
  }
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
  const std::size_t at = output.find("> " + command);
  if (at == std::string::npos) return std::string();
  const std::size_t start = output.find('\n', at) + 1;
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

std::string message(const std::string& subject, const std::string& more) {
  return "createmessage\nsetprop subject " + subject + "\n" + more + "savemessage\n";
}

TEST_F(BackendProgramTest, TablesAreSortedAndRestrictedAsTheCommandSays) {
  const auto dated = [](const char* day, const char* importance, const char* flags) {
    return std::string("setprop deliverytime 2026-01-") + day + "T08:00:00Z\nsetprop importance " + importance +
           "\nsetprop flags " + flags + "\n";
  };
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
  EXPECT_EQ(answerTo(output, "table contents subject,deliverytime"),
            "rows 4\n"
            "row 1 | subject = figures three | deliverytime = 2026-01-04T08:00:00Z | importance = 1\n"
            "row 2 | subject = Figures two | deliverytime = 2026-01-03T08:00:00Z | importance = 2\n"
            "row 3 | subject = Figures one | deliverytime = 2026-01-02T08:00:00Z | importance = 2\n"
            "row 4 | subject = Other | deliverytime = 2026-01-01T08:00:00Z | importance = 2\n"
            "= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "table contents subject sort deliverytime asc"),
            "rows 2\nrow 1 | subject = Figures one\nrow 2 | subject = Figures two\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc"),
            "rows 2\nrow 1 | subject = Figures one\nrow 2 | subject = Other\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table contents subject where flags"),
            "rows 1\nrow 1 | subject = Figures two\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table contents subject where subject ="),
            "rows 1\nrow 1 | subject = Figures two\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table hierarchy"),
            "rows 2\nrow 1 | name = Inbox\nrow 2 | name = Archive\n= 0x00000000 S_OK\n");
  EXPECT_EQ(answerTo(output, "table contents nosuch"), "not a tag: nosuch\n= FAILED 0x80070057 E_INVALIDARG\n");
  EXPECT_EQ(answerTo(output, "table contents subject where subject contains \"open"),
            "unclosed quote, or a quote inside a word\n= FAILED 0x80070057 E_INVALIDARG\n");
}

TEST_F(BackendProgramTest, ASearchFolderFindsTheMessagesOfBothConditionsInTheTree) {
  const auto body = [](const char* text) { return std::string("setprop body ") + text + "\n"; };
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
  EXPECT_EQ(answerTo(output, "waitsearch 20000 2"), "search 2 rows, complete\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "table contents subject sort subject asc"),
            "rows 2\nrow 1 | subject = Alpha below\nrow 2 | subject = alpha report\n= 0x00000000 S_OK\n")
      << output;
  EXPECT_EQ(answerTo(output, "waitsearch 20000\n"), "search 1 rows, complete\n= 0x00000000 S_OK\n") << output;
  EXPECT_EQ(answerTo(output, "table contents subject\n"),
            "rows 1\nrow 1 | subject = alpha report\n= 0x00000000 S_OK\n");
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
  EXPECT_EQ(answerTo(output, "waitsearch 300 3"), "search 3 rows, running\n= 0x00000000 S_OK\n");
}

TEST_F(BackendProgramTest, BodiesReadBackInEachFormThroughTheRtfServer) {
  ASSERT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}), 0);
  ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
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
  EXPECT_EQ(answerTo(output, "readbody html"),
            "body html 58 bytes\n| <html><body><p>Gr\xC3\xBC\xC3\x9F"
            "e &amp; <b>bold</b></p></body></html>\n"
            "= 0x00000000 S_OK\n");
  const std::string rtf = answerTo(output, "readbody rtf\n");
  EXPECT_NE(rtf.find("| {\\rtf1"), std::string::npos) << output;
  EXPECT_NE(rtf.find("\\fromhtml1"), std::string::npos) << rtf;
  const std::string size = printedWord(output, "body rtfsize ");
  EXPECT_GT(std::stoul(size.empty() ? "0" : size), 16u) << output;

  // The message given only compressed RTF got its plain body from it.
  const std::size_t second = output.find("> setrtf");
  ASSERT_NE(second, std::string::npos);
  const std::string rtfOnly = output.substr(second);
  EXPECT_NE(answerTo(rtfOnly, "readbody plain").find("| Hello from RTF"), std::string::npos) << rtfOnly;
  EXPECT_NE(answerTo(rtfOnly, "readbody rtf").find("Hello from RTF\\par}"), std::string::npos) << rtfOnly;
  EXPECT_NE(answerTo(rtfOnly, "readbody html").find("= FAILED"), std::string::npos) << rtfOnly;
  EXPECT_EQ(answerTo(rtfOnly, "readbody word"),
            "usage: readbody plain|html|rtf|rtfsize\n= FAILED 0x80070057 E_INVALIDARG\n");
}

TEST_F(BackendProgramTest, AKilledClientIsNoticedAndTheBackendStillQuits) {
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  Piped client({VESK_CLIENT, "-"});
  client.write("activate\npid\n" + kConfiguration +
               "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\n"
               "createmessage\nsetprop subject Kept\naddrecipient to kept@example.com\nsavemessage\n"
               "createmessage\nsetprop subject Unsaved\n");
  ASSERT_TRUE(client.readUntil("Unsaved\nset subject\n= 0x00000000 S_OK\n")) << client.output_text;
  client.kill();
  EXPECT_EQ(client.finish(), -1);
  EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0) << "the client's objects were released";
  // What was committed before the kill is there for the next session; the unsaved
  // message is not.
  const std::string storeId = printedId(client.output_text, "\nstore ");
  const std::string kept = printedId(client.output_text, "\nmessage ");
  const std::size_t second = client.output_text.rfind("\nmessage {");
  ASSERT_NE(second, std::string::npos);
  const std::string unsaved = client.output_text.substr(second + 9, 38);
  ASSERT_NE(kept, unsaved);
  vesk::testing::ChildProcess again({VESK_BACKEND});
  Piped next({VESK_CLIENT, "-"});
  next.write("activate\n" + kConfiguration + "connect\nopenstore " + storeId + "\nopenmessage " + kept +
             "\nreadmessage\nopenmessage " + unsaved + "\n");
  next.closeInput();
  EXPECT_EQ(next.finish(), 1) << next.output_text;
  EXPECT_NE(next.output_text.find("prop subject = Kept\n"), std::string::npos) << next.output_text;
  EXPECT_NE(next.output_text.find("prop displayto = kept@example.com\n"), std::string::npos);
  EXPECT_NE(next.output_text.find("> openmessage " + unsaved + "\n= FAILED"), std::string::npos) << next.output_text;
  EXPECT_EQ(again.wait(vesk::testing::kWaitBound), 0);
}

TEST_F(BackendProgramTest, WithoutClientsTheBackendWaits) {
  vesk::testing::ChildProcess backend({VESK_BACKEND});
  EXPECT_EQ(backend.wait(2s), -1) << "still waiting for clients after 2 s";
}

TEST_F(BackendProgramTest, ASecondBackendOfTheUserIsRefused) {
  vesk::testing::ChildProcess first({VESK_BACKEND});
  // The first has its socket once a client reaches it.
  Piped client({VESK_CLIENT, "-"});
  client.write("activate\n");
  ASSERT_TRUE(client.readUntil("AppServer activated"));
  EXPECT_NE(vesk::testing::runChild({VESK_BACKEND}, vesk::testing::kWaitBound), 0);
  client.write("release\n");
  client.closeInput();
  EXPECT_EQ(client.finish(), 0);
  EXPECT_EQ(first.wait(vesk::testing::kWaitBound), 0);
}

}  // namespace
