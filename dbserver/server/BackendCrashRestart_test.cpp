// The backend killed with SIGKILL at seeded random moments while a vesk-client session
// saves messages, and started again, round after round. After every kill: each save the
// client saw succeed reads back whole through a new session, no other message shows, the
// folder counts agree with the folders' rows, both databases pass the engine's full
// validation, and the new session saves again. On the last backend a client is killed
// mid-message instead, and the backend still ends once idle. The children run in the
// test's own registry, data, temporary and engine-lock folders; every wait is bounded.

#include <gtest/gtest.h>

// Before the system headers: <fcntl.h> defines names the COM headers use.
#include "common/Guid.h"
#include "config/DataDirs/DataDirectories.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/hresults.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process. Without a log file its standard input and output (errors included)
// are pipes of the test; with one it reads nothing and writes both into the file.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const fs::path& log = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (log.empty()) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    if (log.empty()) {
      ::close(in[0]);
      ::close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  ~Child() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text) {
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // Reads the output until `done` holds for it; false when the child closed its output
  // or the limit passed first.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done(output)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (output_ < 0 || left.count() <= 0) return false;
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(std::exchange(output_, -1));
        return done(output);
      }
      output.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The output up to its end, at most the limit.
  void readAll(std::chrono::milliseconds limit) {
    readUntil([](const std::string&) { return false; }, limit);
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = status;
    return false;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // The exit code, 128 + the signal after a signal, or nothing when the child did not
  // end within the limit (it is killed then).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (running()) {
      if (Clock::now() >= end) {
        kill();
        ::waitpid(std::exchange(pid_, -1), nullptr, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  std::string output;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_ = -1;
  int output_ = -1;
};

// One command of a vesk-client session as it printed it: "> command", the answer's
// lines and the "= ..." result (empty when the session ended before it came).
struct Command {
  std::string text;
  std::vector<std::string> lines;
  std::string result;
  bool succeeded() const { return result.rfind("= ", 0) == 0 && result.rfind("= FAILED", 0) != 0; }
};

std::vector<Command> parseSession(const std::string& output) {
  std::vector<Command> commands;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.rfind("> ", 0) == 0) {
      commands.push_back({line.substr(2), {}, {}});
    } else if (!commands.empty() && commands.back().result.empty()) {
      if (line.rfind("= ", 0) == 0) {
        commands.back().result = line;
      } else {
        commands.back().lines.push_back(line);
      }
    }
  }
  return commands;
}

// The first "{...}" id in the line ("" without one).
std::string idIn(const std::string& line) {
  const std::size_t at = line.find('{');
  return at == std::string::npos || line.size() < at + 38 ? std::string() : line.substr(at, 38);
}

const std::string kConfiguration =
    "set profile Home\nset mailprofile Outlook\nset host mail.example.com\nset user user\n"
    "set password pw-Crash71\nset type 0\nset service 1\n";

// What one message of a round is made of. Every other message is saved unread.
struct PlannedMessage {
  std::string subject;
  std::string body;
  std::string toName;
  std::string cc;
  std::string file;
  std::string data;
  bool read = false;
};

PlannedMessage plannedMessage(int round, int index) {
  const std::string name = "r" + std::to_string(round) + "m" + std::to_string(index);
  PlannedMessage planned;
  planned.subject = "Crash test " + name;
  planned.body = "Body of " + name + ":";
  // Long enough for the value to leave the row for a blob.
  for (int i = 0; i < 60; ++i) planned.body += " word" + std::to_string(i);
  planned.toName = "Reader " + name;
  planned.cc = "cc-" + name + "@example.com";
  planned.file = "file-" + name + ".txt";
  planned.data = "data of " + name + " 0123456789";
  planned.read = index % 2 == 1;
  return planned;
}

std::string saveCommands(const PlannedMessage& planned) {
  return "createmessage\nsetprop subject " + planned.subject + "\nsetprop class IPM.Note\nsetprop flags " +
         (planned.read ? "1" : "0") + "\nsetprop body " + planned.body + "\naddrecipient to to@example.com " +
         planned.toName + "\naddrecipient cc " + planned.cc + "\naddattachment " + planned.file + " " + planned.data +
         "\nsavemessage\n";
}

