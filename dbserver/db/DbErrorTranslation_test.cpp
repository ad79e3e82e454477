// Engine error translation, the boundary handler and the retry rule, with real engine
// failures on common and store databases restored from the carried images, in both
// roles.

#include "dbserver/db/DbErrorTranslation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/winerror.h"

namespace {

using namespace vesk::testing;

struct DbCase {
  bool store;
  const char* role;
};

// The suites run over the four combinations of database kind and role; store picks the pool, role
// the SQL role the connection is opened with.
const DbCase kCases[] = {{false, "CLIENT"}, {false, "SYNCHRONIZATOR"}, {true, "CLIENT"}, {true, "SYNCHRONIZATOR"}};

// Joins the two fields into the suffix of the test name, so {true, "CLIENT"} becomes
// "StoreCLIENT". GoogleTest needs these suffixes unique and free of spaces and punctuation.
std::string caseName(const ::testing::TestParamInfo<DbCase>& info) {
  return std::string(info.param.store ? "Store" : "Common") + info.param.role;
}

// The engine's failure of the action, which must fail.
std::optional<std::string> caughtSql(const std::function<void()>& action,
                                     const std::function<void(const SqlClient::SQLException&)>& check) {
  // The check runs inside the catch block, while the engine's exception is still alive. An
  // exception of another type is not caught here and leaves the helper, and an action that returns
  // normally adds a test failure and yields no text.
  try {
    action();
  } catch (const SqlClient::SQLException& error) {
    check(error);
    return std::string(error.what());
  }
  ADD_FAILURE() << "no engine failure";
  return std::nullopt;
}

std::wstring lastErrorText(ErrorReporter& reporter, HRESULT hr, LONG* sqlCode = nullptr, LONG* engineCode = nullptr) {
  _DbError* record = nullptr;
  EXPECT_EQ(reporter.getLastError(hr, &record), S_OK);
  if (record == nullptr) return L"<none>";
  std::wstring text;
  // The length of the text built so far is also the index of the next character, so the loop ends
  // at the terminating zero. A null message leaves the text empty.
  for (const BSTR c = record->message; c != nullptr && c[text.size()] != 0;)
    text += static_cast<wchar_t>(c[text.size()]);
  if (sqlCode != nullptr) *sqlCode = record->sqlCode;
  if (engineCode != nullptr) *engineCode = record->engineCode;
  freeDbError(record);
  return text;
}

// Gives the parameterized tests a profile with its pools. The guard is declared before the
// profile, so it is constructed first and destroyed after the pools are gone.
class EngineFailures : public ::testing::TestWithParam<DbCase> {
 protected:
  boost::shared_ptr<DbConnection> acquire() { return profile.pool(GetParam().store)->getDbConnection(GetParam().role); }

