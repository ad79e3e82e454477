/*
 * Serves the clients' calls on the backend: a public method hops to another thread and runs its
 * AS_ counterpart there, which does the work and turns exceptions into results. Failures pass
 * through one handler that also fills the error reporter, from which getError answers later.
 * Connection groups, the connection lock and the migration mark belong to the process-wide
 * GlobalObject, so separate servers share them. Connecting is a loop under that lock: try, and if
 * the cache needs migration and the client allows it, remove the cache and try once more.
 */
#include "dbserver/server/CAppServer.h"

#include <atomic>
#include <mutex>

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/ThreadHop.h"
#include "config/DataDirs/DataDirectories.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbFilesUtils.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/server/CAppConnection.h"
#include "dbserver/server/CDefaultLogProxy.h"
#include "dbserver/server/CSynchronizatorWrapper.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/ProfileNameCheck.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Time.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

constexpr const char* kSource = "CAppServer";

// Raises E_UNEXPECTED instead of returning null, so callers can use the reference at once. The
// function name is passed in so that the error names the method that needed the process state.
GlobalObject& globalObject(const char* function) {
  GlobalObject* global = GlobalObject::instance();
  if (global == nullptr) ErrorLocation{kSource, __LINE__, function}.raise(E_UNEXPECTED, L"No process state");
  return *global;
}

std::wstring textOf(const char16_t* text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

}  // namespace

// The flag belongs to the process and not to a server, so the first caller decides which logger
// gets the line. A call with a null logger counts as done too, while an exception leaves the flag
// unset and the next caller tries again.
void logCacheRootOnce(const boost::shared_ptr<ILogger>& logger) {
  static std::once_flag logged;
  std::call_once(logged, [&logger] {
    if (!logger) return;
    // Three outcomes: a failure is logged as an error, S_OK logs nothing, and another success code
    // logs the custom root.
    const HRESULT hr = isNonDefaultCacheRoot();
    if (FAILED(hr)) {
      logger->log(logSeverity::error, logFacility::database, kSource, __LINE__, "CAppServer::logCacheRootOnce",
                  L"Can't get path for databases.", hr);
      return;
    }
    if (hr != S_OK) {
      std::wstring root;
      getProfileDataDir(root, std::wstring(), 0, false);
      logger->log(logSeverity::debug, logFacility::database, kSource, __LINE__, "CAppServer::logCacheRootOnce",
                  safeFormat(L"Custom path used for databases: %s", root), S_OK);
    }
  });
}

// ---- The private logger

CAppServer::PrivateLogger::PrivateLogger() {
  // A server can be made without a log: when there is no process state or getLog fails, binding is
  // skipped and construction still succeeds.
  GlobalObject* global = GlobalObject::instance();
  if (global != nullptr && SUCCEEDED(global->getLog(&sharedLog_))) setLog(sharedLog_);
}

// Gives back the reference taken in the constructor. While the process state exists this goes
// through releaseLog, the counterpart of getLog; once it is gone, a plain Release is all that
// remains.
CAppServer::PrivateLogger::~PrivateLogger() {
  if (sharedLog_ == nullptr) return;
  if (GlobalObject* global = GlobalObject::instance()) {
    global->releaseLog(&sharedLog_);
  } else {
    std::exchange(sharedLog_, nullptr)->Release();
  }
}

// ---- Lifetime

HRESULT CAppServer::createClassObject(ComPtr<IClassFactory>& out) noexcept {
  return ComClassFactory<CAppServer>::create(out);
}

CAppServer::CAppServer() {
  try {
    // The logger is held through its interface, so the rest of the class does not depend on
    // PrivateLogger. Lack of memory becomes an HResultException, the error type that carries a COM
    // result.
    logger_ = boost::make_shared<PrivateLogger>();
  } catch (const std::bad_alloc&) {
    ErrorLocation{kSource, __LINE__, "CAppServer::CAppServer"}.raise(E_OUTOFMEMORY);
  }
}

