/*
 * Checks the settings object against real values under the product key: tests seed or delete
 * values, create an object through makeSettings, and compare what it answers with what the
 * registry then holds. Since an object reads the registry at creation, seeding must come before
 * makeSettings unless the test is about reload. The tests expect the masks to be absent or zero
 * when they start.
 */
#include "comsupport/Log/CLogManager.h"

#include <gtest/gtest.h>

#include "config/Registry/RegistrySchema.h"
#include "config/Registry/RegistryValues.h"
#include "config/testing/RegistrySeed.h"
#include "platform/hresults.h"

namespace {

// Computed once, on first use, and shared by the helpers and tests.
const std::wstring& productKey() {
  static const std::wstring key = RegistrySchema::instance().getProductKey();
  return key;
}

// A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
void setDword(const wchar_t* name, DWORD value) {
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, productKey(), name, REG_DWORD, seed::dword(value)), ERROR_SUCCESS);
}

// An empty result stands for any failed read, which lets the tests check that a value was not
// written.
std::optional<DWORD> storedDword(const wchar_t* name) {
  DWORD value = 0;
  if (FAILED(getRegistryDword(HKEY_CURRENT_USER, productKey(), name, value))) return std::nullopt;
  return value;
}

ComPtr<ILogManager> makeSettings() {
  ComPtr<ILogManager> settings;
  EXPECT_EQ(CLogManager::create(settings.put()), S_OK);
  return settings;
}

// The table covers a missing value (default 100000000), one below the floor (500000 is raised to
// 1000000), the floor itself, one just above it, and a value of the wrong type, which counts as
// missing.
TEST(CLogManager, ReadsTheRegistryWithDefaultsAndFloor) {
  struct Case {
    std::optional<DWORD> stored;
    DWORD type;
    ULONG limit;
  };
  const Case cases[] = {
      {std::nullopt, REG_DWORD, 100000000}, {500000, REG_DWORD, 1000000},     {1000000, REG_DWORD, 1000000},
      {1000001, REG_DWORD, 1000001},        {2000000, REG_BINARY, 100000000},  // not a DWORD
  };
  for (const auto& c : cases) {
    // Clears the value of the case before, which the case without a stored value depends on.
    deleteRegistryValue(HKEY_CURRENT_USER, productKey(), L"LogMaxSize");
    if (c.stored) {
      ASSERT_EQ(seed::value(HKEY_CURRENT_USER, productKey(), L"LogMaxSize", c.type, seed::dword(*c.stored)),
                ERROR_SUCCESS);
    }
    ULONG limit = 0;
    ASSERT_EQ(makeSettings()->getLogMaxSize(&limit), S_OK);
    EXPECT_EQ(limit, c.limit);
  }
  // Starting at 1 shows that the getter really wrote the zeros.
  ULONG warning = 1, debug = 1, info = 1;
  ASSERT_EQ(makeSettings()->getLevels(&warning, &debug, &info), S_OK);
  EXPECT_EQ(warning, 0u);
  EXPECT_EQ(debug, 0u);
  EXPECT_EQ(info, 0u);
}

// The stored 500000 is read as 1000000, but the registry keeps 500000 until a setter call
// succeeds.
TEST(CLogManager, SizeLimitSetter) {
  setDword(L"LogMaxSize", 500000);
  const auto settings = makeSettings();
  EXPECT_EQ(settings->setLogMaxSize(1000000), S_FALSE);  // at the floor
  EXPECT_EQ(settings->setLogMaxSize(999), S_FALSE);
  EXPECT_EQ(storedDword(L"LogMaxSize"), 500000u);
  EXPECT_EQ(settings->setLogMaxSize(1000001), S_OK);
  EXPECT_EQ(storedDword(L"LogMaxSize"), 1000001u);
  EXPECT_EQ(settings->setLogMaxSize(1000001), S_FALSE);  // unchanged
  ULONG limit = 0;
  EXPECT_EQ(settings->getLogMaxSize(&limit), S_OK);
  EXPECT_EQ(limit, 1000001u);
}

