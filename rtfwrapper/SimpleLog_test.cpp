/*
 * Checks the log settings against values seeded in the registry, then a log created directly and
 * the log that the server's global object hands out. Settings are read when the object is created,
 * so a test seeds its values before it calls newSettings. The fixture reaches the log through the
 * logger, and file() turns the names the log reports into paths. The last test lowers the stored
 * limit under a live log and waits for the rotation to show in those names.
 */
#include "rtfwrapper/SimpleLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "rtfwrapper/RtfWrapperGlobalObject.h"
#include "rtfwrapper/SimpleLogManager.h"

namespace {

// The fatal assertion leaves this helper only; a test that calls it goes on after a failed write.
void setDword(const wchar_t* name, DWORD value) {
  ASSERT_EQ(
      seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), name, REG_DWORD, seed::dword(value)),
      ERROR_SUCCESS);
}

ComPtr<ILogManager> newSettings() {
  ComPtr<ILogManager> settings;
  EXPECT_EQ(SimpleLogManager::create(settings.put()), S_OK);
  return settings;
}

std::wstring textOf(BSTR text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

TEST(SimpleLogManager, ReadsTheSizeLimitWithItsFloorAndTheMasks) {
  struct Case {
    const char* what;
    std::optional<DWORD> stored;
    ULONG limit;
  };
  // The row without a stored value must come first, as the later rows leave theirs in the
  // registry. A stored 5000 is raised to the floor of 1000000, while 2000000 lies above it and is
  // returned as it stands.
  for (const Case& c : {Case{"no value", std::nullopt, 100000000}, Case{"below the floor", 5000, 1000000},
                        Case{"above the floor", 2000000, 2000000}}) {
    if (c.stored) setDword(L"LogMaxSize", *c.stored);
    ULONG limit = 0;
    EXPECT_EQ(newSettings()->getLogMaxSize(&limit), S_OK);
    EXPECT_EQ(limit, c.limit) << c.what;
  }
  setDword(L"LogWarning", 0x1);
  setDword(L"LogDebug", 0x2);
  setDword(L"LogInfo", 0x100000);
  const ComPtr<ILogManager> settings = newSettings();
  ULONG warning = 0, debug = 0, info = 0;
  EXPECT_EQ(settings->getLevels(&warning, &debug, &info), S_OK);
  EXPECT_EQ(std::make_tuple(warning, debug, info), std::make_tuple(0x1u, 0x2u, 0x100000u));
  EXPECT_EQ(settings->getLevels(&warning, &debug, nullptr), S_OK);
  EXPECT_EQ(settings->getLevels(nullptr, &debug, &info), E_INVALIDARG);
  EXPECT_EQ(settings->getLogMaxSize(nullptr), E_INVALIDARG);
}

TEST(SimpleLogManager, NeverChangesItsSettingsAndKeepsItsIdentity) {
  const ComPtr<ILogManager> settings = newSettings();
  EXPECT_EQ(settings->setLogMaxSize(5000000), E_NOTIMPL);
  EXPECT_EQ(settings->setLevels(1, 2, 3), E_NOTIMPL);
  EXPECT_EQ(settings->reserved1(), E_NOTIMPL);
  EXPECT_EQ(settings->reserved2(), E_NOTIMPL);
  // The masks start at 9 so that the zeros expected below must have been written by getLevels.
  ULONG limit = 0, warning = 9, debug = 9, info = 9;
  EXPECT_EQ(settings->getLogMaxSize(&limit), S_OK);
  EXPECT_EQ(settings->getLevels(&warning, &debug, &info), S_OK);
  EXPECT_EQ(std::make_tuple(limit, warning, debug, info), std::make_tuple(100000000u, 0u, 0u, 0u));
  HKEY key = nullptr;
  // Creating and reading the settings must not create the product key. This check, like the
  // default limit above, needs a registry in which no earlier test has left values.
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey().c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);

  GUID first{}, second{};
  EXPECT_EQ(settings->getId(&first), S_OK);
  EXPECT_EQ(settings->getId(&second), S_OK);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, GUID{});
  EXPECT_EQ(settings->getId(nullptr), E_INVALIDARG);
}

