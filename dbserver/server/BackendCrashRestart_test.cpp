// The backend killed with SIGKILL at seeded random moments while a vesk-client session
// saves messages, and started again, round after round. After every kill: each save the
// client saw succeed reads back whole through a new session, no other message shows, the
// folder counts agree with the folders' rows, both databases pass the engine's full
// validation, and the new session saves again. On the last backend a client is killed
// mid-message instead, and the backend still ends once idle. The children run in the
// test's own registry, data, temporary and engine-lock folders; every wait is bounded.
// VESK_CRASH_SEED (default 7801) and VESK_CRASH_ROUNDS (kills, default 5) make a longer
// run by hand.

#include "dbserver/server/testing/BackendCrashTesting.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::testing::crash;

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

constexpr int kMessagesPerRound = 8;

class BackendCrashRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) vesk::testing::setProductDword(mask, ~0u);
    const char* seed = std::getenv("VESK_CRASH_SEED");
    seed_ = seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 7801u;
    random_.seed(seed_);
    rounds_ = static_cast<int>(setting("VESK_CRASH_ROUNDS", 5));
  }

  std::unique_ptr<Child> startBackend(int round) {
    waitUntilNoLockTableIsHeld();
    return std::make_unique<Child>(std::vector<std::string>{VESK_BACKEND},
                                   vesk::testing::testDir() / ("backend-" + std::to_string(round) + ".out"));
  }

  // The cache, the store and its folder, made on a synchronizator's connection of the
  // first backend, which goes on serving.
  void makeStore(Child& backend) {
    Child setup(sessionCommand());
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
    const DatabaseFiles files = databaseFiles();
    ASSERT_FALSE(files.store.empty());
    const std::string where = "round " + std::to_string(round_);
    {
      auto database = vesk::testing::connectStore(files.store.string());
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
      EXPECT_GE(checkFolderCounts(database, transaction, where), 2) << "the root folder and Inbox at least";
      checkLeftoversListed(database, transaction, where);
      transaction->Commit();
      database->Disconnect();
    }
    validateDatabases(files, where);
  }

  unsigned seed_ = 0;
  std::mt19937 random_;
  int round_ = 0;
  int rounds_ = 0;
  std::string storeId_;
  std::string folderId_;
  std::map<std::string, Tracked> messages_;  // by id
};

TEST_F(BackendCrashRestartTest, SavesSurviveKillsOfTheBackend) {
  SCOPED_TRACE("VESK_CRASH_SEED=" + std::to_string(seed_));
  int lostAnswers = 0;
  std::string killedDuring;  // the command each kill cut or followed
  for (round_ = 0; round_ <= rounds_; ++round_) {
    SCOPED_TRACE("round " + std::to_string(round_));
    const bool last = round_ == rounds_;
    const std::unique_ptr<Child> backend = startBackend(round_);
    if (round_ == 0) {
      makeStore(*backend);
      if (HasFatalFailure()) return;
    }
    if (last) {
      // On the last backend a client is killed instead, in the middle of a message; what
      // it had open goes with it, and what it saved stays.
      Child doomed(sessionCommand());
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
    Child client(sessionCommand());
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
