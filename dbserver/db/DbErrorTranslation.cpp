/*
 * Turns exceptions caught around database work into HRESULTs and decides whether the work is worth
 * repeating. Translation goes by system error, then by the name of a user exception, then by
 * engine code. shouldRetry uses the result to pause and ask for another attempt, while
 * handleException uses it to log, to record the last error and to report a corrupt store to the
 * hook. The retry clock is kept per thread, and the hook is shared by the process under a mutex.
 */
#include "dbserver/db/DbErrorTranslation.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <new>

#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "common/TextHelpers.h"
#include "config/Registry/RegistryValues.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace DbUtilities {

namespace {

// Under this code the engine code alone says too little, so the exception's name, taken from the
// message, picks the HRESULT.
constexpr int kUserException = 335544517;

// The values steer more than the returned code: VESK_E_BUSY makes shouldRetry repeat the work, and
// MAPI_E_CORRUPT_STORE makes handleException call the corruption hook. Codes not listed become
// VESK_E_DB_SQL_ERROR.
const std::map<int, HRESULT>& engineCodes() {
  static const std::map<int, HRESULT> codes = {
      {335544333, MAPI_E_CORRUPT_STORE},
      {335544335, MAPI_E_CORRUPT_STORE},
      {335544346, MAPI_E_CORRUPT_STORE},
      {335544336, VESK_E_BUSY},
      {335544345, VESK_E_BUSY},
      {335544475, VESK_E_BUSY},
      {335544476, VESK_E_BUSY},
      {335544510, VESK_E_BUSY},
      {335544344, HRESULT(0x80070002)},
      {335544359, E_ACCESSDENIED},
      {335544360, E_ACCESSDENIED},
      {335544361, E_ACCESSDENIED},
      {335544362, E_ACCESSDENIED},
      {335544371, E_ACCESSDENIED},
      {335544651, E_ACCESSDENIED},
      {335544765, E_ACCESSDENIED},
      {335544379, VESK_E_DB_VERSION},
      {335544569, VESK_E_INVALID_DB_INPUT},
      {335544665, VESK_E_MAYBE_CONCURRENT},
      {335544849, VESK_E_BAD_UTF},
      {336330766, VESK_E_EXISTS},
  };
  return codes;
}

// Matched exactly, including case, against the line that extractExceptionName cuts from the
// message.
const std::map<std::string, HRESULT>& userExceptions() {
  static const std::map<std::string, HRESULT> names = {
      {"EX_NO_OBJECT", MAPI_E_NOT_FOUND},       {"EX_NO_PARENT", MAPI_E_INVALID_OBJECT},
      {"EX_NO_PROPERTY", MAPI_E_NOT_FOUND},     {"EX_OBJECT_DELETED", MAPI_E_OBJECT_DELETED},
      {"EX_OBJECT_EXISTS", MAPI_E_COLLISION},   {"EX_OBJECT_CHANGED", MAPI_E_OBJECT_CHANGED},
      {"EX_DB_CORRUPTED", MAPI_E_CORRUPT_DATA}, {"EX_DENY", E_ACCESSDENIED},
  };
  return names;
}

// A null logger counts as disabled, so callers need no check of their own.
bool enabled(const boost::shared_ptr<ILogger>& logger, int severity) {
  return logger && logger->isEnabled(severity, logFacility::database);
}

void logLine(const boost::shared_ptr<ILogger>& logger, int severity, const char* file, int line, const char* function,
             const std::wstring& text, HRESULT hr) {
  if (enabled(logger, severity)) logger->log(severity, logFacility::database, file, line, function, text, hr);
}

// The reporter is optional. The two zeros stand for errors that did not come from the engine.
void record(ErrorReporter* reporter, HRESULT hr, const char* context, const std::wstring& text, LONG sqlCode = 0,
            LONG engineCode = 0) {
  if (reporter != nullptr) reporter->setLastError(hr, context, text.c_str(), sqlCode, engineCode);
}

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

// A static inside a function is built on first use, so a hook can be set during the start-up of
// other statics.
CorruptionHook& hookSlot() {
  static CorruptionHook hook;  // guarded by hookMutex()
  return hook;
}

void reportCorruption(const boost::shared_ptr<ILogger>& logger) {
  CorruptionHook hook;
  {
    std::lock_guard guard(hookMutex());
    // Copied under the mutex and called outside it, so a hook may itself call setCorruptionHook
    // without a deadlock.
    hook = hookSlot();
  }
  if (hook) hook(logger);
}

// When the current retry loop of this thread saw its first failure (attempt 0).
thread_local std::uint64_t firstFailureTick = 0;

// The pauses of the attempts before `attempt`, in milliseconds.
std::uint64_t pausesBefore(unsigned attempt) {
  std::uint64_t total = 0;
  // For attempt 3 this adds 1 + 2 + 4 = 7 ms. Stopping at the limit keeps the loop short for a
  // large attempt number.
  for (unsigned i = 0; i < attempt && total < kRetryLimitMs; ++i) total += retryPause(i);
  return total;
}

}  // namespace

