/*
 * Implements one client's connection to a mail profile as a COM object. init makes or finds the
 * profile's shared ConnectionGroup, initAsAppended only finds one, and both fill the parameters
 * before joining it. Client calls enter through thin methods that go through threadHop to an AS_
 * method, which takes its answer from the group, the global object or the connection's own parts.
 * Inside, failures travel as exceptions; guarded turns them into HRESULTs and hands them to the
 * error reporter that getLastError reads. The group is counted once per connection, and the
 * destructor gives that count back.
 */
#include "dbserver/server/CAppConnection.h"

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/ThreadHop.h"
#include "config/Log/Logger.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/namedprops/CDbNamedPropsManager.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/ProfileNameCheck.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

constexpr const char* kSource = "CAppConnection";

// Never returns, so code after a failed check may rely on the check: globalObject and group
// dereference their pointers right after it.
[[noreturn]] void raise(int line, const char* function, HRESULT hr, const wchar_t* text = nullptr) {
  ErrorLocation{kSource, line, function}.raise(hr, text);
}

// Tests with FAILED, so success codes other than S_OK pass. init depends on this: it looks at the
// warning in its result after this check.
void raiseIfFailed(int line, const char* function, HRESULT hr, const wchar_t* text = nullptr) {
  if (FAILED(hr)) raise(line, function, hr, text);
}

// For callers that cannot do without the process state. The performance counters ask
// GlobalObject::instance() themselves and skip the counting when it is null.
GlobalObject& globalObject(const char* function) {
  GlobalObject* global = GlobalObject::instance();
  if (global == nullptr) raise(__LINE__, function, E_UNEXPECTED, L"No process state");
  return *global;
}

// A null text becomes an empty one, so a record without a client profile name compares equal to a
// connection that has none.
std::wstring textOf(const char16_t* text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

// Equal when both texts have the same length and lstrcmpiW finds them equal.
bool sameProfileName(const std::wstring& a, const std::wstring& b) {
  // The comparison ignores case, so "Home" and "HOME" are the same profile name. The size test
  // comes first because a linguistic comparison can call texts of different length equal.
  return a.size() == b.size() && lstrcmpiW(utf::wideToUtf16(a).c_str(), utf::wideToUtf16(b).c_str()) == 0;
}

}  // namespace

// Boundary between the exceptions used inside and the HRESULTs a COM caller expects. The body may
// return a code directly, which skips the error reporter, or raise, which goes through
// handleException. It must throw only types derived from std::exception: anything else would run
// into noexcept and end the process.
template <class Body>
HRESULT CAppConnection::guarded(int line, const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    return handleException(error, line, function);
  }
}

// ---- Lifetime

HRESULT CAppConnection::create(ComPtr<IAppConnection>& out) noexcept {
  // The new object has no server, profile or group yet. init or initAsAppended must succeed before
  // the methods that need the group can work.
  return ComObject<CAppConnection>::createInstance(IID_IAppConnection, out.putVoid());
}

