// Build tool: makes one cache database from its schema scripts with the embedded
// engine and writes the engine's backup of it, the image the programs carry.
//
//   MakeDbImage <engine root> <backup file> <script>...
//
// The database is created by the cache login with dialect 3, page size 8192 and
// the default character set ASCII; every statement runs and commits on its own,
// as schema statements must; then the page buffers, the sweep interval and
// asynchronous writes are set and the backup is written. Any failure ends the
// tool with a message naming the script and the statement, and fails the build.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SchemaScript.h"
#include "platform/system/EngineLeakCheckDefaults.h"
#include "sqlclient/ClientLibrary.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IService.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateParams = "PAGE_SIZE 8192 DEFAULT CHARACTER SET ASCII";
constexpr int kPageBuffers = 900;
constexpr int kSweepInterval = 20000;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The scratch folder beside the image: the database being made and the engine's
// lock files of this run.
fs::path workFolder(const fs::path& backup) { return backup.parent_path() / (backup.filename().string() + ".work"); }

void runScript(const SqlClient::IDatabasePtr& database, const fs::path& script) {
  const std::vector<std::string> statements = DbSchema::splitStatements(readFile(script));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    try {
      auto transaction =
          SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                        SqlClient::LockResolution::Wait, 0);
      transaction->Start();
      SqlClient::StatementFactory(database, transaction)->ExecuteImmediate(statements[i]);
      transaction->Commit();
    } catch (const SqlClient::Exception& e) {
      throw std::runtime_error(script.string() + ", statement " + std::to_string(i + 1) + ":\n" + statements[i] + "\n" +
                               e.what());
    }
  }
}

void makeImage(const fs::path& engineRoot, const fs::path& backup, const std::vector<fs::path>& scripts) {
  // No image of an earlier run is left to stand for this one if it fails.
  fs::remove(backup);
  const fs::path work = workFolder(backup);
  fs::remove_all(work);
  fs::create_directories(work / "lock");
  ::setenv("FIREBIRD", engineRoot.c_str(), 1);
  ::setenv("FIREBIRD_LOCK", (work / "lock").c_str(), 1);
  // An empty registry of this run: the images are made by the cache login's
  // default user, who owns every object of them and holds the schema's roles,
  // whatever the settings of the user who builds.
  ::setenv("VESK_REGISTRY", (work / "registry").c_str(), 1);
  SqlClient::ClientLibSearchPaths(engineRoot.string());
  const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();

  const std::string database = (work / "image.fdb").string();
  {
    auto attachment = SqlClient::DatabaseFactory("", database, login.user, login.password, "", "NONE", kCreateParams);
    attachment->Create(3);
    attachment->Connect();
    for (const fs::path& script : scripts) runScript(attachment, script);
    attachment->Disconnect();
  }

  const std::string partial = (work / "image.fbk").string();
  auto service = SqlClient::ServiceFactory("", login.user, login.password);
  service->Connect();
  service->SetPageBuffers(database, kPageBuffers);
  service->SetSweepInterval(database, kSweepInterval);
  service->SetSyncWrite(database, false);
  service->Backup(database, partial, 0);
  service->Wait();
  service->Disconnect();

  fs::rename(partial, backup);
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: MakeDbImage <engine root> <backup file> <script>...\n";
    return 2;
  }
  const fs::path backup = argv[2];
  try {
    makeImage(argv[1], backup, std::vector<fs::path>(argv + 3, argv + argc));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "MakeDbImage: " << backup.string() << ": " << e.what() << '\n';
    std::error_code ignored;
    fs::remove_all(workFolder(backup), ignored);
    return 1;
  }
}
