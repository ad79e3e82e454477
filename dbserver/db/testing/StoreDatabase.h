#pragma once
// Test support: a scratch store database made from the schema scripts by the
// embedded engine, as the carried image is made, and a runner for SQL scripts
// written like the schema ("set term" for bodies, "commit" ends a
// transaction). VESK_STORE_SCHEMA_DIR names the folder of the schema scripts.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbserver/db/SchemaScript.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

inline std::filesystem::path storeSchemaDir() { return VESK_STORE_SCHEMA_DIR; }

// store.sql, then the procedure scripts "store-procedures-<n>-<name>.sql" by n.
inline std::vector<std::filesystem::path> storeSchemaScripts() {
  const std::string prefix = "store-procedures-";
  std::vector<std::pair<int, std::filesystem::path>> procedures;
  for (const auto& entry : std::filesystem::directory_iterator(storeSchemaDir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".sql"))
      procedures.emplace_back(std::stoi(name.substr(prefix.size())), entry.path());
  }
  std::sort(procedures.begin(), procedures.end());
  std::vector<std::filesystem::path> scripts{storeSchemaDir() / "store.sql"};
  for (const auto& procedure : procedures) scripts.push_back(procedure.second);
  return scripts;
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

inline SqlClient::ITransactionPtr startTransaction(const SqlClient::IDatabasePtr& database) {
  auto transaction =
      SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                    SqlClient::LockResolution::Wait, 0);
  transaction->Start();
  return transaction;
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

// The store database's owner, and the character set the cache's connections use.
inline constexpr const char* kStoreOwner = "QXVJ";

inline SqlClient::IDatabasePtr connectStore(const std::string& path, const std::string& role = "") {
  useEngineRoot();
  auto database = SqlClient::DatabaseFactory("", path, kStoreOwner, "", role, "NONE", "");
  database->Connect();
  return database;
}

// A new store database at the path with every object of the schema scripts,
// written asynchronously like the image; not left connected.
inline void createStoreDatabase(const std::string& path) {
  useEngineRoot();
  SqlClient::DatabaseFactory("", path, kStoreOwner, "", "", "NONE", "PAGE_SIZE 8192 DEFAULT CHARACTER SET ASCII")
      ->Create(3);
  // Asynchronous writes as the image has them, set by the engine's own tool:
  // the client layer has no service manager yet.
  const std::string command = "gfix -write async -user " + std::string(kStoreOwner) + " '" + path + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);

  auto database = connectStore(path);
  for (const auto& script : storeSchemaScripts()) {
    const std::vector<std::string> statements = DbSchema::splitStatements(readText(script));
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto transaction = startTransaction(database);
      try {
        SqlClient::StatementFactory(database, transaction)->ExecuteImmediate(statements[i]);
      } catch (const SqlClient::Exception& error) {
        throw std::runtime_error(script.filename().string() + ", statement " + std::to_string(i + 1) + ":\n" +
                                 statements[i].substr(0, 400) + "\n" + error.what());
      }
      transaction->Commit();
    }
  }
}

}  // namespace vesk::testing
