#pragma once
// Runs parsed statements on the catalog and gives the answer the client receives:
// an OK with the affected rows, or a text result set. Failures are StatementErrors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/searchd/Catalog.h"
#include "platform/searchd/Statement.h"

namespace vesk::searchd {

struct Result {
  struct Column {
    std::string name;
    std::uint8_t type = 0;
  };
  bool isResultSet = false;
  std::uint64_t affectedRows = 0;
  std::uint64_t lastInsertId = 0;
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class Executor {
 public:
  explicit Executor(Catalog& catalog);

  // Runs one statement (fault control statements are the session's, not run here).
  Result run(const Statement& statement);

  // Counted for the status answer.
  void countConnection() { ++connections_; }

 private:
  Result create(const CreateTable& statement);
  Result alter(const AlterTable& statement);
  Result drop(const DropTable& statement);
  Result flush(const FlushTable& statement);
  Result insert(const InsertRow& statement);
  Result remove(const DeleteRows& statement);
  Result update(const UpdateRows& statement);
  Result select(const SelectRows& statement);
  Result show(const ShowStatus& statement);

  Catalog& catalog_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> queries_{0};
};

}  // namespace vesk::searchd