// Makes the three inner objects that the interface map hands out for IMarshal, IExternalConnection
// and ILog. They get this object's controlling unknown and so share its identity. The first
// failure ends construction and leaves the later pointers null.
HRESULT CAppServer::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<false>::create(controllingUnknown(), externalConnection_.put());
  if (FAILED(hr)) return hr;
  return CDefaultLogProxy::create(controllingUnknown(), logProxy_);
}

// Released in the reverse order of FinalConstruct. Pointers that a failed construction left null
// are simply passed over.
void CAppServer::FinalRelease() {
  logProxy_.reset();
  externalConnection_.reset();
  marshaler_.reset();
}

// ---- Entry points

HRESULT CAppServer::connect(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                            IAppConnection** connection) {
  // Arguments are handed on unchecked here and below; the AS_ methods test the pointers, so that a
  // bad argument is logged and reported like other errors.
  return threadHop(this, &CAppServer::AS_connect, configuration, kind, flags, connection);
}
HRESULT CAppServer::create(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                           IAppConnection** connection) {
  return threadHop(this, &CAppServer::AS_create, configuration, kind, flags, connection);
}
HRESULT CAppServer::append(_ServerConfiguration* configuration, _ConnectionType kind, IAppConnection** connection) {
  return threadHop(this, &CAppServer::AS_append, configuration, kind, connection);
}
HRESULT CAppServer::migrate(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                            const wchar_t* caption) {
  return threadHop(this, &CAppServer::AS_migrate, configuration, clientPath, clientProcessId, caption);
}
HRESULT CAppServer::remove(const wchar_t* profileName, ULONG serviceNumber, BOOL noteSynchronization) {
  return threadHop(this, &CAppServer::AS_remove, profileName, serviceNumber, noteSynchronization);
}
HRESULT CAppServer::getSynchronizator(_ServerConfiguration* configuration, int standalone,
                                      ISynchronizator** synchronizator) {
  return threadHop(this, &CAppServer::AS_getSynchronizator, configuration, standalone, synchronizator);
}
HRESULT CAppServer::getError(HRESULT hr, _DbError** error) {
  return threadHop(this, &CAppServer::AS_getError, hr, error);
}
HRESULT CAppServer::reinitializeConnectionPools() {
  return threadHop(this, &CAppServer::AS_reinitializeConnectionPools);
}
HRESULT CAppServer::setCleanupPeriod(ULONG milliseconds) {
  return threadHop(this, &CAppServer::AS_setCleanupPeriod, milliseconds);
}
HRESULT CAppServer::resetNotificationSwitch() { return threadHop(this, &CAppServer::AS_resetNotificationSwitch); }
HRESULT CAppServer::setClientProcessId(ULONG processId, ULONGLONG processHandle, BOOL watch) {
  return threadHop(this, &CAppServer::AS_setClientProcessId, processId, processHandle, watch);
}
HRESULT CAppServer::getProcessId(ULONG* processId) { return threadHop(this, &CAppServer::AS_getProcessId, processId); }
HRESULT CAppServer::getLog(ILog** log) { return threadHop(this, &CAppServer::AS_getLog, log); }
HRESULT CAppServer::profileIsSynchronized(const wchar_t* profileName, ULONG serviceNumber, GUID* leftOut) {
  return threadHop(this, &CAppServer::AS_profileIsSynchronized, profileName, serviceNumber, leftOut);
}
HRESULT CAppServer::beginCompaction(_ServerConfiguration* configuration, long* storeCount) {
  return threadHop(this, &CAppServer::AS_beginCompaction, configuration, storeCount);
}
HRESULT CAppServer::compactNextStore(BSTR* storeFile) {
  return threadHop(this, &CAppServer::AS_compactNextStore, storeFile);
}
HRESULT CAppServer::getCompactionProgress(long* percent, BSTR* statusText) {
  return threadHop(this, &CAppServer::AS_getCompactionProgress, percent, statusText);
}
HRESULT CAppServer::cancelCompaction() { return threadHop(this, &CAppServer::AS_cancelCompaction); }
HRESULT CAppServer::endCompaction() { return threadHop(this, &CAppServer::AS_endCompaction); }

