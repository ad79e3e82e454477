#pragma once
// Typed readers of the product's settings, each under HKEY_CURRENT_USER + the schema's
// product key, with its default when the value is missing or unreadable and with its
// reading rule. The values the system never writes are set from outside it.

#include <optional>
#include <string>

#include "config/Registry/RegistrySchema.h"

namespace registrySettings {

inline constexpr DWORD kLogMaxSizeDefault = 100000000;
inline constexpr DWORD kLogMaxSizeFloor = 1000000;  // a stored value at or below it reads as it
inline constexpr DWORD kCacheSizeDefault = 512;

// Log file size limit in bytes.
DWORD logMaxSize(const RegistrySchema& schema = RegistrySchema::instance());
// Facility masks of the log severities.
DWORD logWarning(const RegistrySchema& schema = RegistrySchema::instance());
DWORD logDebug(const RegistrySchema& schema = RegistrySchema::instance());
DWORD logInfo(const RegistrySchema& schema = RegistrySchema::instance());

// Bits that switch optimisations off (4 bytes of any type); the process-wide reader
// reads it once, on first use.
DWORD readDatabaseOptimizationsDisabled(const RegistrySchema& schema);
DWORD databaseOptimizationsDisabled();

bool perfCountersEnabled(const RegistrySchema& schema = RegistrySchema::instance());
// Non-zero (4 bytes of any type) selects the standard store GUID set.
bool useStandardGuids(const RegistrySchema& schema = RegistrySchema::instance());

// REG_SZ or REG_EXPAND_SZ, not expanded; empty when not set.
std::wstring cacheRootPath(const RegistrySchema& schema = RegistrySchema::instance());
bool useRoamingProfile(const RegistrySchema& schema = RegistrySchema::instance());

bool cacheDisabled(const RegistrySchema& schema = RegistrySchema::instance());
DWORD cacheSize(const RegistrySchema& schema = RegistrySchema::instance());

// True only for a stored 1 (4 bytes of any type).
bool updateDisabled(const RegistrySchema& schema = RegistrySchema::instance());
std::optional<DWORD> requireSameVersion(const RegistrySchema& schema = RegistrySchema::instance());
std::optional<std::wstring> skipVersion(const RegistrySchema& schema = RegistrySchema::instance());
std::optional<DWORD> upgradePolicy(const RegistrySchema& schema = RegistrySchema::instance());
std::optional<DWORD> downgradePolicy(const RegistrySchema& schema = RegistrySchema::instance());

// Days (0 means the aging default); 1 keeps aging on; milliseconds (0 means the caller's default).
DWORD maxAttachmentAge(const RegistrySchema& schema = RegistrySchema::instance());
DWORD deleteOldAttachments(const RegistrySchema& schema = RegistrySchema::instance());
DWORD attachmentCleanupInterval(const RegistrySchema& schema = RegistrySchema::instance());

}  // namespace registrySettings
