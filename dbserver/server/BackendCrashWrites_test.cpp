// Every kind of write a client and the background services make, each killed with
// SIGKILL at seeded random moments: a writer process (BackendCrashWriter_test.cpp, the
// backend's group and objects in a second process) runs a few writes of one kind while
// the search daemon indexes what it saves, and is killed after a random number of them.
// The test keeps a model of the store and the state after each planned write. After
// each kill the store must show the state after the last acknowledged write, or, when
// the write under way had committed, the state after that one: every acknowledged change
// present, nothing half-done visible. Then the folder counts agree with the rows, the
// invisible leftovers are listed for the cleanup, both databases pass the engine's full
// validation, and the next writer starts on the databases at once. At the end VeskBackend
// serves a vesk-client session over the same store and ends once idle.
//
// VESK_CRASH_SEED (default 8601) and VESK_CRASH_ROUNDS (kills per kind, default 2) make
// a longer run by hand.

#include "dbserver/server/testing/BackendCrashTesting.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vesk::testing::crash;

// The store as the writes leave it. Objects whose id no writer reported (copies whose
// answer a kill took, what a folder copy made) have keys that start with '#': they are
// compared by where they are, and no later write names them.
struct Model {
  struct Folder {
    std::string parent;
    std::string name;
  };
  struct Message {
    std::string folder;
    std::string subject;
    std::string bodyKey;
    bool read = false;
    int recipients = 1;
    int attachments = 1;
    bool evicted = false;
  };

  std::string root;
  std::set<std::string> fixed;  // the folders the store started with: never moved or deleted
  std::map<std::string, Folder> folders;
  std::map<std::string, Message> messages;
  int serial = 0;

  static bool known(const std::string& key) { return key.rfind('{', 0) == 0; }

  std::string path(const std::string& folder) const {
    if (folder == root) return "/";
    const auto found = folders.find(folder);
    if (found == folders.end()) return "?";
    const std::string above = path(found->second.parent);
    return (above == "/" ? std::string() : above) + "/" + found->second.name;
  }
  bool within(const std::string& folder, const std::string& top) const {
    for (std::string at = folder; !at.empty() && at != root; at = folders.at(at).parent) {
      if (at == top) return true;
    }
    return false;
  }

  // What the store shows: one line a folder and one a message, sorted.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [key, folder] : folders) out.push_back("folder " + path(key));
    for (const auto& [key, message] : messages) {
      const std::string body = bodyOf(message.bodyKey);
      out.push_back(
          messageLine(path(message.folder), message.subject, message.read, message.recipients, message.attachments,
                      message.evicted ? "evicted" : "body " + body.substr(0, 30) + " " + std::to_string(body.size())));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string messageLine(const std::string& path, const std::string& subject, bool read,
                                 std::int64_t recipients, std::int64_t attachments, const std::string& body) {
    return "message " + path + " | " + subject + " | " + (read ? "read" : "unread") + " | recipients " +
           std::to_string(recipients) + " | attachments " + std::to_string(attachments) + " | " + body;
  }

  std::string next(const char* prefix) { return prefix + std::to_string(++serial); }
};

using Random = std::mt19937;

template <typename Value>
std::vector<std::string> keysOf(const std::map<std::string, Value>& map,
                                const std::function<bool(const std::string&, const Value&)>& wanted) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) {
    if (Model::known(key) && wanted(key, value)) keys.push_back(key);
  }
  return keys;
}

std::string pick(const std::vector<std::string>& keys, Random& random) {
  return keys.empty() ? std::string() : keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random)];
}

int below(int bound, Random& random) { return std::uniform_int_distribution<int>(0, bound - 1)(random); }

// A folder a message can be written into (any known one).
std::string anyFolder(const Model& model, Random& random) {
  std::vector<std::string> keys = keysOf<Model::Folder>(model.folders, [](auto&, auto&) { return true; });
  keys.push_back(model.root);
  return pick(keys, random);
}

