/*
 * Checks the password lookup first with no registry value and then with one, so the default has to
 * be tested before the value is written.
 */
#include "tools/cachebackup/Settings.h"

#include <gtest/gtest.h>

#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"

namespace {

TEST(SettingsTest, TheAdministratorPasswordIsASettingWithItsDefault) {
  EXPECT_EQ(CacheBackup::administratorPassword(), "plumtarns");
  const RegistrySchema& schema = RegistrySchema::instance();
  ASSERT_EQ(seed::value(schema.currentUser, schema.getProductKey(), L"Engine Administrator Password", REG_SZ,
                        seed::utf16(L"s\u00e9same")),
            ERROR_SUCCESS);
  // U+00E9, one UTF-16 unit in the registry, becomes the two bytes C3 A9.
  EXPECT_EQ(CacheBackup::administratorPassword(), "s\xC3\xA9same");
}

}  // namespace
