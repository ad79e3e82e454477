#pragma once
// Test support: a connection group of a profile under the test's data root, made with
// a recording factory, and the server configuration records the group takes.

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ServerConfiguration.h"
#include "config/Log/CommonLog.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/testing/RecordingGroupFactory.h"
#include "platform/com/Bstr.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

// The texts of a configuration; a null pointer leaves the text null.
struct ConfigurationTexts {
  const wchar_t* profileName = L"Home";
  const wchar_t* clientProfileName = L"Outlook";
  const wchar_t* serverHost = L"mail.example.com";
  const wchar_t* userName = L"user";
  const wchar_t* password = L"secret";
  LONG keepsPassword = 0;
  LONG profileType = 0;
  LONG serviceNumber = 1;
};

// An owned record with the texts.
inline ServerConfigurationGuard makeConfiguration(const ConfigurationTexts& texts = {}) {
  ServerConfigurationGuard guard(allocServerConfiguration());
  _ServerConfiguration* record = guard.record();
  const auto text = [](const wchar_t* value) -> BSTR {
    if (value == nullptr) return nullptr;
    const std::u16string utf16 = utf::wideToUtf16(value);
    return SysAllocStringLen(utf16.data(), static_cast<UINT>(utf16.size()));
  };
  record->profileName = text(texts.profileName);
  record->clientProfileName = text(texts.clientProfileName);
  record->serverHost = text(texts.serverHost);
  record->userName = text(texts.userName);
  record->password = text(texts.password);
  record->keepsPassword = texts.keepsPassword;
  record->profileType = texts.profileType;
  record->serviceNumber = texts.serviceNumber;
  return guard;
}

// A group of the profile "Home" (service 1, MAPI profile "Outlook") with a recording
// factory that connects hard connections to it.
struct TestGroup {
  explicit TestGroup(const ConfigurationTexts& texts = {})
      : factory(boost::make_shared<RecordingGroupFactory>()), configuration(makeConfiguration(texts)) {
    createCommonLog(commonLog);
    group = ConnectionGroup::create(configuration.record(), texts.profileName, commonLog, {}, factory);
    factory->appServerGroup = group;
  }

  boost::shared_ptr<RecordingGroupFactory> factory;
  ServerConfigurationGuard configuration;
  boost::shared_ptr<CommonLog> commonLog;
  boost::shared_ptr<ConnectionGroup> group;
};

}  // namespace vesk::testing
