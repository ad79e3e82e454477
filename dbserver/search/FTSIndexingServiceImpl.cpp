// FTSIndexingServiceImpl: creation, start and stop, the two daemon connections with the
// port discovery, the statement runner, result fetching and searches.

#include "dbserver/search/FTSIndexingServiceImpl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "common/SafeFormat.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/search/FTSWatcher.h"
#include "platform/hresults.h"
#include "platform/kernel/ThreadId.h"
#include "platform/lasterror.h"
#include "platform/searchd/DaemonFolder.h"
#include "platform/text/Utf.h"
#include "platform/threads/Thread.h"

namespace {

// The last resort of discoverPort: used only while the configuration file gives no port and
// lastPort_ is still 0.
constexpr ULONG kDefaultPort = 19306;

// The cast matters: std::isspace is undefined for negative values, which bytes above 127 become
// where char is signed.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The port digits of a line "listen = host:port:protocol", in any case, with blanks
// around its parts and an optional trailing comment; nothing for any other line. Read
// in one pass, so that a line of any length costs no more than its length.
std::optional<std::string_view> listenPortDigits(std::string_view line) {
  // The read position shared by the two lambdas below. It only moves forward and never passes
  // line.size(), so the substr calls cannot throw.
  std::size_t at = 0;
  // Moves over a run of matching characters and returns its length, so a caller demands a
  // non-empty part by comparing with 0.
  const auto skip = [&](bool (*is)(char)) {
    const std::size_t from = at;
    while (at < line.size() && is(line[at])) ++at;
    return at - from;
  };
  // Consumes one required character, or leaves the position where it is. The end is tested first,
  // so line[at] is not read past the line.
  const auto takes = [&](char c) {
    if (at == line.size() || line[at] != c) return false;
    ++at;
    return true;
  };
  skip(isBlank);
  if (!boost::algorithm::iequals(line.substr(at, 6), "listen")) return std::nullopt;
  at += 6;
  skip(isBlank);
  if (!takes('=')) return std::nullopt;
  skip(isBlank);
  // The host ends at the first colon, blank or "#", and the colon must follow at once. "listen =
  // 19306" therefore fails for want of a colon, and "listen = /run/a.sock:mysql" gets past here
  // but fails below, where digits must follow.
  if (skip([](char c) { return c != ':' && c != '#' && !isBlank(c); }) == 0 || !takes(':')) return std::nullopt;
  const std::size_t port = at;
  if (skip(isDigit) == 0) return std::nullopt;
  const std::string_view digits = line.substr(port, at - port);
  if (!takes(':') || skip(isWordChar) == 0) return std::nullopt;
  skip(isBlank);
  // A comment runs to the end of the line but holds no carriage return.
  if (at < line.size() && (line[at] != '#' || line.find('\r', at) != std::string_view::npos)) return std::nullopt;
  // The view points into the caller's line, which must outlive it.
  return digits;
}

// The one service made through create: it exists so that make_shared can reach the
// protected constructor.
class FTSIndexingServiceCreator final : public FTSIndexingServiceImpl {
 public:
  explicit FTSIndexingServiceCreator(const boost::shared_ptr<ILogger>& logger) : FTSIndexingServiceImpl(logger) {}
};

// These are client library errors: 2003 is no connection to the server, 2006 the server has gone
// away, 2013 the connection lost during a statement. completeQuery reconnects on them without a
// ping.
bool isConnectionLost(unsigned errorNumber) {
  return errorNumber == 2003 || errorNumber == 2006 || errorNumber == 2013;
}

// The client library reports a refused connection on 127.0.0.1 as 2002 (a local
// socket error); for the service it is the daemon not listening, like 2003.
unsigned normalized(unsigned errorNumber) { return errorNumber == 2002 ? 2003 : errorNumber; }

}  // namespace

