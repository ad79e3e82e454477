/*
 * Runs the log object end to end: messages go in through ILog or a logger made from it, pass
 * through the common log, and are checked in the file on disk. LogSetup builds the chain in the
 * order it needs, with the common log and the settings before the log that takes both. Tests that
 * change settings write the registry and poll until the running log reacts, since the change
 * arrives asynchronously. File text is read only after a flush.
 */
#include "comsupport/Log/CLog.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ExceptionToHResult.h"
#include "comsupport/Log/CLogManager.h"
#include "config/Log/CommonLog.h"
#include "config/Log/Logger.h"
#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/VtableSlots.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The assertion ends only this helper, so a failed write marks the test failed without stopping
// it.
void setProductDword(const wchar_t* name, DWORD value) {
  ASSERT_EQ(
      seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), name, REG_DWORD, seed::dword(value)),
      ERROR_SUCCESS);
}

// Repeats `step` until `done` holds: the settings watch may not be armed at the first
// change. False when it never holds within the limit.
bool eventually(const std::function<void()>& step, const std::function<bool()>& done,
                std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
  // Steady time is not moved by clock changes. The deadline is looked at only after a full round,
  // so step runs at least once and the wait can pass the limit by about one round.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    step();
    // Ten polls 5 ms apart give a change about 50 ms to arrive before step runs again.
    for (int i = 0; i < 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

// A null BSTR is read as empty text, so callers need no check of their own.
std::wstring wide(BSTR text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

// Binary mode keeps the \r\n line ends that the tests look for. A file that cannot be opened gives
// an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The piece must not be empty,
// or the search would never move on.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++found;
  return found;
}

// The process's common log with one log object (and its own settings) on it.
struct LogSetup {
  // Members are destroyed in reverse order, so this setup lets go of the log first, then the
  // settings, then the common log.
  boost::shared_ptr<CommonLog> common;
  ComPtr<ILogManager> settings;
  ComPtr<ILog> log;

  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  explicit LogSetup(const std::wstring& name = L"", ULONG serviceNumber = 0) {
    EXPECT_TRUE(createCommonLog(common));
    EXPECT_EQ(CLogManager::create(settings.put()), S_OK);
    EXPECT_EQ(CLog::create(name, serviceNumber, settings.get(), common, 0, log.put()), S_OK);
  }

  // Another log object on the same common log, with settings of its own.
  ComPtr<ILog> another(const std::wstring& name, ULONG serviceNumber) const {
    // This reference ends with the function; the log holds the settings through its own pointer.
    ComPtr<ILogManager> ownSettings;
    EXPECT_EQ(CLogManager::create(ownSettings.put()), S_OK);
    ComPtr<ILog> other;
    EXPECT_EQ(CLog::create(name, serviceNumber, ownSettings.get(), common, 0, other.put()), S_OK);
    return other;
  }

  // The file and the backup are full paths. The backup is empty when there is none, and open tells
  // S_OK from the other results of getFileNames.
  struct Files {
    fs::path directory;
    fs::path file;
    fs::path backup;
    bool open;
  };
  Files files() const {
    BSTR directory = nullptr, name = nullptr, backup = nullptr;
    // The call itself opens the file if it is not open yet, so asking for the names has an effect
    // on a fresh log.
    const HRESULT hr = log->getFileNames(&directory, &name, &backup);
    Files result{utf::utf16ToWide(directory), utf::utf16ToWide(name), utf::utf16ToWide(backup), hr == S_OK};
    result.file = result.directory / result.file;
    // Joining the directory with an empty name would give the directory path, which the tests
    // could not tell from a real backup.
    result.backup = wide(backup).empty() ? fs::path() : result.directory / result.backup;
    // The caller owns the returned BSTRs; they are freed once their text has been copied into the
    // paths.
    SysFreeString(directory);
    SysFreeString(name);
    SysFreeString(backup);
    return result;
  }
  std::string contents() const {
    // Messages wait in a queue, so without the flush the file could lack the latest ones.
    log->flush();
    return readFile(files().file);
  }
};

// Callers reach the methods by vtable position, so the order is part of the interface. IUnknown
// takes slots 0 to 2, and the seven operations take 3 (logMessage) to 9 (flush).
TEST(CLog, TheSlotsOfILogFollowIUnknownsThreeInTheirOrder) {
  using vesk::testing::slotOf;
  EXPECT_EQ(slotOf(&IUnknown::Release), 2u);
  const std::size_t slots[] = {slotOf(&ILog::logMessage),   slotOf(&ILog::getLogManager), slotOf(&ILog::getName),
                               slotOf(&ILog::setFileNames), slotOf(&ILog::getFileNames),  slotOf(&ILog::getFlag),
                               slotOf(&ILog::flush)};
  for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], 3 + i) << "operation " << i + 1;
}

