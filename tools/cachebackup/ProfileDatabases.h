#pragma once
// The cache databases of a MAPI profile: the product's message services found through
// the mail client's profile administration, where each keeps its data (the data key of
// the first usable service and every usable service's number), and the common database
// of each service's data folder with the store database of every live store it records.

#include <string>
#include <vector>

#include "platform/mapi/MapiProfileInterfaces.h"
#include "platform/wintypes.h"
#include "sqlclient/Pointers.h"
#include "tools/common/IMapiAllocator.h"

class Guid;

namespace CacheBackup {

// A database file and the file it is rebuilt into: the same folder and name with the
// extension "mig" in place of "fdb". Both are the UTF-8 bytes that name the files.
struct DatabasePair {
  std::string database;
  std::string target;

  bool operator==(const DatabasePair&) const = default;
};

// What getDatabasesOfProfile found.
enum DiscoveryResult : int {
  kDatabasesFound = 0,
  kProfileNotReadable = 1,  // the profile cannot be read, or holds no product service
  kNoUsableService = 2,     // the profile was read but names no database
  kDatabaseListFailed = 3,  // the profile was read but the list could not be built
};

// Fills the list (only when the whole list was built) and gives the result code; never
// throws.
int getDatabasesOfProfile(const std::wstring& profile, std::vector<DatabasePair>& databases);

namespace detail {

// Reads the profile: the data key of the first usable product service and the number of
// every usable one, in the order of the profile's service table. Raises HResultException
// on every failure.
void getServicesPath(const std::wstring& profile, std::wstring& dataKey, std::vector<ULONG>& numbers);

// Appends the UIDs of the profile's services named "TALVOMBF", in table order; true when
// there was at least one. Raises HResultException on failure.
bool findVESKServices(IMsgServiceAdmin& services, std::vector<MAPIUID>& uids, IMapiAllocator& allocator);

// The pairs of the common database and of the live stores of every service number's
// data folder below the data key; raises on failure.
std::vector<DatabasePair> getStoreDatabases(const std::wstring& dataKey, const std::vector<ULONG>& numbers);

// The column of the current row as a GUID: a NULL raises 0x80041000, a length other
// than 16 E_INVALIDARG.
Guid getGuid(const SqlClient::IStatementPtr& statement, const std::string& column);

}  // namespace detail
}  // namespace CacheBackup