// ---- Implementations

HRESULT CAppServer::AS_connect(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                               IAppConnection** connection) {
  try {
    // Keeps a single flag of the client's. A client that passes kCreateCommonDatabase to connect
    // has it masked away, so connecting does not ask for a new database.
    return initConnection(configuration, kind, flags & kRemoveCacheNeedingMigration, connection);
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, "CAppServer::AS_connect");
  }
}

HRESULT CAppServer::AS_create(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                              IAppConnection** connection) {
  // The flags a client may choose when creating. kCreateCommonDatabase is added in any case: a
  // client that passes just kUseDatabaseTemplate ends up with both.
  constexpr ULONG passed = kExistingCacheAllowed | kRemoveCacheNeedingMigration | kUseDatabaseTemplate;
  try {
    return initConnection(configuration, kind, (flags & passed) | kCreateCommonDatabase, connection);
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, "CAppServer::AS_create");
  }
}

HRESULT CAppServer::AS_append(_ServerConfiguration* configuration, _ConnectionType kind, IAppConnection** connection) {
  constexpr const char* function = "CAppServer::AS_append";
  try {
    // Appending does not go through initConnection: it takes no connection lock here, does not
    // check for a running migration and never removes a cache to try again.
    logCacheRootOnce(logger_);
    if (connection == nullptr)
      ErrorLocation{kSource, __LINE__, function}.raise(E_POINTER, L"newConnection pointer is NULL");
    ComPtr<IAppConnection> made;
    if (const HRESULT hr = CAppConnection::create(made); FAILED(hr))
      ErrorLocation{kSource, __LINE__, function}.raise(hr);
    CAppConnection::implementation(made.get())->initAsAppended(this, configuration, kind);
    // The caller gets a reference of its own, while made drops the first one on return. The out
    // pointer is written after the last step that can fail, so an error leaves it untouched.
    ComPtr<IAppConnection> answer;
    if (const HRESULT hr = made->QueryInterface(IID_IAppConnection, answer.putVoid()); FAILED(hr)) {
      ErrorLocation{kSource, __LINE__, function}.raise(hr);
    }
    *connection = answer.detach();
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppServer::AS_remove(const wchar_t* profileName, ULONG serviceNumber, BOOL noteSynchronization) {
  constexpr const char* function = "CAppServer::AS_remove";
  // Declared outside the try block because the handler below must know whether a group was marked.
  boost::shared_ptr<ConnectionGroup> marked;
  try {
    if (profileName == nullptr) ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"Empty profileName");
    const std::wstring name = checkedProfileName(profileName, function);
    DbUtilities::registerFirebirdPath(logger_);
    // Marking comes before the removal, so that an open group is already committed to deleting the
    // files if they turn out to be in use. Failing to find or mark a group is no reason to stop:
    // the files are then removed as if no group were open.
    try {
      marked = globalObject(function).findConnectionGroup(name, static_cast<LONG>(serviceNumber));
      if (marked) marked->setRemoveFilesOnClose(true, noteSynchronization != FALSE);
    } catch (const std::exception&) {
      marked.reset();
    }
    DbFilesUtils::removeProfileFiles(name, serviceNumber, logger_, false, {});
    // The files are gone, so the mark is taken back; otherwise the group would remove the
    // profile's files again when it closes.
    if (marked) marked->setRemoveFilesOnClose(false, false);
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr = handleException(error, __LINE__, function);
    // Files in use are the one failure that keeps the mark. With an open group the client sees
    // 0x80070020 and can expect the removal later; without one nobody will finish the work, and
    // the answer is a plain E_FAIL.
    if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
      // The marked group removes the files when it closes.
      return marked ? hr : E_FAIL;
    }
    if (marked) {
      // Unmarking can raise as well, and an exception must not leave a COM method. It is handled
      // here, and the client still gets the result of the first failure.
      try {
        marked->setRemoveFilesOnClose(false, false);
      } catch (const std::exception& unmark) {
        handleException(unmark, __LINE__, function);
      }
    }
    return hr;
  }
}