// Creates the three inner objects as parts of this one: each gets the controlling unknown, so that
// clients see a single COM identity. The free-threaded marshaler lets other apartments of the
// process call the object directly, on their own threads. A failure returns at once, with the
// parts made so far left in their members.
HRESULT CAppConnection::FinalConstruct() {
  IUnknown* outer = controllingUnknown();
  if (outer == nullptr) return E_FAIL;
  HRESULT hr = CoCreateFreeThreadedMarshaler(outer, marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<true>::create(outer, externalConnection_.put());
  if (FAILED(hr)) return hr;
  return CDbNamedPropsManager::create(outer, namedPropsManager_);
}

// Drops the inner objects in the reverse order of their creation. The group is not touched here;
// its client count is given back by the destructor.
void CAppConnection::FinalRelease() {
  namedPropsManager_.reset();
  externalConnection_.reset();
  marshaler_.reset();
}

CAppConnection::~CAppConnection() {
  // counted_ is set only after countClient has returned, so a connection that failed earlier
  // closes nothing, while one that failed later, such as on a wrong profile type, still gives its
  // count back. kind_ must be the value it was counted with.
  if (group_ && counted_) group_->close(kind_);
}

// ---- Creation

void CAppConnection::fillParams(IAppServer* server, const _ServerConfiguration* configuration, LONG kind) {
  constexpr const char* function = "CAppConnection::fillParams";
  if (server == nullptr || configuration == nullptr) raise(__LINE__, function, E_INVALIDARG, L"pointer is NULL");
  // The profile name names the profile's folder: checked before any file is touched.
  const std::wstring profileName = checkedProfileName(configuration->profileName, function);
  // The members are set only after the arguments and the name have passed their checks.
  // profileName_ is the checked name by which the group is found; clientProfileName_ is the
  // client's own name for the profile and may be empty.
  server_ = ComPtr<IAppServer>(server);
  kind_ = kind;
  profileName_ = profileName;
  clientProfileName_ = textOf(configuration->clientProfileName);
  serviceNumber_ = static_cast<ULONG>(configuration->serviceNumber);
  ComPtr<ILog> log;
  // Until joinGroup puts the profile's logger in its place, the connection logs to the server's
  // log, so that a failure to get a group can be logged too.
  raiseIfFailed(__LINE__, function, server_->getLog(log.put()));
  boost::shared_ptr<ILogger> logger;
  raiseIfFailed(__LINE__, function, createLogger(logger, log));
  logger_ = std::move(logger);
}

// Returns the answer of the group's creation, so a success may be VESK_W_DIFFERENT_CONFIG_RUNNING
// instead of S_OK. Failures leave as exceptions, not as return values: the caller has to catch
// them.
HRESULT CAppConnection::init(IAppServer* server, const _ServerConfiguration* configuration, LONG kind, ULONG flags) {
  constexpr const char* function = "CAppConnection::init";
  fillParams(server, configuration, kind);
  boost::shared_ptr<ConnectionGroup> group;
  const HRESULT result = globalObject(function).getOrCreateConnectionGroup(profileName_, configuration, group, logger_);
  raiseIfFailed(__LINE__, function, result);
  // A success code alone is not enough, as the steps below dereference the group.
  if (!group) raise(__LINE__, function, E_FAIL);
  group_ = std::move(group);
  // Counted before the steps that can still fail, and counted_ set straight after: from here on
  // the destructor undoes the count whichever later step raises.
  group_->countClient(kind_);
  counted_ = true;
  // Joining comes before the database is created, so a client with the wrong profile type is
  // refused without leaving a new database behind.
  joinGroup(configuration, function);
  if ((flags & kCreateCommonDatabase) != 0) {
    const HRESULT hr = group_->createCommonDatabase(flags);
    // An existing database is an error unless the caller allowed it. With kCreateCommonDatabase
    // alone, ERROR_ALREADY_EXISTS raises; with kExistingDatabaseAllowed added, init goes on with
    // the database that is there. Other failures raise in both cases.
    const bool allowed = hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) && (flags & kExistingDatabaseAllowed) != 0;
    if (FAILED(hr) && !allowed) raise(__LINE__, function, hr, L"createDatabase failed");
  }
  // joinGroup has already replaced the logger, so this warning goes to the profile's log, not the
  // server's.
  if (result == VESK_W_DIFFERENT_CONFIG_RUNNING && logger_->isEnabled(logSeverity::warning, logFacility::database)) {
    logger_->log(logSeverity::warning, logFacility::database, kSource, __LINE__, function,
                 safeFormat(L"Connecting to profile %s with different configuration", profileName_), S_OK);
  }
  // Comes last, so that a connection refused by one of the checks above never activates the group.
  group_->activate();
  return result;
}

// Joins a group that another connection has already made, looked up by profile name and service
// number. It creates neither a group nor a database: without a match it raises
// MAPI_E_NOT_INITIALIZED. Like init, it reports failures by exception.
void CAppConnection::initAsAppended(IAppServer* server, const _ServerConfiguration* configuration, LONG kind) {
  constexpr const char* function = "CAppConnection::initAsAppended";
  fillParams(server, configuration, kind);
  group_ = globalObject(function).findConnectionGroup(profileName_, static_cast<LONG>(serviceNumber_));
  if (!group_) raise(__LINE__, function, MAPI_E_NOT_INITIALIZED, L"Proper connection group doesn't exists");
  group_->countClient(kind_);
  counted_ = true;
  joinGroup(configuration, function);
  group_->activate();
}

