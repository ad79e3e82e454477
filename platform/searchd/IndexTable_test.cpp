#include "platform/searchd/IndexTable.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "platform/testing/TestDirs.h"

namespace vesk::searchd {
namespace {

using Ids = std::vector<std::int64_t>;

const std::vector<ColumnSchema> kColumns = {{"object_id", ColumnType::String}, {"subject", ColumnType::Text}};

Ids matching(IndexTable& table, const std::string& query) { return table.matchIds(parseMatchQuery(query)); }

void writeRow(IndexTable& table, std::int64_t id, const std::string& subject) {
  table.write(id, {{0, Value(std::string("object"))}, {1, Value(subject)}}, true);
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

// A write that fails after it changed the storage (its log record cannot be written)
// is undone whole: the rows written before it keep their words, also the one it was
// replacing, and the table goes on and reopens with every answered write.
TEST(IndexTableTest, AWriteThatFailsHalfDoneIsUndoneAndTheAnsweredWritesStay) {
  const auto folder = vesk::testing::testDir() / "table";
  auto table = IndexTable::create(folder, "indexed_t", kColumns, {{"min_infix_len", "2"}});
  for (int id = 1; id <= 5; ++id) writeRow(*table, id, "kept subject");
  {
    const FileSizeLimit limit(std::filesystem::file_size(folder / "write.log") + 16);
    EXPECT_THROW(writeRow(*table, 3, "lost " + std::string(1000, 'x')), std::exception);
  }
  // The next write finds the batch restored, and so does the next read.
  writeRow(*table, 6, "kept later");
  EXPECT_EQ(matching(*table, "kept"), (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(matching(*table, "lost"), Ids{});
  EXPECT_EQ(matching(*table, "later"), Ids{6});

  table->close();
  table.reset();
  table = IndexTable::open(folder, "indexed_t");
  EXPECT_EQ(matching(*table, "kept"), (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(matching(*table, "lost"), Ids{});
  EXPECT_EQ(table->allIds(), (Ids{1, 2, 3, 4, 5, 6}));
}

// A match limited to attribute values tests the rows' present values: those written,
// replaced and updated, also once the table is opened again and after its write log
// was replayed.
TEST(IndexTableTest, AMatchWithAttributeFiltersSeesEachRowsPresentValues) {
  const auto folder = vesk::testing::testDir() / "filtered";
  const std::vector<ColumnSchema> columns = {
      {"parent_id", ColumnType::String}, {"size", ColumnType::Bigint}, {"subject", ColumnType::Text}};
  auto table = IndexTable::create(folder, "indexed_f", columns, {});
  const auto write = [&](std::int64_t id, const std::string& parent, std::int64_t size) {
    table->write(id, {{0, Value(parent)}, {1, Value(size)}, {2, Value(std::string("report"))}}, true);
  };
  write(1, "inbox", 10);
  write(2, "inbox", 20);
  write(3, "sent", 10);
  table->flush();
  write(2, "sent", 20);  // moved
  table->update(3, {{0, Value(std::string("inbox"))}});
  const MatchNode report = parseMatchQuery("report");
  const auto matching = [&](std::size_t column, std::vector<Value> values) {
    return table->matchIds(report, {{column, std::move(values)}});
  };
  const auto check = [&] {
    EXPECT_EQ(matching(0, {Value(std::string("inbox"))}), (Ids{1, 3}));
    EXPECT_EQ(matching(0, {Value(std::string("sent"))}), (Ids{2}));
    EXPECT_EQ(matching(1, {Value(std::int64_t{10})}), (Ids{1, 3}));
    EXPECT_EQ(table->matchIds(report, {{0, {Value(std::string("inbox"))}}, {1, {Value(std::int64_t{20})}}}), Ids{});
  };
  check();
  // Closed without a flush of the last writes: the reopened table replays them.
  table.reset();
  table = IndexTable::open(folder, "indexed_f");
  check();
  table->close();
  table.reset();
  table = IndexTable::open(folder, "indexed_f");
  check();
}

}  // namespace
}  // namespace vesk::searchd