  ProcessStateGuard processState;
  ProfilePools profile;
};

// Provokes real engine failures and checks that the translation, the conversion without logging
// and the boundary handler agree on one HRESULT. It also checks the single log line and the record
// that the handler leaves behind.
TEST_P(EngineFailures, MapToTheirHResultsAndRecords) {
  const bool store = GetParam().store;
  auto connection = acquire();
  struct Failure {
    const char* what;
    std::function<void()> action;
    HRESULT hr;
    int engineCode;
    int severity;
  };
  // Builds an action that raises a schema exception by name from an anonymous block. The
  // connection is captured by reference and must outlive the action; the name is copied as a
  // pointer, which holds because the callers pass literals. The transaction is a temporary and
  // ends while the failure unwinds, so the connection can serve the next case.
  auto raising = [&](const char* name) {
    return [&connection, name] {
      DbTransaction(connection).executeImmediate(std::string("execute block as begin exception ") + name + "; end");
    };
  };
  {
    // The row has to be committed before the table runs: the unique-key case inserts the same row
    // again, and the lock-conflict case needs an existing row that two transactions can both
    // update.
    DbTransaction setup(connection);
    setup.executeImmediate(infoInsert(store, 0));
    setup.commit();
  }
  // Each entry pairs an action with the HRESULT, engine code and log severity expected of it. The
  // user exceptions share the code 335544517, so their differing HRESULTs can come from the name
  // alone. A deleted or already existing object is expected as a warning, the other entries as
  // errors.
  std::vector<Failure> failures = {
      {"EX_NO_OBJECT", raising("EX_NO_OBJECT"), MAPI_E_NOT_FOUND, 335544517, logSeverity::error},
      {"EX_NO_PARENT", raising("EX_NO_PARENT"), MAPI_E_INVALID_OBJECT, 335544517, logSeverity::error},
      {"EX_NO_PROPERTY", raising("EX_NO_PROPERTY"), MAPI_E_NOT_FOUND, 335544517, logSeverity::error},
      {"EX_OBJECT_DELETED", raising("EX_OBJECT_DELETED"), MAPI_E_OBJECT_DELETED, 335544517, logSeverity::warning},
      {"EX_OBJECT_EXISTS", raising("EX_OBJECT_EXISTS"), MAPI_E_COLLISION, 335544517, logSeverity::warning},
      {"EX_DB_CORRUPTED", raising("EX_DB_CORRUPTED"), MAPI_E_CORRUPT_DATA, 335544517, logSeverity::error},
      {"EX_DENY", raising("EX_DENY"), E_ACCESSDENIED, 335544517, logSeverity::error},
      {"EX_TEST", raising("EX_TEST"), VESK_E_DB_SQL_ERROR, 335544517, logSeverity::error},
      {"unique key", [&] { DbTransaction(connection).executeImmediate(infoInsert(store, 0)); }, VESK_E_MAYBE_CONCURRENT,
       335544665, logSeverity::error},
      {"malformed UTF-8",
       [&] {
         // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so the engine has to reject the
         // value as malformed. The column differs because the two kinds of database have different
         // info tables.
         DbTransaction transaction(connection);
         sqlClientUtils::bindAndExecute(
             transaction.prepare("update " + infoTable(store) +
                                 (store ? " set FAILED_CONV_ORB_VERSION = ?" : " set PROFILE_NAME = ?")),
             "\xff\xfe bad");
       },
       VESK_E_BAD_UTF, 335544849, logSeverity::error},
      {"missing file", [&] { DbConnectionPool(testDatabasePath("missing.fdb"), {}).getDbConnection(GetParam().role); },
       HRESULT(0x80070002), 335544344, logSeverity::error},
      {"lock conflict",
       [&] {
         // The holder is a named variable so that its uncommitted update lasts until the end of
         // the action. As a temporary it would end with its own statement, and the second update
         // would find no conflict.
         DbTransaction holder(connection);
         holder.executeImmediate("update " + infoTable(store) + " set SCHEDULED_STATS_UPDATE = 1");
         // Needs a second connection, since the conflict arises between two transactions that
         // change the same row. The first one is still held by the test, so the pool has to hand
         // out another.
         DbTransaction(acquire()).executeImmediate("update " + infoTable(store) + " set SCHEDULED_STATS_UPDATE = 2");
       },
       VESK_E_BUSY, 335544336, logSeverity::error},  // the engine reports an update conflict as a deadlock
  };
  // Added for one of the four combinations: the common database is left out, and the refusal is
  // expected for the client role.
  if (store && std::string(GetParam().role) == "CLIENT") {
    // A store procedure that refuses client connections.
    failures.push_back({"FIND_ID_ACCORDING_SID",
                        [&] {
                          DbTransaction transaction(connection);
                          sqlClientUtils::bindAndExecute(
                              transaction.prepare("execute procedure FIND_ID_ACCORDING_SID(?)"), std::string("sid"));
                        },
                        E_ACCESSDENIED, 335544517, logSeverity::error});
  }
  // The log is cleared and the reporter made anew for each failure, so the single line and the
  // record checked below belong to this failure and not to an earlier one.
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    ErrorReporter reporter;
    profile.logger->clear();
    caughtSql(failure.action, [&](const SqlClient::SQLException& error) {
      EXPECT_EQ(error.EngineCode(), failure.engineCode) << error.what();
      EXPECT_EQ(DbUtilities::translateSqlException(error), failure.hr);
      EXPECT_EQ(DbUtilities::exceptionToHResult(error), failure.hr);
      EXPECT_EQ(DbUtilities::handleException(profile.logger, &reporter, error, "Test", 7, "Test::run"), failure.hr);
      const auto lines = profile.logger->lines(logFacility::database);
      // Inside a lambda a failed ASSERT leaves just the lambda. It protects the accesses to
      // lines[0] below, and the loop still goes on with the next failure.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, failure.severity);
      EXPECT_EQ(lines[0].facility, logFacility::database);
      EXPECT_EQ(lines[0].function, "Test::run");
      EXPECT_EQ(lines[0].hr, failure.hr);
      LONG sqlCode = 0;
      LONG engineCode = 0;
      // The recorded message is the function name given to the handler, a colon and a space, then
      // the engine's whole text.
      EXPECT_EQ(lastErrorText(reporter, failure.hr, &sqlCode, &engineCode), L"Test::run: " + toWString(error.what()));
      EXPECT_EQ(sqlCode, error.SqlCode());
      EXPECT_EQ(engineCode, failure.engineCode);
    });
  }
}