HRESULT CAppServer::AS_getSynchronizator(_ServerConfiguration* configuration, int standalone,
                                         ISynchronizator** synchronizator) {
  constexpr const char* function = "CAppServer::AS_getSynchronizator";
  try {
    // A client that does not ask for a standalone one shares the synchronizator of the profile's
    // open group. Without a configuration there is no profile to look up, so that case goes
    // straight on to the server's own.
    if (standalone == 0 && configuration != nullptr) {
      const std::wstring name = checkedProfileName(configuration->profileName, function);
      if (const auto group = globalObject(function).findConnectionGroup(name, configuration->serviceNumber)) {
        // The cast relies on every COM interface pointer also being a valid IUnknown pointer. What
        // the group stores there has to be an ISynchronizator pointer, since the caller uses it as
        // one.
        const HRESULT hr = group->getSynchronizator(static_cast<IAppServer*>(this), 0, false,
                                                    reinterpret_cast<IUnknown**>(synchronizator));
        // Only a closing group leads on to a synchronizator of the server's own. Other failures
        // are the answer, so a real error is not hidden behind a second synchronizator.
        if (hr != VESK_E_CLOSING) return hr;
      }
    }
    ComPtr<ILog> log;
    if (const HRESULT hr = AS_getLog(log.put()); FAILED(hr)) return hr;
    // No connection is passed, so the wrapper works from the configuration and the log. The mode
    // is 2 when the client asked for standalone and 0 when there was no usable group.
    return createSynchronizatorWrapper(configuration, nullptr, log.get(), standalone != 0 ? 2 : 0, synchronizator);
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// Answers from what handleException recorded for earlier failures of this server. Errors of
// another server object are kept in that object's own reporter.
HRESULT CAppServer::AS_getError(HRESULT hr, _DbError** error) { return errorReporter_.getLastError(hr, error); }

HRESULT CAppServer::AS_reinitializeConnectionPools() {
  try {
    globalObject("CAppServer::AS_reinitializeConnectionPools").reinitializeConnectionPools();
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, "CAppServer::AS_reinitializeConnectionPools");
  }
}

HRESULT CAppServer::AS_setCleanupPeriod(ULONG milliseconds) {
  try {
    globalObject("CAppServer::AS_setCleanupPeriod").setCleanupPeriod(milliseconds);
    // A period under one second also switches the database cache off: 999 does, 1000 does not.
    // This method never passes false, so a longer period set later leaves the cache disabled.
    if (milliseconds < 1000) DbCache::setCacheDisabled(true);
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, "CAppServer::AS_setCleanupPeriod");
  }
}

// Accepted for the sake of the interface; it changes nothing and cannot fail.
HRESULT CAppServer::AS_resetNotificationSwitch() { return S_OK; }