std::string extractExceptionName(const std::string& message) {
  const std::size_t engine = message.find("Engine Message :");
  if (engine == std::string::npos) return {};
  // Searches from the marker on, so an earlier line that starts with the same word, for example in
  // quoted SQL, is not taken.
  const std::size_t exceptionLine = message.find("\nexception", engine);
  if (exceptionLine == std::string::npos) return {};
  std::size_t position = message.find('\n', exceptionLine + 1);
  if (position == std::string::npos) return {};
  position = message.find_first_not_of('\n', position);
  if (position == std::string::npos) return {};
  const std::size_t end = message.find('\n', position);
  // The name may be the last line, with no newline after it; then the rest of the message is
  // taken.
  return message.substr(position, end == std::string::npos ? std::string::npos : end - position);
}

HRESULT translateSqlException(const SqlClient::SQLException& exception) {
  // A write the disk refused is answered as what it is, whatever the engine's code
  // (an I/O error would otherwise read as a file not found).
  if (const int system = exception.SystemError(); system == ENOSPC || system == EDQUOT || system == EROFS)
    return HRESULT_FROM_WIN32(win32ErrorFromErrno(system));
  if (exception.EngineCode() == kUserException) {
    // An empty or unknown name is not in the map and gives the general SQL error.
    const auto name = userExceptions().find(extractExceptionName(exception.what()));
    return name == userExceptions().end() ? VESK_E_DB_SQL_ERROR : name->second;
  }
  const auto code = engineCodes().find(exception.EngineCode());
  return code == engineCodes().end() ? VESK_E_DB_SQL_ERROR : code->second;
}

HRESULT exceptionToHResult(const std::exception& exception) noexcept {
  // The SQL exception is tested first so that its engine code decides, even where it would also
  // match the general client exception below.
  if (const auto* sql = dynamic_cast<const SqlClient::SQLException*>(&exception)) return translateSqlException(*sql);
  if (dynamic_cast<const SqlClient::Exception*>(&exception) != nullptr) return VESK_E_DATABASE;
  if (const auto* own = dynamic_cast<const HResultException*>(&exception)) return own->getHResult();
  if (dynamic_cast<const std::bad_alloc*>(&exception) != nullptr) return E_OUTOFMEMORY;
  return E_FAIL;
}

// Doubles from 1 ms at attempt 0 to 64 ms at attempt 6, then stays at 100. The bound also keeps
// the shift within the width of a DWORD.
DWORD retryPause(unsigned attempt) noexcept { return attempt >= 7 ? 100 : (DWORD{1} << attempt); }

// True means that the pause is over and the caller should run the work again; false means it
// should give up and handle the exception. Callers must count attempts from 0 in each loop,
// because attempt 0 starts this thread's clock.
bool shouldRetry(const boost::shared_ptr<ILogger>& logger, ErrorReporter*, const std::exception& exception,
                 unsigned attempt, const char* file, int line, const char* function) noexcept {
  try {
    HRESULT hr = S_OK;
    if (const auto* sql = dynamic_cast<const SqlClient::SQLException*>(&exception)) {
      hr = translateSqlException(*sql);
    } else if (const auto* own = dynamic_cast<const HResultException*>(&exception)) {
      hr = own->getHResult();
    } else {
      return false;
    }
    // A busy database is retried until the time limit. A uniqueness violation is retried after
    // attempts 0 and 1 only, since a real duplicate would fail the same way each time.
    if (hr != VESK_E_BUSY && !(hr == VESK_E_MAYBE_CONCURRENT && attempt < 2)) return false;
    const std::uint64_t now = GetTickCount64();
    if (attempt == 0) {
      firstFailureTick = now;
    } else if (now - firstFailureTick >= kRetryLimitMs || pausesBefore(attempt) >= kRetryLimitMs) {
      // Gives up when either the time since the first failure or the sum of the earlier pauses
      // reaches the limit. The sum does not depend on the clock.
      return false;
    }
    if (enabled(logger, logSeverity::warning)) {
      const wchar_t* format = hr == VESK_E_BUSY ? L"Concurrency conflict in retry=%u\n%S"
                                                : L"Uniqueness violation due to concurrent insert in retry=%u\n%S";
      logger->log(logSeverity::warning, logFacility::database, file, line, function,
                  safeFormat(format, attempt, exception.what()), 0);
    }
    Sleep(retryPause(attempt));
    return true;
  } catch (...) {
    // Formatting or logging may throw. The function is noexcept, so that ends the retries instead
    // of the process.
    return false;
  }
}

