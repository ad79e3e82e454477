/*
 * Checks how loggers filter by severity and facility, compose the text they hand on, and behave
 * with no log bound. Where a log is needed, a test builds a RecordingPair, sets the masks on its
 * settings object, binds a logger to its sink and examines the logger's answers or what the sink
 * recorded. The last test goes through LoggerNotifier to see which settings object a rebound
 * logger is registered with.
 */
#include "config/Log/Logger.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/ErrorLocation.h"
#include "config/Log/NullLogger.h"
#include "config/Log/testing/RecordingLog.h"
#include "platform/hresults.h"
#include "platform/kernel/ThreadId.h"

namespace {

using vesk::testing::RecordingPair;

// A facility passes when it shares at least one bit with the severity's effective mask. In the row
// with debug 0x4 and facility 0x6, 0x6 & 0x4 is 0x4, so debug and warning pass, while the info
// mask is 0 and refuses.
TEST(StaticLogger, MasksImplyTheLessVerboseSeverities) {
  struct Case {
    ULONG warning, debug, info;
    unsigned facility;
    bool debugOn, warningOn, infoOn;
  };
  const Case cases[] = {
      {0, 0, 0, 0x1, false, false, false},
      {0, 0, 0, 0x80000, false, false, false},
      {0, 0, 0x1, 0x1, true, true, true},   // info implies debug and warning
      {0, 0x1, 0, 0x1, true, true, false},  // debug implies warning, not info
      {0x1, 0, 0, 0x1, false, true, false},
      {0, 0x2, 0, 0x1, false, false, false},  // another facility
      {0, 0x4, 0, 0x6, true, true, false},    // any bit of the argument counts
      {0xFFFFFFFF, 0, 0, 0x8000, false, true, false},
  };
  for (const auto& c : cases) {
    RecordingPair pair;
    // Has to come before the logger is constructed: the constructor loads the masks, and a later
    // setLevels would stay unseen until loadConfiguration runs again.
    pair.settings->setLevels(c.warning, c.debug, c.info);
    StaticLogger logger(pair.log.get());
    EXPECT_EQ(logger.isEnabled(logSeverity::debug, c.facility), c.debugOn) << c.debug;
    EXPECT_EQ(logger.isEnabled(logSeverity::warning, c.facility), c.warningOn) << c.warning;
    EXPECT_EQ(logger.isEnabled(logSeverity::info, c.facility), c.infoOn) << c.info;
    EXPECT_TRUE(logger.isEnabled(logSeverity::error, c.facility));
    EXPECT_FALSE(logger.isEnabled(5, c.facility));
    EXPECT_FALSE(logger.isEnabled(-1, c.facility));
  }
}

TEST(StaticLogger, FailedLoadKeepsTheMasks) {
  RecordingPair pair;
  // Set before construction so that the load inside the constructor fails too; the constructor
  // drops that failure, and the initial masks checked below remain.
  pair.settings->failLevels = true;
  StaticLogger logger(pair.log.get());  // initial masks: debug all bits, warning and info none
  EXPECT_TRUE(logger.isEnabled(logSeverity::debug, 0x40));
  EXPECT_FALSE(logger.isEnabled(logSeverity::warning, 0x40));
  EXPECT_EQ(logger.loadConfiguration(), E_ACCESSDENIED);
  pair.settings->failLevels = false;
  pair.settings->setLevels(0, 0, 0x40);
  EXPECT_EQ(logger.loadConfiguration(), S_OK);
  EXPECT_TRUE(logger.isEnabled(logSeverity::info, 0x40));
}

TEST(StaticLogger, ComposesSourceTextAndHResult) {
  struct Case {
    const char* file;
    const char* function;
    const wchar_t* text;
    HRESULT hr;
    std::wstring composed;
  };
  // The path keeps only its last directory and file name, and a missing file drops the function as
  // well. A line feed is added only where the text has none at its end, and an hr of 0 or an empty
  // text adds no line.
  const Case cases[] = {
      {"/src/a/b/Table.cpp", "Table::open", L"opened", 0, L"In b/Table.cpp:12 (Table::open)\nopened\n"},
      {"/src/a/b/Table.cpp", nullptr, L"two\nlines\n", 0, L"In b/Table.cpp:12\ntwo\nlines\n"},
      {nullptr, "Table::open", L"text only", 0, L"text only\n"},
      {nullptr, nullptr, L"failed", MAPI_E_NOT_FOUND, L"failed\nHRESULT: 0x8004010f MAPI_E_NOT_FOUND\n"},
      {nullptr, nullptr, L"", 0, L""},
      {nullptr, nullptr, nullptr, 0, L""},
      {nullptr, nullptr, L"", E_FAIL, L"HRESULT: 0x80004005 E_FAIL\n"},
  };
  for (const auto& c : cases) {
    RecordingPair pair;
    StaticLogger logger(pair.log.get());
    EXPECT_EQ(logger.log(logSeverity::warning, logFacility::table, c.file, 12, c.function, c.text, c.hr), S_OK);
    const auto messages = pair.log->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, c.composed);
    EXPECT_EQ(messages[0].severity, logSeverity::warning);
    EXPECT_EQ(messages[0].facility, static_cast<int>(logFacility::table));
    EXPECT_EQ(messages[0].threadId, static_cast<int>(GetCurrentThreadId()));
  }
}

