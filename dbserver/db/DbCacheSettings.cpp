/*
 * Reads the cache's disabled flag and size limit from the registry and keeps the first result of
 * each in a CacheSettings object; the free functions forward to one such object for the process.
 */
#include "dbserver/db/DbCacheSettings.h"

#include "config/Registry/RegistryConfig.h"
#include "config/Registry/RegistrySettings.h"

namespace DbCache {

bool readCacheDisabledSetting() {
  const RegistrySchema& schema = RegistryConfig::instance();
  // A non-zero flag decides alone; otherwise a size of 0 also disables the cache.
  if (registrySettings::cacheDisabled(schema)) return true;
  return registrySettings::cacheSize(schema) == 0;
}

ULONG readCacheSizeSetting() { return registrySettings::cacheSize(RegistryConfig::instance()); }

// The setter comes through here too, so the registry read is finished before its store and cannot
// overwrite it later.
std::atomic<bool>& CacheSettings::cacheDisabledFlag() {
  std::call_once(disabledRead_, [this] { disabled_.store(readCacheDisabledSetting()); });
  return disabled_;
}

bool CacheSettings::isCacheDisabled() { return cacheDisabledFlag().load(); }

void CacheSettings::setCacheDisabled(bool disabled) { cacheDisabledFlag().store(disabled); }

ULONG CacheSettings::getCacheSizeLimit() {
  std::call_once(sizeRead_, [this] { sizeLimit_ = readCacheSizeSetting(); });
  return sizeLimit_;
}

CacheSettings& processCacheSettings() {
  static CacheSettings settings;
  return settings;
}

bool isCacheDisabled() { return processCacheSettings().isCacheDisabled(); }
void setCacheDisabled(bool disabled) { processCacheSettings().setCacheDisabled(disabled); }
ULONG getCacheSizeLimit() { return processCacheSettings().getCacheSizeLimit(); }

}  // namespace DbCache
