/*
 * Looks up the engine administrator's password in the current user's registry on each call, with a
 * built-in default, and converts it to UTF-8.
 */
#include "tools/cachebackup/Settings.h"

#include "config/Registry/RegistrySchema.h"
#include "config/Registry/RegistryValues.h"
#include "platform/text/Utf.h"

namespace CacheBackup {

std::string administratorPassword() {
  const RegistrySchema& schema = RegistrySchema::instance();
  return utf::wideToUtf8(
      getRegistryStringOr(schema.currentUser, schema.getProductKey(), L"Engine Administrator Password", L"plumtarns"));
}

}  // namespace CacheBackup