// Starts no thread and opens no connection: shared_from_this, which start needs, works only once a
// shared pointer owns the finished object.
FTSIndexingServiceImpl::FTSIndexingServiceImpl(const boost::shared_ptr<ILogger>& logger)
    : logger_(logger), lastContact_(now()) {
  failedRows_.reserve(20);
}

// The order matters: stop waits for the indexing thread before the connection that thread uses is
// closed. The logger goes last, so that the earlier steps can still log.
FTSIndexingServiceImpl::~FTSIndexingServiceImpl() {
  stop();
  indexingThread_.reset();
  indexingConnection_.reset();
  searchConnection_.reset();
  boost::atomic_store(&logger_, boost::shared_ptr<ILogger>());
}

boost::shared_ptr<FTSIndexingServiceImpl> FTSIndexingServiceImpl::create(const boost::shared_ptr<ILogger>& logger) {
  // The client library sets itself up once, before any thread uses it.
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
  // The shared pointer must exist before start runs, because start hands shared_from_this to the
  // thread.
  boost::shared_ptr<FTSIndexingServiceImpl> service = boost::make_shared<FTSIndexingServiceCreator>(logger);
  service->start();
  return service;
}

void FTSIndexingServiceImpl::installAsCreator() {
  // The lambda turns the pointer to this class into one to the interface; what it returns has
  // already been started.
  FTSIndexingService::installCreator(
      [](const boost::shared_ptr<ILogger>& logger) -> boost::shared_ptr<FTSIndexingService> { return create(logger); });
}

void FTSIndexingServiceImpl::start() {
  // The status table runs its statements back through this object's IQueryExecutor methods, so on
  // the indexing connection. It is made before the thread because indexStatus() dereferences it
  // unchecked.
  indexStatus_ = std::make_unique<IndexStatusTable>(static_cast<FTSIndexingStatus::IQueryExecutor&>(*this));
  // The connections are not made here: the service is made while the first group is
  // being made, under the application server's lock, and a daemon that accepts but does
  // not answer would hold that for the connection time-out. The indexing thread connects
  // its connection first thing; the search connection connects on the first search (the
  // statement runner connects a missing connection).
  indexingThread_ = makeIndexingThread(shared_from_this());
  if (indexingThread_ && !indexingThread_->run()) {
    log(logSeverity::error, "FTSIndexingService::start",
        safeFormat(L"[FTS] Failed to start indexing service, error code %1%", GetLastError()));
    // The thread holds the service until its loop has ended. A loop that never began would hold it
    // for good, so the reference is given up here.
    releaseIndexingThreadOwner(*indexingThread_);
  }
}

// May be called more than once, and the destructor calls it again. It only returns at once when
// there is no thread.
void FTSIndexingServiceImpl::stop() {
  if (!indexingThread_) return;
  indexingThread_->setTerminated(true);
  // On the indexing thread itself a wait would never end, so only the stop request is left behind
  // and the groups are not released.
  if (indexingThread_->getId() == GetCurrentThreadId()) return;
  indexingThread_->waitFor();
  releaseUnheldGroups();
}

void FTSIndexingServiceImpl::releaseUnheldGroups() {
  // Declared outside the locked block, so the dropped states, and any group destroyed with them,
  // are destroyed after the service lock is given up.
  std::list<FTSConnectionGroupState> released;
  {
    const CLockGuard guard(serviceLock_);
    for (auto state = groupStates_.begin(); state != groupStates_.end();) {
      // A use count of 1 means this state is the group's only holder; a state without a group is
      // dropped too.
      if (state->group && state->group.use_count() > 1) {
        ++state;
      } else {
        // The post-increment steps to the next state before splice moves this one to the other
        // list. Splice relinks the node without copying the state.
        released.splice(released.end(), groupStates_, state++);
      }
    }
  }
}

// ---- Names ------------------------------------------------------------------------------

Guid FTSIndexingServiceImpl::getNamespaceId(const DbConnection& connection) { return connection.getNamespaceGuid(); }