void CAppConnection::joinGroup(const _ServerConfiguration* configuration, const char* function) {
  // The group is shared, so its type was settled by whoever made it; a client that expects another
  // type is turned away before its logger or named properties are tied to the group.
  if (group_->getProfileType() != configuration->profileType) {
    raise(__LINE__, function, E_INVALIDARG, L"You can't connect to profile of different type");
  }
  ComPtr<ILog> profileLog;
  raiseIfFailed(__LINE__, function, group_->getLog(profileLog.put()));
  boost::shared_ptr<ILogger> logger;
  raiseIfFailed(__LINE__, function, createLogger(logger, profileLog));
  logger_ = std::move(logger);
  // This interface id yields the implementation object itself, which is needed for
  // setAppConnection.
  CDbNamedPropsManager* manager = nullptr;
  raiseIfFailed(__LINE__, function,
                namedPropsManager_->QueryInterface(IID_CDbNamedPropsManager, reinterpret_cast<void**>(&manager)));
  // The result is kept and checked only after Release: raising here at once would leak the
  // reference that QueryInterface handed out.
  const HRESULT hr = manager->setAppConnection(this);
  static_cast<IDbNamedPropsManager*>(manager)->Release();
  raiseIfFailed(__LINE__, function, hr);
}

// Access to the group for methods that cannot work without it. getConnectionGroup and getGroupLock
// read the member directly instead and give null before init.
ConnectionGroup& CAppConnection::group(const char* function) const {
  if (!group_) raise(__LINE__, function, E_UNEXPECTED, L"Connection is not initialized");
  return *group_;
}

// ---- Entry points

