#pragma once
// Test support: fresh cache databases restored from the images the build made,
// and a small SQL session on one of them in a given role.

#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/db/DbUtilities.h"
#include "platform/text/Utf.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

enum class SchemaImage { Common, Store };

// A new database file restored from the image the program carries, in the current
// test's directory.
inline std::string databaseFromImage(SchemaImage image, const char* name) {
  useEngineRoot();
  const std::string path = testDatabasePath(name);
  DbUtilities::loadDatabaseFromResource(image == SchemaImage::Common ? L"DBSERVERCOMMONIMAGE" : L"DBSERVERSTOREIMAGE",
                                        utf::utf8ToWide(path), true);
  return path;
}

// One attachment in a role with a running read-write transaction.
class SqlSession {
 public:
  SqlSession(const std::string& path, const std::string& role) {
    useEngineRoot();
    database_ = SqlClient::DatabaseFactory("", path, kTestUser, "", role, "UTF8", "");
    database_->Connect();
    transaction_ =
        SqlClient::TransactionFactory(database_, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::NoWait, 0);
    transaction_->Start();
  }

  void exec(const std::string& sql) { SqlClient::StatementFactory(database_, transaction_, sql)->Execute(); }

  SqlClient::IStatementPtr prepare(const std::string& sql) {
    return SqlClient::StatementFactory(database_, transaction_, sql);
  }

  // The row's columns as text: integers in decimal, strings without blanks at
  // their end (CHAR columns come padded), binary strings and blobs as their
  // bytes, a null as "<null>".
  static std::vector<std::string> currentRow(const SqlClient::IStatementPtr& statement) {
    std::vector<std::string> row;
    for (int column = 1; column <= statement->Columns(); ++column) {
      if (statement->IsNull(column)) {
        row.push_back("<null>");
        continue;
      }
      switch (statement->ColumnType(column)) {
        case SqlClient::DataType::SmallInt:
        case SqlClient::DataType::Integer:
        case SqlClient::DataType::BigInt: {
          std::int64_t number = 0;
          statement->Get(column, number);
          row.push_back(std::to_string(number));
          break;
        }
        case SqlClient::DataType::Blob: {
          SqlClient::IBlobPtr blob;
          statement->Get(column, blob);
          std::string bytes;
          blob->Load(bytes);
          row.push_back(bytes);
          break;
        }
        default: {
          std::string text;
          statement->Get(column, text);
          // Text of CHAR columns comes padded with blanks; binary (OCTETS) is kept whole.
          constexpr int kOctets = 1;
          if ((statement->ColumnSubtype(column) & 0xFF) != kOctets) text.erase(text.find_last_not_of(' ') + 1);
          row.push_back(text);
        }
      }
    }
    return row;
  }

  // Every row of a select, or the output row of an executed procedure.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto statement = prepare(sql);
    statement->Execute();
    std::vector<std::vector<std::string>> result;
    if (statement->Type() != SqlClient::StatementType::Select) {
      result.push_back(currentRow(statement));
      return result;
    }
    while (statement->Fetch()) result.push_back(currentRow(statement));
    return result;
  }

  // The first column of the first row.
  std::string value(const std::string& sql) {
    const auto result = rows(sql);
    return result.empty() || result.front().empty() ? "<no row>" : result.front().front();
  }

  void commit() {
    transaction_->Commit();
    transaction_->Start();
  }

  const SqlClient::IDatabasePtr& database() const { return database_; }

 private:
  SqlClient::IDatabasePtr database_;
  SqlClient::ITransactionPtr transaction_;
};

}  // namespace vesk::testing
