/*
 * Checks which key the schema settles on, the one-time copy of user settings, the identity of the
 * shared objects and the profiles root chosen for several client versions. Each test seeds the
 * registry, then constructs fresh objects, because detection happens in the constructor. The tests
 * depend on starting without keys left by one another: the first expects no other connector, while
 * later ones create its key.
 */
#include "config/Registry/RegistrySchema.h"

#include <gtest/gtest.h>

#include "config/Registry/RegistryConfig.h"
#include "config/Registry/RegistrySettings.h"
#include "config/Registry/RegistryValues.h"
#include "config/testing/RegistrySeed.h"
#include "platform/registry/FileVersion.h"

namespace {

// Spelled out here instead of read from the schema, so a changed path there fails a test.
const std::wstring kProduct = L"Software\\Talvo\\Mailbox Bridge";
const std::wstring kOther = L"Software\\Talvo\\Pocket Bridge";

TEST(RegistrySchema, UsesTheProductKeyWithoutTheOtherConnector) {
  const RegistrySchema schema;
  EXPECT_FALSE(schema.otherConnectorInstalled);
  EXPECT_EQ(schema.getProductKey(), kProduct);
  EXPECT_EQ(schema.profileSectionKeyName, L"95e4783807057d44ae842880c947f009");
}

TEST(RegistrySchema, CopiesTheUsersSettingsOnceIntoTheOtherConnectorKey) {
  seed::createKey(HKEY_LOCAL_MACHINE, kOther);
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, kProduct, L"LogDebug", REG_DWORD, seed::dword(0x11)), ERROR_SUCCESS);
  // A value two levels down shows that the copy takes the whole subtree, not just the top key's
  // values.
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, kProduct + L"\\Sub\\Deeper", L"kept", REG_SZ, seed::utf16(L"yes")),
            ERROR_SUCCESS);

  const RegistrySchema first;
  EXPECT_TRUE(first.otherConnectorInstalled);
  EXPECT_EQ(first.getProductKey(), kOther);
  // The reader goes through getProductKey, so 0x11 must come from the copied key.
  EXPECT_EQ(registrySettings::logDebug(first), 0x11u);
  EXPECT_EQ(getRegistryStringOr(HKEY_CURRENT_USER, kOther + L"\\Sub\\Deeper", L"kept", L""), L"yes");

  // Later constructions find the key and copy nothing; settings come from the copy.
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, kProduct, L"LogDebug", REG_DWORD, seed::dword(0x22)), ERROR_SUCCESS);
  // LogInfo was absent at the first copy. Together the two values tell an overwrite (LogDebug
  // would read 0x22) from a merge of new names (LogInfo would read 0x33).
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, kProduct, L"LogInfo", REG_DWORD, seed::dword(0x33)), ERROR_SUCCESS);
  const RegistrySchema second;
  EXPECT_EQ(registrySettings::logDebug(second), 0x11u);
  EXPECT_EQ(registrySettings::logInfo(second), 0u);
}

TEST(RegistrySchema, CreatesNothingWithoutUserSettingsToCopy) {
  seed::createKey(HKEY_LOCAL_MACHINE, kOther);
  const RegistrySchema schema;
  EXPECT_TRUE(schema.otherConnectorInstalled);
  // The flag is set although the user's key does not exist, so reads fall through to their
  // defaults.
  EXPECT_FALSE(seed::keyExists(HKEY_CURRENT_USER, kOther));
  EXPECT_EQ(registrySettings::logMaxSize(schema), 100000000u);
}

TEST(RegistrySchema, TheProcessWideObjectsStayTheSame) {
  // Addresses are compared, since two separate objects could hold equal contents.
  EXPECT_EQ(&RegistrySchema::instance(), &RegistrySchema::instance());
  EXPECT_EQ(&RegistryConfig::instance(), &RegistryConfig::instance());
}

TEST(RegistryConfig, ChoosesTheProfilesRootByTheClientsMajorVersion) {
  const std::wstring messaging =
      L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
  EXPECT_EQ(RegistryConfig().getProfilesRoot(), messaging);  // no client installed
  struct Case {
    WORD fileMajor;
    std::wstring root;
  };
  // 14 and 13 share the messaging root, while 15 and later put their own major number into the
  // path.
  const Case cases[] = {
      {14, messaging},
      {15, L"Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles"},
      {16, L"Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles"},
      {18, L"Software\\Microsoft\\Office\\18.0\\Outlook\\Profiles"},
      {13, messaging},
  };
  const std::wstring exe = L"C:\\Office\\OUTLOOK.EXE";
  ASSERT_EQ(seed::value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE",
                        L"", REG_SZ, seed::utf16(exe)),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    // The same file gets a new version in each round, and a new RegistryConfig is needed to see it
    // because the root is fixed at construction.
    ASSERT_EQ(fileversion::setFileVersion(exe, fileversion::FileVersion{c.fileMajor, 0, 1, 1}), ERROR_SUCCESS);
    EXPECT_EQ(RegistryConfig().getProfilesRoot(), c.root) << c.fileMajor;
  }
}

}  // namespace