// A client gives the handle of its own process duplicated into this one; no privilege is
// raised to open a client by its id, so a client without a handle is opened (or refused)
// with the server's ordinary rights.
HRESULT CAppServer::AS_setClientProcessId(ULONG processId, ULONGLONG processHandle, BOOL watch) {
  constexpr const char* function = "CAppServer::AS_setClientProcessId";
  try {
    ComPtr<IClientManip> manip;
    // The list of clients is kept by the external connection object, reached through its second
    // interface. Without it no client can be recorded, and nothing else is attempted.
    if (!externalConnection_ || FAILED(externalConnection_->QueryInterface(IID_IClientManip, manip.putVoid()))) {
      return E_FAIL;
    }
    // The handle arrives as a 64-bit number so that the interface is the same for 32-bit and
    // 64-bit processes; the step through uintptr_t brings it to pointer size first.
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(processHandle));
    if (const HRESULT hr = manip->addClient(processId, handle); FAILED(hr)) {
      logLine(logSeverity::error, __LINE__, function, L"Can't add client.", hr);
      return hr;
    }
    if (!watch) return S_OK;
    // The watcher gets a handle of its own, so closing one does not affect the other. SYNCHRONIZE
    // is the sole right asked for, which is enough to wait for the process to end. If there is no
    // handle or the copy fails, null is passed and the registration has just the process id to go
    // by.
    HANDLE duplicate = nullptr;
    if (handle != nullptr &&
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, SYNCHRONIZE, FALSE, 0)) {
      duplicate = nullptr;
    }
    return registerClientProcess(processId, duplicate, true);
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// The id is that of the process this server runs in, not the client's; the thread hop does not
// leave the process.
HRESULT CAppServer::AS_getProcessId(ULONG* processId) {
  if (processId == nullptr) {
    logLine(logSeverity::error, __LINE__, "CAppServer::AS_getProcessId", L"Missing processId parameter", E_INVALIDARG);
    return E_INVALIDARG;
  }
  *processId = GetCurrentProcessId();
  return S_OK;
}

HRESULT CAppServer::AS_getLog(ILog** log) {
  if (log == nullptr) return E_POINTER;
  // Asks the server itself, whose interface map answers ILog with the log proxy. The proxy counts
  // references on the server, so a client that holds on to the log also keeps the server alive.
  return QueryInterface(IID_ILog, reinterpret_cast<void**>(log));
}