// A new message: the write each kind falls back on while it has nothing to change.
std::string newMessage(Model& model, Random& random) {
  const std::string id = Guid::create().toString();
  Model::Message& message = model.messages[id];
  message.folder = anyFolder(model, random);
  message.subject = model.next("s");
  message.bodyKey = model.next("k");
  message.read = below(2, random) == 1;
  return "message " + message.folder + " " + id + " " + message.subject + " " + message.bodyKey + " " +
         (message.read ? "1" : "0");
}

// A new folder: the write each folder kind falls back on while it has none to change.
std::string newFolder(Model& model, Random& random) {
  const std::string id = Guid::create().toString();
  const std::string parent = anyFolder(model, random);
  model.folders[id] = {parent, model.next("f")};
  return "folder " + parent + " " + id + " " + model.folders[id].name;
}

// A known message in a known folder (not evicted when `whole`), or none.
std::string someMessage(const Model& model, Random& random, bool whole) {
  return pick(keysOf<Model::Message>(model.messages,
                                     [&](const std::string&, const Model::Message& message) {
                                       return (model.known(message.folder) || message.folder == model.root) &&
                                              !(whole && message.evicted);
                                     }),
              random);
}

// A known folder the store did not start with, or none.
std::string movableFolder(const Model& model, Random& random) {
  return pick(keysOf<Model::Folder>(model.folders,
                                    [&](const std::string& key, const Model::Folder&) {
                                      return model.fixed.count(key) == 0 &&
                                             (model.known(model.folders.at(key).parent) ||
                                              model.folders.at(key).parent == model.root);
                                    }),
              random);
}

// A known folder outside `moved`'s tree, for it to go into.
std::string destinationFor(const Model& model, const std::string& moved, Random& random) {
  std::vector<std::string> keys = keysOf<Model::Folder>(
      model.folders, [&](const std::string& key, const Model::Folder&) { return !model.within(key, moved); });
  keys.push_back(model.root);
  return pick(keys, random);
}

// One write of a kind: its command for the writer, applied to the model. `copy`
// receives the key the model gave a message copy, so that the writer's answer can name
// it.
struct WriteKind {
  const char* name;
  std::function<std::string(Model&, Random&, std::string& copy)> write;
};

// A change of a saved, whole (not evicted) message: its subject, its body, or its
// recipients or attachments replaced by 0 to 3 others.
std::string editMessage(Model& model, Random& random, const char* command) {
  const std::string id = someMessage(model, random, true);
  if (id.empty()) return newMessage(model, random);
  Model::Message& message = model.messages.at(id);
  const std::string what = command;
  if (what == "subject") {
    message.subject = model.next("s");
    return "subject " + id + " " + message.subject;
  }
  if (what == "body") {
    message.bodyKey = model.next("k");
    return "body " + id + " " + message.bodyKey;
  }
  const int count = below(4, random);
  (what == "recipients" ? message.recipients : message.attachments) = count;
  return what + " " + id + " " + std::to_string(count);
}

// The model's side of a folder copy: the folder, its messages and its subfolders below
// `to` under the name, all of them with keys of their own; the new folder's key.
std::string copyFolder(Model& model, const std::string& from, const std::string& to, const std::string& name) {
  const std::string made = "#" + std::to_string(++model.serial);
  model.folders[made] = {to, name};
  std::vector<std::pair<std::string, Model::Message>> contents;
  for (const auto& [key, message] : model.messages) {
    if (message.folder == from) contents.emplace_back(key, message);
  }
  for (auto& [key, message] : contents) {
    message.folder = made;
    model.messages["#" + std::to_string(++model.serial)] = message;
  }
  std::vector<std::pair<std::string, std::string>> children;
  for (const auto& [key, folder] : model.folders) {
    if (folder.parent == from) children.emplace_back(key, folder.name);
  }
  for (const auto& [key, childName] : children) copyFolder(model, key, made, childName);
  return made;
}

