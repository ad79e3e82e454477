#pragma once
// The two process-wide settings of the object and property cache, read from the product
// key under HKEY_CURRENT_USER, each once, on first use:
//   - the cache disabled flag: "Cache Disabled" non-zero, or "Cache Disabled" zero (or
//     missing) and "Cache Size" 0;
//   - the size limit of the shared levels: "Cache Size", default 512 objects.
// The flag may be switched on later for the whole process (setCacheDisabled); levels made
// with their keep-on flag work whatever it says.

#include <atomic>
#include <mutex>

#include "platform/wintypes.h"

namespace DbCache {

// Reads the flag from the registry now.
bool readCacheDisabledSetting();
// Reads the size limit from the registry now.
ULONG readCacheSizeSetting();

// One set of the settings: each is read from the registry the first time it is asked for.
// The process has one (processCacheSettings); tests make their own.
class CacheSettings {
 public:
  bool isCacheDisabled();
  // Reads the flag first if it was never read, then replaces it.
  void setCacheDisabled(bool disabled);
  ULONG getCacheSizeLimit();

 private:
  // The flag, read on first use.
  std::atomic<bool>& cacheDisabledFlag();

  std::once_flag disabledRead_;
  std::atomic<bool> disabled_{false};  // written once under disabledRead_, then by setCacheDisabled
  std::once_flag sizeRead_;
  ULONG sizeLimit_ = 0;  // written once under sizeRead_
};

CacheSettings& processCacheSettings();

// The settings of the process.
bool isCacheDisabled();
void setCacheDisabled(bool disabled);
ULONG getCacheSizeLimit();

}  // namespace DbCache
