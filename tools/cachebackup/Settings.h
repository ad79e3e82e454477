#pragma once
// The tool's settings.

#include <string>

namespace CacheBackup {

// The password of the engine administrator ("sysdba") every service-manager connection
// of the tool gives: the registry value "Engine Administrator Password" under the
// product key of the current user, "plumtarns" when it is not set. Never printed.
std::string administratorPassword();

}  // namespace CacheBackup
