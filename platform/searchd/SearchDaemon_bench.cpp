// Throughput of the daemon through the client library: REPLACE INTO of index rows with
// 2 KB bodies (the raw insert rate later benchmarks take as their floor), and MATCH
// queries over 10,000 such rows.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/searchd/testing/SearchDaemon.h"

namespace vesk::searchd::testing {
namespace {

constexpr int kRows = 10'000;
constexpr const char* kTable = "indexed_bench";

std::string createTable() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
         " (object_id string, parent_id string, X0037001F text, LONG_X0037001F text, X0E04001F text, LONG_X0E04001F "
         "text, X0E03001F text, LONG_X0E03001F text, X0C1F001F text, LONG_X0C1F001F text, X0C1A001F text, "
         "LONG_X0C1A001F text, X0065001F text, LONG_X0065001F text, X0042001F text, LONG_X0042001F text, p16_string "
         "text, p16_long_string text, p3586_string text, p3586_long_string text, p4096_string text, p4096_long_string "
         "text, p26_string text, p26_long_string text) expand_keywords = '1' min_infix_len = '2'";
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

  static void insertRows(MYSQL* db) {
    const auto words = vocabulary();
    std::mt19937 random(11);
    execute(db, createTable());
    for (int id = 1; id <= kRows; ++id) {
      const std::string statement = std::string("REPLACE INTO ") + kTable +
                                    " (id, X0037001f, X0C1F001f, p4096_string, object_id, parent_id) values (" +
                                    std::to_string(id) + ", '" + text(random, words, 60) + "', 'user" +
                                    std::to_string(id % 50) + "\\\\@example.com', '" + text(random, words, 2048) +
                                    "', '" + guid(id) + "', '" + guid(id % 20) + "')";
      execute(db, statement);
    }
    execute(db, std::string("FLUSH TABLE ") + kTable);
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<SearchDaemon> daemon_;
  bool filled_ = false;
};

Daemon& daemon() {
  static Daemon instance;
  return instance;
}

void BM_ReplaceIndexRows(benchmark::State& state) {
  auto db = daemon().get().open();
  for (auto _ : state) {
    execute(db.get(), std::string("DROP TABLE IF EXISTS ") + kTable);
    Daemon::insertRows(db.get());
  }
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
  for (auto _ : state) {
    found = queryRows(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('" + match +
                                    "') GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000")
                .size();
  }
  state.counters["rows_found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchQuery)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vesk::searchd::testing
