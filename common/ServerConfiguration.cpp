#include "common/ServerConfiguration.h"

#include <new>
#include <utility>

#include "common/ErrorLocation.h"
#include "common/TaskMemHolders.h"
#include "platform/com/Bstr.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"

_ServerConfiguration* allocServerConfiguration() noexcept {
  void* block = CoTaskMemAlloc(sizeof(_ServerConfiguration));
  return block == nullptr ? nullptr : new (block) _ServerConfiguration{};
}

void freeServerConfiguration(_ServerConfiguration* record) noexcept {
  if (record == nullptr) return;
  for (BSTR* text : {&record->profileName, &record->clientProfileName, &record->serverHost, &record->userName,
                     &record->password, &record->settingText}) {
    freeBstr(text);
  }
  CoTaskMemFree(record);
}

ServerConfigurationGuard::ServerConfigurationGuard(_ServerConfiguration* record, bool owned) noexcept
    : record_(record), owned_(owned) {}

ServerConfigurationGuard::ServerConfigurationGuard(ServerConfigurationGuard&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)), owned_(std::exchange(other.owned_, true)) {}

ServerConfigurationGuard& ServerConfigurationGuard::operator=(ServerConfigurationGuard&& other) noexcept {
  if (this != &other) {
    reset();
    record_ = std::exchange(other.record_, nullptr);
    owned_ = std::exchange(other.owned_, true);
  }
  return *this;
}

ServerConfigurationGuard::~ServerConfigurationGuard() { reset(); }

void ServerConfigurationGuard::get(_ServerConfiguration** out) const {
  constexpr const char* kFunction = "ServerConfigurationGuard::get";
  if (out == nullptr || record_ == nullptr) VESK_HERE(kFunction).raise(E_POINTER);
  ServerConfigurationGuard copy(allocServerConfiguration());
  if (copy.record_ == nullptr) VESK_HERE(kFunction).raise(E_OUTOFMEMORY);

  const auto copyText = [&](BSTR _ServerConfiguration::*field) {
    const BSTR source = record_->*field;
    if (source == nullptr) return;
    copy.record_->*field = SysAllocString(source);
    if (copy.record_->*field == nullptr) VESK_HERE(kFunction).raise(E_OUTOFMEMORY);
  };
  const _ServerConfiguration& from = *record_;
  _ServerConfiguration& to = *copy.record_;
  copyText(&_ServerConfiguration::profileName);
  copyText(&_ServerConfiguration::clientProfileName);
  copyText(&_ServerConfiguration::userName);
  copyText(&_ServerConfiguration::password);
  copyText(&_ServerConfiguration::serverHost);
  to.keepsPassword = from.keepsPassword;
  to.port = from.port;
  to.secure = from.secure;
  to.setting1 = from.setting1;
  to.setting2 = from.setting2;
  to.setting3 = from.setting3;
  copyText(&_ServerConfiguration::settingText);
  to.profileType = from.profileType;
  to.serviceNumber = from.serviceNumber;
  *out = copy.detach();
}

void ServerConfigurationGuard::reset() noexcept {
  if (owned_) freeServerConfiguration(record_);
  record_ = nullptr;
  owned_ = true;
}

_ServerConfiguration* ServerConfigurationGuard::detach() noexcept {
  owned_ = true;
  return std::exchange(record_, nullptr);
}
