// Throughput of the daemon through the client library: REPLACE INTO of index rows with
// 2 KB bodies (the raw insert rate later benchmarks take as their floor), and MATCH
// queries over 10,000 such rows; each beside SQLite FTS5 doing the same work in process,
// and the loopback round trip of one statement.
//
// The daemon gets one REPLACE at a time over one connection and commits in its own
// batches; FTS5 inserts the same texts (ascii tokenizer) in one transaction. The daemon
// matches infixes, so its queries are set beside the FTS5 queries that find the same rows:
// substrings of a trigram table, and LIKE for an infix shorter than a trigram. Each pair's
// row counts are printed, and the last benchmark fails when they differ; it prints the
// ratios of the runs before it. With VESK_BENCH_SMOKE set the tables hold 500 rows.
//
// The service sends each search's MATCH with its folder filter ("AND parent_id in
// (...)"): the filtered benchmarks send the same queries so, limited to two of the
// twenty folders, against a table that matches infixes (beside FTS5's trigram table)
// and one that matches whole words (beside FTS5's ascii table), FTS5 looking up the
// folder of each row it found in a narrow table of folders.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/searchd/SqliteDb.h"
#include "platform/searchd/testing/SearchDaemon.h"

namespace vesk::searchd::testing {
namespace {

const int kRows = std::getenv("VESK_BENCH_SMOKE") != nullptr ? 500 : 10'000;
constexpr const char* kTable = "indexed_bench";
// The same rows in a table that matches whole words only.
constexpr const char* kWordsTable = "indexed_words";
constexpr int kFolders = 20;
// The two folders the filtered queries search.
constexpr int kFilterFolders[] = {3, 11};

std::string createTable(const char* name = kTable, bool infixes = true) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + name +
         " (object_id string, parent_id string, X0037001F text, LONG_X0037001F text, X0E04001F text, LONG_X0E04001F "
         "text, X0E03001F text, LONG_X0E03001F text, X0C1F001F text, LONG_X0C1F001F text, X0C1A001F text, "
         "LONG_X0C1A001F text, X0065001F text, LONG_X0065001F text, X0042001F text, LONG_X0042001F text, p16_string "
         "text, p16_long_string text, p3586_string text, p3586_long_string text, p4096_string text, p4096_long_string "
         "text, p26_string text, p26_long_string text)" +
         (infixes ? " expand_keywords = '1' min_infix_len = '2'" : "");
}

// Pseudo-words from syllables: a vocabulary of a few thousand words, like mail text.
std::vector<std::string> vocabulary() {
  const char* syllables[] = {"ka", "lo", "mer", "ti", "san", "do", "re", "vo", "qui", "pa", "nel", "tor", "bi", "us"};
  std::mt19937 random(7);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) {
    std::string word;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int s = 0; s < count; ++s) word += syllables[random() % std::size(syllables)];
    words.push_back(word);
  }
  return words;
}

std::string text(std::mt19937& random, const std::vector<std::string>& words, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out.push_back(' ');
    out += words[random() % words.size()];
  }
  return out;
}

