/*
 * Writes the two registry values under the product key and checks what a CacheSettings object
 * makes of them: first the combinations of both values, then that later registry changes go
 * unnoticed and that the flag can be replaced.
 */
#include "dbserver/db/DbCacheSettings.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/Registry/RegistryConfig.h"
#include "config/testing/RegistrySeed.h"

namespace {

// An empty optional deletes the value, so the default applies; if the key cannot be opened,
// nothing is deleted.
void store(const wchar_t* name, std::optional<DWORD> value) {
  const std::wstring key = RegistryConfig::instance().getProductKey();
  if (value) {
    ASSERT_EQ(seed::value(HKEY_CURRENT_USER, key, name, REG_DWORD, seed::dword(*value)), ERROR_SUCCESS);
  } else {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &handle) == ERROR_SUCCESS) {
      RegDeleteValueW(handle, name);
      RegCloseKey(handle);
    }
  }
}

TEST(DbCacheSettings, TheFlagAndTheLimitFollowBothValues) {
  struct Case {
    std::optional<DWORD> disabled;
    std::optional<DWORD> size;
    bool expectDisabled;
    ULONG expectLimit;
  } cases[] = {
      {std::nullopt, std::nullopt, false, 512},
      {0, 0, true, 0},
      {std::nullopt, 0, true, 0},
      {1, 100, true, 100},
      {1, std::nullopt, true, 512},
      {0, 100, false, 100},
      {7, 0, true, 0},
  };
  for (const auto& c : cases) {
    store(L"Cache Disabled", c.disabled);
    store(L"Cache Size", c.size);
    // A new object per case is needed, because one that has read its settings would keep answering
    // for the first case.
    DbCache::CacheSettings settings;
    EXPECT_EQ(settings.isCacheDisabled(), c.expectDisabled) << c.disabled.value_or(99) << "/" << c.size.value_or(99);
    EXPECT_EQ(settings.getCacheSizeLimit(), c.expectLimit);
    EXPECT_EQ(DbCache::readCacheDisabledSetting(), c.expectDisabled);
  }
}

TEST(DbCacheSettings, EachIsReadOnceAndTheFlagCanBeOverwritten) {
  DbCache::CacheSettings settings;
  // The defaults must be in effect here; a leftover size of 100 would fail the second check.
  EXPECT_FALSE(settings.isCacheDisabled());
  EXPECT_EQ(settings.getCacheSizeLimit(), 512u);
  store(L"Cache Disabled", 1);
  store(L"Cache Size", 20);
  EXPECT_FALSE(settings.isCacheDisabled());
  EXPECT_EQ(settings.getCacheSizeLimit(), 512u);
  settings.setCacheDisabled(true);
  EXPECT_TRUE(settings.isCacheDisabled());

  // Overwriting before the first read still reads first, so the read cannot undo it.
  DbCache::CacheSettings early;
  // The registry still holds 1, so the first read yields true before false replaces it.
  early.setCacheDisabled(false);
  EXPECT_FALSE(early.isCacheDisabled());
}

}  // namespace
