/*
 * Seeds registry values and checks what a keeper makes of them. Each test builds its own
 * AttachAgingKeeper instead of using instance(), which would carry its values from one test into
 * the next. Product values must be seeded before the keeper is constructed, service values before
 * the first request for that profile and service. The expected 180 days hold only where no earlier
 * value is left in the registry.
 */
#include "config/AttachAging/AttachAgingSupport.h"

#include <gtest/gtest.h>

#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"

namespace {

using AttachAgingSupport::AttachAgingKeeper;
using AttachAgingSupport::kFileTimeDay;

// A failed ASSERT leaves only this helper; the calling test is marked as failed but continues.
void setDword(const wchar_t* name, DWORD value) {
  ASSERT_EQ(
      seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), name, REG_DWORD, seed::dword(value)),
      ERROR_SUCCESS);
}

void setServiceDays(const std::wstring& profile, ULONG service, DWORD days) {
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\" + profile);
  VeskRegistryUtils::setDwordProp(profile, service, 0x67280003, days);
}

TEST(AttachAging, DefaultsWithNothingInTheRegistry) {
  AttachAgingKeeper keeper;
  EXPECT_EQ(keeper.getAgingDays(L"Work", 1, true), 180u);
  EXPECT_EQ(keeper.getAgingDays(L"", 0, false), 180u);
  EXPECT_EQ(keeper.getCleanupInterval(false, 7200000), 7200000u);
  EXPECT_EQ(keeper.getCleanupInterval(true, 7200000), 1800000u);
}

TEST(AttachAging, ProductValuesAreReadOnceAtConstruction) {
  setDword(L"MaxAttachmentAge", 30);
  setDword(L"AttachmentCleanupInterval", 1000);
  AttachAgingKeeper keeper;
  // Written after construction, so these values must not show in the answers below.
  setDword(L"MaxAttachmentAge", 40);
  setDword(L"AttachmentCleanupInterval", 2000);
  EXPECT_EQ(keeper.getAgingDays(L"Work", 0, true), 30u);
  EXPECT_EQ(keeper.getAgingDays(L"", 0, true), 30u);
  EXPECT_EQ(keeper.getCleanupInterval(false, 7200000), 1000u);
  EXPECT_EQ(keeper.getCleanupInterval(true, 7200000), 250u);
}

TEST(AttachAging, ServiceValueAppliesToItsServiceOnlyAndIsKept) {
  setServiceDays(L"Work", 2, 10);
  AttachAgingKeeper keeper;
  EXPECT_EQ(keeper.getAgingDays(L"Work", 2, true), 10u);
  // The map key is the pair of profile and service, so neither another service of Work nor the
  // same service number of Home picks up the 10 days.
  EXPECT_EQ(keeper.getAgingDays(L"Work", 3, true), 180u);
  EXPECT_EQ(keeper.getAgingDays(L"Home", 2, true), 180u);
  setServiceDays(L"Work", 2, 20);  // a later change is not seen by this keeper
  EXPECT_EQ(keeper.getAgingDays(L"Work", 2, true), 10u);
  // Service 4 has not been requested from this keeper yet, so its stored value is really read and
  // not answered from the map.
  setServiceDays(L"Work", 4, 0);  // a stored 0 falls back to the defaults
  EXPECT_EQ(keeper.getAgingDays(L"Work", 4, true), 180u);
}

TEST(AttachAging, DisabledAgingOnlyWhenAsked) {
  setDword(L"DeleteOldAttachments", 0);
  AttachAgingKeeper keeper;
  const LONGLONG now = 1000 * kFileTimeDay;
  EXPECT_EQ(keeper.getAgingDays(L"Work", 0, true), 0u);
  EXPECT_FALSE(keeper.isOlderThanAgingLimit(L"Work", 0, 0, now, true));
  // Asked after the disabled answer for the same key, which shows that the 0 was not kept.
  EXPECT_EQ(keeper.getAgingDays(L"Work", 0, false), 180u);
  // Time 0 lies before the limit, day 820, so it is old once the switch is disregarded.
  EXPECT_TRUE(keeper.isOlderThanAgingLimit(L"Work", 0, 0, now, false));
}

TEST(AttachAging, AgingLimitBoundary) {
  setServiceDays(L"Huge", 0, 0xFFFFFFFF);
  AttachAgingKeeper keeper;
  const LONGLONG now = 1000 * kFileTimeDay;
  // Day 820, from the default of 180 days that applies to Work; the cases probe exactly this value
  // and one unit below it.
  const LONGLONG limit = now - 180 * kFileTimeDay;
  struct Case {
    const wchar_t* profile;
    LONGLONG time;
    bool older;
  };
  const Case cases[] = {
      {L"Work", limit, false},
      {L"Work", limit - 1, true},
      {L"Work", now, false},
      {L"Huge", -0x7FFFFFFFFFFFFFFF, false},  // too many days to count: nothing is that old
  };
  for (const auto& c : cases) EXPECT_EQ(keeper.isOlderThanAgingLimit(c.profile, 0, c.time, now, true), c.older);
}

}  // namespace
