// A table's files as a killed daemon leaves them, then damaged: the write log changed at
// its start or in its middle, cut, or replaced by random bytes, the write-ahead file cut
// or replaced. The table opens whole, or its folder is set aside and the table answers
// as corrupted (which makes its client drop it and index it again): it never opens with
// answered rows missing.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "platform/searchd/Binlog.h"
#include "platform/searchd/Catalog.h"
#include "platform/searchd/IndexTable.h"
#include "platform/testing/TestDirs.h"

namespace vesk::searchd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "indexed_damaged";
// Three committed batches and some writes of the open one, which only the log holds.
constexpr std::int64_t kRows = 3 * static_cast<std::int64_t>(IndexTable::kBatchRows) + 200;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void changeBytes(const fs::path& file, std::size_t at, std::size_t count) {
  std::string bytes = readFile(file);
  ASSERT_LE(at + count, bytes.size()) << file;
  for (std::size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  writeFile(file, bytes);
}

void cutTo(const fs::path& file, std::size_t size) { fs::resize_file(file, size); }

void randomBytes(const fs::path& file) {
  std::mt19937 random(7);
  std::string bytes(std::max<std::size_t>(fs::file_size(file), 4096), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  writeFile(file, bytes);
}

// Lets no file of the process grow past a size while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

// The table's files as a daemon killed after answering kRows writes leaves them: a copy
// of the folder taken while the table is open. With tornAppend the kill came in the
// middle of appending one more write to the log.
fs::path killedTable(bool tornAppend) {
  const fs::path live = vesk::testing::testDir() / (tornAppend ? "live-torn" : "live");
  auto table = IndexTable::create(live, kName, {{"object_id", ColumnType::String}, {"subject", ColumnType::Text}}, {});
  const auto write = [&](std::int64_t id, const std::string& subject) {
    table->write(id, {{0, Value("object " + std::to_string(id))}, {1, Value(subject)}}, true);
  };
  for (std::int64_t id = 1; id <= kRows; ++id) write(id, "answered subject");
  if (tornAppend) {
    const FileSizeLimit limit(fs::file_size(live / "write.log") + 20);
    EXPECT_THROW(write(kRows + 1, "unanswered " + std::string(500, 'x')), std::exception);
  }
  const fs::path killed = vesk::testing::testDir() / (tornAppend ? "killed-torn" : "killed");
  fs::copy(live, killed);
  return killed;
}

TEST(TableDamageTest, ADamagedTableOpensWholeOrIsSetAsideNeverWithAnsweredRowsMissing) {
  const fs::path killed = killedTable(false);
  const fs::path killedInAppend = killedTable(true);
  const std::size_t logSize = fs::file_size(killed / "write.log");
  ASSERT_GT(logSize, Binlog::kHeaderSize + 1000) << "the open batch is in the log";
  const std::size_t walSize = fs::file_size(killed / "table.db-wal");

  enum class Outcome { Whole, SetAside };
  using Damage = std::function<void(const fs::path& log, const fs::path& wal)>;
  const struct {
    const char* what;
    Damage damage;
    Outcome outcome;
    bool tornAppend = false;
  } cases[] = {
      {"nothing damaged", [](auto&, auto&) {}, Outcome::Whole},
      // The torn tail of a kill: a record cut short after the counted ones, never answered.
      {"a kill in the middle of an append", [](auto&, auto&) {}, Outcome::Whole, true},
      {"the log's header changed", [](auto& log, auto&) { changeBytes(log, 4, 8); }, Outcome::SetAside},
      {"the first record changed",
       [](auto& log, auto&) { changeBytes(log, Binlog::kHeaderSize + Binlog::kFrameSize, 16); }, Outcome::SetAside},
      {"a middle record changed", [&](auto& log, auto&) { changeBytes(log, logSize / 2, 16); }, Outcome::SetAside},
      {"the log cut to a third", [&](auto& log, auto&) { cutTo(log, logSize / 3); }, Outcome::SetAside},
      {"the log replaced by random bytes", [](auto& log, auto&) { randomBytes(log); }, Outcome::SetAside},
      // A counted record cut short is no torn tail: the rows after it may have been lost.
      {"the last record cut short", [&](auto& log, auto&) { cutTo(log, logSize - 5); }, Outcome::SetAside},
      {"the write-ahead file cut to a third", [&](auto&, auto& wal) { cutTo(wal, walSize / 3); }, Outcome::Whole},
      {"the write-ahead file replaced by random bytes", [](auto&, auto& wal) { randomBytes(wal); }, Outcome::Whole},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path store = vesk::testing::testDir() / ("store" + std::to_string(++n));
    fs::create_directories(store);
    const fs::path folder = store / kName;
    fs::copy(c.tornAppend ? killedInAppend : killed, folder);
    c.damage(folder / "write.log", folder / "table.db-wal");

    Catalog catalog(store);
    if (c.outcome == Outcome::SetAside) {
      EXPECT_EQ(catalog.find(kName), nullptr);
      EXPECT_TRUE(fs::exists(store / (std::string(kName) + ".damaged-1")));
      try {
        catalog.get(Name{kName, 0});
        ADD_FAILURE() << "the table answers";
      } catch (const StatementError& error) {
        EXPECT_EQ(error.code(), kErrorParse);
        EXPECT_NE(std::string(error.what()).find("is corrupted"), std::string::npos) << error.what();
      }
      continue;
    }
    const auto table = catalog.find(kName);
    ASSERT_NE(table, nullptr);
    const std::size_t expected = kRows;
    EXPECT_EQ(table->allIds().size(), expected);
    EXPECT_EQ(table->matchIds(parseMatchQuery("answered")).size(), expected);
    // The table goes on: a new write and a reopening keep everything.
    table->write(kRows + 1, {{1, Value(std::string("later subject"))}}, true);
    catalog.closeAll();
    Catalog again(store);
    ASSERT_NE(again.find(kName), nullptr);
    EXPECT_EQ(again.find(kName)->allIds().size(), expected + 1);
    again.closeAll();
  }
}

}  // namespace
}  // namespace vesk::searchd
