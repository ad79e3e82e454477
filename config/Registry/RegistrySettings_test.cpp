/*
 * Runs the setting readers through one table, each row read twice: first with the product key
 * deleted, then with one stored value. This covers both the default and the reading rule,
 * including values of an unexpected type. Texts have their own test, as the table compares
 * numbers. Values are written to the schema's productKey while the readers ask getProductKey, so
 * the tests need a registry without the other connector.
 */
#include "config/Registry/RegistrySettings.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/testing/RegistrySeed.h"

namespace {

using Reader = std::function<long long(const RegistrySchema&)>;

// One reader with its expected results before and after a value is stored. Results are widened to
// long long, which holds the full DWORD range, booleans as 0 or 1, and a negative mark for an
// empty optional.
struct Case {
  const char* what;
  Reader read;
  long long whenMissing;
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;
  long long whenSet;
};

template <class T>
long long number(const std::optional<T>& value) {
  // -1 cannot clash with a stored number, since a DWORD converts to a non-negative long long.
  return value ? static_cast<long long>(*value) : -1;
}

TEST(RegistrySettings, ReadDefaultsWhenMissingAndStoredValuesByTheirRules) {
  using namespace registrySettings;
  // Stored values are picked to expose the rule: 5 is raised to the log size floor and 1000001
  // lies just above it, a 2 turns perf counters on but does not disable updates, and a 0 must come
  // back as 0 where the default is 512, 1 or an empty optional. REG_BINARY rows pass just for the
  // readers that accept any type, while log size as text falls back to its default.
  const Case cases[] = {
      {"log size", [](auto& s) { return logMaxSize(s); }, 100000000, L"LogMaxSize", REG_DWORD, seed::dword(5), 1000000},
      {"log size kept", [](auto& s) { return logMaxSize(s); }, 100000000, L"LogMaxSize", REG_DWORD,
       seed::dword(1000001), 1000001},
      {"log size as text", [](auto& s) { return logMaxSize(s); }, 100000000, L"LogMaxSize", REG_SZ, seed::utf16(L"5"),
       100000000},
      {"warning", [](auto& s) { return logWarning(s); }, 0, L"LogWarning", REG_DWORD, seed::dword(3), 3},
      {"debug", [](auto& s) { return logDebug(s); }, 0, L"LogDebug", REG_DWORD, seed::dword(4), 4},
      {"info", [](auto& s) { return logInfo(s); }, 0, L"LogInfo", REG_DWORD, seed::dword(8), 8},
      {"optimisations, any type", [](auto& s) { return readDatabaseOptimizationsDisabled(s); }, 0,
       L"Database Optimizations Disabled", REG_BINARY, seed::dword(5), 5},
      {"perf counters", [](auto& s) { return perfCountersEnabled(s); }, 0, L"EnablePerfCounters", REG_DWORD,
       seed::dword(2), 1},
      {"standard GUIDs, any type", [](auto& s) { return useStandardGuids(s); }, 0, L"UseStandardGuids", REG_BINARY,
       seed::dword(1), 1},
      {"roaming", [](auto& s) { return useRoamingProfile(s); }, 0, L"Use Roaming Profile", REG_DWORD, seed::dword(1),
       1},
      {"cache off", [](auto& s) { return cacheDisabled(s); }, 0, L"Cache Disabled", REG_DWORD, seed::dword(1), 1},
      {"cache size", [](auto& s) { return cacheSize(s); }, 512, L"Cache Size", REG_DWORD, seed::dword(0), 0},
      {"update off only for 1", [](auto& s) { return updateDisabled(s); }, 0, L"Update Disabled", REG_DWORD,
       seed::dword(2), 0},
      {"update off, any type", [](auto& s) { return updateDisabled(s); }, 0, L"Update Disabled", REG_BINARY,
       seed::dword(1), 1},
      {"same version", [](auto& s) { return number(requireSameVersion(s)); }, -1, L"RequireSameVersion", REG_DWORD,
       seed::dword(0), 0},
      {"upgrade policy", [](auto& s) { return number(upgradePolicy(s)); }, -1, L"UpgradePolicy", REG_DWORD,
       seed::dword(3), 3},
      {"downgrade policy", [](auto& s) { return number(downgradePolicy(s)); }, -1, L"DowngradePolicy", REG_DWORD,
       seed::dword(4), 4},
      {"attachment age", [](auto& s) { return maxAttachmentAge(s); }, 0, L"MaxAttachmentAge", REG_DWORD,
       seed::dword(30), 30},
      {"delete old attachments", [](auto& s) { return deleteOldAttachments(s); }, 1, L"DeleteOldAttachments", REG_DWORD,
       seed::dword(0), 0},
      {"cleanup interval", [](auto& s) { return attachmentCleanupInterval(s); }, 0, L"AttachmentCleanupInterval",
       REG_DWORD, seed::dword(60000), 60000},
  };
  // One schema serves the whole table: it holds key paths and names, not setting values, so it
  // stays valid while the key is deleted and refilled.
  const RegistrySchema schema;
  for (const auto& c : cases) {
    // Removes what the previous row stored. Without it the second log size row would find the
    // first row's 5 and read 1000000 instead of the default.
    RegDeleteTreeW(HKEY_CURRENT_USER, schema.productKey.c_str());
    EXPECT_EQ(c.read(schema), c.whenMissing) << c.what;
    ASSERT_EQ(seed::value(HKEY_CURRENT_USER, schema.productKey, c.name, c.type, c.data), ERROR_SUCCESS);
    EXPECT_EQ(c.read(schema), c.whenSet) << c.what;
  }
}

TEST(RegistrySettings, ReadTextsAsStored) {
  const RegistrySchema schema;
  // Read before anything is stored: the missing path comes back as empty text, the missing version
  // as an empty optional.
  EXPECT_EQ(registrySettings::cacheRootPath(schema), L"");
  EXPECT_FALSE(registrySettings::skipVersion(schema).has_value());
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, schema.productKey, L"Cache Root Path", REG_EXPAND_SZ,
                        seed::utf16(L"%HOME%\\cache")),
            ERROR_SUCCESS);
  // The text has an inner separator to show that it is handed back whole, without being parsed.
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, schema.productKey, L"SkipVersion", REG_SZ, seed::utf16(L"1.2>1.3")),
            ERROR_SUCCESS);
  EXPECT_EQ(registrySettings::cacheRootPath(schema), L"%HOME%\\cache");  // not expanded
  EXPECT_EQ(registrySettings::skipVersion(schema), L"1.2>1.3");
}

}  // namespace