HRESULT CAppConnection::getConfiguration(_ServerConfiguration** configuration) {
  // This and the entry points that follow hold no logic of their own: they pass their arguments
  // unchanged to the AS_ method of the same name. Checks of pointers and of the connection's state
  // belong there, not here. A new interface method needs both halves.
  return threadHop(this, &CAppConnection::AS_getConfiguration, configuration);
}
HRESULT CAppConnection::setConfiguration(_ServerConfiguration* configuration, int permanent) {
  return threadHop(this, &CAppConnection::AS_setConfiguration, configuration, permanent);
}
HRESULT CAppConnection::putCookie(const wchar_t* name, int value, int overwrite) {
  return threadHop(this, &CAppConnection::AS_putCookie, name, value, overwrite);
}
HRESULT CAppConnection::getCookie(const wchar_t* name, int* value) {
  return threadHop(this, &CAppConnection::AS_getCookie, name, value);
}
HRESULT CAppConnection::createStore(GUID* storeId, GUID* rootFolderId, _StoreTypes type, const wchar_t* owner,
                                    ULONG flags, IDbMsgStore** store) {
  return threadHop(this, &CAppConnection::AS_createStore, storeId, rootFolderId, type, owner, flags, store);
}
HRESULT CAppConnection::deleteStore(GUID storeId) { return threadHop(this, &CAppConnection::AS_deleteStore, storeId); }
HRESULT CAppConnection::openStore(GUID storeId, ULONG openMode, IDbMsgStore** store) {
  return threadHop(this, &CAppConnection::AS_openStore, storeId, openMode, store);
}
HRESULT CAppConnection::openFolder(GUID folderId, GUID storeId, ULONG openMode, IDbFolder** folder) {
  return threadHop(this, &CAppConnection::AS_openFolder, folderId, storeId, openMode, folder);
}
HRESULT CAppConnection::openObject(GUID objectId, GUID storeId, ULONG openMode, IDbMapiProps** object) {
  return threadHop(this, &CAppConnection::AS_openObject, objectId, storeId, openMode, object);
}
HRESULT CAppConnection::getStores(ULONG flags, ULONG* count, GUID** ids) {
  return threadHop(this, &CAppConnection::AS_getStores, flags, count, ids);
}
HRESULT CAppConnection::getNamedPropsManager(IDbNamedPropsManager** manager) {
  return threadHop(this, &CAppConnection::AS_getNamedPropsManager, manager);
}
HRESULT CAppConnection::getLastError(long hr, _DbError** error) {
  return threadHop(this, &CAppConnection::AS_getLastError, hr, error);
}
HRESULT CAppConnection::getDatabaseManager(IDatabaseManager** manager) {
  return threadHop(this, &CAppConnection::AS_getDatabaseManager, manager);
}
HRESULT CAppConnection::getNotificationEngine(IDbNotificationEngine** engine) {
  return threadHop(this, &CAppConnection::AS_getNotificationEngine, engine);
}
HRESULT CAppConnection::getLog(ILog** log) { return threadHop(this, &CAppConnection::AS_getLog, log); }
HRESULT CAppConnection::isSoftConnection() { return threadHop(this, &CAppConnection::AS_isSoftConnection); }
HRESULT CAppConnection::getSynchronizator(int withSyncUi, SyncEngine::ISynchronizator** synchronizator) {
  return threadHop(this, &CAppConnection::AS_getSynchronizator, withSyncUi, synchronizator);
}
HRESULT CAppConnection::getSyncUI(IUnknown** syncUi) { return threadHop(this, &CAppConnection::AS_getSyncUI, syncUi); }
HRESULT CAppConnection::getIdOfMailbox(const wchar_t* mailbox, GUID* storeId) {
  return threadHop(this, &CAppConnection::AS_getIdOfMailbox, mailbox, storeId);
}
HRESULT CAppConnection::getNameOfMailbox(GUID storeId, BSTR* mailbox) {
  return threadHop(this, &CAppConnection::AS_getNameOfMailbox, storeId, mailbox);
}
HRESULT CAppConnection::getProviderIdOfStore(GUID storeId, GUID* providerId) {
  return threadHop(this, &CAppConnection::AS_getProviderIdOfStore, storeId, providerId);
}
HRESULT CAppConnection::getOnlyStoreWithProviderId(GUID providerId, GUID* storeId) {
  return threadHop(this, &CAppConnection::AS_getOnlyStoreWithProviderId, providerId, storeId);
}
HRESULT CAppConnection::limitStores(_StoreLimitType type, GUID storeId, _SPropValueArray* values) {
  return threadHop(this, &CAppConnection::AS_limitStores, type, storeId, values);
}
HRESULT CAppConnection::registerMessageSending(ULONG* id) {
  return threadHop(this, &CAppConnection::AS_registerMessageSending, id);
}
HRESULT CAppConnection::unregisterMessageSending(ULONG id) {
  return threadHop(this, &CAppConnection::AS_unregisterMessageSending, id);
}
HRESULT CAppConnection::isActualMessageSending(ULONG id, ULONG* currentId) {
  return threadHop(this, &CAppConnection::AS_isActualMessageSending, id, currentId);
}
HRESULT CAppConnection::getProfileType(_ProfileType* type) {
  return threadHop(this, &CAppConnection::AS_getProfileType, type);
}
HRESULT CAppConnection::objectIdFromSourceKey(ULONG size, BYTE* sourceKey, GUID* storeId, GUID* objectId,
                                              _ObjectType* type) {
  return threadHop(this, &CAppConnection::AS_objectIdFromSourceKey, size, sourceKey, storeId, objectId, type);
}
HRESULT CAppConnection::savePostponedRequest(GUID storeId, SBinary* messageSid, SBinary* meetingGlobalObjectId,
                                             ULONG seconds) {
  return threadHop(this, &CAppConnection::AS_savePostponedRequest, storeId, messageSid, meetingGlobalObjectId, seconds);
}
HRESULT CAppConnection::findPostponedRequests(GUID storeId, SBinary* meetingGlobalObjectId, SBinaryArray** found) {
  return threadHop(this, &CAppConnection::AS_findPostponedRequests, storeId, meetingGlobalObjectId, found);
}
HRESULT CAppConnection::fallenPostponedMessages(GUID storeId, ULONG seconds, SBinaryArray** found) {
  return threadHop(this, &CAppConnection::AS_fallenPostponedMessages, storeId, seconds, found);
}
HRESULT CAppConnection::removePostponedMessage(GUID storeId, SBinary* messageSid) {
  return threadHop(this, &CAppConnection::AS_removePostponedMessage, storeId, messageSid);
}
HRESULT CAppConnection::findGlobalObjectId(GUID storeId, SBinary* globalObjectId, ULONG* count) {
  return threadHop(this, &CAppConnection::AS_findGlobalObjectId, storeId, globalObjectId, count);
}
HRESULT CAppConnection::getCalendarFolderId(GUID storeId, GUID* folderId) {
  return threadHop(this, &CAppConnection::AS_getCalendarFolderId, storeId, folderId);
}
HRESULT CAppConnection::addPerformanceCount(long value) {
  return threadHop(this, &CAppConnection::AS_addPerformanceCount, value);
}
HRESULT CAppConnection::isFirstCall(GUID storeId) { return threadHop(this, &CAppConnection::AS_isFirstCall, storeId); }
HRESULT CAppConnection::resetFirstCall(GUID storeId) {
  return threadHop(this, &CAppConnection::AS_resetFirstCall, storeId);
}
HRESULT CAppConnection::getVisibleObjectProperty(GUID objectId, GUID storeId, _ObjectType type, SPropTagArray* tags,
                                                 _SPropValueArray** values) {
  return threadHop(this, &CAppConnection::AS_getVisibleObjectProperty, objectId, storeId, type, tags, values);
}
HRESULT CAppConnection::setStoreFlag(GUID storeId, _DbStoreFlags flags) {
  return threadHop(this, &CAppConnection::AS_setStoreFlag, storeId, flags);
}
HRESULT CAppConnection::rebuildIndex() { return threadHop(this, &CAppConnection::AS_rebuildIndex); }

