#pragma once
// Test support for the store procedures: a fresh store database from the image
// the build made, attachments as the cache's connections make them (a role,
// character set NONE), and a runner for SQL scripts written like the schema
// ("set term" for bodies, "commit" ends a transaction). VESK_STORE_CHECKS_DIR
// names the folder of the SQL checks.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbserver/db/SchemaScript.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IService.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

inline std::filesystem::path storeChecksDir() { return VESK_STORE_CHECKS_DIR; }

// A store database from the image, written asynchronously as the cache's
// databases are.
inline std::string storeDatabase(const char* name) {
  const std::string path = databaseFromImage(SchemaImage::Store, name);
  // The service manager asks for a password, which the embedded engine ignores.
  auto service = SqlClient::ServiceFactory("", kTestUser, "unused");
  service->Connect();
  service->SetSyncWrite(path, false);
  service->Disconnect();
  return path;
}

inline SqlClient::IDatabasePtr connectStore(const std::string& path, const std::string& role = "") {
  useEngineRoot();
  auto database = SqlClient::DatabaseFactory("", path, kTestUser, "", role, "NONE", "");
  database->Connect();
  return database;
}

inline SqlClient::ITransactionPtr startTransaction(const SqlClient::IDatabasePtr& database) {
  auto transaction =
      SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                    SqlClient::LockResolution::Wait, 0);
  transaction->Start();
  return transaction;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool isCommit(const std::string& statement) {
  std::string word;
  for (char c : statement)
    if (!std::isspace(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "commit";
}

// Runs the script's statements in order in one transaction, which each
// "commit" of the script commits; a failure names the script, the statement
// and the engine's message, and leaves the transaction uncommitted.
inline void runSqlScript(const SqlClient::IDatabasePtr& database, const std::filesystem::path& script) {
  const std::vector<std::string> statements = DbSchema::splitStatements(readText(script));
  auto transaction = startTransaction(database);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    try {
      if (isCommit(statements[i])) {
        transaction->Commit();
        transaction->Start();
      } else {
        SqlClient::StatementFactory(database, transaction, statements[i])->Execute();
      }
    } catch (const SqlClient::Exception& error) {
      throw std::runtime_error(script.filename().string() + ", statement " + std::to_string(i + 1) + ":\n" +
                               statements[i].substr(0, 400) + "\n" + error.what());
    }
  }
  transaction->Commit();
}

}  // namespace vesk::testing