TEST(CLogManager, LevelsSetterRewritesThePairOnAnyChange) {
  const auto settings = makeSettings();
  // The masks already are zero, so the call changes nothing and creates no values.
  EXPECT_EQ(settings->setLevels(0, 0, 0), S_FALSE);
  EXPECT_FALSE(storedDword(L"LogWarning"));
  EXPECT_EQ(settings->setLevels(0x1, 0x2, 0), S_OK);
  EXPECT_EQ(storedDword(L"LogWarning"), 0x1u);
  EXPECT_EQ(storedDword(L"LogDebug"), 0x2u);
  EXPECT_FALSE(storedDword(L"LogInfo"));  // info unchanged: not written

  // With the pair deleted, its return after the next call proves that it was written again
  // although both masks were the same.
  deleteRegistryValue(HKEY_CURRENT_USER, productKey(), L"LogWarning");
  deleteRegistryValue(HKEY_CURRENT_USER, productKey(), L"LogDebug");
  EXPECT_EQ(settings->setLevels(0x1, 0x2, 0x4), S_OK);  // only info differs
  EXPECT_EQ(storedDword(L"LogWarning"), 0x1u);
  EXPECT_EQ(storedDword(L"LogDebug"), 0x2u);
  EXPECT_EQ(storedDword(L"LogInfo"), 0x4u);

  ULONG warning = 0, debug = 0, info = 0;
  EXPECT_EQ(settings->getLevels(&warning, &debug, nullptr), S_OK);  // info may be null
  EXPECT_EQ(settings->getLevels(&warning, &debug, &info), S_OK);
  EXPECT_EQ(warning, 0x1u);
  EXPECT_EQ(debug, 0x2u);
  EXPECT_EQ(info, 0x4u);
}

TEST(CLogManager, ReloadAndArgumentChecks) {
  const auto settings = makeSettings();
  setDword(L"LogDebug", 0x80);
  setDword(L"LogMaxSize", 3000000);
  ULONG warning = 0, debug = 0, limit = 0;
  // The object was created before the registry changed, so it still answers from its members.
  settings->getLevels(&warning, &debug, nullptr);
  EXPECT_EQ(debug, 0u);  // kept until reloaded
  EXPECT_EQ(settings->reload(), S_OK);
  settings->getLevels(&warning, &debug, nullptr);
  settings->getLogMaxSize(&limit);
  EXPECT_EQ(debug, 0x80u);
  EXPECT_EQ(limit, 3000000u);

  EXPECT_EQ(settings->getLevels(nullptr, &debug, nullptr), E_INVALIDARG);
  EXPECT_EQ(settings->getLevels(&warning, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(settings->getLogMaxSize(nullptr), E_INVALIDARG);
  EXPECT_EQ(settings->getId(nullptr), E_INVALIDARG);
  EXPECT_EQ(settings->reserved1(), E_NOTIMPL);
  EXPECT_EQ(settings->reserved2(), E_NOTIMPL);

  // The id stays the same for one object and differs between two.
  GUID first{}, again{}, other{};
  EXPECT_EQ(settings->getId(&first), S_OK);
  settings->getId(&again);
  makeSettings()->getId(&other);
  EXPECT_EQ(Guid(first), Guid(again));
  EXPECT_NE(Guid(first), Guid(other));
  EXPECT_TRUE(Guid(first).isSet());
}

TEST(CLogManager, IsAFreeThreadedServerObject) {
  const auto settings = makeSettings();
  for (const IID* iid : {&IID_IMarshal, &IID_IExternalConnection, &IID_ILogManager}) {
    ComPtr<IUnknown> face;
    EXPECT_EQ(settings->QueryInterface(*iid, face.putVoid()), S_OK);
  }
  ComPtr<IUnknown> log;
  // Settings and log are separate objects; the log is not reachable from its settings.
  EXPECT_EQ(settings->QueryInterface(IID_ILog, log.putVoid()), E_NOINTERFACE);
}

}  // namespace