// Yes is S_OK and no is S_FALSE. Both are success codes, so a caller must compare the result and
// not just test it for failure.
HRESULT CAppServer::AS_profileIsSynchronized(const wchar_t* profileName, ULONG serviceNumber, GUID* leftOut) {
  constexpr const char* function = "CAppServer::AS_profileIsSynchronized";
  try {
    if (profileName == nullptr || *profileName == 0) {
      ErrorLocation{kSource, __LINE__, function}.raise(E_INVALIDARG, L"profileName is empty");
    }
    const std::wstring name = checkedProfileName(profileName, function);
    std::vector<StoreFileEntry> stores;
    DbFilesUtils::listStores(name, serviceNumber, true, nullptr, stores);
    if (leftOut != nullptr) {
      // The store's entry by its namespace, which names its file.
      const Guid store(*leftOut);
      // The listing does the matching of the given id, and its result is then subtracted from the
      // full list by file id. With stores A, B and C and an id that matches B, A and C are
      // checked. An id that matches nothing leaves the list as it was.
      std::vector<StoreFileEntry> skipped;
      DbFilesUtils::listStores(name, serviceNumber, true, &store, skipped);
      std::erase_if(stores, [&skipped](const StoreFileEntry& entry) {
        return std::any_of(skipped.begin(), skipped.end(),
                           [&entry](const StoreFileEntry& skip) { return skip.guid == entry.guid; });
      });
    }
    return DbFilesUtils::areAllStoresSynchronized(name, serviceNumber, stores) ? S_OK : S_FALSE;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// ---- Connecting

HRESULT CAppServer::initConnection(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                                   IAppConnection** out) {
  constexpr const char* function = "CAppServer::initConnection";
  GlobalObject& global = globalObject(function);
  // Held until the method returns, including the removal of an old cache and the pauses between
  // its attempts. No other client can then open the profile between the removal and the second
  // try.
  const CLockGuard connecting(global.getConnectionLock());
  // A cache that needs migration is removed at most once: when the fresh connection
  // still finds one, the answer is that a migration is required.
  bool removed = false;
  // Runs twice at most. If the first try needs migration and the removal works, removed becomes
  // true and the second round returns whatever it gets, even when that is again
  // VESK_E_REQUIRED_MIGRATION.
  for (;;) {
    global.getPerformanceMonitor().start(logger_);
    if (global.testAndSetMigrationRunning(false)) {
      ErrorLocation{kSource, __LINE__, function}.raise(VESK_E_RUNNING_MIGRATION, L"Database migration is running");
    }
    logCacheRootOnce(logger_);
    // Checked before an attempt is made, because connectOnce writes through the pointer without
    // looking at it.
    if (out == nullptr) ErrorLocation{kSource, __LINE__, function}.raise(E_POINTER, L"newConnection pointer is NULL");

    const HRESULT result = connectOnce(configuration, kind, flags, out);
    if (result != VESK_E_REQUIRED_MIGRATION) return result;

    const std::wstring profile = textOf(configuration->profileName);
    // Deleting the cache needs the client's consent through this flag. Without it the result goes
    // back and the files stay, so the client can still call migrate.
    if ((flags & kRemoveCacheNeedingMigration) == 0) {
      logLine(logSeverity::debug, __LINE__, function, safeFormat(L"Profile %s requires migration", profile));
      return result;
    }
    if (removed) return result;
    logLine(logSeverity::debug, __LINE__, function,
            safeFormat(L"Profile %s requires migration and migration can't be performed - deleting old database files",
                       profile));
    // A cache that could not be removed would give the same answer again, so the loop ends with
    // the migration result.
    if (!removeForMigration(profile, static_cast<ULONG>(configuration->serviceNumber))) return result;
    removed = true;
  }
}

HRESULT CAppServer::connectOnce(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                                IAppConnection** out) {
  constexpr const char* function = "CAppServer::initConnection";
  ComPtr<IAppConnection> made;
  if (const HRESULT hr = CAppConnection::create(made); FAILED(hr)) ErrorLocation{kSource, __LINE__, function}.raise(hr);
  try {
    // The result is kept until the end and returned together with the connection, so a success
    // code other than S_OK still reaches the client.
    const HRESULT result = CAppConnection::implementation(made.get())->init(this, configuration, kind, flags);
    ComPtr<IAppConnection> answer;
    if (const HRESULT hr = made->QueryInterface(IID_IAppConnection, answer.putVoid()); FAILED(hr)) {
      ErrorLocation{kSource, __LINE__, function}.raise(hr);
    }
    *out = answer.detach();
    return result;
  } catch (const HResultException& error) {
    // Needing migration is an expected outcome, which initConnection handles as a plain value;
    // other errors go on to AS_connect or AS_create. Leaving the function also drops made, so the
    // failed connection is no longer held here when the files are removed.
    if (error.getHResult() != VESK_E_REQUIRED_MIGRATION) throw;
    return VESK_E_REQUIRED_MIGRATION;
  }
}

bool CAppServer::removeForMigration(const std::wstring& profileName, ULONG serviceNumber) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    // The first attempt runs at once and the other four wait 500 ms each, so a cache that stays in
    // use costs two seconds of pauses. The time lets whoever still has the files open finish with
    // them.
    if (attempt > 0) Sleep(kRemoveRetryPauseMs);
    // Goes through the public entry point, so failures come back as results and not as exceptions.
    // AS_remove does not take the connection lock, which the caller is holding at this point.
    if (SUCCEEDED(remove(profileName.c_str(), serviceNumber, TRUE))) return true;
  }
  return false;
}

// ---- Helpers

HRESULT CAppServer::handleException(const std::exception& error, int line, const char* function) noexcept {
  // Called from the catch blocks, hence noexcept. It passes on the server's logger and error
  // reporter together with the place of the failure, and the result goes to the client as it is.
  return DbUtilities::handleException(logger_, &errorReporter_, error, kSource, line, function);
}

void CAppServer::logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr) {
  // A missing logger or a disabled severity drops the line silently. Callers have built the text
  // by then, so the check does not spare them the formatting.
  if (logger_ && logger_->isEnabled(severity, logFacility::database)) {
    logger_->log(severity, logFacility::database, kSource, line, function, text, hr);
  }
}
