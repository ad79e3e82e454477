/*
 * Runs a profile's migration on a thread of its own. The constructor checks and copies what the
 * work needs, so nothing in the thread reads the caller's configuration again. The thread then
 * marks the profile in the registry, runs the migrator, cleans up and starts the client again. The
 * migrator's integer outcome steers the steps after it: 1 and 2 lead to cleanup and a restart,
 * other values leave the mark in place and the client unstarted. Constructor errors go to the
 * caller, while those of the migration and the cleanup are logged.
 */
#include "dbserver/server/MigrationThread.h"

#include <boost/make_shared.hpp>
#include <memory>
#include <new>
#include <vector>

#include "common/DialogUtils.h"
#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/StrUtils.h"
#include "config/Log/StaticLogger.h"
#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/DbFiles.h"
#include "dbserver/db/ProfileFileOperations.h"
#include "dbserver/server/GlobalObject.h"
#include "platform/launcher/ProcessLauncher.h"
#include "platform/migrator/StoreMigrator.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kSource = "CAppServer";
constexpr unsigned kFacility = logFacility::updater;
constexpr const wchar_t* kMark = L"MigrationRunning";
// The mark lives in the section of the mail-client profile's first service.
constexpr ULONG kMarkService = 0;

// Null becomes an empty string, so the constructor's empty() checks also catch missing fields.
std::wstring textOf(const char16_t* text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

// An answer other than Present counts as absent, and the error code is dropped.
bool isPresent(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  return profileFiles::presence(path, error) == profileFiles::Presence::Present;
}

}  // namespace

std::atomic<int> CAppServer::MigrationThread::instances_{0};

CAppServer::MigrationThread::MigrationThread(CAppServer* server, const _ServerConfiguration* configuration,
                                             const wchar_t* clientProgram, ULONG clientProcessId,
                                             const wchar_t* caption, std::wstring oldDatabaseFolder)
    : Thread(true, std::string()), oldDatabaseFolder_(std::move(oldDatabaseFolder)) {
  constexpr const char* function = "CAppServer::MigrationThread::MigrationThread";
  if (server == nullptr || configuration == nullptr)
    ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"Missing parameter");
  profileName_ = textOf(configuration->profileName);
  clientProfileName_ = textOf(configuration->clientProfileName);
  const std::wstring host = textOf(configuration->serverHost);
  if (profileName_.empty() || host.empty() || clientProfileName_.empty())
    ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"Incomplete server configuration");
  serverAddress_ = serverAddress(host, static_cast<ULONG>(configuration->port), configuration->secure != 0);
  clientProgram_ = clientProgram != nullptr ? clientProgram : L"";
  clientProcessId_ = clientProcessId;
  caption_ = caption != nullptr ? caption : L"";
  // Tests the pointers, not the texts: an empty but non-null caption still gives a restart with
  // the profile, though migrate then closes no dialog.
  restartWithProfile_ = clientProgram != nullptr && clientProcessId != 0 && caption != nullptr;

  ComPtr<ILog> log;
  if (const HRESULT hr = server->AS_getLog(log.put()); FAILED(hr))
    ErrorLocation{kSource, __LINE__, function}.raise(hr, L"Can't get the log");
  try {
    logger_ = boost::make_shared<StaticLogger>(log.get());
  } catch (const std::bad_alloc&) {
    ErrorLocation{kSource, __LINE__, function}.raise(E_OUTOFMEMORY);
  }
  server_ = ComPtr<IAppServer>(static_cast<IAppServer*>(server));
  // Counted last, because the destructor does not run when the constructor throws; an earlier
  // increment would then never be taken back.
  ++instances_;
}

CAppServer::MigrationThread::~MigrationThread() {
  shutDown();
  // What keeps the server alive goes before the thread counts as gone.
  logger_.reset();
  server_.reset();
  --instances_;
}

std::wstring CAppServer::MigrationThread::serverAddress(const std::wstring& host, ULONG port, bool secure) {
  std::wstring address = (secure ? L"https://" : L"http://") + host;
  if (port != (secure ? 443u : 80u)) address += safeFormat(L":%u", port);
  return address;
}

int CAppServer::MigrationThread::instances() noexcept { return instances_.load(); }

// The running state is cleared after the cleanup and before the client starts. A std::exception in
// migrate or handleOutcome does not prevent this, as both catch it themselves.
void CAppServer::MigrationThread::execute() {
  const int outcome = migrate();
  handleOutcome(outcome);
  if (GlobalObject* global = GlobalObject::instance()) global->clearMigrationRunning();
  if (outcome == 1 || outcome == 2) restartClient();
}

