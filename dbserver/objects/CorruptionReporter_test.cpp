#include "dbserver/objects/CorruptionReporter.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

#include "common/Guid.h"
#include "common/HResultException.h"
#include "common/TextHelpers.h"
#include "comsupport/Log/CLog.h"
#include "comsupport/Log/CLogManager.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/text/Utf.h"
#include "sqlclient/Exception.h"

namespace {

// A log that is not the program's own: a name, but no service number beside ILog.
class NamedLog : public ComObjectRoot, public ILog {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<NamedLog, ILog>()}; }

  explicit NamedLog(std::u16string name) : name_(std::move(name)) {}

  HRESULT logMessage(int, int, int, LPCWSTR) override { return S_OK; }
  HRESULT getLogManager(ILogManager**) override { return E_NOTIMPL; }
  HRESULT getName(BSTR* name) override {
    *name = name_.empty() ? nullptr : SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
    return S_OK;
  }
  HRESULT setFileNames(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT getFileNames(BSTR*, BSTR*, BSTR*) override { return E_NOTIMPL; }
  // The flag slot holds 1, which must not be taken for service 1.
  HRESULT getFlag(int* flag) override {
    *flag = 1;
    return S_OK;
  }
  HRESULT flush() override { return S_OK; }

 private:
  const std::u16string name_;
};

// A logger that writes nothing and hands out its log, if it has one.
class LogHolder : public ILogger {
 public:
  explicit LogHolder(ComPtr<ILog> log) : log_(std::move(log)) {}

  bool isEnabled(int, unsigned) override { return false; }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return S_OK;
  }
  HRESULT log(int, unsigned, const char*, int, const char*, const std::wstring&, HRESULT) override { return S_OK; }
  HRESULT log(int, unsigned, const char*, int, const char*, const wchar_t*, HRESULT) override { return S_OK; }
  ComPtr<ILog> getLog() override { return log_; }
  HRESULT queryLog(ILog** out) override {
    if (!log_) return E_POINTER;
    *out = ComPtr<ILog>(log_).detach();
    return S_OK;
  }
  HRESULT flush() override { return S_OK; }

 private:
  ComPtr<ILog> log_;
};

// The logger of a profile's log as the program makes it: named, with its service number.
boost::shared_ptr<ILogger> loggerOf(const std::u16string& name, ULONG serviceNumber = 1) {
  ComPtr<ILogManager> settings;
  EXPECT_EQ(CLogManager::create(settings.put()), S_OK);
  ComPtr<ILog> log;
  EXPECT_EQ(CLog::create(L"profile", serviceNumber, settings.get(), {}, 0, log.put()), S_OK);
  ComPtr<CLog> implementation;
  EXPECT_EQ(log->QueryInterface(IID_CLog, implementation.putVoid()), S_OK);
  implementation->setName(utf::utf16ToWide(name));
  return boost::make_shared<LogHolder>(log);
}

boost::shared_ptr<ILogger> foreignLoggerOf(const std::u16string& name) {
  ComPtr<ComObject<NamedLog>> log;
  EXPECT_EQ(ComObject<NamedLog>::create(log, name), S_OK);
  return boost::make_shared<LogHolder>(ComPtr<ILog>(log.get()));
}

// An engine failure as the client layer reports it: a test cannot make the engine find
// a database corrupt.
class ReportedFailure : public SqlClient::SQLException {
 public:
  explicit ReportedFailure(int engineCode) : engineCode_(engineCode) {}
  const char* what() const noexcept override { return "reported"; }
  const char* Origin() const noexcept override { return "Test"; }
  const char* ErrorMessage() const noexcept override { return "reported"; }
  int SqlCode() const noexcept override { return -902; }
  int EngineCode() const noexcept override { return engineCode_; }

 private:
  int engineCode_;
};

// A profile name no other test uses: the reporters live as long as the process.
std::u16string uniqueName(const char* prefix) {
  return utf::wideToUtf16(toWString(prefix) + Guid::create().toWString());
}

TEST(CorruptionReporter, OneReporterPerProfile) {
  const std::u16string name = uniqueName("Profile");
  const auto first = CorruptionReporter::getForProfile(loggerOf(name, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->profileName(), name);
  EXPECT_TRUE(first->isFirstService());
  EXPECT_FALSE(first->isCorrupted());
  first->markCorrupted();
  // The second logger of the profile (another service) finds the same reporter.
  const auto second = CorruptionReporter::getForProfile(loggerOf(name, 2));
  EXPECT_EQ(second, first);
  second->markCorrupted();
  EXPECT_TRUE(first->isCorrupted());
  EXPECT_TRUE(first->isFirstService());

  // Names that differ in case are different profiles.
  const std::u16string upper = uniqueName("CASE");
  std::u16string lower = upper;
  for (auto& c : lower) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
  const auto a = CorruptionReporter::getForProfile(loggerOf(upper, 3));
  const auto b = CorruptionReporter::getForProfile(loggerOf(lower));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->isFirstService());

  // A log of another kind is found by its name; its flag is no service number.
  const auto foreign = CorruptionReporter::getForProfile(foreignLoggerOf(uniqueName("Foreign")));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->isFirstService());
}

TEST(CorruptionReporter, NoLogOrNoNameGivesNone) {
  EXPECT_FALSE(CorruptionReporter::getForProfile(boost::make_shared<LogHolder>(ComPtr<ILog>())));
  EXPECT_FALSE(CorruptionReporter::getForProfile(loggerOf(u"")));
  EXPECT_FALSE(CorruptionReporter::getForProfile(foreignLoggerOf(u"")));
  EXPECT_FALSE(CorruptionReporter::getForProfile({}));
}

TEST(CorruptionReporter, ACorruptStoreAtTheBoundaryMarksTheProfile) {
  const std::u16string name = uniqueName("Corrupt");
  const auto logger = loggerOf(name);
  // "Database file appears corrupt".
  EXPECT_EQ(DbUtilities::handleException(logger, nullptr, ReportedFailure(335544335), "File", 1, "f"),
            MAPI_E_CORRUPT_STORE);
  const auto reporter = CorruptionReporter::getForProfile(logger);
  ASSERT_TRUE(reporter);
  EXPECT_TRUE(reporter->isCorrupted());

  // Other failures mark nothing.
  const std::u16string healthy = uniqueName("Healthy");
  EXPECT_EQ(DbUtilities::handleException(loggerOf(healthy), nullptr, ReportedFailure(335544345), "File", 1, "f"),
            VESK_E_BUSY);
  EXPECT_FALSE(CorruptionReporter::getForProfile(loggerOf(healthy))->isCorrupted());
}

}  // namespace
