/*
 * Tells whether a database file exists, deletes one and moves store files into an "orphaned"
 * subfolder. Deleting and moving both first ask the SQL client whether this process has the file
 * attached, and then treat it as a sharing violation. Failures travel as Win32 codes and become an
 * HRESULT only for the log.
 */
#include "dbserver/db/ProfileFileOperations.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/SafeFormat.h"
#include "platform/files/FileOperations.h"
#include "platform/files/Files.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/AttachedFiles.h"

namespace profileFiles {

namespace {

void logLine(const boost::shared_ptr<ILogger>& logger, int severity, int line, const std::wstring& text, HRESULT hr) {
  if (logger && logger->isEnabled(severity, logFacility::database))
    logger->log(severity, logFacility::database, "ProfileFileOperations", line, "profileFiles::moveOrphanedStoreFiles",
                text, hr);
}

}  // namespace

// lstat does not follow symbolic links, so a link with a missing target is Present. Only ENOENT
// proves absence; a denied folder search, for example, gives Unknown.
Presence presence(const std::wstring& path, DWORD& error) {
  struct stat info {};
  if (::lstat(utf::wideToUtf8(path).c_str(), &info) == 0) {
    error = ERROR_SUCCESS;
    return Presence::Present;
  }
  const int failure = errno;
  error = win32ErrorFromErrno(failure);
  return failure == ENOENT ? Presence::Absent : Presence::Unknown;
}

DWORD deleteDatabaseFile(const std::wstring& path) {
  if (SqlClient::IsDatabaseFileAttached(utf::wideToUtf8(path))) return ERROR_SHARING_VIOLATION;
  return vesk::files::deleteFile(path);
}

// HRESULT_FROM_WIN32(0) would be S_OK and make a failure look like success. Error 32 becomes
// 0x80070020.
HRESULT errorResult(DWORD error) noexcept { return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error); }

int moveOrphanedStoreFiles(const std::wstring& folder, const boost::shared_ptr<ILogger>& logger) {
  const std::wstring base = vesk::files::withTrailingSeparator(folder);
  const std::wstring orphaned = base + L"orphaned/";
  int moved = 0;
  for (const std::wstring& name : vesk::files::findFiles(base + L"*.fdb")) {
    const std::wstring from = base + name;
    const std::wstring to = orphaned + name;
    DWORD error = ERROR_SUCCESS;
    // The first step that fails sets the error and skips the rest, so the subfolder is created
    // only once an unattached file needs it.
    if (SqlClient::IsDatabaseFileAttached(utf::wideToUtf8(from))) {
      error = ERROR_SHARING_VIOLATION;
    } else if (!CreateDirectoryW(orphaned.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = GetLastError();
    } else if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
      // Flags of 0 forbid replacing an existing target.
      error = GetLastError();
    }
    if (error == ERROR_SUCCESS) {
      ++moved;
      logLine(logger, logSeverity::warning, __LINE__,
              safeFormat(L"Store database %s without its common database moved to %s", from, to), 0);
    } else {
      logLine(logger, logSeverity::error, __LINE__,
              safeFormat(L"Store database %s without its common database can't be moved to %s", from, to),
              errorResult(error));
    }
  }
  return moved;
}

}  // namespace profileFiles