TEST_P(EngineFailures, AChangedObjectIsLoggedAndRecordedWithoutText) {
  ErrorReporter reporter;
  auto connection = acquire();
  profile.logger->clear();
  caughtSql(
      [&] { DbTransaction(connection).executeImmediate("execute block as begin exception EX_OBJECT_CHANGED; end"); },
      [&](const SqlClient::SQLException& error) {
        EXPECT_EQ(DbUtilities::handleException(profile.logger, &reporter, error, "Test", 7, "Test::run"),
                  MAPI_E_OBJECT_CHANGED);
        const auto lines = profile.logger->lines(logFacility::database);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, logSeverity::error);
        EXPECT_EQ(lines[0].function, "<none>");
        EXPECT_EQ(lines[0].text, L"");
        // Both codes start at -1, so the zeros expected below must have been copied from a record;
        // without a record they would stay -1.
        LONG sqlCode = -1;
        LONG engineCode = -1;
        EXPECT_EQ(lastErrorText(reporter, MAPI_E_OBJECT_CHANGED, &sqlCode, &engineCode), L"");
        EXPECT_EQ(sqlCode, 0);
        EXPECT_EQ(engineCode, 0);
      });
}

// Runs the two parameterized tests once per entry of the table, eight tests in all.
INSTANTIATE_TEST_SUITE_P(Databases, EngineFailures, ::testing::ValuesIn(kCases), caseName);