// ---- Implementations of this object

HRESULT CAppConnection::AS_getConfiguration(_ServerConfiguration** configuration) {
  constexpr const char* function = "CAppConnection::AS_getConfiguration";
  return guarded(__LINE__, function, [&] {
    if (configuration == nullptr) raise(__LINE__, function, E_POINTER);
    // The guard owns the copy until detach, which comes after the last step that can raise. On
    // failure the caller's pointer is therefore left unwritten.
    ServerConfigurationGuard copy;
    group(function).getConfiguration(copy);
    _ServerConfiguration* record = copy.record();
    // The group serves several connections, whose clients may know the profile by different names,
    // so the shared name is replaced by this client's own. Names that differ only in case count as
    // the same, and the group's spelling stays.
    if (!sameProfileName(textOf(record->clientProfileName), clientProfileName_)) {
      BSTR own = nullptr;
      // An empty name is stored as a null BSTR, which SysFreeString accepts and textOf reads back
      // as empty.
      if (!clientProfileName_.empty()) {
        const std::u16string text = utf::wideToUtf16(clientProfileName_);
        own = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (own == nullptr) raise(__LINE__, function, E_OUTOFMEMORY);
      }
      // Freed only once the new string exists: if the allocation fails, the record still holds a
      // valid name for its guard to free.
      SysFreeString(record->clientProfileName);
      record->clientProfileName = own;
    }
    // After a setConfiguration that was not permanent, the password is with the global object
    // only, not in the group's configuration, so it has to be added to the copy here.
    raiseIfFailed(__LINE__, function, globalObject(function).restorePassword(record));
    *configuration = copy.detach();
    return S_OK;
  });
}

HRESULT CAppConnection::AS_setConfiguration(_ServerConfiguration* configuration, int permanent) {
  constexpr const char* function = "CAppConnection::AS_setConfiguration";
  return guarded(__LINE__, function, [&] {
    if (configuration == nullptr) return E_POINTER;
    GlobalObject& global = globalObject(function);
    // A permanent change stores the whole configuration in the group and then drops the remembered
    // password. In this order, a failed store leaves the remembered password as it was.
    if (permanent != 0) {
      group(function).setConfiguration(configuration);
      global.forgetPassword(configuration);
      return S_OK;
    }
    // The password stays in this process's memory only; the stored configuration no
    // longer claims to keep one.
    ServerConfigurationGuard stored;
    // Works on the group's own configuration, not the caller's: apart from the password, the
    // values passed in are not stored on this path.
    group(function).getConfiguration(stored);
    // Written back only when the flag is set, so a second call of this kind stores nothing.
    if (stored.record()->keepsPassword != 0) {
      stored.record()->keepsPassword = 0;
      group(function).setConfiguration(stored.record());
    }
    // Remembered last: when the group is missing or the store raises, the process keeps what it
    // had before.
    global.rememberPassword(configuration);
    return S_OK;
  });
}