TEST(SimpleLog, CreationNeedsSettingsAndAnOutPointer) {
  const ComPtr<ILogManager> settings = newSettings();
  ComPtr<ILog> log;
  EXPECT_EQ(SimpleLog::create(L"", 0, nullptr, nullptr, 0, log.put()), E_INVALIDARG);
  EXPECT_EQ(SimpleLog::create(L"", 0, settings.get(), nullptr, 0, nullptr), E_INVALIDARG);
  ASSERT_EQ(SimpleLog::create(L"", 0, settings.get(), nullptr, 7, log.put()), S_OK);
  // Without a common log nothing can be written.
  EXPECT_EQ(log->logMessage(2, 0x100000, 1, u"lost"), E_FAIL);
  EXPECT_EQ(log->flush(), S_FALSE);
  BSTR names[3] = {};
  EXPECT_EQ(log->getFileNames(&names[0], &names[1], &names[2]), S_FALSE);
}

class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = std::make_shared<RtfWrapperGlobalObject>();
    boost::shared_ptr<ILogger> logger;
    ASSERT_EQ(global_->getLogger(logger), S_OK);
    ASSERT_TRUE(logger);
    log_ = logger->getLog();
    ASSERT_TRUE(log_);
    boost::shared_ptr<ILogger> again;
    ASSERT_EQ(global_->getLogger(again), S_OK);
    EXPECT_EQ(again.get(), logger.get());
  }

  // Index 1 is the current file and 2 the rotated one, both inside the directory reported at index
  // 0. An empty name gives an empty path rather than the bare directory, so callers can test for a
  // missing file with empty().
  std::filesystem::path file(int which) {
    BSTR names[3] = {};
    EXPECT_EQ(log_->getFileNames(&names[0], &names[1], &names[2]), S_OK);
    const std::filesystem::path directory = utf::wideToUtf8(textOf(names[0]));
    const std::wstring name = textOf(names[which]);
    for (BSTR text : names) SysFreeString(text);
    return name.empty() ? std::filesystem::path() : directory / utf::wideToUtf8(name);
  }

  std::shared_ptr<RtfWrapperGlobalObject> global_;
  ComPtr<ILog> log_;
};

TEST_F(ServerLogTest, HasNoNameReportsItsNumberAndKeepsItsFileNames) {
  BSTR name = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(log_->getName(&name), S_OK);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(log_->getName(nullptr), E_POINTER);
  int number = 9;
  EXPECT_EQ(log_->getFlag(&number), S_OK);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(log_->getFlag(nullptr), E_INVALIDARG);
  EXPECT_EQ(log_->setFileNames(u"other.log", u"other.log.1"), E_NOTIMPL);
  EXPECT_EQ(file(1).filename(), "rtfwrapper.log");
  ComPtr<ILogManager> settings;
  EXPECT_EQ(log_->getLogManager(settings.put()), S_OK);
  EXPECT_TRUE(settings);
}

TEST_F(ServerLogTest, AnEntryAfterTheLimitWasLoweredFollowsARotation) {
  // The entry of 1100000 characters fits the default limit of 100000000, so no rotated file exists
  // yet, but it exceeds the 1000000 set below.
  const std::u16string big(1100000, u'x');
  ASSERT_EQ(log_->logMessage(3, 0x100000, 1, big.c_str()), S_OK);
  ASSERT_EQ(log_->flush(), S_OK);
  const std::filesystem::path current = file(1);
  ASSERT_GE(std::filesystem::file_size(current), 1100000u);
  EXPECT_TRUE(file(2).empty());

  setDword(L"LogMaxSize", 1000000);
  // The registry watch tells the log of the change on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  // Entries written before the change arrives land in the old file, so the loop keeps logging
  // until one of them follows a rotation. The deadline keeps a missed notification from hanging
  // the test.
  while (file(2).empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(log_->logMessage(3, 0x100000, 1, u"after the change"), S_OK);
    if (file(2).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(file(2).empty());
  EXPECT_EQ(file(2).filename(), "rtfwrapper.log.1");
  EXPECT_GE(std::filesystem::file_size(file(2)), 1100000u);
  // Flushed first so that the size on disk counts the new entries; the big entry went away with
  // the old file, leaving only short ones.
  log_->flush();
  EXPECT_LT(std::filesystem::file_size(current), 100000u);
}

}  // namespace
