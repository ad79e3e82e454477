// CAppServer: migrate, which starts the migration of a profile's older cache on the
// migration thread (MigrationThread.h).

#include <memory>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbFiles.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/ProfileFileOperations.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/MigrationThread.h"
#include "dbserver/server/ProfileNameCheck.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Starts a migration and returns without waiting for its outcome. AS_migrate turns exceptions into
// result codes, while performMigration claims the process-wide running flag, finds the folder of
// the old database and hands everything to a MigrationThread. The flag is the shared state to
// watch: when the start fails it is cleared here, and when the thread runs it stays set beyond
// this call.
constexpr const char* kSource = "CAppServer";

// A path whose presence can't be determined counts as absent; the error code is dropped.
bool isPresent(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  return profileFiles::presence(path, error) == profileFiles::Presence::Present;
}

// The folder (ending with "/") that holds the profile's old database: the legacy
// "store.fdb" in the folder of the service, else the default common database in the
// profile's folder without service number. Empty when there is none.
std::wstring findOldDatabaseFolder(const std::wstring& profile, ULONG service) {
  // Filled by getLegacyStorePath, but used only when that call also reports a legacy database.
  std::wstring folder;
  bool legacy = false;
  if (!getLegacyStorePath(profile, service, true, folder, legacy)) return {};
  if (legacy) return folder;
  const std::wstring common = DbUtilities::getDatabasePathFromProfileName(0, profile, 0, false, std::wstring());
  if (!isPresent(common)) return {};
  // Keeps the slash: "/data/Home/base.fdb" becomes "/data/Home/".
  return common.substr(0, common.find_last_of(L'/') + 1);
}

}  // namespace

HRESULT CAppServer::AS_migrate(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                               const wchar_t* caption) {
  try {
    performMigration(configuration, clientPath, clientProcessId, caption);
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, "CAppServer::AS_migrate");
  }
}

void CAppServer::performMigration(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                                  const wchar_t* caption) {
  constexpr const char* function = "CAppServer::performMigration";
  GlobalObject* global = GlobalObject::instance();
  if (global == nullptr) ErrorLocation{kSource, __LINE__, function}.raise(E_UNEXPECTED, L"No process state");
  // Sets the flag and tells whether it was set before, in one step, so of two callers only one
  // goes on. The refusal is raised outside the try block: inside it, the handler would clear the
  // flag of the migration that is running.
  if (global->testAndSetMigrationRunning(true))
    ErrorLocation{kSource, __LINE__, function}.raise(VESK_E_RUNNING_MIGRATION, L"Database migration is running");
  // From here on the process refuses new connections, until the flag is cleared.
  try {
    // Checked only after the flag is taken, therefore inside the try block, where a failure gives
    // the flag back.
    if (configuration == nullptr) ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"Missing parameter");
    const std::wstring profile = checkedProfileName(configuration->profileName, function);
    logLine(logSeverity::debug, __LINE__, function, safeFormat(L"Starting migration of profile %s", profile));

    std::wstring folder = findOldDatabaseFolder(profile, static_cast<ULONG>(configuration->serviceNumber));
    if (folder.empty())
      ErrorLocation{kSource, __LINE__, function}.raiseFormatted(MAPI_E_NOT_FOUND,
                                                                "Can't find old database for profile %s", profile);
    DbUtilities::registerFirebirdPath(logger_);

    auto thread =
        std::make_unique<MigrationThread>(this, configuration, clientPath, clientProcessId, caption, std::move(folder));
    // The thread object is handed over and deletes itself, so it must not be used here afterwards.
    if (!Thread::runSelfDeleting(std::move(thread))) {
      // Read first, before another call can change the last error. With an error of 0 the
      // conversion would give S_OK, a success code for a failed start, hence E_FAIL.
      const DWORD error = GetLastError();
      ErrorLocation{kSource, __LINE__, function}.raise(error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL,
                                                       L"Can't start the migration thread");
    }
  } catch (const std::exception&) {
    // Without this a failed start would block connections and further migrations in this process.
    // AS_migrate then makes the result code from the rethrown exception.
    global->clearMigrationRunning();
    throw;
  }
}