TEST(StaticLogger, LogsExceptionsBeforeTheCallersText) {
  RecordingPair pair;
  StaticLogger logger(pair.log.get());
  HResultException hresultError(E_ABORT, "x/y/Site.cpp", 3, "Site::run", L"stopped");
  // With a null file no position line is prepended, so the exception's own message comes first and
  // the caller's text second.
  logger.logException(logSeverity::error, logFacility::sql, nullptr, 0, nullptr, L"while reading", hresultError);
  logger.logException(5, logFacility::sql, "x/y/Site.cpp", 8, "Site::run", std::wstring(),
                      std::runtime_error("bad thing"));
  const auto messages = pair.log->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, std::wstring(hresultError.message()) + L"\nwhile reading\n");
  EXPECT_EQ(messages[1].text, L"In y/Site.cpp:8 (Site::run)\nException of std::runtime_error:\nbad thing\n");
  EXPECT_EQ(messages[1].severity, 5);  // written although isEnabled says no
}

// Both loggers report everything disabled and hand out no log, but they differ on writing: the
// unbound one answers E_POINTER, the null one S_OK, so a caller that checks results sees an error
// only from the first.
TEST(StaticLogger, WithoutALogNothingIsWritten) {
  boost::shared_ptr<ILogger> unbound;
  ASSERT_EQ(createLogger(unbound, ComPtr<ILog>()), S_OK);
  boost::shared_ptr<ILogger> null;
  ASSERT_EQ(createNullLogger(null), S_OK);
  for (const auto& logger : {unbound, null}) {
    EXPECT_FALSE(logger->isEnabled(logSeverity::error, logFacility::database));
    ILog* log = reinterpret_cast<ILog*>(0x1);
    EXPECT_EQ(logger->queryLog(&log), E_POINTER);
    EXPECT_THROW(logger->getLog(), HResultException);
  }
  EXPECT_EQ(unbound->log(logSeverity::error, 1, nullptr, 0, nullptr, L"x", 0), E_POINTER);
  EXPECT_EQ(unbound->logException(logSeverity::error, 1, nullptr, 0, nullptr, L"x", std::runtime_error("e")),
            E_POINTER);
  EXPECT_EQ(unbound->flush(), E_POINTER);
  EXPECT_EQ(null->log(logSeverity::error, 1, nullptr, 0, nullptr, L"x", 0), S_OK);
  EXPECT_EQ(null->logException(logSeverity::error, 1, nullptr, 0, nullptr, L"x", std::runtime_error("e")), S_OK);
  EXPECT_EQ(null->flush(), S_OK);
}

TEST(StaticLogger, HandsOutAndFlushesItsLog) {
  RecordingPair pair;
  boost::shared_ptr<ILogger> logger;
  ASSERT_EQ(createLogger(logger, ComPtr<ILog>(pair.log.get())), S_OK);
  EXPECT_EQ(logger->getLog().get(), static_cast<ILog*>(pair.log.get()));
  ILog* log = nullptr;
  ASSERT_EQ(logger->queryLog(&log), S_OK);
  EXPECT_EQ(log, static_cast<ILog*>(pair.log.get()));
  // queryLog hands over a reference of its own, which a raw pointer does not give back; without
  // this call the sink would outlive the pair.
  log->Release();
  EXPECT_EQ(logger->flush(), S_OK);
  EXPECT_EQ(pair.log->flushes, 1);
}

TEST(Logger, SetLogRebindsAndReregisters) {
  RecordingPair first;
  RecordingPair second;
  first.settings->setLevels(0, 0x1, 0);
  second.settings->setLevels(0, 0x2, 0);
  Logger logger(first.log.get(), true);
  EXPECT_TRUE(logger.isEnabled(logSeverity::debug, 0x1));
  EXPECT_EQ(logger.setLog(second.log.get(), true), S_OK);
  EXPECT_FALSE(logger.isEnabled(logSeverity::debug, 0x1));
  EXPECT_TRUE(logger.isEnabled(logSeverity::debug, 0x2));
  // The counter moved to the second settings object: a change bumps it once.
  LoggerNotifier::instance()->notifyAll();
  // Zero reloads means that setLog removed the counter from the first object's entry, which went
  // away with its last counter.
  EXPECT_EQ(first.settings->reloads, 0);
  EXPECT_EQ(second.settings->reloads, 1);
  // Binding no log also ends the registration, so the next notifyAll leaves the count at 1.
  EXPECT_EQ(logger.setLog(nullptr, true), E_POINTER);
  LoggerNotifier::instance()->notifyAll();
  EXPECT_EQ(second.settings->reloads, 1);
}

}  // namespace