// Ends the handling of a failed call: logs the exception, records it for the caller and returns
// its HRESULT. The branches follow the order of exceptionToHResult, so both give the same code.
HRESULT handleException(const boost::shared_ptr<ILogger>& logger, ErrorReporter* reporter,
                        const std::exception& exception, const char* file, int line, const char* function) noexcept {
  try {
    if (const auto* sql = dynamic_cast<const SqlClient::SQLException*>(&exception)) {
      const HRESULT hr = translateSqlException(*sql);
      // Logged and recorded with the code alone: the engine's text and the function name are left
      // out.
      if (hr == MAPI_E_OBJECT_CHANGED) {
        logLine(logger, logSeverity::error, file, line, nullptr, std::wstring(), hr);
        record(reporter, hr, nullptr, std::wstring());
        return hr;
      }
      const std::wstring text = toWString(sql->what());
      // A deleted object or a collision can come up in normal work, so they are logged as
      // warnings. They are still recorded as the last error.
      const bool expected = hr == MAPI_E_OBJECT_DELETED || hr == MAPI_E_COLLISION;
      logLine(logger, expected ? logSeverity::warning : logSeverity::error, file, line, function, text, hr);
      record(reporter, hr, function, text, sql->SqlCode(), sql->EngineCode());
      // Comes last, so the error is already logged and recorded when the hook runs.
      if (hr == MAPI_E_CORRUPT_STORE) reportCorruption(logger);
      return hr;
    }
    if (dynamic_cast<const SqlClient::Exception*>(&exception) != nullptr) {
      const std::wstring text = toWString(exception.what());
      logLine(logger, logSeverity::error, file, line, function, text, VESK_E_DATABASE);
      record(reporter, VESK_E_DATABASE, function, text);
      return VESK_E_DATABASE;
    }
    if (const auto* own = dynamic_cast<const HResultException*>(&exception)) {
      const HRESULT hr = own->getHResult();
      // An exception may carry its own severity; those without one count as errors.
      const auto* withSeverity = dynamic_cast<const SeverityHResultException*>(own);
      const int severity = withSeverity != nullptr ? withSeverity->severity() : logSeverity::error;
      const std::wstring text = own->message();
      logLine(logger, severity, file, line, function, text, hr);
      // Exceptions of debug severity are logged but do not replace the last error already
      // recorded.
      if (severity != logSeverity::debug) record(reporter, hr, function, text);
      return hr;
    }
    if (dynamic_cast<const std::bad_alloc*>(&exception) != nullptr) {
      const std::wstring text = toWString(exception.what());
      logLine(logger, logSeverity::error, file, line, function, text, E_OUTOFMEMORY);
      record(reporter, E_OUTOFMEMORY, function, text);
      return E_OUTOFMEMORY;
    }
    const std::wstring text = safeFormat(L"Caught std::exception: %S", exception.what());
    logLine(logger, logSeverity::error, file, line, function, text, E_FAIL);
    record(reporter, E_FAIL, function, text);
    return E_FAIL;
  } catch (...) {
    // If building, logging or recording the text threw, the caller still gets the right code, only
    // without a text.
    return exceptionToHResult(exception);
  }
}

CorruptionHook setCorruptionHook(CorruptionHook hook) {
  std::lock_guard guard(hookMutex());
  // After the swap `hook` holds the former one, which is returned so that the caller can put it
  // back. Setting an empty hook turns the reports off.
  std::swap(hookSlot(), hook);
  return hook;
}

bool isIgnoreServerExceptions() {
  // Read once and kept for the life of the process, so a later change in the registry has no
  // effect until a restart. Only an exact "Y" counts.
  static const bool ignore =
      getRegistryStringOr(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Ole", L"IgnoreServerExceptions", L"") == L"Y";
  return ignore;
}

// Calls the handler for the listed codes and for the range with both ends included. The result is
// 0 for every code, which in a structured exception filter means that the search for a handler
// goes on, so the handler can note the exception but not swallow it.
int filterFatalException(DWORD code, const std::function<void(DWORD code)>& handler) {
  const bool fatal = code == 0x80000002 || code == 0xC0000005 || code == 0xC0000006 || code == 0xC000001D ||
                     (code >= 0xC000008C && code <= 0xC0000096);
  if (fatal && handler) handler(code);
  return 0;
}

}  // namespace DbUtilities
