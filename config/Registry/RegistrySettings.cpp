/*
 * Turns the schema's value names into typed settings. Each reader asks the schema for the user's
 * key and passes it with a name and a default to the value helpers, so the same code serves both
 * possible keys. The readers differ in how strict they are about the stored type and in whether a
 * missing value becomes a default or an empty optional. Apart from the one cached setting, each
 * call reads the registry again.
 */
#include "config/Registry/RegistrySettings.h"

#include <mutex>

#include "config/Registry/RegistryValues.h"

namespace registrySettings {
namespace {

// A missing key, a missing value, a wrong type and oversized data all end in the default.
DWORD dwordOr(const RegistrySchema& schema, const std::wstring& name, DWORD defaultValue) {
  return getRegistryDwordOr(schema.currentUser, schema.getProductKey(), name, defaultValue);
}

DWORD anyTypeOr(const RegistrySchema& schema, const std::wstring& name, DWORD defaultValue) {
  return getRegistryDwordAnyType(schema.currentUser, schema.getProductKey(), name, defaultValue);
}

// Keeps a stored 0 apart from a value that is missing or unreadable, which a plain default could
// not do.
std::optional<DWORD> optionalDword(const RegistrySchema& schema, const std::wstring& name) {
  DWORD value = 0;
  if (FAILED(getRegistryDword(schema.currentUser, schema.getProductKey(), name, value))) return std::nullopt;
  return value;
}

}  // namespace

DWORD logMaxSize(const RegistrySchema& schema) {
  const DWORD stored = dwordOr(schema, schema.logMaxSizeName, kLogMaxSizeDefault);
  // A stored 5 or 0 becomes 1000000, while 1000001 is returned unchanged. A missing value has
  // already become 100000000 and passes through.
  return stored <= kLogMaxSizeFloor ? kLogMaxSizeFloor : stored;
}

DWORD logWarning(const RegistrySchema& schema) { return dwordOr(schema, schema.logWarningName, 0); }
DWORD logDebug(const RegistrySchema& schema) { return dwordOr(schema, schema.logDebugName, 0); }
DWORD logInfo(const RegistrySchema& schema) { return dwordOr(schema, schema.logInfoName, 0); }

DWORD readDatabaseOptimizationsDisabled(const RegistrySchema& schema) {
  return anyTypeOr(schema, schema.databaseOptimizationsDisabledName, 0);
}

DWORD databaseOptimizationsDisabled() {
  static std::once_flag once;
  static DWORD value = 0;
  // Threads arriving during the first read wait for it to finish. A registry change after that is
  // not seen until the process restarts.
  std::call_once(once, [] { value = readDatabaseOptimizationsDisabled(RegistrySchema::instance()); });
  return value;
}

bool perfCountersEnabled(const RegistrySchema& schema) {
  return dwordOr(schema, schema.enablePerfCountersName, 0) != 0;
}
bool useStandardGuids(const RegistrySchema& schema) { return anyTypeOr(schema, schema.useStandardGuidsName, 0) != 0; }

std::wstring cacheRootPath(const RegistrySchema& schema) {
  return getRegistryStringOr(schema.currentUser, schema.getProductKey(), schema.cacheRootPathName, L"");
}

bool useRoamingProfile(const RegistrySchema& schema) { return dwordOr(schema, schema.useRoamingProfileName, 0) != 0; }

bool cacheDisabled(const RegistrySchema& schema) { return dwordOr(schema, schema.cacheDisabledName, 0) != 0; }
// A stored 0 is returned as 0; the default of 512 stands in just for a missing or unreadable
// value.
DWORD cacheSize(const RegistrySchema& schema) { return dwordOr(schema, schema.cacheSizeName, kCacheSizeDefault); }

// Compared with 1 where the other switches accept any non-zero value, so a stored 2 leaves this
// false.
bool updateDisabled(const RegistrySchema& schema) { return anyTypeOr(schema, schema.updateDisabledName, 0) == 1; }

std::optional<DWORD> requireSameVersion(const RegistrySchema& schema) {
  return optionalDword(schema, schema.requireSameVersionName);
}

// Unlike cacheRootPath, this tells a stored empty text from one that is not set.
std::optional<std::wstring> skipVersion(const RegistrySchema& schema) {
  std::wstring value;
  if (FAILED(getRegistryString(schema.currentUser, schema.getProductKey(), schema.skipVersionName, value)))
    return std::nullopt;
  return value;
}

std::optional<DWORD> upgradePolicy(const RegistrySchema& schema) {
  return optionalDword(schema, schema.upgradePolicyName);
}
std::optional<DWORD> downgradePolicy(const RegistrySchema& schema) {
  return optionalDword(schema, schema.downgradePolicyName);
}

DWORD maxAttachmentAge(const RegistrySchema& schema) { return dwordOr(schema, schema.maxAttachmentAgeName, 0); }
// On unless a 0 is stored, because a missing value reads as 1.
DWORD deleteOldAttachments(const RegistrySchema& schema) { return dwordOr(schema, schema.deleteOldAttachmentsName, 1); }
DWORD attachmentCleanupInterval(const RegistrySchema& schema) {
  return dwordOr(schema, schema.attachmentCleanupIntervalName, 0);
}

}  // namespace registrySettings
