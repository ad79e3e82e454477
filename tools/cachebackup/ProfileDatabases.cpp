/*
 * Runs the two discovery steps in order, setting the result code before each, so that an exception
 * leaves the code of the step it stopped; the caller's list is replaced last.
 */
#include "tools/cachebackup/ProfileDatabases.h"

#include <exception>

namespace CacheBackup {

int getDatabasesOfProfile(const std::wstring& profile, std::vector<DatabasePair>& databases) {
  int result = kProfileNotReadable;
  try {
    std::wstring dataKey;
    std::vector<ULONG> numbers;
    detail::getServicesPath(profile, dataKey, numbers);
    result = kDatabaseListFailed;
    std::vector<DatabasePair> found = detail::getStoreDatabases(dataKey, numbers);
    result = found.empty() ? kNoUsableService : kDatabasesFound;
    databases = std::move(found);
  } catch (const std::exception&) {
  }
  return result;
}

}  // namespace CacheBackup