// Follows one error through formatting: "src/dir/Table.cpp" is shortened to "dir/Table.cpp", the
// \n in the text becomes \r\n, the HRESULT gets its name, and service number 3 is printed as 0003
// in the start banner.
TEST(CLog, ComponentLogsThroughCreateLoggerIntoTheFile) {
  LogSetup setup(L"Outlook", 3);
  boost::shared_ptr<ILogger> logger;
  ASSERT_EQ(createLogger(logger, setup.log), S_OK);
  ASSERT_TRUE(logger->isEnabled(logSeverity::error, logFacility::table));
  EXPECT_EQ(logger->log(logSeverity::error, logFacility::table, "src/dir/Table.cpp", 77, "Table::open",
                        L"table failed\nsecond line", MAPI_E_NOT_FOUND),
            S_OK);
  const std::string text = setup.contents();
  EXPECT_NE(text.find("{err}{table} In dir/Table.cpp:77 (Table::open)\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" (look)"), std::string::npos);  // the queue tag of "Outlook"
  EXPECT_NE(text.find("table failed\r\n"), std::string::npos);
  EXPECT_NE(text.find("HRESULT: 0x8004010f MAPI_E_NOT_FOUND\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Outlook\" profile (service No.0003) log has just started"), std::string::npos);
}

// One logger lives through both changes, which shows that it picks up a new mask without being
// created again.
TEST(CLog, FacilityMaskChangeInTheRegistryTakesEffectWithoutRestart) {
  LogSetup setup;
  boost::shared_ptr<ILogger> logger;
  ASSERT_EQ(createLogger(logger, setup.log), S_OK);
  // How a component logs: the text is built and written only when enabled.
  const auto debugLine = [&](const wchar_t* text) {
    if (logger->isEnabled(logSeverity::debug, logFacility::search))
      logger->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__, "Search::run", text, 0);
  };
  debugLine(L"before-enabled");
  // The next line is logged only after the logger itself reports the new state, so the counts
  // below do not depend on how fast the change arrives.
  ASSERT_TRUE(eventually([] { setProductDword(L"LogDebug", logFacility::search); },
                         [&] { return logger->isEnabled(logSeverity::debug, logFacility::search); }));
  debugLine(L"while-enabled");
  ASSERT_TRUE(eventually([] { setProductDword(L"LogDebug", 0); },
                         [&] { return !logger->isEnabled(logSeverity::debug, logFacility::search); }));
  debugLine(L"after-disabled");

  const std::string text = setup.contents();
  // Each text was offered once, so a count of 1 also rules out a doubled line.
  EXPECT_EQ(count(text, "before-enabled"), 0u);
  EXPECT_EQ(count(text, "while-enabled"), 1u);
  EXPECT_EQ(count(text, "after-disabled"), 0u);
  EXPECT_NE(text.find("{dbg}{search}"), std::string::npos);
}

TEST(CLog, SizeLimitChangeTakesEffect) {
  LogSetup setup;
  boost::shared_ptr<ILogger> logger;
  ASSERT_EQ(createLogger(logger, setup.log), S_OK);
  // 1100000 characters are well under the default limit but above the 1000001 set later, so the
  // file is already too large when the new limit arrives.
  const std::wstring big(1100000, L'x');
  logger->log(logSeverity::error, logFacility::log, nullptr, 0, nullptr, big, 0);
  logger->log(logSeverity::error, logFacility::log, nullptr, 0, nullptr, L"under the default limit", 0);
  EXPECT_TRUE(setup.files().backup.empty());  // 100000000 bytes by default: no rotation yet

  // Through the settings object: it writes "LogMaxSize", the watch reloads, the log sees it.
  ASSERT_EQ(setup.settings->setLogMaxSize(1000001), S_OK);
  // The size is checked when a message comes in, so each round must log a line to give the
  // rotation a chance.
  ASSERT_TRUE(eventually(
      [&] { logger->log(logSeverity::error, logFacility::log, nullptr, 0, nullptr, L"after the change", 0); },
      [&] { return !setup.files().backup.empty(); }));
  const auto files = setup.files();
  // The earlier lines moved to the backup together with the old file.
  EXPECT_NE(readFile(files.backup).find("under the default limit"), std::string::npos);
  const std::string current = setup.contents();
  EXPECT_NE(current.find("Log file was rotated, backup is debug.1.log"), std::string::npos);
  EXPECT_NE(current.find("after the change"), std::string::npos);
  // The current file was started anew: the big message alone would have taken it past this size.
  EXPECT_LT(current.size(), 1000001u);
}

// Two exceptions must give two error lines, one each. The first carries its own HRESULT, which is
// returned; the plain runtime_error has none and becomes E_FAIL.
TEST(CLog, ExceptionToHResultWritesExactlyOneErrorLine) {
  LogSetup setup;
  boost::shared_ptr<ILogger> logger;
  ASSERT_EQ(createLogger(logger, setup.log), S_OK);
  HRESULT hr = S_OK;
  try {
    VESK_HERE("Store::open").raise(MAPI_E_NOT_FOUND, L"no such store");
  } catch (const std::exception& error) {
    hr = exceptionToHResult(logger, error, logFacility::database, __FILE__, __LINE__, "Caller::run");
  }
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  try {
    throw std::runtime_error("plain failure");
  } catch (const std::exception& error) {
    hr = exceptionToHResult(logger, error, logFacility::database, __FILE__, __LINE__, "Caller::run");
  }
  EXPECT_EQ(hr, E_FAIL);
  const std::string text = setup.contents();
  EXPECT_EQ(count(text, "{err}{database}"), 2u);
  EXPECT_EQ(count(text, "no such store"), 1u);
  EXPECT_EQ(count(text, "plain failure"), 1u);
  EXPECT_EQ(count(text, "HRESULT: 0x8004010f MAPI_E_NOT_FOUND"), 1u);
  // Both lines name the function that caught the exception, even though the first one was raised
  // under "Store::open".
  EXPECT_EQ(count(text, "(Caller::run)"), 2u);
}

// The refused names cover dot names, both kinds of slash and an absolute path. The last two cases
// have a good name and a bad backup, so each argument is checked.
TEST(CLog, FileNamesStayInTheLogFolder) {
  struct Case {
    const char16_t* name;
    const char16_t* backup;
    HRESULT hr;
  };
  const Case cases[] = {
      {u"../escaped.log", nullptr, E_INVALIDARG},
      {u"..", nullptr, E_INVALIDARG},
      {u"sub/inner.log", nullptr, E_INVALIDARG},
      {u"/tmp/abs.log", nullptr, E_INVALIDARG},
      {u"a\\b.log", nullptr, E_INVALIDARG},
      {u"ok.log", u"../../backup.log", E_INVALIDARG},
      {u"ok.log", u".", E_INVALIDARG},
  };
  LogSetup setup;
  for (const auto& c : cases) EXPECT_EQ(setup.log->setFileNames(c.name, c.backup), c.hr);

  // The refused calls above did not open the file, so the names can still be set.
  EXPECT_EQ(setup.log->setFileNames(u"mine.log", u"mine.old.log"), S_OK);
  // The first message opens the file under the new name; from then on setFileNames answers S_FALSE
  // and the names stay.
  setup.log->logMessage(logSeverity::error, logFacility::log, 1, u"into mine");
  EXPECT_EQ(setup.log->setFileNames(u"other.log", nullptr), S_FALSE);  // the file is open
  const auto files = setup.files();
  EXPECT_EQ(files.file.filename(), "mine.log");
  EXPECT_NE(setup.contents().find("into mine"), std::string::npos);
  // Looks where "../escaped.log" would have landed, one level above the log folder.
  EXPECT_FALSE(fs::exists(files.directory / ".." / "escaped.log"));
}

TEST(CLog, GetFileNamesOpensTheFileAndChecksItsPointers) {
  LogSetup setup;
  BSTR directory = nullptr, name = nullptr;
  // One null pointer is enough to fail the call, and the other two outputs stay null, so there is
  // nothing to free.
  EXPECT_EQ(setup.log->getFileNames(&directory, &name, nullptr), E_POINTER);
  EXPECT_EQ(directory, nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(setup.log->getFileNames(nullptr, nullptr, nullptr), E_POINTER);

  // Nothing has been logged here; asking for the names is what creates the file.
  const auto files = setup.files();  // a fresh log: the file is created with its header
  EXPECT_TRUE(files.open);
  EXPECT_EQ(files.file.filename(), "debug.log");
  EXPECT_TRUE(files.backup.empty());
  EXPECT_NE(readFile(files.file).find("Number of cores: "), std::string::npos);
}

// The name given to create and the display name are separate: getName gives null until setName is
// called, although the log was created as "Work".
TEST(CLog, NameServiceNumberAndSettings) {
  ComPtr<ILogManager> settings;
  ASSERT_EQ(CLogManager::create(settings.put()), S_OK);
  boost::shared_ptr<CommonLog> common;
  ASSERT_TRUE(createCommonLog(common));

  ComPtr<ILog> log;
  ASSERT_EQ(CLog::create(L"Work", 2, settings.get(), common, 1, log.put()), S_OK);
  // A pointer value that is not null shows that getName really wrote null.
  BSTR name = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(log->getName(&name), S_OK);
  EXPECT_EQ(name, nullptr);  // no display name yet
  // setName and serviceNumber are not part of ILog, so the test asks for the implementation
  // through its class interface.
  ComPtr<CLog> implementation;
  ASSERT_EQ(log->QueryInterface(IID_CLog, implementation.putVoid()), S_OK);
  implementation->setName(L"Work profile");
  EXPECT_EQ(log->getName(&name), S_OK);
  EXPECT_EQ(wide(name), L"Work profile");
  SysFreeString(name);
  EXPECT_EQ(log->getName(nullptr), E_POINTER);

  EXPECT_EQ(implementation->serviceNumber(), 2u);
  int flag = 0;
  EXPECT_EQ(log->getFlag(&flag), S_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(log->getFlag(nullptr), E_INVALIDARG);

  ComPtr<ILogManager> handedOut;
  EXPECT_EQ(log->getLogManager(handedOut.put()), S_OK);
  // The log hands out the very object it was given, not a copy, so a change made through it
  // reaches the log's own settings.
  EXPECT_EQ(handedOut.get(), settings.get());
  for (const IID* iid : {&IID_IMarshal, &IID_IExternalConnection}) {
    ComPtr<IUnknown> face;
    EXPECT_EQ(log->QueryInterface(*iid, face.putVoid()), S_OK);
  }

  // Null settings and a null out pointer are each refused with the same code.
  ILog* out = reinterpret_cast<ILog*>(0x1);
  EXPECT_EQ(CLog::create(L"", 0, nullptr, common, 0, &out), E_INVALIDARG);
  EXPECT_EQ(CLog::create(L"", 0, settings.get(), common, 0, nullptr), E_INVALIDARG);
}

// Two incomplete states: an object that never saw init, and one whose init succeeded with an empty
// common log. Both fail logMessage with E_FAIL, while in the second the file operations and flush
// answer S_FALSE.
TEST(CLog, UninitialisedOrWithoutCommonLog) {
  ComPtr<ComObject<CLog>> bare;
  ASSERT_EQ(ComObject<CLog>::create(bare), S_OK);
  EXPECT_EQ(bare->logMessage(logSeverity::error, 1, 1, u"lost"), E_FAIL);

  ComPtr<ILogManager> settings;
  ASSERT_EQ(CLogManager::create(settings.put()), S_OK);
  ComPtr<ILog> log;
  ASSERT_EQ(CLog::create(L"", 0, settings.get(), {}, 0, log.put()), S_OK);
  EXPECT_EQ(log->logMessage(logSeverity::error, 1, 1, u"lost"), E_FAIL);
  EXPECT_EQ(log->setFileNames(u"a.log", u"b.log"), S_FALSE);
  EXPECT_EQ(log->flush(), S_FALSE);
  BSTR directory = nullptr, name = nullptr, backup = nullptr;
  EXPECT_EQ(log->getFileNames(&directory, &name, &backup), S_FALSE);
  EXPECT_EQ(wide(directory), L"");
  EXPECT_NE(name, nullptr);  // empty texts are empty BSTRs
  SysFreeString(directory);
  SysFreeString(name);
  SysFreeString(backup);
}

TEST(CLog, EndBannerOnlyForALogThatWrote) {
  LogSetup setup;
  ComPtr<ILog> writer = setup.another(L"Writer", 0);
  ComPtr<ILog> silent = setup.another(L"Silent", 0);
  writer->logMessage(logSeverity::error, logFacility::log, 1, u"one entry");
  // Dropping the last reference destroys the log, which is when the end banner is written. Both
  // logs must be gone before the text is read, or the missing banner of the silent one would prove
  // nothing.
  writer.reset();
  silent.reset();
  const std::string text = setup.contents();
  EXPECT_NE(text.find("\"Writer\" profile log has just finished"), std::string::npos);
  EXPECT_EQ(text.find("\"Silent\" profile log"), std::string::npos);
}

// Four loggers write while another thread keeps changing the debug mask. The messages are errors,
// so the changing mask must not cost a single one.
TEST(CLog, ConcurrentLoggersWhileTheSettingsChange) {
  LogSetup setup;
  constexpr int kThreads = 4;
  constexpr int kMessages = 50;
  std::atomic<bool> stop{false};
  auto toggler = std::async(std::launch::async, [&] {
    // The XOR flips one bit, so the stored mask alternates between 0 and the table facility.
    for (DWORD value = 0; !stop; value ^= logFacility::table) {
      setProductDword(L"LogDebug", value);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      boost::shared_ptr<ILogger> logger;
      // In a worker the assertion leaves only the lambda; the missing lines then show up in the
      // count at the end.
      ASSERT_EQ(createLogger(logger, setup.log), S_OK);
      for (int i = 0; i < kMessages; ++i) {
        // The answer depends on timing and is ignored; the call is there to read the mask while it
        // changes.
        logger->isEnabled(logSeverity::debug, logFacility::table);
        logger->log(logSeverity::error, logFacility::table, nullptr, 0, nullptr,
                    L"worker " + std::to_wstring(t) + L" message " + std::to_wstring(i), 0);
      }
    }));
  }
  // The wait is bounded, so a deadlock shows up as a failed assertion at this point.
  for (auto& worker : workers) ASSERT_EQ(worker.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  stop = true;
  ASSERT_EQ(toggler.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  const std::string text = setup.contents();
  // 4 threads with 50 messages each make 200 lines, with none lost or doubled.
  EXPECT_EQ(count(text, "{err}{table} worker "), static_cast<std::size_t>(kThreads * kMessages));
  // The line end in the pattern checks that the last message of the last worker was written whole.
  EXPECT_EQ(count(text, "worker 3 message 49\r\n"), 1u);
}

}  // namespace