HRESULT CAppConnection::AS_getNamedPropsManager(IDbNamedPropsManager** manager) {
  if (manager == nullptr) return E_POINTER;
  // The manager is made in FinalConstruct, not by init, so this answer does not need a group.
  // Nothing here raises, hence no guarded.
  if (!namedPropsManager_) return E_UNEXPECTED;
  return namedPropsManager_->QueryInterface(IID_IDbNamedPropsManager, reinterpret_cast<void**>(manager));
}

HRESULT CAppConnection::AS_getLastError(long hr, _DbError** error) {
  if (error == nullptr) return E_POINTER;
  // Finds what handleException recorded for an earlier failure of this connection. Where long has
  // 64 bits, the cast brings the code back to its 32-bit form: 0x80004005 passed as the positive
  // 2147500037 becomes -2147467259 again.
  return errorReporter_.getLastError(static_cast<HRESULT>(hr), error);
}

HRESULT CAppConnection::AS_getDatabaseManager(IDatabaseManager**) {
  constexpr const char* function = "CAppConnection::AS_getDatabaseManager";
  constexpr const wchar_t* text = L"getDatabaseManager not yet implemented";
  logLine(logSeverity::error, __LINE__, function, text, E_NOTIMPL);
  errorReporter_.setLastError(E_NOTIMPL, function, text);
  return E_NOTIMPL;
}

HRESULT CAppConnection::AS_getNotificationEngine(IDbNotificationEngine** engine) {
  constexpr const char* function = "CAppConnection::AS_getNotificationEngine";
  return guarded(__LINE__, function, [&] {
    if (engine == nullptr) return E_POINTER;
    return group(function).getNotificationEngine(engine);
  });
}

HRESULT CAppConnection::AS_getLog(ILog** log) {
  constexpr const char* function = "CAppConnection::AS_getLog";
  return guarded(__LINE__, function, [&] {
    if (log == nullptr) return E_POINTER;
    // The profile's log, the same source from which joinGroup made this connection's logger.
    // AS_getSyncUI below uses the server's log instead.
    return group(function).getLog(log);
  });
}

// Both answers are success codes, so callers have to compare with S_OK; SUCCEEDED would be true
// for either.
HRESULT CAppConnection::AS_isSoftConnection() { return isSoft() ? S_OK : S_FALSE; }

HRESULT CAppConnection::AS_getSynchronizator(int withSyncUi, SyncEngine::ISynchronizator** synchronizator) {
  constexpr const char* function = "CAppConnection::AS_getSynchronizator";
  const HRESULT hr = guarded(__LINE__, function, [&] {
    // Raising rather than returning the group's code takes a failure through handleException and
    // so to the error reporter. Success codes other than S_OK are reported as plain S_OK.
    raiseIfFailed(__LINE__, function,
                  group(function).getSynchronizator(server_.get(), 0, withSyncUi != 0,
                                                    reinterpret_cast<IUnknown**>(synchronizator)));
    return S_OK;
  });
  logLine(logSeverity::debug, __LINE__, function, L"Got Synchronizator");
  return hr;
}

HRESULT CAppConnection::AS_getSyncUI(IUnknown** syncUi) {
  constexpr const char* function = "CAppConnection::AS_getSyncUI";
  return guarded(__LINE__, function, [&] {
    // server_ is set by fillParams, so it is empty until one of the two init methods has run.
    if (!server_) raise(__LINE__, function, E_UNEXPECTED);
    ComPtr<ILog> log;
    raiseIfFailed(__LINE__, function, server_->getLog(log.put()));
    raiseIfFailed(__LINE__, function, group(function).getSyncUi(log.get(), syncUi));
    return S_OK;
  });
}

HRESULT CAppConnection::AS_getProfileType(_ProfileType* type) {
  constexpr const char* function = "CAppConnection::AS_getProfileType";
  return guarded(__LINE__, function, [&] {
    // A null pointer gives E_INVALIDARG here, while AS_getLog and AS_getNotificationEngine give
    // E_POINTER.
    if (type == nullptr) return E_INVALIDARG;
    *type = static_cast<_ProfileType>(group(function).getProfileType());
    return S_OK;
  });
}

