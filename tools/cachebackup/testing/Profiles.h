#pragma once
// Test support: MAPI profiles made by ProfileMaker (run as a child process) over the
// MAPI library substitute, registered as the mail client's library in the test's own
// registry, and changed afterwards through the profile administration the way other
// providers or a second service would leave them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapiloader/MailClientRegistration.h"
#include "mapiloader/ToolsMapi.h"
#include "platform/com/ComPtr.h"
#include "platform/mapi/MapiProfileInterfaces.h"
#include "platform/text/Utf.h"
#include "tools/cachebackup/testing/ToolProcesses.h"

namespace vesk::testing {

inline constexpr ULONG kServiceNumberTag = 0x67260003;
inline constexpr ULONG kDataKeyTag = 0x6708001F;

inline void useSubstituteMapi() {
  ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
}

// A profile with the product's service, as ProfileMaker makes it; its data key is the
// profile's name and its service number 0.
inline void makeProfile(const std::string& name) {
  const ToolRun run =
      runProgram(VESK_PROFILEMAKER_PROGRAM, {"/profile=" + name, "/host=mail.example.com", "/spa", "/quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
}

// The profile administration for the duration of the object.
class ProfileEditor {
 public:
  ProfileEditor() {
    EXPECT_EQ(mapi().MAPIInitialize(nullptr), S_OK);
    EXPECT_EQ(mapi().MAPIAdminProfiles(0, admin_.put()), S_OK);
  }
  ~ProfileEditor() {
    services_.reset();
    admin_.reset();
    mapi().MAPIUninitialize();
  }
  ProfileEditor(const ProfileEditor&) = delete;
  ProfileEditor& operator=(const ProfileEditor&) = delete;

  // Works on that profile from here on; with create it is made first (without services).
  void open(const std::string& profile, bool create = false) {
    std::u16string name = utf::utf8ToUtf16(profile);
    auto* text = reinterpret_cast<LPTSTR>(name.data());
    if (create) {
      ASSERT_EQ(admin_->CreateProfile(text, nullptr, 0, MAPI_UNICODE), S_OK);
    }
    services_.reset();
    ASSERT_EQ(admin_->AdminServices(text, nullptr, 0, MAPI_UNICODE, services_.put()), S_OK);
  }

  void addService(const char* service) {
    std::string name = service;
    ASSERT_EQ(services_->CreateMsgService(name.data(), nullptr, 0, 0), S_OK);
  }

  // The UIDs of the profile's services named "TALVOMBF", in table order.
  std::vector<MAPIUID> storeServices() {
    std::vector<MAPIUID> uids;
    ComPtr<IMAPITable> table;
    EXPECT_EQ(services_->GetMsgServiceTable(0, table.put()), S_OK);
    for (;;) {
      LPSRowSet rows = nullptr;
      EXPECT_EQ(table->QueryRows(1, 0, &rows), S_OK);
      if (rows == nullptr) break;
      const bool end = rows->cRows == 0;
      if (!end) {
        const SRow& row = rows->aRow[0];
        const SPropValue* uid = find(row, PR_SERVICE_UID);
        const SPropValue* name = find(row, PR_SERVICE_NAME_A);
        if (uid != nullptr && name != nullptr && std::strcmp(name->Value.lpszA, "TALVOMBF") == 0) {
          MAPIUID value{};
          std::memcpy(value.ab, uid->Value.bin.lpb, 16);
          uids.push_back(value);
        }
        mapi().MAPIFreeBuffer(row.lpProps);
      }
      mapi().MAPIFreeBuffer(rows);
      if (end) break;
    }
    return uids;
  }

  // The service's one store provider.
  MAPIUID storeProvider(const MAPIUID& service) {
    MAPIUID provider{};
    SPropTagArray tags{1, {PR_STORE_PROVIDERS}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(section(service)->GetProps(&tags, 0, &count, &values), S_OK);
    if (values != nullptr && values[0].Value.bin.cb == 16) std::memcpy(provider.ab, values[0].Value.bin.lpb, 16);
    mapi().MAPIFreeBuffer(values);
    return provider;
  }

  void setNumber(const MAPIUID& service, LONG number) {
    SPropValue value{};
    value.ulPropTag = kServiceNumberTag;
    value.Value.l = number;
    set(service, value);
  }
  void setStoreProviders(const MAPIUID& service, std::vector<BYTE> uids) {
    SPropValue value{};
    value.ulPropTag = PR_STORE_PROVIDERS;
    value.Value.bin.cb = static_cast<ULONG>(uids.size());
    value.Value.bin.lpb = uids.data();
    set(service, value);
  }
  void setDataKey(const MAPIUID& provider, const std::u16string& key) {
    std::u16string text = key;
    SPropValue value{};
    value.ulPropTag = kDataKeyTag;
    value.Value.lpszW = text.data();
    set(provider, value);
  }

 private:
  static mapiLoader::ToolsMapi& mapi() { return mapiLoader::toolsMapi(); }

  static const SPropValue* find(const SRow& row, ULONG tag) {
    for (ULONG i = 0; i < row.cValues; ++i)
      if (row.lpProps[i].ulPropTag == tag) return &row.lpProps[i];
    return nullptr;
  }

  ComPtr<IProfSect> section(const MAPIUID& uid) {
    MAPIUID key = uid;
    ComPtr<IProfSect> opened;
    EXPECT_EQ(services_->OpenProfileSection(&key, &IID_IProfSect, MAPI_FORCE_ACCESS, opened.put()), S_OK);
    return opened;
  }

  void set(const MAPIUID& uid, SPropValue& value) { EXPECT_EQ(section(uid)->SetProps(1, &value, nullptr), S_OK); }

  ComPtr<IProfAdmin> admin_;
  ComPtr<IMsgServiceAdmin> services_;
};

}  // namespace vesk::testing
