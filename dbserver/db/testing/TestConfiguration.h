/*
 * Allocates a configuration record, fills in the texts and numbers a test passes, and lends it out
 * by pointer. The guard owns the record, so the pointer from get() is good only while the object
 * lives.
 */
#pragma once
// Test support: a server configuration record with the texts a test gives, freed with
// the object.

#include <string>

#include "common/ServerConfiguration.h"
#include "platform/com/Bstr.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class TestConfiguration {
 public:
  TestConfiguration(const std::wstring& profileName, const std::wstring& clientProfileName, ULONG serviceNumber,
                    LONG profileType = 0, const std::wstring& headerName = L"mail.example.com")
      : guard_(allocServerConfiguration()) {
    record_ = guard_.record();
    record_->profileName = text(profileName);
    record_->clientProfileName = text(clientProfileName);
    record_->serverHost = text(headerName);
    record_->profileType = profileType;
    record_->serviceNumber = static_cast<LONG>(serviceNumber);
  }

  const _ServerConfiguration* get() const noexcept { return record_; }

 private:
  static BSTR text(const std::wstring& value) {
    // Converted first because wchar_t may be wider than the 16-bit units of a BSTR; the length
    // counts those units, so a character outside the BMP counts as two.
    const std::u16string utf16 = utf::wideToUtf16(value);
    return SysAllocStringLen(utf16.data(), static_cast<UINT>(utf16.size()));
  }

  ServerConfigurationGuard guard_;
  _ServerConfiguration* record_ = nullptr;
};

}  // namespace vesk::testing