// The hyphens are replaced because one in an unquoted table name would be read as a minus sign:
// "12ab-34cd" in the GUID becomes "12ab_34cd".
std::string FTSIndexingServiceImpl::getIndexTableName(const Guid& namespaceId) {
  return "indexed_" + boost::algorithm::replace_all_copy(namespaceId.toPlainString(), "-", "_");
}

std::string FTSIndexingServiceImpl::getIndexName(const DbConnection& connection) {
  return getIndexTableName(getNamespaceId(connection));
}

// ---- Logging ----------------------------------------------------------------------------

boost::shared_ptr<ILogger> FTSIndexingServiceImpl::logger() const { return boost::atomic_load(&logger_); }

void FTSIndexingServiceImpl::log(int severity, const char* function, const std::wstring& text) const {
  // One copy serves both the check and the call, so the logger stays alive even if another thread
  // replaces or drops the member in between.
  const boost::shared_ptr<ILogger> current = logger();
  if (current && current->isEnabled(severity, logFacility::search))
    current->log(severity, logFacility::search, __FILE__, __LINE__, function, text, S_OK);
}

// ---- Port discovery ---------------------------------------------------------------------

ULONG FTSIndexingServiceImpl::getIndexDbPortFromConfig(const std::string& configuration) {
  // One line at a time, so that neither a later listen line nor a colon of another
  // line (a path) can give the port; a commented-out line does not count.
  std::istringstream lines(configuration);
  std::string line;
  while (std::getline(lines, line)) {
    // The file is read in binary mode, so Windows line ends leave a carriage return, which
    // listenPortDigits would refuse after a trailing comment.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const std::optional<std::string_view> digits = listenPortDigits(line)) {
      // strtoull needs a terminating zero, which a view into the line does not have.
      const std::string text(*digits);
      return static_cast<ULONG>(std::strtoull(text.c_str(), nullptr, 10));
    }
  }
  return 0;
}