// A message the client created: saved when the client saw the save succeed, or when the
// databases show that its save committed before the kill took the answer.
struct Tracked {
  PlannedMessage planned;
  std::string attachment;
  bool saved = false;
};

constexpr int kRounds = 5;
constexpr int kMessagesPerRound = 8;

class BackendCrashRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) vesk::testing::setProductDword(mask, ~0u);
    const char* seed = std::getenv("VESK_CRASH_SEED");
    seed_ = seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 7801u;
    random_.seed(seed_);
  }

  static fs::path profileFolder() {
    std::wstring path;
    EXPECT_EQ(getProfileDataDir(path, L"Home", 1, false), S_OK);
    return fs::path(utf::wideToUtf8(path));
  }

  std::unique_ptr<Child> startBackend(int round) {
    return std::make_unique<Child>(std::vector<std::string>{VESK_BACKEND},
                                   vesk::testing::testDir() / ("backend-" + std::to_string(round) + ".out"));
  }

  // The cache, the store and its folder, made on a synchronizator's connection of the
  // first backend, which goes on serving.
  void makeStore(Child& backend) {
    Child setup({VESK_CLIENT, "-"});
    setup.write("activate\npid\n" + kConfiguration +
                "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\nrelease\n");
    setup.closeInput();
    setup.readAll(vesk::testing::kWaitBound);
    ASSERT_EQ(setup.wait(vesk::testing::kWaitBound), 0) << setup.output;
    for (const Command& command : parseSession(setup.output)) {
      if (command.text.rfind("createstore", 0) == 0) storeId_ = idIn(command.lines.at(0));
      if (command.text.rfind("createfolder", 0) == 0) folderId_ = idIn(command.lines.at(0));
    }
    ASSERT_FALSE(storeId_.empty()) << setup.output;
    ASSERT_FALSE(folderId_.empty()) << setup.output;
    ASSERT_TRUE(backend.running());
  }

  // The read-back of every message so far: the saved ones whole, the others absent.
  std::string verifyCommands() const {
    std::string script;
    for (const auto& [id, message] : messages_) {
      script += "openmessage " + id + "\n";
      if (message.saved) script += "readmessage\nreadattach " + message.attachment + "\n";
    }
    return script;
  }

  void checkReadBack(const std::vector<Command>& commands) {
    std::map<std::string, std::string> read;  // id -> what readmessage and readattach printed
    std::string current;
    for (const Command& command : commands) {
      if (command.text.rfind("openmessage ", 0) == 0) {
        current = command.text.substr(12);
        const auto found = messages_.find(current);
        if (found == messages_.end()) continue;
        EXPECT_EQ(command.succeeded(), found->second.saved)
            << "round " << round_ << ": message " << current << (found->second.saved ? " saved" : " never saved")
            << ", open: " << command.result;
        if (!command.succeeded()) current.clear();
        continue;
      }
      if (current.empty() || (command.text != "readmessage" && command.text.rfind("readattach ", 0) != 0)) continue;
      EXPECT_TRUE(command.succeeded()) << command.text << " of " << current << ": " << command.result;
      for (const std::string& line : command.lines) read[current] += line + "\n";
    }
    for (const auto& [id, message] : messages_) {
      if (!message.saved) continue;
      const std::string& text = read[id];
      const PlannedMessage& planned = message.planned;
      for (const std::string& line :
           {"prop subject = " + planned.subject, "prop body = " + planned.body, "prop displayto = " + planned.toName,
            "prop displaycc = " + planned.cc, std::string("prop hasattach = true"), "prop filename = " + planned.file,
            "prop data = \"" + planned.data + "\"", std::string("prop method = 1")}) {
        EXPECT_NE(text.find(line + "\n"), std::string::npos)
            << "round " << round_ << ": message " << id << " lacks \"" << line << "\"\n"
            << text;
      }
      const std::size_t flags = text.find("prop flags = ");
      ASSERT_NE(flags, std::string::npos) << text;
      EXPECT_EQ((std::stoul(text.substr(flags + 13)) & 1u) != 0, planned.read) << id << " read flag";
    }
  }

  // The messages a saving session created, with what it saw of their saves.
  void trackSaves(const std::vector<Command>& commands, int round) {
    std::string current;
    int index = 0;
    for (const Command& command : commands) {
      if (command.text == "createmessage") {
        current = command.succeeded() ? idIn(command.lines.at(0)) : std::string();
        if (!current.empty()) messages_[current].planned = plannedMessage(round, index);
        ++index;
      } else if (command.text.rfind("addattachment ", 0) == 0 && command.succeeded() && !current.empty()) {
        const std::string& line = command.lines.at(0);  // "attachment N NAME"
        messages_[current].attachment = line.substr(11, line.find(' ', 11) - 11);
      } else if (command.text == "savemessage" && command.succeeded() && !current.empty()) {
        ASSERT_EQ(command.lines.at(0), "message " + current + " saved");
        messages_[current].saved = true;
      }
    }
  }

  // With the backend down: the rows of the store database against what the client saw,
  // the counts of every folder, and the engine's validation of both databases.
  void checkDatabases() {
    const fs::path folder = profileFolder();
    const fs::path common = folder / "base.fdb";
    fs::path store;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".fdb" && entry.path() != common) store = entry.path();
    }
    ASSERT_TRUE(fs::exists(common));
    ASSERT_FALSE(store.empty());
    {
      auto database = vesk::testing::connectStore(store.string());
      auto transaction = vesk::testing::startTransaction(database);
      // The visible messages of the folder, with what hangs on them.
      auto rows = sqlClientUtils::bindAndExecute(
          SqlClient::StatementFactory(
              database, transaction,
              "select m.ID, m.X0037001F as SUBJECT, m.UNREAD, "
              "(select count(*) from RECIPIENT r where r.OBJECT_VERSION = m.OBJECT_VERSION) as RECIPIENTS, "
              "(select count(*) from OBJECT a where a.PARENT_VERSION = m.OBJECT_VERSION and a.IS_VISIBLE = 'T' "
              "and a.OBJECT_TYPE = 'at') as ATTACHMENTS, "
              "(select count(*) from PROPERTY p where p.OBJECT_VERSION = m.OBJECT_VERSION and p.PROP_ID = 4096) "
              "as BODIES "
              "from OBJECT m join OBJECT f on f.OBJECT_VERSION = m.PARENT_VERSION "
              "where f.ID = ? and f.IS_VISIBLE = 'T' and m.IS_VISIBLE = 'T' and m.OBJECT_TYPE = 'me'"),
          Guid(folderId_));
      std::map<std::string, bool> visible;  // id -> unread
      while (rows->Fetch()) {
        Guid id;
        sqlClientUtils::getNotNull(rows, "ID", id, E_FAIL);
        std::string subject;
        std::string unread;
        std::int64_t recipients = 0;
        std::int64_t attachments = 0;
        std::int64_t bodies = 0;
        rows->Get("SUBJECT", subject);
        rows->Get("UNREAD", unread);
        rows->Get("RECIPIENTS", recipients);
        rows->Get("ATTACHMENTS", attachments);
        rows->Get("BODIES", bodies);
        const std::string text = id.toString();
        visible[text] = unread == "T";
        const auto found = messages_.find(text);
        if (found == messages_.end()) {
          ADD_FAILURE() << "round " << round_ << ": a message no client made is visible: " << text << " " << subject;
          continue;
        }
        // A save whose answer the kill took may have committed; then it is whole too.
        found->second.saved = true;
        EXPECT_EQ(subject, found->second.planned.subject) << text;
        EXPECT_EQ(recipients, 2) << "round " << round_ << ": half-saved message " << text;
        EXPECT_EQ(attachments, 1) << "round " << round_ << ": half-saved message " << text;
        EXPECT_EQ(bodies, 1) << "round " << round_ << ": half-saved message " << text;
        EXPECT_EQ(unread == "T", !found->second.planned.read) << text;
      }
      for (const auto& [id, message] : messages_) {
        if (message.saved) {
          EXPECT_EQ(visible.count(id), 1u) << "round " << round_ << ": saved message lost: " << id;
        }
      }
      // Every folder's counters against its rows.
      auto counts = SqlClient::StatementFactory(
          database, transaction,
          "select f.ID, c.CONTENT_COUNT, c.UNREAD_COUNT, c.ASSOC_COUNT, "
          "(select count(*) from OBJECT m where m.PARENT_VERSION = f.OBJECT_VERSION and m.IS_VISIBLE = 'T' "
          "and m.SOFTDELETED = 'F' and m.OBJECT_TYPE = 'me') as MESSAGES, "
          "(select count(*) from OBJECT m where m.PARENT_VERSION = f.OBJECT_VERSION and m.IS_VISIBLE = 'T' "
          "and m.SOFTDELETED = 'F' and m.OBJECT_TYPE = 'me' and m.UNREAD = 'T') as UNREAD_MESSAGES, "
          "(select count(*) from OBJECT m where m.PARENT_VERSION = f.OBJECT_VERSION and m.IS_VISIBLE = 'T' "
          "and m.SOFTDELETED = 'F' and m.OBJECT_TYPE = 'am') as ASSOCIATED "
          "from OBJECT f join FOLDER_COUNTS c on c.FOLDER_VERSION = f.OBJECT_VERSION "
          "where f.OBJECT_TYPE = 'fo' and f.IS_VISIBLE = 'T'");
      counts->Execute();
      int folders = 0;
      while (counts->Fetch()) {
        ++folders;
        Guid id;
        sqlClientUtils::getNotNull(counts, "ID", id, E_FAIL);
        std::int64_t content = 0, unread = 0, associated = 0, messages = 0, unreadMessages = 0, associatedRows = 0;
        counts->Get("CONTENT_COUNT", content);
        counts->Get("UNREAD_COUNT", unread);
        counts->Get("ASSOC_COUNT", associated);
        counts->Get("MESSAGES", messages);
        counts->Get("UNREAD_MESSAGES", unreadMessages);
        counts->Get("ASSOCIATED", associatedRows);
        EXPECT_EQ(content, messages) << "round " << round_ << ": content count of folder " << id.toString();
        EXPECT_EQ(unread, unreadMessages) << "round " << round_ << ": unread count of folder " << id.toString();
        EXPECT_EQ(associated, associatedRows) << "round " << round_ << ": associated count of " << id.toString();
      }
      EXPECT_GE(folders, 2) << "the root folder and Inbox at least";
      // What the killed sessions left of their unsaved messages is invisible and listed
      // for the cleanup service.
      auto leftovers = SqlClient::StatementFactory(
          database, transaction,
          "select count(*) from OBJECT o where o.IS_VISIBLE = 'F' and o.OBJECT_TYPE in ('me', 'at') "
          "and not exists (select 1 from SCHEDULED_CLEANUPS s where s.ID = o.ID)");
      leftovers->Execute();
      ASSERT_TRUE(leftovers->Fetch());
      std::int64_t unlisted = -1;
      leftovers->Get(1, unlisted);
      EXPECT_EQ(unlisted, 0) << "round " << round_ << ": invisible rows the cleanup would not remove";
      transaction->Commit();
      database->Disconnect();
    }
    // The engine's own full validation, read-only: a failure carries its summary.
    auto service = SqlClient::ServiceFactory("", vesk::testing::kTestUser, "unused");
    service->Connect();
    for (const fs::path& database : {common, store}) {
      EXPECT_EQ(vesk::testing::failureOf([&] {
                  service->Repair(database.string(),
                                  SqlClient::RepairFlag::rpValidateFull | SqlClient::RepairFlag::rpCheckDb);
                }),
                "no failure")
          << "round " << round_ << ": " << database.filename();
    }
    service->Disconnect();
  }

  unsigned seed_ = 0;
  std::mt19937 random_;
  int round_ = 0;
  std::string storeId_;
  std::string folderId_;
  std::map<std::string, Tracked> messages_;  // by id
};

