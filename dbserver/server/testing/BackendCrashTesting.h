#pragma once
// Test support of the crash tests, which kill the programs that write the cache and
// check what the kills left: a child process with pipes (or a log file), the commands
// of a vesk-client session as it printed them, and the checks of the profile's
// databases with no process attached: every folder's counters against its rows, the
// invisible rows the cleanup would not remove, and the engine's validation.

#include <gtest/gtest.h>

// Before the system headers: <fcntl.h> defines names the COM headers use.
#include "common/Guid.h"
#include "config/DataDirs/DataDirectories.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "platform/hresults.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "sqlclient/testing/OnlineValidation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing::crash {

namespace fs = std::filesystem;

// A child process. Without a log file its standard input and output (errors included)
// are pipes of the test; with one it reads nothing and writes both into the file. wait
// answers the exit code, 128 + the signal after a signal, or nothing when the child did
// not end within the limit (it is killed then).
class Child : public ChildProcess {
 public:
  explicit Child(const std::vector<std::string>& argv, const fs::path& log = {})
      : ChildProcess(argv, log.empty() ? ChildStreams::pipes() : ChildStreams::logFile(log)) {}

  std::optional<int> wait(std::chrono::milliseconds limit) { return finish(limit); }
};

// A vesk-client session reading its script from the pipe. It waits for a backend as long
// as the tests wait for anything: the backend a test has just started (after a kill) may
// take longer than the client's own default to serve on a loaded machine.
inline std::vector<std::string> sessionCommand() {
  return {VESK_CLIENT, "--wait", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWaitBound).count()),
          "-"};
}

// One command of a vesk-client session as it printed it: "> command", the answer's
// lines and the "= ..." result (empty when the session ended before it came).
struct Command {
  std::string text;
  std::vector<std::string> lines;
  std::string result;
  bool succeeded() const { return result.rfind("= ", 0) == 0 && result.rfind("= FAILED", 0) != 0; }
};

inline std::vector<Command> parseSession(const std::string& output) {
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
inline std::string idIn(const std::string& line) {
  const std::size_t at = line.find('{');
  return at == std::string::npos || line.size() < at + 38 ? std::string() : line.substr(at, 38);
}

// A setting of a longer run by hand: the number in the environment variable, or the
// default.
inline unsigned setting(const char* variable, unsigned fallback) {
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The plain body a writer saves for the key: long enough to leave the row for a blob.
inline std::string bodyOf(const std::string& key) {
  std::string body = "Body " + key + ":";
  for (int i = 0; i < 60; ++i) body += " word" + std::to_string(i);
  return body;
}

// The profile the crash tests' sessions configure.
inline const std::string kConfiguration =
    "set profile Home\nset mailprofile Outlook\nset host mail.example.com\nset user user\n"
    "set password pw-Crash71\nset type 0\nset service 1\n";

inline fs::path profileFolder() {
  std::wstring path;
  EXPECT_EQ(getProfileDataDir(path, L"Home", 1, false), S_OK);
  return fs::path(utf::wideToUtf8(path));
}

// The profile's common database and its one store database.
struct DatabaseFiles {
  fs::path common;
  fs::path store;
};

inline DatabaseFiles databaseFiles() {
  DatabaseFiles files;
  const fs::path folder = profileFolder();
  files.common = folder / "base.fdb";
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".fdb" && entry.path() != files.common) files.store = entry.path();
  }
  EXPECT_TRUE(fs::exists(files.common));
  EXPECT_FALSE(files.store.empty());
  return files;
}

// Every visible folder's counters against its rows; `where` names the round in the
// failures. Returns the number of folders.
inline int checkFolderCounts(const SqlClient::IDatabasePtr& database, const SqlClient::ITransactionPtr& transaction,
                             const std::string& where) {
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
    EXPECT_EQ(content, messages) << where << ": content count of folder " << id.toString();
    EXPECT_EQ(unread, unreadMessages) << where << ": unread count of folder " << id.toString();
    EXPECT_EQ(associated, associatedRows) << where << ": associated count of " << id.toString();
  }
  return folders;
}

// What killed writers left of their unsaved or deleted objects is invisible and listed
// for the cleanup service.
inline void checkLeftoversListed(const SqlClient::IDatabasePtr& database, const SqlClient::ITransactionPtr& transaction,
                                 const std::string& where) {
  auto leftovers = SqlClient::StatementFactory(
      database, transaction,
      "select count(*) from OBJECT o where o.IS_VISIBLE = 'F' and o.OBJECT_TYPE in ('me', 'at') "
      "and not exists (select 1 from SCHEDULED_CLEANUPS s where s.ID = o.ID)");
  leftovers->Execute();
  ASSERT_TRUE(leftovers->Fetch());
  std::int64_t unlisted = -1;
  leftovers->Get(1, unlisted);
  EXPECT_EQ(unlisted, 0) << where << ": invisible rows the cleanup would not remove";
}