// Runs for each connect, so a changed port is picked up by the next reconnect. A missing file does
// not throw: it gives empty text, port 0 and so the fallbacks.
ULONG FTSIndexingServiceImpl::discoverPort() {
  ULONG port = 0;
  try {
    std::ifstream file(utf::wideToUtf8(FTSWatcher::getConfigPath()), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    port = getIndexDbPortFromConfig(text);
  } catch (const std::exception& error) {
    log(logSeverity::error, "getIndexDbPortFromConfig",
        safeFormat(L"[FTS] Failed to load manticore config file %1%", utf::utf8ToWide(error.what())));
  }
  if (port != 0) {
    // Remembered so that a later connect still finds the daemon when the file cannot be read. It
    // is atomic because the indexing thread and searches both connect.
    lastPort_ = port;
    return port;
  }
  const ULONG last = lastPort_.load();
  return last != 0 ? last : kDefaultPort;
}

// ---- Connections ------------------------------------------------------------------------

FTSIndexingServiceImpl::Handle FTSIndexingServiceImpl::openHandle(unsigned timeoutSeconds, ULONG port) {
  Handle made(mysql_init(nullptr), MysqlClose());
  if (!made) return made;
  // The options must be set before mysql_real_connect to count for the login. With 0 the library's
  // own time-outs stay in force.
  if (timeoutSeconds != 0) {
    mysql_options(made.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeoutSeconds);
    mysql_options(made.get(), MYSQL_OPT_READ_TIMEOUT, &timeoutSeconds);
    mysql_options(made.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeoutSeconds);
  }
  // With automatic reconnection on, the library could replace a lost connection unseen. Off, the
  // loss shows as an error and completeQuery reconnects through connect, which reads the port and
  // the secret afresh.
  const my_bool noReconnect = 0;
  mysql_options(made.get(), MYSQL_OPT_RECONNECT, &noReconnect);
  // The daemon admits only logins that carry its per-user secret.
  std::string secret;
  // A failed read is logged and the login goes ahead without a password.
  try {
    secret = vesk::searchd::readSecret(utf::wideToUtf8(FTSWatcher::getDaemonDirectory()));
  } catch (const std::exception& error) {
    log(logSeverity::error, "FTSIndexingService::connect",
        safeFormat(L"[FTS] Failed to read the search daemon's login secret: %1%", utf::utf8ToWide(error.what())));
  }
  // The result is not tested here: connect finds out through isConnected, and the handle keeps the
  // error. The numeric address makes the library use TCP, where "localhost" could select a local
  // socket.
  mysql_real_connect(made.get(), "127.0.0.1", nullptr, secret.empty() ? nullptr : secret.c_str(), nullptr, port,
                     nullptr, 0);
  return made;
}

bool FTSIndexingServiceImpl::connect(Connection which) {
  const ULONG port = discoverPort();
  Handle& target = handle(which);
  // The old handle is replaced even if the new login fails, so after a failure isConnected is
  // false until a later connect succeeds.
  target = openHandle(connectionTimeout_, port);
  if (isConnected(which)) return true;
  log(logSeverity::error, "FTSIndexingService::connect",
      safeFormat(L"[FTS] Failed to establish connection to manticore on port %1%", port));
  return false;
}

bool FTSIndexingServiceImpl::isConnected(Connection which) const {
  const Handle& target = handle(which);
  if (!target) return false;
  // Reads the version stored at login and sends nothing. It tells that a login once succeeded, not
  // that the daemon still answers; completeQuery pings for that.
  const char* version = mysql_get_server_info(target.get());
  return version != nullptr && *version != '\0';
}

// ---- Statements -------------------------------------------------------------------------

bool FTSIndexingServiceImpl::prepareSingleQuery(Connection which, const std::string& query) {
  if (!isConnected(which)) {
    log(logSeverity::error, "FTSIndexingService::executeSingleQuery",
        safeFormat(L"[FTS] Failed to execute query \"%1%\": invalid connection", utf::utf8ToWide(query)));
    return false;
  }
  // Only a debug log gets the text: a row's statement holds the whole message body.
  if (const boost::shared_ptr<ILogger> current = logger();
      current && current->isEnabled(logSeverity::debug, logFacility::search))
    log(logSeverity::debug, "FTSIndexingService::executeSingleQuery",
        safeFormat(L"[FTS] Executing query: \"%1%\"", utf::utf8ToWide(query)));
  return true;
}

HRESULT FTSIndexingServiceImpl::singleQueryFailed(Connection which, const std::string& query, unsigned& errorNumber,
                                                  std::string& errorText) {
  MYSQL* target = handle(which).get();
  // The number and text are taken before anything else uses the connection, since the next call on
  // it can overwrite them.
  errorNumber = normalized(mysql_errno(target));
  errorText = mysql_error(target);
  log(logSeverity::error, "FTSIndexingService::executeSingleQuery",
      safeFormat(L"[FTS] Failed to execute query \"%1%\": %2%", utf::utf8ToWide(query), utf::utf8ToWide(errorText)));
  return E_FAIL;
}

HRESULT FTSIndexingServiceImpl::executeSingleQuery(Connection which, const std::string& query, unsigned& errorNumber,
                                                   std::string& errorText) {
  const HRESULT sent = sendSingleQuery(which, query, errorNumber, errorText);
  return SUCCEEDED(sent) ? readSingleAnswer(which, query, errorNumber, errorText) : sent;
}

HRESULT FTSIndexingServiceImpl::sendSingleQuery(Connection which, const std::string& query, unsigned& errorNumber,
                                                std::string& errorText) {
  // E_POINTER tells completeQuery that no statement went out. The error number and text stay as
  // the caller set them.
  if (!prepareSingleQuery(which, query)) return E_POINTER;
  // Success means only that the statement was sent; whether the daemon accepted it shows in
  // readSingleAnswer. The explicit length lets the text hold zero bytes.
  if (mysql_send_query(handle(which).get(), query.data(), query.size()) == 0) return S_OK;
  return singleQueryFailed(which, query, errorNumber, errorText);
}

HRESULT FTSIndexingServiceImpl::readSingleAnswer(Connection which, const std::string& query, unsigned& errorNumber,
                                                 std::string& errorText) {
  // Takes the daemon's verdict only. Rows of a result still wait on the connection and must be
  // fetched, as storeQueryResult does, before the next statement.
  if (mysql_read_query_result(handle(which).get()) == 0) return S_OK;
  return singleQueryFailed(which, query, errorNumber, errorText);
}

// The order of the tests decides: a search counts as searchCounter whatever its namespace. On the
// indexing connection a null namespace gives statusCounter, a set one with version 42 rowCounter,
// and with version 0 namespaceCounter.
int FTSIndexingServiceImpl::counterIndex(Connection which, const Guid& namespaceId, std::int64_t objectVersion) {
  if (which == Connection::search) return searchCounter;
  if (!namespaceId.isSet()) return statusCounter;
  return objectVersion != 0 ? rowCounter : namespaceCounter;
}

void FTSIndexingServiceImpl::answeredAfterRetry(int counter, const Guid& namespaceId, std::int64_t objectVersion,
                                                bool trackSuccess) {
  // Also called after a first attempt. Callers that go on to fetch rows pass false, and
  // storeQueryResult records the answer once the rows have arrived.
  if (!trackSuccess) return;
  recordDaemonAnswer(counter, namespaceId, objectVersion);
}

HRESULT FTSIndexingServiceImpl::executeQuery(Connection which, const std::string& query, const Guid& namespaceId,
                                             std::int64_t objectVersion, bool trackSuccess) {
  unsigned errorNumber = 0;
  std::string errorText;
  const HRESULT hr = executeSingleQuery(which, query, errorNumber, errorText);
  // The first attempt is kept apart from its follow-up so that a statement sent and answered
  // separately can enter at completeQuery with the result it already has.
  return completeQuery(which, query, hr, errorNumber, std::move(errorText), namespaceId, objectVersion, trackSuccess);
}

HRESULT FTSIndexingServiceImpl::completeQuery(Connection which, const std::string& query, HRESULT hr,
                                              unsigned errorNumber, std::string errorText, const Guid& namespaceId,
                                              std::int64_t objectVersion, bool trackSuccess) {
  const int counter = counterIndex(which, namespaceId, objectVersion);
  if (SUCCEEDED(hr)) {
    // Only a success at the first attempt lifts the groups' unavailable mark.
    clearGroupsUnavailable();
    answeredAfterRetry(counter, namespaceId, objectVersion, trackSuccess);
    return S_OK;
  }
  bool broken = hr == E_POINTER || isConnectionLost(errorNumber);
  // Another error may be a refused statement or a connection that died unnoticed, and the ping
  // tells them apart. A missing connection has set broken already, so the ping never gets a null
  // handle.
  if (!broken && (!isConnected(which) || mysql_ping(handle(which).get()) != 0)) {
    broken = true;
    errorNumber = 2006;
  }
  if (broken) {
    if (connect(which)) {
      // Cleared because the retry may leave them untouched, and the first attempt's error would
      // then pass for its own.
      errorNumber = 0;
      errorText.clear();
      // The only retry: error 2013, for example, leads to one reconnect and one more attempt, and
      // a second failure is final.
      hr = executeSingleQuery(which, query, errorNumber, errorText);
      if (SUCCEEDED(hr)) {
        answeredAfterRetry(counter, namespaceId, objectVersion, trackSuccess);
        return S_OK;
      }
      if (errorNumber == 0) errorNumber = 2006;
      checkParseError(which, namespaceId, errorText, errorNumber);
      markGroupsUnavailable();
    } else {
      // The number is still 0 when the first attempt found no connection; 2003 then counts it as a
      // daemon not listening.
      if (errorNumber == 0) errorNumber = 2003;
      checkParseError(which, namespaceId, errorText, errorNumber);
    }
  } else {
    // The connection is alive and the daemon refused the statement, so it is not sent again.
    markGroupsUnavailable();
    checkParseError(which, namespaceId, errorText, errorNumber);
  }
  // Every failing branch ends here, so a statement counts as one failure even when it was tried
  // twice, under the last error number.
  recordQueryFailure(errorNumber, counter, objectVersion, namespaceId);
  return E_FAIL;
}

MYSQL_RES* FTSIndexingServiceImpl::storeQueryResult(Connection which, const Guid& namespaceId) {
  const int counter = counterIndex(which, namespaceId, 0);
  MYSQL* target = handle(which).get();
  if (target == nullptr) return nullptr;
  // Copies all rows to the client, which leaves the connection free for the next statement.
  MYSQL_RES* result = mysql_store_result(target);
  // A null result is also what a statement without a result set gives; only the error number makes
  // it a failure. Callers therefore cannot take null alone for an error.
  if (result == nullptr && mysql_errno(target) != 0) {
    log(logSeverity::error, "FTSIndexingService::storeQueryResult",
        safeFormat(L"[FTS] Failed to read a query result: %1%", utf::utf8ToWide(mysql_error(target))));
    recordQueryFailure(normalized(mysql_errno(target)), counter, 0, namespaceId);
    return nullptr;
  }
  recordDaemonAnswer(counter, namespaceId, 0);
  return result;
}

std::uint64_t FTSIndexingServiceImpl::affectedRows() const {
  // The library keeps this count for the latest statement only, so it must be read before another
  // one runs.
  return indexingConnection_ ? mysql_affected_rows(indexingConnection_.get()) : 0;
}

HRESULT FTSIndexingServiceImpl::executeQuery(const std::string& query, std::string* errorText) {
  // With the null namespace and version 0 a failure counts under statusCounter. Success is
  // recorded at once, as no rows are fetched afterwards.
  const HRESULT hr = executeQuery(Connection::indexing, query, Guid(), 0, true);
  if (FAILED(hr) && errorText != nullptr)
    *errorText = indexingConnection_ ? mysql_error(indexingConnection_.get()) : "";
  return hr;
}

MYSQL_RES* FTSIndexingServiceImpl::storeQueryResult(const std::string& query) {
  // Success is not recorded yet: the fetch below records it, or the failure to read the rows.
  if (FAILED(executeQuery(Connection::indexing, query, Guid(), 0, false))) return nullptr;
  return storeQueryResult(Connection::indexing, Guid());
}

MYSQL_RES* FTSIndexingServiceImpl::executeSearchQuery(const std::string& query) {
  // Held until the rows are stored, so no other search can send a statement while this one's
  // answer is still on the connection. The stored result no longer needs the connection and can be
  // used after the lock is released.
  const CLockGuard search(searchLock_);
  // The search connection is made by the first search, not with the service, and made
  // again by the next search after a connect failed: a connection that is not there is
  // connected before the statement rather than taken for a broken one.
  if (!isConnected(Connection::search) && !connect(Connection::search)) {
    // No statement was sent, so the failed connect is counted here under the search counter.
    recordQueryFailure(2003, searchCounter, 0, Guid());
    return nullptr;
  }
  if (FAILED(executeQuery(Connection::search, query, Guid(), 0, false))) return nullptr;
  return storeQueryResult(Connection::search, Guid());
}

// The database connection is not used: the query text alone decides which index is searched.
FTSIndexingService::SearchResult FTSIndexingServiceImpl::executeSearchQuery(const DbConnection&,
                                                                            const std::string& query) {
  return SearchResult(executeSearchQuery(query));
}
