#pragma once
// Test support: points the client layer at the engine root the build assembles beside
// the test programs, before the first factory call of the test process. The test main
// has pointed FIREBIRD_LOCK at the run's own lock folder already.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/testing/TestDirs.h"
#include "sqlclient/ClientLibrary.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"

namespace vesk::testing {

inline std::filesystem::path programDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The engine root, registered for the layer and the engine once per process.
inline const std::string& useEngineRoot() {
  static const std::string root = (programDir() / "firebird").string();
  static std::once_flag once;
  std::call_once(once, [] {
    SqlClient::ClientLibSearchPaths(root);
    ::setenv("FIREBIRD", root.c_str(), 1);
  });
  return root;
}

// "Origin: text" of the client-layer exception the action throws, or "no failure".
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SqlClient::Exception& error) {
    return std::string(error.Origin()) + ": " + error.what();
  }
  return "no failure";
}

// Whether a failureOf text has the context and the message line.
inline bool failedWith(const std::string& failure, const std::string& context, const std::string& message) {
  return failure.starts_with(context + ": ") && failure.find("\nMessage: " + message + "\n") != std::string::npos;
}

// The user every test database is made by (embedded mode checks no password).
inline constexpr const char* kTestUser = "QXVJ";

// A path for a database file in the current test's directory.
inline std::string testDatabasePath(const char* name) { return (testDir() / name).string(); }

// A new UTF8 database file at the path, connected.
inline SqlClient::IDatabasePtr createDatabase(const std::string& path, const std::string& role = "") {
  useEngineRoot();
  auto database = SqlClient::DatabaseFactory("", path, kTestUser, "", role, "UTF8", "DEFAULT CHARACTER SET UTF8");
  database->Create(3);
  database->Connect();
  return database;
}

// A second attachment to an existing file, connected.
inline SqlClient::IDatabasePtr attachDatabase(const std::string& path) {
  useEngineRoot();
  auto database = SqlClient::DatabaseFactory("", path, kTestUser, "", "", "UTF8", "");
  database->Connect();
  return database;
}

}  // namespace vesk::testing
