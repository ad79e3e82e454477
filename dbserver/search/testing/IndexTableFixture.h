#pragma once
// Test support: an index table of the search daemon stand-in with the column set of
// the index tables, and MATCH queries on it as a running search sends them.

#include <set>
#include <string>

#include "dbserver/search/IndexedFieldsHelper.h"
#include "platform/searchd/testing/SearchDaemon.h"

namespace vesk::testing {

inline constexpr const char* kIndexTable = "indexed_0a1b2c3d_0000_4000_8000_00000000abcd";

inline std::string createIndexTableStatement(const std::string& table) {
  std::string statement = "CREATE TABLE IF NOT EXISTS " + table + " (";
  bool first = true;
  for (const IndexedFieldsHelper::Column& column : IndexedFieldsHelper::getIndexColumns()) {
    if (!first) statement += ", ";
    statement += column.name + " " + column.type;
    first = false;
  }
  return statement + ") expand_keywords = '1' min_infix_len = '2'";
}

class IndexTableFixture {
 public:
  IndexTableFixture() : db_(daemon_.open()) {
    vesk::searchd::testing::execute(db_.get(), createIndexTableStatement(kIndexTable));
  }

  void execute(const std::string& statement) { vesk::searchd::testing::execute(db_.get(), statement); }

  // The document ids that MATCH(match) finds.
  std::set<std::int64_t> find(const std::string& match) {
    std::set<std::int64_t> ids;
    for (const auto& row : vesk::searchd::testing::queryRows(
             db_.get(), std::string("SELECT id FROM ") + kIndexTable + " WHERE MATCH('" + match +
                            "') GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000"))
      ids.insert(std::stoll(row.at(0)));
    return ids;
  }

 private:
  vesk::searchd::testing::SearchDaemon daemon_;
  vesk::searchd::testing::MysqlHandle db_;
};

}  // namespace vesk::testing