std::string guid(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

// The rows every benchmark writes: subject, sender (escaped as the statement sends it,
// "user7\\@example.com") and a 2 KB body.
struct Row {
  int id;
  std::string subject, sender, body;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> made = [] {
    const auto words = vocabulary();
    std::mt19937 random(11);
    std::vector<Row> out;
    for (int id = 1; id <= kRows; ++id) {
      Row row{id, text(random, words, 60), "", ""};
      row.sender = "user" + std::to_string(id % 50) + "\\\\@example.com";
      row.body = text(random, words, 2048);
      out.push_back(std::move(row));
    }
    return out;
  }();
  return made;
}

// The mean seconds of each benchmark's last run, for the ratios.
std::map<std::string, double>& seconds() {
  static std::map<std::string, double> measured;
  return measured;
}

// The rows each query found, for the check that the daemon and FTS5 find the same.
std::map<std::string, std::size_t>& rowsFound() {
  static std::map<std::string, std::size_t> found;
  return found;
}

class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  void record(const std::string& name, benchmark::State& state) const {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
    seconds()[name] = spent.count() / static_cast<double>(state.iterations());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

class Daemon {
 public:
  Daemon() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-searchd-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    daemon_ = std::make_unique<SearchDaemon>(root_ / "manticore", false);
  }
  ~Daemon() {
    daemon_.reset();
    std::filesystem::remove_all(root_);
  }
  SearchDaemon& get() { return *daemon_; }

  // Fills the table with kRows rows once.
  void fill(MYSQL* db) {
    if (filled_) return;
    insertRows(db);
    filled_ = true;
  }

  // Fills the table of whole words with kRows rows once.
  void fillWords(MYSQL* db) {
    if (wordsFilled_) return;
    insertRows(db, kWordsTable, false);
    wordsFilled_ = true;
  }

  static void insertRows(MYSQL* db, const char* table = kTable, bool infixes = true) {
    execute(db, createTable(table, infixes));
    for (const Row& row : rows()) {
      const std::string statement = std::string("REPLACE INTO ") + table +
                                    " (id, X0037001f, X0C1F001f, p4096_string, object_id, parent_id) values (" +
                                    std::to_string(row.id) + ", '" + row.subject + "', '" + row.sender + "', '" +
                                    row.body + "', '" + guid(row.id) + "', '" + guid(row.id % kFolders) + "')";
      execute(db, statement);
    }
    execute(db, std::string("FLUSH TABLE ") + table);
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<SearchDaemon> daemon_;
  bool filled_ = false;
  bool wordsFilled_ = false;
};

Daemon& daemon() {
  static Daemon instance;
  return instance;
}

void BM_ReplaceIndexRows(benchmark::State& state) {
  auto db = daemon().get().open();
  rows();
  std::chrono::duration<double> spent{0};
  for (auto _ : state) {
    execute(db.get(), std::string("DROP TABLE IF EXISTS ") + kTable);
    const auto start = std::chrono::steady_clock::now();
    Daemon::insertRows(db.get());
    spent += std::chrono::steady_clock::now() - start;
  }
  seconds()["replace"] = spent.count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * 2048);
}
BENCHMARK(BM_ReplaceIndexRows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_MatchQuery(benchmark::State& state) {
  auto db = daemon().get().open();
  daemon().fill(db.get());
  const std::string queries[] = {
      "(@(X0037001f,long_X0037001f) kalo)",                                                 // a word
      "(@(p4096_string,p4096_long_string) mer)",                                            // an infix in many words
      "((@(X0037001f,long_X0037001f) kalo) (@(p4096_string,p4096_long_string) tisan))",     // AND of two fields
      "((@(X0037001f,long_X0037001f) kalo) | (@(X0C1F001f,long_X0C1F001f) user7))",         // OR
      "((@(p4096_string,p4096_long_string) domer) (!((@(X0037001f,long_X0037001f) re))))",  // with a negation
  };
  const std::string& match = queries[state.range(0)];
  std::size_t found = 0;
  const Timer timer;
  for (auto _ : state) {
    found = queryRows(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('" + match +
                                    "') GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000")
                .size();
  }
  timer.record("match" + std::to_string(state.range(0)), state);
  rowsFound()["match" + std::to_string(state.range(0))] = found;
  state.counters["rows_found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchQuery)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The filter the service appends to a search's MATCH.
std::string folderFilter() {
  std::string filter = " AND parent_id in (";
  for (const int folder : kFilterFolders) filter += (folder == kFilterFolders[0] ? "'" : ", '") + guid(folder) + "'";
  return filter + ")";
}

// The queries of BM_MatchQuery with the folder filter, as the service sends them:
// range(0) picks the query, range(1) the table (0 infixes, 1 whole words).
void BM_FilteredMatchQuery(benchmark::State& state) {
  auto db = daemon().get().open();
  const bool words = state.range(1) != 0;
  if (words)
    daemon().fillWords(db.get());
  else
    daemon().fill(db.get());
  const std::string queries[] = {
      "(@(X0037001f,long_X0037001f) kalo)",
      "(@(p4096_string,p4096_long_string) mer)",
      "((@(X0037001f,long_X0037001f) kalo) (@(p4096_string,p4096_long_string) tisan))",
      "((@(X0037001f,long_X0037001f) kalo) | (@(X0C1F001f,long_X0C1F001f) user7))",
      "((@(p4096_string,p4096_long_string) domer) (!((@(X0037001f,long_X0037001f) re))))",
  };
  const std::string statement = std::string("SELECT id FROM ") + (words ? kWordsTable : kTable) + " WHERE MATCH('" +
                                queries[state.range(0)] + "')" + folderFilter() +
                                " GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000";
  std::size_t found = 0;
  const Timer timer;
  for (auto _ : state) found = queryRows(db.get(), statement).size();
  const std::string name = (words ? "wordfiltered" : "filtered") + std::to_string(state.range(0));
  timer.record(name, state);
  rowsFound()[name] = found;
  state.counters["rows_found"] = static_cast<double>(found);
}
BENCHMARK(BM_FilteredMatchQuery)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// One statement's round trip over the loopback connection.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  auto db = daemon().get().open();
  const Timer timer;
  for (auto _ : state)
    if (mysql_ping(db.get()) != 0) state.SkipWithError("ping failed");
  timer.record("roundtrip", state);
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// SQLite FTS5 with the same texts, in a database file of its own.
class Fts5Table {
 public:
  Fts5Table() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-fts5-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
  }
  ~Fts5Table() {
    db_.reset();
    trigram_.reset();
    filteredWords_.reset();
    filteredTrigram_.reset();
    std::filesystem::remove_all(root_);
  }
  // A table of the texts (whole words, ascii, or substrings, trigram) with each row's
  // folder in a narrow table beside it, made once.
  SqliteDb& withFolders(bool trigram) {
    std::unique_ptr<SqliteDb>& db = trigram ? filteredTrigram_ : filteredWords_;
    if (db) return *db;
    db = std::make_unique<SqliteDb>(root_ / (trigram ? "filtered-trigram.db" : "filtered-words.db"));
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec(std::string("CREATE VIRTUAL TABLE fts USING fts5(subject, sender, body, tokenize='") +
             (trigram ? "trigram" : "ascii") + "')");
    db->exec("CREATE TABLE folders(id INTEGER PRIMARY KEY, parent_id TEXT NOT NULL)");
    SqliteTransaction transaction(*db);
    auto insert = db->prepare("INSERT INTO fts(rowid, subject, sender, body) VALUES(?, ?, ?, ?)");
    auto folder = db->prepare("INSERT INTO folders(id, parent_id) VALUES(?, ?)");
    for (const Row& row : rows()) {
      insert.bind(1, row.id).bind(2, row.subject).bind(3, row.sender).bind(4, row.body);
      insert.run();
      folder.bind(1, row.id).bind(2, guid(row.id % kFolders));
      folder.run();
    }
    transaction.commit();
    return *db;
  }
  // Makes the table anew and inserts every row in one transaction.
  void fill() {
    db_.reset();
    std::filesystem::remove(root_ / "fts5.db");
    db_ = std::make_unique<SqliteDb>(root_ / "fts5.db");
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec("PRAGMA synchronous=NORMAL");
    db_->exec("CREATE VIRTUAL TABLE fts USING fts5(subject, sender, body, tokenize='ascii')");
    SqliteTransaction transaction(*db_);
    auto insert = db_->prepare("INSERT INTO fts(rowid, subject, sender, body) VALUES(?, ?, ?, ?)");
    for (const Row& row : rows()) {
      insert.bind(1, row.id).bind(2, row.subject).bind(3, row.sender).bind(4, row.body);
      insert.run();
    }
    transaction.commit();
  }
  // Makes a trigram table of the same texts (once), where a query for a substring finds
  // what the daemon's infix query does.
  SqliteDb& trigram() {
    if (trigram_) return *trigram_;
    trigram_ = std::make_unique<SqliteDb>(root_ / "trigram.db");
    trigram_->exec("PRAGMA journal_mode=WAL");
    trigram_->exec("PRAGMA synchronous=NORMAL");
    trigram_->exec("CREATE VIRTUAL TABLE fts USING fts5(subject, sender, body, tokenize='trigram')");
    SqliteTransaction transaction(*trigram_);
    auto insert = trigram_->prepare("INSERT INTO fts(rowid, subject, sender, body) VALUES(?, ?, ?, ?)");
    for (const Row& row : rows()) {
      insert.bind(1, row.id).bind(2, row.subject).bind(3, row.sender).bind(4, row.body);
      insert.run();
    }
    transaction.commit();
    return *trigram_;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<SqliteDb> db_;
  std::unique_ptr<SqliteDb> trigram_;
  std::unique_ptr<SqliteDb> filteredWords_;
  std::unique_ptr<SqliteDb> filteredTrigram_;
};

Fts5Table& fts5() {
  static Fts5Table instance;
  return instance;
}

void BM_Fts5InsertRows(benchmark::State& state) {
  rows();
  const Timer timer;
  for (auto _ : state) fts5().fill();
  timer.record("fts5insert", state);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Fts5InsertRows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Fts5Match(benchmark::State& state) {
  // The daemon's queries in the same order; "re" is shorter than a trigram.
  const std::string queries[] = {
      "SELECT rowid FROM fts WHERE fts MATCH 'subject : \"kalo\"'",
      "SELECT rowid FROM fts WHERE fts MATCH 'body : \"mer\"'",
      "SELECT rowid FROM fts WHERE fts MATCH 'subject : \"kalo\" AND body : \"tisan\"'",
      "SELECT rowid FROM fts WHERE fts MATCH 'subject : \"kalo\" OR sender : \"user7\"'",
      "SELECT rowid FROM fts WHERE fts MATCH 'body : \"domer\"' AND rowid NOT IN (SELECT rowid FROM fts WHERE "
      "subject LIKE '%re%')",
  };
  auto select = fts5().trigram().prepare(queries[state.range(0)]);
  std::size_t found = 0;
  const Timer timer;
  for (auto _ : state) {
    found = 0;
    while (select.step()) ++found;
    select.reset();
  }
  timer.record("fts5match" + std::to_string(state.range(0)), state);
  rowsFound()["fts5match" + std::to_string(state.range(0))] = found;
  state.counters["rows_found"] = static_cast<double>(found);
}
BENCHMARK(BM_Fts5Match)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// BM_FilteredMatchQuery's queries on FTS5, each hit's folder tested: range(0) picks the
// query, range(1) the table (0 trigram, 1 whole words).
void BM_Fts5FilteredMatch(benchmark::State& state) {
  const bool words = state.range(1) != 0;
  // The trigram queries find substrings, as the daemon's infixes do; "re" is shorter
  // than a trigram. The ascii queries find whole words.
  const std::string trigramQueries[] = {
      "fts MATCH 'subject : \"kalo\"'",
      "fts MATCH 'body : \"mer\"'",
      "fts MATCH 'subject : \"kalo\" AND body : \"tisan\"'",
      "fts MATCH 'subject : \"kalo\" OR sender : \"user7\"'",
      "fts MATCH 'body : \"domer\"' AND fts.rowid NOT IN (SELECT rowid FROM fts WHERE subject LIKE '%re%')",
  };
  const std::string wordQueries[] = {
      "fts MATCH 'subject : kalo'",
      "fts MATCH 'body : mer'",
      "fts MATCH 'subject : kalo AND body : tisan'",
      "fts MATCH 'subject : kalo OR sender : user7'",
      "fts MATCH 'body : domer NOT subject : re'",
  };
  std::string in;
  for (const int folder : kFilterFolders) in += (in.empty() ? "'" : ", '") + guid(folder) + "'";
  // Each row found is looked up in the folders by its id.
  auto select = fts5().withFolders(!words).prepare(
      "SELECT fts.rowid FROM fts JOIN folders ON folders.id = fts.rowid WHERE " +
      (words ? wordQueries : trigramQueries)[state.range(0)] + " AND folders.parent_id IN (" + in + ")");
  std::size_t found = 0;
  const Timer timer;
  for (auto _ : state) {
    found = 0;
    while (select.step()) ++found;
    select.reset();
  }
  const std::string name = (words ? "fts5wordfiltered" : "fts5filtered") + std::to_string(state.range(0));
  timer.record(name, state);
  rowsFound()[name] = found;
  state.counters["rows_found"] = static_cast<double>(found);
}
BENCHMARK(BM_Fts5FilteredMatch)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios of the runs above: the daemon's REPLACE against FTS5's insert, and each
// MATCH (plain and filtered) against FTS5's query plus the round trip.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& s = seconds();
  if (s.count("replace") && s.count("fts5insert")) state.counters["replace_vs_fts5"] = s["replace"] / s["fts5insert"];
  for (const std::string kind : {"match", "filtered", "wordfiltered"}) {
    for (int i = 0; i <= 4; ++i) {
      const std::string match = kind + std::to_string(i), floor = "fts5" + match;
      if (s.count(match) && s.count(floor) && s.count("roundtrip"))
        state.counters[match + "_vs_fts5_rtt"] = s[match] / (s[floor] + s["roundtrip"]);
      auto& found = rowsFound();
      if (found.count(match) && found.count(floor) && found[match] != found[floor])
        state.SkipWithError((match + ": the daemon found " + std::to_string(found[match]) + " rows, FTS5 " +
                             std::to_string(found[floor]))
                                .c_str());
    }
  }
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
}  // namespace vesk::searchd::testing
