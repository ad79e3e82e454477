#include "common/ServerConfiguration.h"

#include <gtest/gtest.h>

#include <string>

#include "common/HResultException.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"

namespace {

std::u16string textOf(BSTR text) { return std::u16string(text, SysStringLen(text)); }

_ServerConfiguration* filledRecord() {
  _ServerConfiguration* record = allocServerConfiguration();
  record->profileName = SysAllocString(u"cache \u00E9");
  record->clientProfileName = SysAllocString(u"Outlook");
  record->serverHost = SysAllocString(u"mail.example.org");
  record->userName = SysAllocString(u"user");
  record->password = SysAllocString(u"secret");
  record->settingText = SysAllocStringLen(u"ab\0cd", 5);  // copied up to its first zero unit
  record->keepsPassword = 1;
  record->port = 443;
  record->secure = 1;
  record->setting1 = -1;
  record->setting2 = 2;
  record->setting3 = 3;
  record->profileType = 4;
  record->serviceNumber = 7;
  return record;
}

TEST(ServerConfiguration, DeepCopyOfEveryField) {
  ServerConfigurationGuard source(filledRecord());
  _ServerConfiguration* copy = nullptr;
  source.get(&copy);
  ASSERT_NE(copy, nullptr);
  ServerConfigurationGuard held(copy);
  const _ServerConfiguration& from = *source.record();
  for (BSTR _ServerConfiguration::*field :
       {&_ServerConfiguration::profileName, &_ServerConfiguration::clientProfileName, &_ServerConfiguration::serverHost,
        &_ServerConfiguration::userName, &_ServerConfiguration::password}) {
    EXPECT_NE(copy->*field, from.*field);
    EXPECT_EQ(textOf(copy->*field), textOf(from.*field));
  }
  EXPECT_EQ(textOf(copy->settingText), u"ab");
  EXPECT_EQ(copy->keepsPassword, 1);
  EXPECT_EQ(copy->port, 443);
  EXPECT_EQ(copy->secure, 1);
  EXPECT_EQ(copy->setting1, -1);
  EXPECT_EQ(copy->setting2, 2);
  EXPECT_EQ(copy->setting3, 3);
  EXPECT_EQ(copy->profileType, 4);
  EXPECT_EQ(copy->serviceNumber, 7);
}

TEST(ServerConfiguration, NullTextsCopyToNullTexts) {
  ServerConfigurationGuard source(allocServerConfiguration());
  source.record()->serviceNumber = 3;
  _ServerConfiguration* copy = nullptr;
  source.get(&copy);
  ServerConfigurationGuard held(copy);
  EXPECT_EQ(copy->profileName, nullptr);
  EXPECT_EQ(copy->settingText, nullptr);
  EXPECT_EQ(copy->serviceNumber, 3);
}

TEST(ServerConfiguration, GuardOwnershipResetAndDetach) {
  _ServerConfiguration* callers = filledRecord();
  {
    ServerConfigurationGuard borrowed(callers, false);
    EXPECT_FALSE(borrowed.owned());
  }  // not owned: the caller's record survives
  EXPECT_EQ(textOf(callers->userName), u"user");

  ServerConfigurationGuard guard(callers);
  _ServerConfiguration* detached = guard.detach();
  EXPECT_EQ(detached, callers);
  EXPECT_EQ(guard.record(), nullptr);
  EXPECT_TRUE(guard.owned());

  ServerConfigurationGuard borrowedAgain(detached, false);
  borrowedAgain.reset();
  EXPECT_TRUE(borrowedAgain.owned());
  EXPECT_EQ(borrowedAgain.record(), nullptr);

  ServerConfigurationGuard moved(std::move(guard));
  moved = ServerConfigurationGuard(detached);  // owned now: freed by the holder
  freeServerConfiguration(nullptr);
}

TEST(ServerConfiguration, GetRaisesWithoutOutOrRecord) {
  ServerConfigurationGuard source(allocServerConfiguration());
  try {
    source.get(nullptr);
    FAIL() << "no exception";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_POINTER);
    EXPECT_NE(std::string(error.what()).find("ServerConfigurationGuard::get"), std::string::npos);
  }
  _ServerConfiguration* copy = nullptr;
  EXPECT_THROW(ServerConfigurationGuard().get(&copy), HResultException);
  EXPECT_EQ(copy, nullptr);
}

}  // namespace
