#include "common/ErrorLocation.h"
#include "platform/mapi/MapiConstants.h"
#include "tools/cachebackup/ProfileDatabases.h"

namespace CacheBackup::detail {

void getServicesPath(const std::wstring&, std::wstring& dataKey, std::vector<ULONG>& numbers) {
  dataKey.clear();
  numbers.clear();
  ErrorLocation{__FILE__, __LINE__, "getServicesPath"}.raise(MAPI_E_NOT_FOUND);
}

}  // namespace CacheBackup::detail