// The model's side of a folder deletion: the folder with everything below it.
void removeFolder(Model& model, const std::string& folder) {
  std::vector<std::string> children;
  for (const auto& [key, child] : model.folders) {
    if (child.parent == folder) children.push_back(key);
  }
  for (const std::string& child : children) removeFolder(model, child);
  std::erase_if(model.messages, [&](const auto& entry) { return entry.second.folder == folder; });
  model.folders.erase(folder);
}

const std::vector<WriteKind>& writeKinds() {
  static const std::vector<WriteKind> kinds{
      {"new messages", [](Model& model, Random& random, std::string&) { return newMessage(model, random); }},
      {"subject edits",
       [](Model& model, Random& random, std::string&) { return editMessage(model, random, "subject"); }},
      {"body edits", [](Model& model, Random& random, std::string&) { return editMessage(model, random, "body"); }},
      {"recipient edits",
       [](Model& model, Random& random, std::string&) { return editMessage(model, random, "recipients"); }},
      {"attachment edits",
       [](Model& model, Random& random, std::string&) { return editMessage(model, random, "attachments"); }},
      {"read flags",
       [](Model& model, Random& random, std::string&) {
         const std::string id = someMessage(model, random, false);
         if (id.empty()) return newMessage(model, random);
         Model::Message& message = model.messages.at(id);
         message.read = !message.read;
         return "read " + message.folder + " " + id + " " + (message.read ? "1" : "0");
       }},
      {"message moves",
       [](Model& model, Random& random, std::string&) {
         const std::string id = someMessage(model, random, false);
         const std::string to = anyFolder(model, random);
         if (id.empty() || to == model.messages.at(id).folder) return newMessage(model, random);
         Model::Message& message = model.messages.at(id);
         const std::string from = std::exchange(message.folder, to);
         return "move " + from + " " + id + " " + to;
       }},
      {"message copies",
       [](Model& model, Random& random, std::string& copy) {
         const std::string id = someMessage(model, random, false);
         if (id.empty()) return newMessage(model, random);
         Model::Message made = model.messages.at(id);
         const std::string from = std::exchange(made.folder, anyFolder(model, random));
         copy = "#" + std::to_string(++model.serial);
         model.messages[copy] = made;
         return "copy " + from + " " + id + " " + made.folder;
       }},
      {"message deletes",
       [](Model& model, Random& random, std::string&) {
         const std::string id = someMessage(model, random, false);
         if (id.empty() || below(3, random) == 0) return newMessage(model, random);
         const std::string folder = model.messages.at(id).folder;
         model.messages.erase(id);
         return "delete " + folder + " " + id;
       }},
      {"folder creation", [](Model& model, Random& random, std::string&) { return newFolder(model, random); }},
      {"folder moves",
       [](Model& model, Random& random, std::string&) {
         const std::string id = movableFolder(model, random);
         if (id.empty()) return newFolder(model, random);
         Model::Folder& folder = model.folders.at(id);
         const std::string from = std::exchange(folder.parent, destinationFor(model, id, random));
         folder.name = model.next("f");
         return "movefolder " + from + " " + id + " " + folder.parent + " " + folder.name;
       }},
      {"folder copies",
       [](Model& model, Random& random, std::string&) {
         const std::string id = movableFolder(model, random);
         if (id.empty()) return newFolder(model, random);
         const std::string to = destinationFor(model, id, random);
         const std::string name = model.next("f");
         const std::string from = model.folders.at(id).parent;
         copyFolder(model, id, to, name);
         return "copyfolder " + from + " " + id + " " + to + " " + name;
       }},
      {"folder deletes",
       [](Model& model, Random& random, std::string&) {
         const std::string id = movableFolder(model, random);
         if (id.empty() || below(3, random) == 0) return newFolder(model, random);
         const std::string from = model.folders.at(id).parent;
         removeFolder(model, id);
         return "deletefolder " + from + " " + id;
       }},
      {"cleanup passes",
       [](Model& model, Random& random, std::string&) {
         switch (below(3, random)) {
           case 0: return "scrap " + anyFolder(model, random) + " " + Guid::create().toString();
           case 1: {
             const std::string id = someMessage(model, random, false);
             if (!id.empty()) {
               const std::string folder = model.messages.at(id).folder;
               model.messages.erase(id);
               return "delete " + folder + " " + id;
             }
             return newMessage(model, random);
           }
           default: return std::string("cleanup");
         }
       }},
      {"body eviction",
       [](Model& model, Random& random, std::string&) {
         const std::string id = someMessage(model, random, true);
         if (id.empty()) return newMessage(model, random);
         Model::Message& message = model.messages.at(id);
         message.evicted = true;
         message.attachments = 0;
         return "evict " + id;
       }},
      // The index pages a backlog: the search daemon runs through every kind, and here
      // the writes come as fast as it takes them.
      {"indexing", [](Model& model, Random& random, std::string&) { return newMessage(model, random); }},
  };
  return kinds;
}