// Feeds the parser whole messages, with no engine involved, to fix where it looks for the name and
// when it gives up.
TEST(ExceptionNames, AreReadFromTheLineAfterTheExceptionNumber) {
  // Laid out like the client layer's report, ending right after the line with the exception
  // number, so whatever a case appends begins on the line where the name is expected.
  const std::string head =
      "Statement::Execute: failed.\nSQL Message : -836\nEngine Code    : 335544517\n"
      "Engine Message :\nexception 5\n";
  // The name may be followed by more text, end the message, or come after empty lines. The last
  // three cases yield an empty name: nothing after the number, no line break after it, and a
  // message that starts with the number line without anything before it.
  const struct {
    std::string message;
    std::string name;
  } cases[] = {
      {head + "EX_OBJECT_EXISTS\nAttempt to create existing object\n", "EX_OBJECT_EXISTS"},
      {head + "EX_DENY", "EX_DENY"},
      {head + "\n\n\nEX_NO_OBJECT\n", "EX_NO_OBJECT"},
      {head, ""},
      {"Engine Message :\nexception 5", ""},
      {"exception 5\nEX_DENY\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DbUtilities::extractExceptionName(c.message), c.name) << c.message;
}

// An engine failure as the client layer reports it, for codes a test cannot make the
// engine raise (a corrupt database) and for names checked letter by letter.
class ReportedFailure : public SqlClient::SQLException {
 public:
  // The system error defaults to 0, meaning that no errno came with the failure. The text serves
  // as both what() and the error message.
  ReportedFailure(int engineCode, std::string text, int systemError = 0)
      : engineCode_(engineCode), systemError_(systemError), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const char* Origin() const noexcept override { return "Test"; }
  const char* ErrorMessage() const noexcept override { return text_.c_str(); }
  int SqlCode() const noexcept override { return -902; }
  int EngineCode() const noexcept override { return engineCode_; }
  int SystemError() const noexcept override { return systemError_; }

 private:
  int engineCode_;
  int systemError_;
  std::string text_;
};

// Pins the name comparison and a selection of the code table. "ex_object_exists" and the shortened
// "EX_OBJECT_EXIST" both fall back to VESK_E_DB_SQL_ERROR, the same answer as for the unlisted
// code 335544000.
TEST(EngineCodes, NamesAreComparedExactly) {
  const std::string head = "Engine Message :\nexception 5\n";
  const struct {
    int code;
    std::string name;
    HRESULT hr;
  } cases[] = {
      {335544517, "EX_OBJECT_EXISTS", MAPI_E_COLLISION},
      {335544517, "ex_object_exists", VESK_E_DB_SQL_ERROR},
      {335544517, "EX_OBJECT_EXIST", VESK_E_DB_SQL_ERROR},
      {335544333, "", MAPI_E_CORRUPT_STORE},
      {335544379, "", VESK_E_DB_VERSION},
      {335544569, "", VESK_E_INVALID_DB_INPUT},
      {336330766, "", VESK_E_EXISTS},
      {335544510, "", VESK_E_BUSY},
      {335544651, "", E_ACCESSDENIED},
      {335544000, "", VESK_E_DB_SQL_ERROR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DbUtilities::translateSqlException(ReportedFailure(c.code, head + c.name)), c.hr) << c.code << c.name;
  }
}

// The engine code stays the same throughout and just the errno changes, which shows that the errno
// decides. With 0 or ENOENT the answer is "file not found"; a full disk or exceeded quota and a
// read-only file system get answers of their own.
TEST(EngineCodes, AFailureOfTheDiskIsAnsweredAsWhatItIs) {
  constexpr int kIoError = 335544344;
  const struct {
    int system;
    HRESULT hr;
  } cases[] = {
      {0, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},    {ENOENT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {ENOSPC, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},    {EDQUOT, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {EROFS, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DbUtilities::translateSqlException(ReportedFailure(kIoError, "I/O error", c.system)), c.hr) << c.system;
}

// Runs the same corrupt-store failure twice, with a hook and without. The hook must be told once,
// with the logger given to the handler, and the HRESULT must be the same both times.
TEST(BoundaryHandler, ACorruptStoreIsReportedOnceToTheHook) {
  auto logger = boost::make_shared<DbRecordingLogger>();
  std::vector<boost::shared_ptr<ILogger>> reported;
  // The hook installed at start-up comes back when the test ends.
  struct HookRestorer {
    // Holds the hook that was replaced. The restorer is declared after the vector the test's hook
    // refers to, so it is destroyed first and the hook cannot outlive that vector, even when a
    // failed ASSERT leaves the test early.
    DbUtilities::CorruptionHook previous;
    ~HookRestorer() { DbUtilities::setCorruptionHook(std::move(previous)); }
  } restorer{DbUtilities::setCorruptionHook(
      [&](const boost::shared_ptr<ILogger>& profileLogger) { reported.push_back(profileLogger); })};
  ErrorReporter reporter;
  EXPECT_EQ(DbUtilities::handleException(logger, &reporter, ReportedFailure(335544335, "corrupt"), "Test", 1, "f"),
            MAPI_E_CORRUPT_STORE);
  // Takes the test's hook out for the second half. The returned hook is dropped, while the one
  // from start-up stays in the restorer.
  DbUtilities::setCorruptionHook({});
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], logger);
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].severity, logSeverity::error);
  EXPECT_EQ(lastErrorText(reporter, MAPI_E_CORRUPT_STORE), L"f: corrupt");
  // Without a hook nothing more happens.
  EXPECT_EQ(DbUtilities::handleException(logger, &reporter, ReportedFailure(335544335, "corrupt"), "Test", 1, "f"),
            MAPI_E_CORRUPT_STORE);
  EXPECT_EQ(reported.size(), 1u);
}

// Covers failures that are not engine errors: first a misuse of the client layer, then a table of
// exceptions built by hand.
TEST(BoundaryHandler, OtherFailuresByKind) {
  ProcessStateGuard processState;
  ProfilePools profile;
  SqlClient::IStatementPtr unprepared;
  {
    // The statement is created but not prepared, and the transaction ends with this block.
    // Executing it afterwards is a logic error of the client layer, not an engine failure with a
    // code.
    DbTransaction transaction(profile.pool(false)->getDbConnection("CLIENT"));
    unprepared = transaction.createStatement();
  }
  // Stays empty when Execute does not throw or throws nothing, so the comparison after the catch
  // block also fails if the expected exception is missing.
  std::optional<std::string> logicText;
  try {
    unprepared->Execute();
  } catch (const SqlClient::LogicException& error) {
    ErrorReporter reporter;
    profile.logger->clear();
    EXPECT_EQ(DbUtilities::exceptionToHResult(error), VESK_E_DATABASE);
    EXPECT_EQ(DbUtilities::handleException(profile.logger, &reporter, error, "Test", 1, "f"), VESK_E_DATABASE);
    EXPECT_EQ(profile.logger->lines().at(0).severity, logSeverity::error);
    logicText = lastErrorText(reporter, VESK_E_DATABASE) == L"f: " + toWString(error.what()) ? "ok" : "wrong";
  }
  EXPECT_EQ(logicText, "ok");

  // The exceptions carry "g" as their own function, while the expected records start with "f: ",
  // the function passed to the handler. The same HRESULT is used at debug and warning severity to
  // show that the severity decides whether a record is made.
  const HResultException own(MAPI_E_NO_ACCESS, "File", 3, "g", L"refused");
  const SeverityHResultException debug(VESK_E_NOSYNC, logSeverity::debug, "File", 3, "g", L"quiet");
  const SeverityHResultException warning(VESK_E_NOSYNC, logSeverity::warning, "File", 3, "g", L"loud");
  const std::bad_alloc memory;
  const std::runtime_error other("odd");
  // The entries point to the exceptions above, which must therefore stay alive until the loop
  // ends.
  const struct {
    const std::exception* error;
    HRESULT hr;
    int severity;
    std::wstring recorded;  // empty: not recorded
  } cases[] = {
      {&own, MAPI_E_NO_ACCESS, logSeverity::error, std::wstring(L"f: ") + own.message()},
      {&debug, VESK_E_NOSYNC, logSeverity::debug, L""},
      {&warning, VESK_E_NOSYNC, logSeverity::warning, std::wstring(L"f: ") + warning.message()},
      {&memory, E_OUTOFMEMORY, logSeverity::error, L"f: " + toWString(memory.what())},
      {&other, E_FAIL, logSeverity::error, L"f: Caught std::exception: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error->what());
    auto logger = boost::make_shared<DbRecordingLogger>(std::vector<int>{logSeverity::debug, logSeverity::warning});
    ErrorReporter reporter;
    EXPECT_EQ(DbUtilities::exceptionToHResult(*c.error), c.hr);
    EXPECT_EQ(DbUtilities::handleException(logger, &reporter, *c.error, "Test", 1, "f"), c.hr);
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].severity, c.severity);
    _DbError* record = nullptr;
    // For the debug case no record is expected, so the pointer stays null; it is compared with the
    // table instead of being required. The text is then read in a second lookup, because this
    // record is already freed.
    reporter.getLastError(c.hr, &record);
    EXPECT_EQ(record != nullptr, !c.recorded.empty());
    freeDbError(record);
    if (!c.recorded.empty()) {
      EXPECT_EQ(lastErrorText(reporter, c.hr), c.recorded);
    }
  }
  // Without logger and reporter the code still comes back.
  EXPECT_EQ(DbUtilities::handleException({}, nullptr, own, "Test", 1, "f"), MAPI_E_NO_ACCESS);
}

// Ten codes go in and six reach the handler, in the order given. 0xC0000097, 0xC000008B,
// 0x80000003 and 0 do not reach it, and the filter answers 0 for all ten.
TEST(FatalExceptions, OnlyTheFatalCodesReachTheHandler) {
  std::vector<DWORD> seen;
  const auto handler = [&](DWORD code) { seen.push_back(code); };
  for (DWORD code : {0x80000002u, 0xC0000005u, 0xC0000006u, 0xC000001Du, 0xC000008Cu, 0xC0000096u, 0xC0000097u,
                     0xC000008Bu, 0x80000003u, 0u})
    EXPECT_EQ(DbUtilities::filterFatalException(code, handler), 0);
  EXPECT_EQ(seen, (std::vector<DWORD>{0x80000002u, 0xC0000005u, 0xC0000006u, 0xC000001Du, 0xC000008Cu, 0xC0000096u}));
  EXPECT_FALSE(DbUtilities::isIgnoreServerExceptions());
}

}  // namespace