HRESULT CAppConnection::AS_addPerformanceCount(long value) {
  // Counting is a side matter that must not fail a client: without the process state the value is
  // dropped and the answer is still S_OK.
  if (GlobalObject* global = GlobalObject::instance()) {
    global->getPerformanceMonitor().addToCounter(static_cast<LONG>(value));
  }
  return S_OK;
}

HRESULT CAppConnection::AS_rebuildIndex() {
  constexpr const char* function = "CAppConnection::AS_rebuildIndex";
  return guarded(__LINE__, function, [&] {
    // A group may have no indexing service. The answer is S_OK then too, so it does not tell the
    // caller that a rebuild was requested.
    if (const auto& service = group(function).getIndexingService()) {
      logLine(logSeverity::debug, __LINE__, function, L"Rebuild index");
      service->requestReindex(true);
    }
    return S_OK;
  });
}

// The methods of stores and objects, of store limits, of postponed requests and sending
// turns, and of identities and cookies have their own files.

// ---- Services of the object layers

HRESULT CAppConnection::isClientConnection() { return isSoftConnection(); }

HRESULT CAppConnection::openObject(const GUID& objectId, const GUID& storeId, ULONG flags, IDbMapiProps** out) {
  // Requests from the object layers take the same hop and the same AS_openObject as a client's
  // call, so both are opened under the same rules.
  return threadHop(this, &CAppConnection::AS_openObject, objectId, storeId, flags, out);
}

boost::shared_ptr<ConnectionGroup> CAppConnection::getConnectionGroup() { return group_; }

// Null before init, so callers must check. The lock belongs to the group and may be used only
// while the group is alive.
const CLock* CAppConnection::getGroupLock() { return group_ ? &group_->getGroupLock() : nullptr; }

boost::shared_ptr<DbConnection> CAppConnection::getDbConnection(const Guid& storeId, bool mustExist) {
  // The connection's softness goes along with the request, so the group can tell soft clients from
  // others when it picks a database connection.
  return group("CAppConnection::getDbConnection").getDbConnection(storeId, isSoft(), mustExist);
}

SpecialStoragePtr CAppConnection::getSpecialStorage() {
  // The pointer is copied while the lock is held, and the lock is gone when the caller uses its
  // copy: it guards the member, not the storage behind it.
  const CLockGuard guard(storageLock_);
  return specialStorage_;
}

HRESULT CAppConnection::openMessage(const Guid& objectId, bool modifying, bool newMessage,
                                    std::shared_ptr<OpenMessageGuard>& guard) {
  // The group does the opening because it is what the profile's connections share; it gets the
  // kind and this connection to know who holds the object.
  return group("CAppConnection::openMessage").openObject(kind_, this, objectId, modifying, newMessage, guard);
}

void CAppConnection::countNewMessage() noexcept {
  // noexcept and without a result: with no process state the message simply goes uncounted.
  if (GlobalObject* global = GlobalObject::instance()) global->getPerformanceMonitor().incrementCounter();
}

boost::shared_ptr<NamedPropsManagerCache> CAppConnection::getNamedPropsCache() {
  return group("CAppConnection::getNamedPropsCache").getNamedPropsCache();
}

HRESULT CAppConnection::queryAppConnection(IAppConnection** out) {
  if (out == nullptr) return E_POINTER;
  // A successful query hands out a reference that the caller has to release.
  return static_cast<IAppConnection*>(this)->QueryInterface(IID_IAppConnection, reinterpret_cast<void**>(out));
}

// ---- Helpers

HRESULT CAppConnection::handleException(const std::exception& error, int line, const char* function) noexcept {
  // The one place where this class turns an exception into a code. Passing the error reporter
  // along is what lets getLastError explain the code afterwards.
  return DbUtilities::handleException(logger_, &errorReporter_, error, kSource, line, function);
}

void CAppConnection::logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr) {
  // Before fillParams there is no logger and the line is dropped, so methods may call this on a
  // connection that was never initialized.
  if (logger_ && logger_->isEnabled(severity, logFacility::database)) {
    logger_->log(severity, logFacility::database, kSource, line, function, text, hr);
  }
}