constexpr int kWritesPerRound = 4;
constexpr int kHeadersOnlyId = 0xAF0F - 0x10000;

class BackendCrashWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"}) vesk::testing::setProductDword(mask, ~0u);
    seed_ = setting("VESK_CRASH_SEED", 8601);
    rounds_ = static_cast<int>(setting("VESK_CRASH_ROUNDS", 2));
    random_.seed(seed_);
  }

  // The cache, the store and Inbox, made through VeskBackend, which ends once idle.
  void makeStore() {
    waitUntilNoLockTableIsHeld();
    Child backend({VESK_BACKEND}, vesk::testing::testDir() / "backend-setup.out");
    Child setup(sessionCommand());
    setup.write("activate\npid\n" + kConfiguration +
                "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\nrelease\n");
    setup.closeInput();
    setup.readAll(vesk::testing::kWaitBound);
    ASSERT_EQ(setup.wait(vesk::testing::kWaitBound), 0) << setup.output;
    for (const Command& command : parseSession(setup.output)) {
      if (command.text.rfind("createstore", 0) == 0) storeId_ = idIn(command.lines.at(0));
      if (command.text.rfind("createfolder", 0) == 0) inboxId_ = idIn(command.lines.at(0));
    }
    ASSERT_FALSE(storeId_.empty()) << setup.output;
    EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0) << "the backend ends once idle";
  }

  // What the store shows (lines as Model::lines makes them), with the backend down.
  // `seed` fills the model's folders from it instead.
  std::vector<std::string> storeLines(Model* seed = nullptr) {
    const DatabaseFiles files = databaseFiles();
    auto database = vesk::testing::connectStore(files.store.string());
    auto transaction = vesk::testing::startTransaction(database);
    struct Row {
      std::string id;
      std::int64_t parent = 0;
      std::string name;
      bool softDeleted = false;
    };
    std::map<std::int64_t, Row> folders;  // by version
    auto folderRows = SqlClient::StatementFactory(
        database, transaction,
        "select f.ID, f.OBJECT_VERSION, f.PARENT_VERSION, f.SOFTDELETED, "
        "(select first 1 p.STRING from PROPERTY p where p.OBJECT_VERSION = f.OBJECT_VERSION and p.PROP_ID = 12289) "
        "as NAME from OBJECT f where f.OBJECT_TYPE = 'fo' and f.IS_VISIBLE = 'T'");
    folderRows->Execute();
    while (folderRows->Fetch()) {
      Guid id;
      sqlClientUtils::getNotNull(folderRows, "ID", id, E_FAIL);
      std::int64_t version = 0;
      Row row;
      row.id = id.toString();
      folderRows->Get("OBJECT_VERSION", version);
      folderRows->Get("PARENT_VERSION", row.parent);
      folderRows->Get("NAME", row.name);
      std::string softDeleted;
      folderRows->Get("SOFTDELETED", softDeleted);
      row.softDeleted = softDeleted == "T";
      folders[version] = row;
    }
    // A folder's path; "" for one a client does not see (soft-deleted, or below one).
    std::function<std::string(std::int64_t)> path = [&](std::int64_t version) -> std::string {
      const auto found = folders.find(version);
      if (found == folders.end()) return "?";
      if (found->second.softDeleted) return "";
      if (folders.count(found->second.parent) == 0) return "/";
      const std::string above = path(found->second.parent);
      if (above.empty()) return "";
      return (above == "/" ? std::string() : above) + "/" + found->second.name;
    };
    std::vector<std::string> out;
    for (const auto& [version, row] : folders) {
      const std::string at = path(version);
      if (at == "/") {
        if (seed != nullptr) seed->root = row.id;
      } else if (!at.empty()) {
        out.push_back("folder " + at);
        if (seed != nullptr) {
          seed->folders[row.id] = {folders.count(row.parent) != 0 ? folders[row.parent].id : std::string(), row.name};
          seed->fixed.insert(row.id);
        }
      }
    }
    auto messages = SqlClient::StatementFactory(
        database, transaction,
        "select m.PARENT_VERSION, m.X0037001F as SUBJECT, m.UNREAD, "
        "(select count(*) from RECIPIENT r where r.OBJECT_VERSION = m.OBJECT_VERSION) as RECIPIENTS, "
        "(select count(*) from OBJECT a where a.PARENT_VERSION = m.OBJECT_VERSION and a.IS_VISIBLE = 'T' "
        "and a.OBJECT_TYPE = 'at') as ATTACHMENTS, "
        "(select first 1 coalesce(cast(substring(p.LONG_STRING from 1 for 30) as varchar(30)), "
        "substring(p.STRING from 1 for 30)) from PROPERTY p where p.OBJECT_VERSION = m.OBJECT_VERSION "
        "and p.PROP_ID = 4096) as BODY_START, "
        "(select first 1 coalesce(char_length(p.LONG_STRING), char_length(p.STRING)) from PROPERTY p "
        "where p.OBJECT_VERSION = m.OBJECT_VERSION and p.PROP_ID = 4096) as BODY_LENGTH, "
        "(select count(*) from PROPERTY p where p.OBJECT_VERSION = m.OBJECT_VERSION and p.PROP_ID in (4105, 4115)) "
        "as OTHER_BODIES, "
        "(select first 1 p.NUMBER from PROPERTY p where p.OBJECT_VERSION = m.OBJECT_VERSION and p.PROP_ID = ?) "
        "as HEADERS_ONLY "
        "from OBJECT m where m.OBJECT_TYPE = 'me' and m.IS_VISIBLE = 'T' and m.SOFTDELETED = 'F'");
    sqlClientUtils::bindAndExecute(messages, kHeadersOnlyId);
    while (messages->Fetch()) {
      std::int64_t parent = 0, recipients = 0, attachments = 0, length = 0, others = 0, headersOnly = 0;
      std::string subject, unread, start;
      messages->Get("PARENT_VERSION", parent);
      messages->Get("SUBJECT", subject);
      messages->Get("UNREAD", unread);
      messages->Get("RECIPIENTS", recipients);
      messages->Get("ATTACHMENTS", attachments);
      messages->Get("BODY_START", start);
      messages->Get("BODY_LENGTH", length);
      messages->Get("OTHER_BODIES", others);
      messages->Get("HEADERS_ONLY", headersOnly);
      const std::string at = path(parent);
      if (at.empty()) continue;
      // An evicted message keeps the start of its plain body and nothing else of it.
      const std::string body = headersOnly != 1               ? "body " + start + " " + std::to_string(length)
                               : length <= 128 && others == 0 ? std::string("evicted")
                                                              : "half-evicted " + std::to_string(length);
      out.push_back(Model::messageLine(at, subject, unread != "T", recipients, attachments, body));
    }
    transaction->Commit();
    database->Disconnect();
    std::sort(out.begin(), out.end());
    return out;
  }

  // With the backend down, after a kill: the counts, the leftovers and the validation;
  // and the eviction's marks taken back from the messages it left whole, as if they
  // had local changes again, so that a later run evicts only the message it is given.
  // Returns how many databases the validation found holding orphans.
  int checkDatabases(const std::string& where) {
    const DatabaseFiles files = databaseFiles();
    {
      auto database = vesk::testing::connectStore(files.store.string());
      auto transaction = vesk::testing::startTransaction(database);
      EXPECT_GE(checkFolderCounts(database, transaction, where), 2) << "the root folder and Inbox at least";
      checkLeftoversListed(database, transaction, where);
      sqlClientUtils::bindAndExecute(
          SqlClient::StatementFactory(database, transaction,
                                      "update OBJECT m set m.IS_NEW = 'T' where m.OBJECT_TYPE = 'me' and "
                                      "m.IS_NEW = 'F' and not exists (select 1 from PROPERTY p where "
                                      "p.OBJECT_VERSION = m.OBJECT_VERSION and p.PROP_ID = ? and p.NUMBER = 1)"),
          kHeadersOnlyId);
      transaction->Commit();
      database->Disconnect();
    }
    return validateDatabases(files, where);
  }

  // Starts the writer, lets it run the writes, kills it after `acknowledged` answers
  // (-1: as soon as it is ready) and a random moment more; its output.
  std::string runWriter(const std::vector<std::string>& writes, int acknowledged, pid_t daemon) {
    vesk::testing::ScopedEnvironment home("VESK_CRASH_WRITER_HOME", vesk::testing::testDir().c_str());
    vesk::testing::ScopedEnvironment lock("VESK_CRASH_WRITER_LOCK", std::getenv("FIREBIRD_LOCK"));
    vesk::testing::ScopedEnvironment store("VESK_CRASH_WRITER_STORE", storeId_.c_str());
    vesk::testing::ScopedEnvironment indexing("VESK_CRASH_WRITER_DAEMON", std::to_string(daemon).c_str());
    // The folders of the killed writers' own test runs go with this test's.
    vesk::testing::ScopedEnvironment runs("VESK_TEST_ROOT", vesk::testing::testSubdir("writer-runs").c_str());
    waitUntilNoLockTableIsHeld();
    Child writer({(vesk::testing::programDir() / "dbserver_tests").string(),
                  "--gtest_filter=BackendCrashWriter.RunsTheCommandsOfItsInput"});
    std::string script;
    for (const std::string& write : writes) script += write + "\n";
    writer.write(script);
    // The answer's line: "ready", or "ok N" and a copy's id.
    const std::string mark = acknowledged < 0 ? std::string("\nready") : "\nok " + std::to_string(acknowledged);
    const bool reached = writer.readUntil(
        [&](const std::string& output) {
          const std::size_t at = output.find(mark);
          return (at != std::string::npos && at + mark.size() < output.size() &&
                  (output[at + mark.size()] == '\n' || output[at + mark.size()] == ' ')) ||
                 output.find("\nfailed ") != std::string::npos;
        },
        vesk::testing::kWaitBound);
    EXPECT_TRUE(reached) << "the writer did not get to " << mark << writer.output;
    std::this_thread::sleep_for(std::chrono::microseconds(below(40000, random_)));
    EXPECT_TRUE(writer.running()) << "the writer ended before the kill\n" << writer.output;
    writer.kill();
    EXPECT_EQ(writer.wait(vesk::testing::kWaitBound), 128 + SIGKILL);
    writer.readAll(5s);
    return writer.output;
  }

  unsigned seed_ = 0;
  int rounds_ = 0;
  Random random_;
  std::string storeId_;
  std::string inboxId_;
};

