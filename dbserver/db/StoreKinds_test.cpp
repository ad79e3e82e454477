/*
 * Checks the kind lookups against a second copy of the GUID table, so a GUID changed by mistake in
 * the implementation fails here. One test walks the rows in both directions and tries kinds
 * outside the range. The other rewrites the registry value between calls to show that mode 2
 * follows it, and relies on the value being absent at its start.
 */
#include "dbserver/db/StoreKinds.h"

#include <gtest/gtest.h>

#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "platform/winerror.h"

namespace {

// Returns void because ASSERT_EQ needs it; a failed write ends this helper, not the calling test.
void setUseStandardGuids(DWORD value) {
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), L"UseStandardGuids", REG_DWORD,
                        seed::dword(value)),
            ERROR_SUCCESS);
}

struct KindRow {
  int kind;
  const char* provider;
  const char* own;
  const char* standard;
};

const KindRow kKinds[] = {
    {1, "{FAE7EDF0-3901-45A9-8056-9122BCA26F55}", "{A64C7941-2364-405E-8B55-FE855E5A7EA7}",
     "{C0A19454-7F29-1B10-A587-08002B2A2517}"},
    {2, "{11BA4B20-1828-427C-AF31-C757109A1740}", "{563C0C2D-F9C2-4C8E-85F7-DFF1D4D19E82}",
     "{70FAB278-F7AF-CD11-9BC8-00AA002FC45A}"},
    {3, "{092918AF-3F1A-4F1A-8EAD-B25BB037C232}", "{B83BE415-C446-4ADD-9D32-5C040ADE1C3D}",
     "{0077B49E-E474-CE11-8C5E-00AA004254E2}"},
};

TEST(StoreKindsTest, EachKindHasItsThreeGuidsAndOtherKindsNone) {
  for (const KindRow& row : kKinds) {
    const Guid provider(row.provider), own(row.own), standard(row.standard);
    EXPECT_EQ(storeProviderGuid(row.kind), provider) << row.kind;
    EXPECT_EQ(selectStoreGuid(row.kind, 1), standard) << row.kind;
    // Modes without a meaning of their own fall back to our own set.
    for (const int ownMode : {0, 3, -1}) EXPECT_EQ(selectStoreGuid(row.kind, ownMode), own) << row.kind;
    EXPECT_EQ(storeKindOfGuid(provider), row.kind);
    for (int kind = 0; kind <= 4; ++kind) EXPECT_EQ(isStoreProviderGuid(provider, kind), kind == row.kind);
    EXPECT_EQ(providerGuidOfMapiGuid(own), provider);
    EXPECT_EQ(providerGuidOfMapiGuid(standard), provider);
    // The two reverse lookups do not overlap: a MAPI GUID names no kind, and a provider GUID is
    // not accepted as a MAPI GUID.
    EXPECT_EQ(storeKindOfGuid(own), 0);
    EXPECT_EQ(providerGuidOfMapiGuid(provider), Guid());
  }
  for (const int other : {0, 4, -1}) {
    EXPECT_EQ(storeProviderGuid(other), Guid());
    for (const int mode : {0, 1, 2}) EXPECT_EQ(selectStoreGuid(other, mode), Guid());
  }
  EXPECT_EQ(storeKindOfGuid(Guid()), 0);
}

TEST(StoreKindsTest, UseStandardGuidsIsReadOnEveryCall) {
  const Guid own(kKinds[0].own), standard(kKinds[0].standard);
  EXPECT_EQ(selectStoreGuid(1, 2), own);  // no value
  setUseStandardGuids(1);
  EXPECT_EQ(selectStoreGuid(1, 2), standard);
  setUseStandardGuids(0);
  EXPECT_EQ(selectStoreGuid(1, 2), own);
  // The value's type is not looked at: its first four bytes count.
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), L"UseStandardGuids", REG_BINARY,
                        {2, 0, 0, 0}),
            ERROR_SUCCESS);
  // The bytes 2, 0, 0, 0 read as the DWORD 2; not being 0 is enough to choose the standard set.
  EXPECT_EQ(selectStoreGuid(2, 2), Guid(kKinds[1].standard));
}

}  // namespace