// Writes the mark before the migrator exists, so a failure in a later step finds it already set.
// The return value is the migrator's own outcome, or 2 after a std::exception.
int CAppServer::MigrationThread::migrate() {
  constexpr const char* function = "CAppServer::MigrationThread::migrate";
  try {
    std::wstring key;
    HRESULT hr = VeskRegistryUtils::getSectionKeyPath(clientProfileName_, kMarkService, true, key);
    if (SUCCEEDED(hr)) hr = setRegistryDword(HKEY_CURRENT_USER, key, kMark, 1);
    if (FAILED(hr)) ErrorLocation{kSource, __LINE__, function}.raise(hr, L"Can't mark the profile as migrating");

    ComPtr<StoreMigrator::IMigrationObject> migrator;
    if (hr = StoreMigrator::createMigrator(migrator.put()); FAILED(hr))
      ErrorLocation{kSource, __LINE__, function}.raise(hr, L"Can't create the migrator");
    const StoreMigrator::MigrationParameters parameters{strUtils::toNarrow(serverAddress_), profileName_, logger_};

    // Needs both the process id and a caption; the constructor turned a null caption into an empty
    // one.
    if (clientProcessId_ != 0 && !caption_.empty())
      DialogUtils::killDialog(caption_, clientProcessId_, logger_, kFacility);

    // Passed by address; the parameters are a local of this block and outlive the migrate call
    // below.
    if (hr = migrator->setParameters(&parameters); FAILED(hr))
      ErrorLocation{kSource, __LINE__, function}.raise(hr, L"The migrator refused its parameters");
    return migrator->migrate();
  } catch (const std::exception& error) {
    logger_->logException(logSeverity::error, kFacility, kSource, __LINE__, function,
                          safeFormat(L"Migration of profile %s failed", profileName_), error);
    // An exception counts as outcome 2, so the old databases are set aside, the mark goes and the
    // client is restarted.
    return 2;
  }
}

void CAppServer::MigrationThread::handleOutcome(int outcome) {
  try {
    if (outcome == 1) {
      deleteMark();
    } else if (outcome == 2) {
      // Comes before deleteMark: if setting the files aside throws, the mark stays.
      keepOldDatabases();
      deleteMark();
    } else {
      logLine(logSeverity::warning, __LINE__, "CAppServer::MigrationThread::handleOutcome",
              safeFormat(L"Migration of profile %s ended with outcome %d", profileName_, outcome));
    }
  } catch (const std::exception& error) {
    logger_->logException(logSeverity::error, kFacility, kSource, __LINE__,
                          "CAppServer::MigrationThread::handleOutcome", L"Cleaning up after the migration failed",
                          error);
  }
}

void CAppServer::MigrationThread::keepOldDatabases() {
  // The folder where the old database was found: another service's folder may hold a
  // cache of its own.
  const std::wstring& folder = oldDatabaseFolder_;
  // The names are appended directly, so the folder must end with a separator. One of the two files
  // is enough for the rename; removeFiles runs afterwards even when neither is there.
  if (isPresent(folder + L"store.fdb") || isPresent(folder + L"base.fdb")) renameFiles(folder, L"fdb", L"bck");
  removeFiles(folder, 1);
}

// Looks under the client's profile name, as migrate did when it set the mark. Without a key path
// there is nothing to delete and no error is raised.
void CAppServer::MigrationThread::deleteMark() {
  std::wstring key;
  if (SUCCEEDED(VeskRegistryUtils::getSectionKeyPath(clientProfileName_, kMarkService, false, key)))
    deleteRegistryValue(HKEY_CURRENT_USER, key, kMark);
}

void CAppServer::MigrationThread::restartClient() {
  // An empty path, which a null program also became, means there is nothing to restart.
  if (clientProgram_.empty()) return;
  std::vector<std::wstring> arguments;
  if (restartWithProfile_) arguments = {L"/profile", clientProfileName_};
  std::unique_ptr<ProcessLauncher::Process> process;
  if (const DWORD error = ProcessLauncher::instance().start(clientProgram_, arguments, process);
      error != ERROR_SUCCESS) {
    logLine(logSeverity::error, __LINE__, "CAppServer::MigrationThread::restartClient",
            safeFormat(L"Cannot re-start client %S", clientProgram_), HRESULT_FROM_WIN32(error));
  }
}

// Callers pass their own line and function, so the entry points to them and not to this helper.
void CAppServer::MigrationThread::logLine(int severity, int line, const char* function, const std::wstring& text,
                                          HRESULT hr) {
  if (logger_ && logger_->isEnabled(severity, kFacility))
    logger_->log(severity, kFacility, kSource, line, function, text, hr);
}