// Whether the full validation's failure is its summary, counting record-level,
// database-page, pointer-page and index-page warnings and, when the online validation explained
// them, `indexErrors` index page errors, and nothing else. The engine does not always
// pass the counts on with the summary; then the online validation's report alone decides.
inline bool summaryOfWarnings(const std::string& failure, int indexErrors) {
  const std::size_t summary = failure.find("Summary of validation errors\n");
  if (summary == std::string::npos) return false;
  for (std::size_t at = failure.find("Number of ", summary); at != std::string::npos;
       at = failure.find("Number of ", at + 1)) {
    const std::string count = failure.substr(at, failure.find('\n', at) - at);
    if (count.find("index page errors") != std::string::npos) {
      if (std::stoi(count.substr(count.rfind(':') + 1)) != indexErrors) return false;
    } else if (count.find("record level warnings") == std::string::npos &&
               count.find("database page warnings") == std::string::npos &&
               count.find("pointer page warnings") == std::string::npos &&
               count.find("index page warnings") == std::string::npos) {
      return false;
    }
  }
  return true;
}

// Whether the table of the database has a row that a new transaction sees at the record
// number. A db key holds the relation id in its first two bytes and the record number
// plus one (zero means no record) in its last four, least significant byte first.
inline bool hasVisibleRecord(const fs::path& database, unsigned relation, const std::string& table,
                             std::uint64_t number) {
  const bool plainName = !table.empty() && std::all_of(table.begin(), table.end(), [](unsigned char c) {
    return std::isupper(c) || std::isdigit(c) || c == '_' || c == '$';
  });
  if (!plainName || relation > 0xFFFF || number >= 0xFFFFFFFF) return true;
  const std::uint64_t stored = number + 1;
  char key[17];
  std::snprintf(key, sizeof key, "%02X%02X0000%02X%02X%02X%02X", relation & 0xFF, relation >> 8,
                static_cast<unsigned>(stored & 0xFF), static_cast<unsigned>((stored >> 8) & 0xFF),
                static_cast<unsigned>((stored >> 16) & 0xFF), static_cast<unsigned>(stored >> 24));
  auto connection = connectStore(database.string());
  auto transaction = startTransaction(connection);
  auto rows = SqlClient::StatementFactory(connection, transaction,
                                          "select count(*) from \"" + table + "\" where rdb$db_key = x'" + key + "'");
  rows->Execute();
  std::int64_t count = 1;
  if (rows->Fetch()) rows->Get(1, count);
  transaction->Commit();
  connection->Disconnect();
  return count != 0;
}

// Where the validation found one half of an interrupted index-page split, on the parent
// page it walked: the index (of the relation), the page, its level and the node's offset.
struct SplitReport {
  unsigned relation;
  unsigned index;
  unsigned long page;
  unsigned level;
  unsigned long offset;
};

// Whether every left sibling pointer that the parent level does not explain is the second
// half of an interrupted split. A page that split into itself and a new right sibling has
// its sibling links set before its parent gets a node for the new page; killed between
// them, the parent's node for the split page finds the page's right sibling other than the
// next node's page (the parent "misses node"), and when the page after the new one had
// already taken the new page as its left sibling, the next node finds that pointer other
// than the page before it ("inconsistent left sibling pointer"). So each such pointer must
// follow, on the same parent page and level of the same index, a node that misses its
// split page, and one miss explains one pointer at most. A left pointer that no missed node
// comes before is a chain the parent level contradicts: damage.
inline bool leftPointersFollowMissedNodes(const std::vector<SplitReport>& missed,
                                          const std::vector<SplitReport>& leftPointers) {
  std::vector<bool> used(missed.size(), false);
  for (const SplitReport& pointer : leftPointers) {
    std::size_t best = missed.size();
    for (std::size_t i = 0; i < missed.size(); ++i) {
      const SplitReport& miss = missed[i];
      if (used[i] || miss.relation != pointer.relation || miss.index != pointer.index || miss.page != pointer.page ||
          miss.level != pointer.level || miss.offset > pointer.offset) {
        continue;
      }
      if (best == missed.size() || miss.offset > missed[best].offset) best = i;
    }
    if (best == missed.size()) return false;
    used[best] = true;
  }
  return true;
}

