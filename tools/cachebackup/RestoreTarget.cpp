#include "tools/cachebackup/RestoreTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include "dbserver/db/DbUtilities.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/AttachedFiles.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"

namespace CacheBackup {

namespace {

// A name beside the database that no file has: made exclusively, then removed again,
// because the engine creates the file it restores into itself.
std::string freshNameBeside(const std::string& database) {
  std::string name = database + ".restoring-XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("Cannot create a file beside the target database.");
  ::close(fd);
  name = pattern.data();
  ::unlink(name.c_str());
  return name;
}

// Renames the file to a name no file has; false when one has it meanwhile.
bool renameToNewName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A file system without the exclusive rename: a hard link is just as exclusive.
  if (errno != EINVAL) return false;
  return ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
}

}  // namespace

RestoreTarget::RestoreTarget(std::string database) : database_(std::move(database)) {
  struct stat info {};
  existed_ = ::lstat(database_.c_str(), &info) == 0;
  if (existed_) {
    const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
    SqlClient::IDatabasePtr hold =
        SqlClient::DatabaseFactory("", database_, login.user, login.password, "", "NONE", "");
    try {
      // In the engine's one-process-per-file mode this attachment keeps every other
      // process out until the restored file has taken the database's place.
      hold->Connect();
      hold_ = std::move(hold);
    } catch (const std::exception&) {
      // Refused when in use: replacing a file another process still writes would leave
      // that process writing into a deleted file. A file the engine cannot attach for
      // any other reason (damaged, no database at all) is replaced like any other.
      if (SqlClient::IsDatabaseFileInUse(database_)) throw;
      vesk::files::FileState state;
      if (vesk::files::getFileState(utf::utf8ToWide(database_), state) != ERROR_SUCCESS)
        throw std::runtime_error("Cannot read the state of the target database file.");
      unheldState_ = state;
    }
  }
  fresh_ = freshNameBeside(database_);
}

RestoreTarget::~RestoreTarget() {
  if (hold_) {
    try {
      hold_->Disconnect();
    } catch (const std::exception&) {
      // The attachment ends with the object all the same.
    }
  }
  if (!placed_) ::unlink(fresh_.c_str());
}

void RestoreTarget::putInPlace() {
  // The engine makes database files group-readable; the database is the user's alone.
  ::chmod(fresh_.c_str(), 0600);
  bool placed = false;
  if (!existed_) {
    placed = renameToNewName(fresh_, database_);
  } else {
    vesk::files::FileState state;
    if (hold_) {
      hold_->Disconnect();
      hold_.reset();
      if (vesk::files::getFileState(utf::utf8ToWide(database_), state) != ERROR_SUCCESS)
        throw std::runtime_error("Cannot read the state of the target database file.");
    } else {
      state = *unheldState_;
    }
    placed = vesk::files::replaceFile(utf::utf8ToWide(database_), utf::utf8ToWide(fresh_), &state) == ERROR_SUCCESS;
  }
  if (!placed) throw std::runtime_error("Cannot put the restored database in place of the target.");
  placed_ = true;
}

}  // namespace CacheBackup