TEST_F(BackendCrashWritesTest, EveryKindOfWriteSurvivesKillsOfTheWriter) {
  SCOPED_TRACE("VESK_CRASH_SEED=" + std::to_string(seed_));
  vesk::searchd::testing::SearchDaemon daemon;
  makeStore();
  if (HasFatalFailure()) return;
  Model model;
  const std::vector<std::string> initial = storeLines(&model);
  ASSERT_EQ(initial, model.lines());
  ASSERT_FALSE(model.root.empty());
  int kills = 0;
  int cutAndCommitted = 0;
  int withOrphans = 0;  // databases that a kill left orphan back versions or pages in
  for (const WriteKind& kind : writeKinds()) {
    for (int round = 0; round < rounds_; ++round) {
      const std::string where = std::string(kind.name) + " round " + std::to_string(round);
      SCOPED_TRACE(where);
      // The planned writes and the state after each.
      std::vector<Model> states{model};
      std::vector<std::string> writes;
      std::vector<std::string> copies;  // the model's key of each write's message copy
      for (int i = 0; i < kWritesPerRound; ++i) {
        Model next = states.back();
        std::string copy;
        writes.push_back(kind.write(next, random_, copy));
        copies.push_back(copy);
        states.push_back(std::move(next));
      }
      const int acknowledgedBeforeKill = below(kWritesPerRound + 1, random_) - 1;
      const std::string output = runWriter(writes, acknowledgedBeforeKill, daemon.pid());
      ++kills;
      // The answers: "ok N [copy id]" for each write that returned.
      std::map<int, std::string> answered;
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("failed ", 0), 0u) << writes.at(std::stoul(line.substr(7))) << ": " << line;
        if (line.rfind("ok ", 0) != 0) continue;
        const std::size_t blank = line.find(' ', 3);
        answered[std::stoi(line.substr(3, blank))] = blank == std::string::npos ? "" : line.substr(blank + 1);
      }
      const int acknowledged = static_cast<int>(answered.size());
      EXPECT_GE(acknowledged, acknowledgedBeforeKill + 1) << output;
      const std::vector<std::string> shown = storeLines();
      const bool before = shown == states.at(acknowledged).lines();
      const bool after = acknowledged < kWritesPerRound && shown == states.at(acknowledged + 1).lines();
      if (!before && !after) {
        std::string expected;
        for (const std::string& line : states.at(acknowledged).lines()) expected += "  " + line + "\n";
        std::string actual;
        for (const std::string& line : shown) actual += "  " + line + "\n";
        ADD_FAILURE() << where << ": the store shows neither the state after the " << acknowledged
                      << " acknowledged writes nor the one after the next ("
                      << (acknowledged < kWritesPerRound ? writes.at(acknowledged) : "none") << ")\nexpected:\n"
                      << expected << "shown:\n"
                      << actual << "writer:\n"
                      << output;
        return;
      }
      model = states.at(after && !before ? acknowledged + 1 : acknowledged);
      if (after && !before) ++cutAndCommitted;
      // The copies the writer answered for are known by their ids from now on.
      for (const auto& [number, made] : answered) {
        const std::string& key = copies.at(number);
        if (key.empty() || made.empty() || number >= acknowledged || model.messages.count(key) == 0) continue;
        model.messages[made] = model.messages.at(key);
        model.messages.erase(key);
      }
      withOrphans += checkDatabases(where);
      if (HasFailure()) return;
    }
  }
  // VeskBackend serves the store the writers left, and ends once idle.
  {
    waitUntilNoLockTableIsHeld();
    Child backend({VESK_BACKEND}, vesk::testing::testDir() / "backend-last.out");
    Child client(sessionCommand());
    client.write("activate\npid\n" + kConfiguration + "connect\nopenstore " + storeId_ + "\nopenfolder " + inboxId_ +
                 "\ntable contents subject\nrelease\n");
    client.closeInput();
    client.readAll(vesk::testing::kWaitBound);
    EXPECT_EQ(client.wait(vesk::testing::kWaitBound), 0) << client.output;
    const auto inbox = std::count_if(model.messages.begin(), model.messages.end(),
                                     [&](const auto& entry) { return entry.second.folder == inboxId_; });
    EXPECT_NE(client.output.find("\nrows " + std::to_string(inbox) + "\n"), std::string::npos) << client.output;
    EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0) << "the backend ends once idle";
  }
  withOrphans += checkDatabases("the end");
  std::printf(
      "%d kills over %zu kinds of write, %d cut a write that had committed, %d validations found orphans, "
      "%zu messages and %zu folders at the end, seed %u\n",
      kills, writeKinds().size(), cutAndCommitted, withOrphans, model.messages.size(), model.folders.size(), seed_);
}

}  // namespace