// The engine's full validation of both databases, read-only, which must find nothing but
// what the engine leaves when a process holding its page cache is killed between the
// ordered writes of one change: orphan back versions (an old record version no newer one
// points at), orphan pages (a page taken from the free list but not yet linked in),
// pointer pages whose bits for a data page (full, swept) say other than the page itself,
// an index page split off that its parent does not point at yet (an orphan child page, or
// a node the parent level misses, with the next page's left sibling pointer already on the
// new page or not; see leftPointersFollowMissedNodes), and a deleted row's chain that the
// garbage collection had taken out of the indexes but not yet off its data page. All are
// space, or a sweep, that the engine's next pass or backup and restore gives back, not
// damage. The full validation only counts them, as record-level, database-page,
// pointer-page and index-page warnings and, for the chain and the sibling pointer, as index
// page errors; the online validation then names each: every warning must be one of those
// kinds, and every error a record missing from an index that no transaction sees any more
// (the engine's validation takes a committed delete with older versions behind it for a
// row) or a left sibling pointer of an interrupted split. A failure carries the summary and
// the report. Returns how many of the two databases held such leftovers.
inline int validateDatabases(const DatabaseFiles& files, const std::string& where) {
  static const std::regex relationLine(R"(\bRelation (\d+) \(([^)]*)\))");
  static const std::regex missingEntries(R"(Error: Index \d+ is corrupt \{missing entries for record (\d+)\})");
  static const std::regex errorsFound(R"(: (\d+) ERRORS found)");
  static const std::regex missedNode(R"(Index (\d+) misses node on page (\d+) level (\d+) at offset (\d+))");
  static const std::regex leftPointer(
      R"(Index (\d+) has inconsistent left sibling pointer, page (\d+) level (\d+) at offset (\d+))");
  auto service = SqlClient::ServiceFactory("", kTestUser, "unused");
  service->Connect();
  int withOrphans = 0;
  for (const fs::path& database : {files.common, files.store}) {
    const std::string failure = failureOf([&] {
      service->Repair(database.string(), SqlClient::RepairFlag::rpValidateFull | SqlClient::RepairFlag::rpCheckDb);
    });
    if (failure == "no failure") continue;
    std::string report;
    bool benign = true;
    bool finished = false;
    unsigned relation = 0;
    std::string table;
    int explained = 0;  // index errors in the relation that a leftover explains
    int explainedInAll = 0;
    std::vector<SplitReport> missed;
    std::vector<SplitReport> leftPointers;
    const auto splitReport = [&relation](const std::smatch& match) {
      return SplitReport{relation, static_cast<unsigned>(std::stoul(match[1].str())), std::stoul(match[2].str()),
                         static_cast<unsigned>(std::stoul(match[3].str())), std::stoul(match[4].str())};
    };
    for (const std::string& line : onlineValidation(database.string())) {
      report += line + "\n";
      finished = finished || line.find("Validation finished") != std::string::npos;
      std::smatch match;
      if (std::regex_search(line, match, missingEntries)) {
        const bool garbage = !hasVisibleRecord(database, relation, table, std::stoull(match[1].str()));
        explained += garbage ? 1 : 0;
        explainedInAll += garbage ? 1 : 0;
        benign = benign && garbage;
        continue;
      }
      if (std::regex_search(line, match, leftPointer)) {
        // Paired with the misses once the whole report is read.
        leftPointers.push_back(splitReport(match));
        if (line.find("Error") != std::string::npos) {
          ++explained;
          ++explainedInAll;
        }
        continue;
      }
      if (std::regex_search(line, match, missedNode)) missed.push_back(splitReport(match));
      if (std::regex_search(line, match, errorsFound)) {
        benign = benign && std::stoi(match[1].str()) == explained;
        continue;
      }
      if (std::regex_search(line, match, relationLine) && std::stoul(match[1].str()) != relation) {
        relation = static_cast<unsigned>(std::stoul(match[1].str()));
        table = match[2].str();
        explained = 0;
      }
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const bool warning = lower.find("warning") != std::string::npos;
      const bool leftover = lower.find(" orphan backversions ") != std::string::npos ||
                            lower.find(" has orphan child page ") != std::string::npos ||
                            lower.find(" misses node on page ") != std::string::npos ||
                            (lower.find("pointer page") != std::string::npos &&
                             lower.find("are not consistent with data page") != std::string::npos);
      if (lower.find("error") != std::string::npos || (warning && !leftover)) benign = false;
    }
    benign = benign && leftPointersFollowMissedNodes(missed, leftPointers);
    if (benign && finished && summaryOfWarnings(failure, explainedInAll)) {
      ++withOrphans;
    } else {
      ADD_FAILURE() << where << ": " << database.filename() << " fails the engine's validation: " << failure << "\n"
                    << report;
    }
  }
  service->Disconnect();
  return withOrphans;
}

// The engine lets go of a database's lock table a moment after its last detach, and of
// the table's file (and the lock on it that tells a process whether it is the table's
// first user) only after it has stopped mapping it. A process started meanwhile shares
// the table with this one instead of making it anew; when that process is killed holding
// the table's mutex (which the engine does not make robust), this process's next attach
// would wait for ever. A process to be killed starts once this one neither maps nor holds
// open a lock table, within the tests' bound.
inline bool holdsLockTable() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/fb_lock_") != std::string::npos) return true;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable).filename().string().rfind("fb_lock_", 0) == 0) return true;
  }
  return false;
}

inline void waitUntilNoLockTableIsHeld() {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (holdsLockTable()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the engine keeps a lock table of this process";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vesk::testing::crash