TEST_F(BackendCrashRestartTest, SavesSurviveKillsOfTheBackend) {
  SCOPED_TRACE("VESK_CRASH_SEED=" + std::to_string(seed_));
  int lostAnswers = 0;
  std::string killedDuring;  // the command each kill cut or followed
  for (round_ = 0; round_ <= kRounds; ++round_) {
    SCOPED_TRACE("round " + std::to_string(round_));
    const bool last = round_ == kRounds;
    const std::unique_ptr<Child> backend = startBackend(round_);
    if (round_ == 0) {
      makeStore(*backend);
      if (HasFatalFailure()) return;
    }
    if (last) {
      // On the last backend a client is killed instead, in the middle of a message; what
      // it had open goes with it, and what it saved stays.
      Child doomed({VESK_CLIENT, "-"});
      doomed.write("activate\npid\n" + kConfiguration + "connect\nopenstore " + storeId_ + "\nopenfolder " + folderId_ +
                   "\n" + saveCommands(plannedMessage(round_, 0)) + "createmessage\nsetprop subject Never saved\n");
      ASSERT_TRUE(doomed.readUntil(
          [](const std::string& output) { return output.find("> setprop subject Never saved\n") != std::string::npos; },
          vesk::testing::kWaitBound))
          << doomed.output;
      doomed.kill();
      EXPECT_EQ(doomed.wait(vesk::testing::kWaitBound), 128 + SIGKILL);
      trackSaves(parseSession(doomed.output), round_);
    }
    // A new session reads back what the earlier ones saved, then saves messages of its
    // own, unless it is the last one, which releases everything instead.
    Child client({VESK_CLIENT, "-"});
    std::string script = "activate\npid\n" + kConfiguration + "connect\nopenstore " + storeId_ +
                         "\nonerror continue\n" + verifyCommands() + "onerror stop\nopenfolder " + folderId_ + "\n";
    if (last) {
      script += "release\n";
    } else {
      for (int i = 0; i < kMessagesPerRound; ++i) script += saveCommands(plannedMessage(round_, i));
    }
    client.write(script);
    client.closeInput();
    if (last) {
      client.readAll(vesk::testing::kWaitBound);
      EXPECT_EQ(client.wait(vesk::testing::kWaitBound), 0) << client.output;
      checkReadBack(parseSession(client.output));
      // Nothing of the killed sessions holds the new backend: it ends once idle.
      EXPECT_EQ(backend->wait(vesk::testing::kWaitBound), 0);
      checkDatabases();
      break;
    }
    // The kill: after a random number of saves, either while the next save is under way
    // or a random moment later, within the next message's commands. The client writes a
    // command's lines once it has the answer, so the save starts as the attachment's
    // answer arrives.
    const int saves = std::uniform_int_distribution<int>(0, kMessagesPerRound - 1)(random_);
    const bool duringSave = std::uniform_int_distribution<int>(0, 1)(random_) == 1;
    const std::string mark = duringSave ? "> addattachment " : "> createmessage\n";
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, duringSave ? 3000 : 60000)(random_));
    const auto reached = [&](const std::string& output) {
      // The read-back commands come first; the marks are counted after them.
      const std::size_t from = output.find("> openfolder ");
      if (from == std::string::npos) return false;
      int count = 0;
      for (std::size_t at = output.find(mark, from); at != std::string::npos; at = output.find(mark, at + 1)) ++count;
      return count > saves;
    };
    ASSERT_TRUE(client.readUntil(reached, vesk::testing::kWaitBound)) << client.output;
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(backend->running()) << "the backend ended before the kill";
    backend->kill();
    EXPECT_EQ(backend->wait(vesk::testing::kWaitBound), 128 + SIGKILL);
    EXPECT_TRUE(fs::is_socket(storeProvider::socketPath())) << "the killed backend leaves its socket for the next";
    client.readAll(vesk::testing::kWaitBound);
    const std::optional<int> clientEnd = client.wait(vesk::testing::kWaitBound);
    ASSERT_TRUE(clientEnd.has_value());
    EXPECT_TRUE(*clientEnd == 2 || *clientEnd == 0) << "the session ends with the backend\n" << client.output;
    const std::vector<Command> commands = parseSession(client.output);
    if (!commands.empty()) killedDuring += " " + commands.back().text.substr(0, commands.back().text.find(' '));
    checkReadBack(commands);
    trackSaves(commands, round_);
    if (HasFatalFailure()) return;
    const auto before = std::count_if(messages_.begin(), messages_.end(), [](auto& m) { return m.second.saved; });
    checkDatabases();
    const auto after = std::count_if(messages_.begin(), messages_.end(), [](auto& m) { return m.second.saved; });
    lostAnswers += static_cast<int>(after - before);
    if (HasFailure()) return;
  }
  const auto saved = std::count_if(messages_.begin(), messages_.end(), [](auto& m) { return m.second.saved; });
  EXPECT_GT(saved, 0) << "some saves made it";
  std::printf("%zu messages created, %lld saved (%d without the answer), seed %u, kills at:%s\n", messages_.size(),
              static_cast<long long>(saved), lostAnswers, seed_, killedDuring.c_str());
}

}  // namespace
