/*
 * Builds a ProfileLog over a real common log and a test configuration, then checks what can be
 * observed from outside: the names, the service number, the flag, and the text that reaches the
 * log file. One message travels the full path from the logger through the profile's log to disk
 * and is read back from the file that the log itself reports.
 */
#include "dbserver/db/ProfileLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/HResultException.h"
#include "comsupport/Log/CLog.h"
#include "config/Log/CommonLog.h"
#include "dbserver/db/testing/TestConfiguration.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::TestConfiguration;

// Copies the text and frees the BSTR, so each string handed out by a getter goes through here
// exactly once. Null gives an empty string, and SysFreeString accepts null.
std::wstring take(BSTR text) {
  std::wstring wide = text != nullptr ? utf::utf16ToWide(text) : std::wstring();
  SysFreeString(text);
  return wide;
}

TEST(ProfileLogTest, TheProfilesLogIsWrittenUnderItsName) {
  boost::shared_ptr<CommonLog> common;
  ASSERT_TRUE(createCommonLog(common));
  const TestConfiguration config(L"Home cache", L"Outlook", 3);
  ProfileLog profileLog(config.get(), L"Home", common);

  ComPtr<ILog> log;
  ASSERT_EQ(profileLog.getLog(log.put()), S_OK);
  EXPECT_EQ(profileLog.getLog(nullptr), E_POINTER);
  BSTR name = nullptr;
  ASSERT_EQ(log->getName(&name), S_OK);
  // The log's name comes from the configuration, not from the profile name passed to the
  // constructor, which is "Home".
  EXPECT_EQ(take(name), L"Home cache");
  ComPtr<CLog> implementation;
  ASSERT_EQ(log->QueryInterface(IID_CLog, implementation.putVoid()), S_OK);
  EXPECT_EQ(implementation->serviceNumber(), 3u);

  const auto& logger = profileLog.logger();
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->isEnabled(logSeverity::error, logFacility::database));
  logger->log(logSeverity::error, logFacility::database, "db/Store.cpp", 12, "Store::open", L"store failed", S_OK);
  // The file is opened right below, so the message has to be written out first.
  log->flush();
  BSTR directory = nullptr, file = nullptr, backup = nullptr;
  ASSERT_EQ(log->getFileNames(&directory, &file, &backup), S_OK);
  const fs::path folder(utf::wideToUtf8(take(directory)));
  const std::string fileName = utf::wideToUtf8(take(file));
  // Called only to free the string.
  take(backup);
  std::ifstream in(folder / fileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("store failed"), std::string::npos) << text.str();
  // The profile's queue opens with a line naming the profile and its service.
  EXPECT_NE(text.str().find("\"Home\" profile (service No.0003) log has just started"), std::string::npos)
      << text.str();

  try {
    ProfileLog refused(nullptr, L"Home", common);
    ADD_FAILURE() << "no exception";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
}

TEST(ProfileLogTest, TheFlagIsSetForProfilesOfTypeZeroOnly) {
  boost::shared_ptr<CommonLog> common;
  ASSERT_TRUE(createCommonLog(common));
  for (const auto& [type, flag] : {std::pair{0, 1}, {1, 0}, {2, 0}}) {
    const TestConfiguration config(L"Typed cache", L"Outlook", 1, type);
    ProfileLog profileLog(config.get(), L"Typed", common);
    ComPtr<ILog> log;
    ASSERT_EQ(profileLog.getLog(log.put()), S_OK);
    // A start value that no row expects, so a getFlag that succeeds without writing anything still
    // fails the comparison.
    int read = -1;
    EXPECT_EQ(log->getFlag(&read), S_OK);
    EXPECT_EQ(read, flag) << "profile type " << type;
  }
}

}  // namespace
