#include "tools/cachebackup/BackupRestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <iostream>

#include "dbserver/db/DbUtilities.h"
#include "platform/TempFiles.h"
#include "platform/files/NamedTempFiles.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IService.h"
#include "tools/cachebackup/EnginePath.h"
#include "tools/cachebackup/RestoreTarget.h"
#include "tools/cachebackup/Settings.h"

namespace CacheBackup {

namespace {

void reportFailure(const std::string& operation, const char* description) {
  std::cerr << operation << " failed: " << description << std::endl;
}

// Who a service task runs as.
enum class Login { Administrator, Cache };

// Runs one service task on a connection of its own; false after reporting a failure.
bool runServiceTask(const std::string& operation, Login login, const std::function<void(SqlClient::IService&)>& start) {
  try {
    registerEnginePath();
    std::string user = "sysdba";
    std::string password;
    if (login == Login::Administrator) {
      password = administratorPassword();
    } else {
      DbUtilities::CacheLogin cache = DbUtilities::cacheLogin();
      user = std::move(cache.user);
      password = std::move(cache.password);
    }
    const SqlClient::IServicePtr service = SqlClient::ServiceFactory("", user, password);
    service->Connect();
    start(*service);
    service->Wait();
    service->Disconnect();
    return true;
  } catch (const std::exception& error) {
    reportFailure(operation, error.what());
    return false;
  }
}

// Deletes the file when it goes out of scope.
class DeletedAtEnd {
 public:
  explicit DeletedAtEnd(std::string path) : path_(std::move(path)) {}
  ~DeletedAtEnd() { ::unlink(path_.c_str()); }
  DeletedAtEnd(const DeletedAtEnd&) = delete;
  DeletedAtEnd& operator=(const DeletedAtEnd&) = delete;

 private:
  std::string path_;
};

// Restores the backup into the target's fresh file and puts that in place; a failure
// of the restore is reported here, one of the replacement thrown.
bool restoreInto(const std::string& backupFile, RestoreTarget& target, const std::string& operation) {
  // A restored database belongs to the user that restores it, and only its owner may
  // create objects in it: restored as the cache login, it stays the backend's own.
  if (!runServiceTask(operation, Login::Cache, [&](SqlClient::IService& service) {
        service.Restore(backupFile, target.fresh(), 0,
                        SqlClient::BackupRestoreFlag::Replace | SqlClient::BackupRestoreFlag::Verbose);
      }))
    return false;
  target.putInPlace();
  return true;
}

// Runs the steps while the database a restore is to replace is held; false after
// reporting a failure.
bool withTarget(const std::string& database, const std::string& operation,
                const std::function<bool(RestoreTarget&)>& steps) {
  try {
    registerEnginePath();
    RestoreTarget target(database);
    return steps(target);
  } catch (const std::exception& error) {
    reportFailure(operation, error.what());
    return false;
  }
}

}  // namespace

bool backup(const std::string& database, const std::string& backupFile, const std::string& operation) {
  const bool backedUp = runServiceTask(operation, Login::Administrator, [&](SqlClient::IService& service) {
    service.Backup(database, backupFile, SqlClient::BackupRestoreFlag::NonTransportable);
  });
  // The backup holds what the database holds; the engine makes it readable by all.
  if (backedUp) ::chmod(backupFile.c_str(), 0600);
  return backedUp;
}

bool restore(const std::string& backupFile, const std::string& database, const std::string& operation) {
  return withTarget(database, operation,
                    [&](RestoreTarget& target) { return restoreInto(backupFile, target, operation); });
}

bool backupRestore(const std::string& source, const std::string& target, const std::optional<std::wstring>& backupFile,
                   const std::string& operation) {
  if (backupFile) {
    const std::string file = utf::wideToUtf8(*backupFile);
    return withTarget(target, operation, [&](RestoreTarget& held) {
      return backup(source, file, operation) && restoreInto(file, held, operation);
    });
  }
  if (tempfiles::privateFolder().empty()) {
    reportFailure(operation, "Can't get temporary folder name.");
    return false;
  }
  // Created exclusively under a fresh name in the user's own folder and kept until the
  // end, so nobody else can take the name meanwhile; the engine writes over it.
  std::string temporary;
  vesk::files::UniqueFd file;
  if (vesk::files::createTempFile("TAL", temporary, file) != ERROR_SUCCESS) {
    reportFailure(operation, "Can't create temporary file.");
    return false;
  }
  file.reset();
  const DeletedAtEnd deleted(temporary);
  return withTarget(target, operation, [&](RestoreTarget& held) {
    return backup(source, temporary, operation) && restoreInto(temporary, held, operation);
  });
}

}  // namespace CacheBackup
