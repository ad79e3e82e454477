// CAppServer: the compaction of a profile's store databases, one file per
// compactNextStore, by a backup and a restore through the engine's service manager and
// the replace of the file by its restored copy (CompactState.h).

#include <boost/make_shared.hpp>
#include <mutex>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ModuleHelpers.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbFilesUtils.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/CompactState.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/ProfileNameCheck.h"
#include "platform/com/Bstr.h"
#include "platform/files/FileReplace.h"
#include "platform/files/Files.h"
#include "platform/kernel/Handle.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/AttachedFiles.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IService.h"

namespace {

// Runs a compaction as a session that spans several calls. AS_beginCompaction collects the paths
// of the store files that exist into one shared CompactState, AS_compactNextStore hands out one
// path per call to compactStore, and AS_endCompaction drops the state. Progress and cancel calls
// may come from other threads meanwhile: compactionMutex_ guards the pointer and the file index,
// compactionTextMutex_ the status text, and neither is held across a whole backup or restore.
// compactStore writes to temporary files and touches the store itself in its last step, so a
// failed or cancelled run leaves the store in place.
constexpr const char* kSource = "CAppServer";
// compactNextStore's answer for a compaction cancelled while the file was compacted.
constexpr HRESULT kCancelled = 0x00040290;
constexpr const wchar_t* kOptimizingText = L"Optimizing database...";
constexpr const wchar_t* kReplacingText = L"Replacing database file...";

// Returns a new BSTR that the receiver has to free with SysFreeString. The length is passed
// explicitly, so the copy does not depend on a terminator.
BSTR allocText(const std::wstring& text) {
  const std::u16string utf16 = utf::wideToUtf16(text);
  return SysAllocStringLen(utf16.data(), static_cast<UINT>(utf16.size()));
}

// The engine would make the backup readable by everyone: it writes over a file made
// the user's alone beforehand.
void createPrivateFile(const std::wstring& path) {
  // CREATE_NEW fails when the path exists, so an existing file is neither truncated nor reused. A
  // failure is not reported here; compactStore goes on to the backup either way.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

// Answers S_OK for a new compaction and S_FALSE when one is already open. The open one stays as it
// is, including its position in the file list.
HRESULT CAppServer::AS_beginCompaction(_ServerConfiguration* configuration, long* storeCount) {
  constexpr const char* function = "CAppServer::AS_beginCompaction";
  try {
    if (configuration == nullptr || storeCount == nullptr)
      ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"Missing parameter");
    *storeCount = 0;
    DbUtilities::registerFirebirdPath(logger_);
    const std::wstring profile = checkedProfileName(configuration->profileName, function);
    const auto service = static_cast<ULONG>(configuration->serviceNumber);

    std::vector<StoreFileEntry> stores;
    DbFilesUtils::listStores(profile, service, true, nullptr, stores);
    auto state = boost::make_shared<CompactState>(profile, service);
    state->statusText = kOptimizingText;
    for (const StoreFileEntry& store : stores) {
      const std::wstring path =
          DbUtilities::getDatabasePathFromProfileName(0, profile, service, false, store.guid.toWString());
      // A store can be listed while its file is gone. It is left out here, so the count given to
      // the caller is the number of files compactNextStore will hand out.
      if (!path.empty() && fileExists(path)) state->files.push_back(path);
    }
    *storeCount = static_cast<long>(state->files.size());

    {
      // The list is built before the lock is taken, so progress calls do not wait for the database
      // work. The price is that a rejected call has done that work for nothing and has already set
      // storeCount.
      const std::lock_guard guard(compactionMutex_);
      if (compaction_) {
        if (logger_->isEnabled(logSeverity::warning, logFacility::database))
          logger_->log(logSeverity::warning, logFacility::database, kSource, __LINE__, function,
                       L"beginCompaction: compaction already in progress, rejecting", S_OK);
        return S_FALSE;
      }
      compaction_ = state;
    }
    logLine(logSeverity::debug, __LINE__, function,
            safeFormat(L"beginCompaction: %d stores found for profile %s", *storeCount, profile));
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// Answers S_FALSE with a null name when no compaction is open or the list is used up. Otherwise
// storeFile names the file taken, also when its compaction failed or was cancelled, so the caller
// can tell which one the result belongs to.
HRESULT CAppServer::AS_compactNextStore(BSTR* storeFile) {
  constexpr const char* function = "CAppServer::AS_compactNextStore";
  try {
    if (storeFile == nullptr) ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"Missing storeName");
    *storeFile = nullptr;
    boost::shared_ptr<CompactState> state;
    std::wstring file;
    {
      const std::lock_guard guard(compactionMutex_);
      if (!compaction_ || compaction_->next >= compaction_->files.size()) return S_FALSE;
      // The copied pointer keeps the state alive should AS_endCompaction reset compaction_ while
      // this file is being compacted.
      state = compaction_;
      // The index advances under the lock, so two calls at once get different files. It advances
      // before the work is done: a file that fails is not offered again in this compaction.
      file = state->files[state->next++];
    }
    // Runs without compactionMutex_, as it may take long and progress and cancel calls need that
    // lock.
    const HRESULT result = compactStore(*state, file);
    *storeFile = allocText(file);
    return result;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// Compacts one file and turns exceptions from the engine into E_FAIL, so that one bad store does
// not keep the caller from asking for the next.
HRESULT CAppServer::compactStore(CompactState& state, const std::wstring& file) {
  constexpr const char* function = "CAppServer::compactStore";
  const std::wstring backup = compactFiles::backupOf(file);
  const std::wstring restored = compactFiles::restoredOf(file);
  const std::string database = utf::wideToUtf8(file);
  // Clears what an earlier run may have left: createPrivateFile could not make its file over an
  // old backup.
  compactFiles::removeTemporaries(file);

  HRESULT result = E_FAIL;
  try {
    // Whatever a live group or an attachment writes after the backup would be lost by
    // the replace: such a store is left alone.
    GlobalObject* global = GlobalObject::instance();
    if ((global != nullptr && global->findConnectionGroup(state.profileName, static_cast<LONG>(state.serviceNumber))) ||
        SqlClient::IsDatabaseFileInUse(database)) {
      if (logger_->isEnabled(logSeverity::warning, logFacility::database))
        logger_->log(logSeverity::warning, logFacility::database, kSource, __LINE__, function,
                     safeFormat(L"compactNextStore: %s is in use, not compacted", file), S_OK);
      return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    }

    const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
    const SqlClient::IServicePtr service = SqlClient::ServiceFactory("", login.user, login.password);
    service->Connect();

    state.progress = 0;
    state.setStatus(compactionTextMutex_, kOptimizingText);
    createPrivateFile(backup);
    service->Backup(database, utf::wideToUtf8(backup),
                    SqlClient::BackupRestoreFlag::Verbose | SqlClient::BackupRestoreFlag::NonTransportable);
    const int lines = state.followOutput(*service, compactionTextMutex_, kOptimizingText, 0, 50, 49);
    // The backup's line count becomes the estimate for the restore that follows and for the next
    // file's backup. A count of zero would be no usable estimate, hence the fallback.
    state.expectedLines = lines > 0 ? lines : CompactState::kInitialExpectedLines;
    // Nothing in the session clears the cancel flag, so after a cancel the later files end here
    // too, each with kCancelled.
    if (state.cancelled()) {
      service->Disconnect();
      compactFiles::removeTemporaries(file);
      return kCancelled;
    }
    // What the backup holds; the file is replaced only as it is now.
    vesk::files::FileState backedUp;
    const DWORD stateError = vesk::files::getFileState(file, backedUp);

    // The backup fills 0 to 49 percent and the restore 50 to 99, so the number does not fall back
    // between the two phases.
    state.progress = 50;
    state.setStatus(compactionTextMutex_, kOptimizingText);
    service->Restore(utf::wideToUtf8(backup), utf::wideToUtf8(restored), 0,
                     SqlClient::BackupRestoreFlag::Verbose | SqlClient::BackupRestoreFlag::Replace);
    state.followOutput(*service, compactionTextMutex_, kOptimizingText, 50, 50, 99);
    // The service is detached before the restored copy is moved over the store.
    service->Disconnect();
    if (state.cancelled()) {
      compactFiles::removeTemporaries(file);
      return kCancelled;
    }

    state.progress = 99;
    state.setStatus(compactionTextMutex_, kReplacingText);
    // Without a known state there is nothing to compare the store with, so a failed getFileState
    // takes the place of the replace and its error is reported in the same way.
    const DWORD error = stateError != ERROR_SUCCESS ? stateError : vesk::files::replaceFile(file, restored, &backedUp);
    if (error == ERROR_SUCCESS) {
      // 100 is set only once the replace has succeeded; after a failure the value stays at 99
      // until the next file starts.
      state.progress = 100;
      logLine(logSeverity::debug, __LINE__, function, safeFormat(L"compactNextStore: compacted %s", file));
      result = S_OK;
    } else {
      result = HRESULT_FROM_WIN32(error);
      if (logger_->isEnabled(logSeverity::warning, logFacility::database))
        logger_->log(logSeverity::warning, logFacility::database, kSource, __LINE__, function,
                     safeFormat(L"compactNextStore: ReplaceFile failed for %s (err=%u)", file, error), S_OK);
    }
  } catch (const std::exception& error) {
    if (logger_->isEnabled(logSeverity::warning, logFacility::database))
      logger_->log(logSeverity::warning, logFacility::database, kSource, __LINE__, function,
                   safeFormat(L"compactNextStore: failed for %s: %S", file, error.what()), S_OK);
    result = E_FAIL;
  }
  // Reached after success, a failed replace and an exception alike; the cancelled paths above
  // clean up for themselves.
  compactFiles::removeTemporaries(file);
  return result;
}

HRESULT CAppServer::AS_getCompactionProgress(long* percent, BSTR* statusText) {
  if (percent == nullptr || statusText == nullptr) return E_INVALIDARG;
  *percent = 0;
  *statusText = nullptr;
  // Lock order is compactionMutex_ first, then the text mutex inside status(). Without an open
  // compaction the caller gets 0 and a null text, with S_OK.
  const std::lock_guard guard(compactionMutex_);
  if (!compaction_) return S_OK;
  *percent = compaction_->progress.load();
  const std::wstring text = compaction_->status(compactionTextMutex_);
  if (!text.empty()) *statusText = allocText(text);
  return S_OK;
}

HRESULT CAppServer::AS_cancelCompaction() {
  const std::lock_guard guard(compactionMutex_);
  // Only sets a flag and returns at once; compactStore looks at it after the backup and after the
  // restore. Once the replace has begun a cancel no longer stops that file.
  if (compaction_) compaction_->cancel = 1;
  return S_OK;
}

HRESULT CAppServer::AS_endCompaction() {
  const std::lock_guard guard(compactionMutex_);
  if (!compaction_) return S_OK;
  // Goes through the whole list, including files that were not handed out; ending without an open
  // compaction is no error.
  for (const std::wstring& file : compaction_->files) compactFiles::removeTemporaries(file);
  compaction_.reset();
  return S_OK;
}
