#pragma once
// Helpers the cache-database code shares: engine timestamps and FILETIME, temporary
// files, database paths of a profile, the program's resources, databases made from the
// schema images carried as engine backups among the resources (with a cache of
// ready-made copies per schema version), the engine folder, and small conversions.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "platform/files/NamedTempFiles.h"
#include "platform/mapi/MapiStructs.h"
#include "platform/wintypes.h"
#include "sqlclient/Values.h"

namespace DbUtilities {

// UTC both ways; MAPI_E_INVALID_ACCESS_TIME for what FILETIME cannot hold (before 1601).
FILETIME timestampToFiletime(const SqlClient::Timestamp& timestamp);
// Keeps the time to the millisecond; the timestamp's range checks apply.
SqlClient::Timestamp filetimeToTimestamp(const FILETIME& fileTime);

// A new, empty file of a unique name in the private temporary folder.
std::string getTempFileName();
// The same, opened for reading and writing; the caller closes it.
vesk::files::UniqueFd getTempFile(std::string& path);

// The profile's data folder, then the name ("base" when empty), "." and "mig" for kind
// 1 or "fdb" for any other kind.
std::wstring getDatabasePathFromProfileName(int kind, const std::wstring& profile, ULONG service, bool createFolder,
                                            const std::wstring& name);

// The bytes of the program's RT_RCDATA resource of that name, valid for the life of
// the process. The program is one module, so both module choices reach it.
const void* getResourceData(const std::wstring& name, DWORD& size, bool ownModule);

// Makes the database file at the target from the resource's backup image. With the
// template cache asked and both versions positive, a saved copy of this image's version
// ("dbtemplates/<name>.t<tables>p<procedures>") is copied when present, and saved after
// the restore when not (atomically, so a half-written template never seeds a database),
// with its size and CRC-32 beside it ("<template>.sum"); a copy whose bytes differ from
// that record (or a template without one) is deleted and the template made anew.
void loadDatabaseFromResource(const std::wstring& name, int tablesVersion, int proceduresVersion,
                              const std::wstring& target, bool ownModule, bool useTemplates);
void loadDatabaseFromResource(const std::wstring& name, const std::wstring& target, bool ownModule);

// Points the client library and the engine at the "firebird" folder beside the
// executable (FIREBIRD), and the engine's lock folder at one per user when
// FIREBIRD_LOCK is not set; removes FIREBIRD when no such folder can be named.
// The folder set (info) or its absence (error) is logged when a logger is given.
void registerFirebirdPath(const boost::shared_ptr<ILogger>& logger = {});

// The user name and password every attachment and service connection of the cache
// databases gives the engine: the registry values "Cache Database User" and
// "Cache Database Password" under the product key, "QXVJ" for both by default.
struct CacheLogin {
  std::string user;
  std::string password;
};
CacheLogin cacheLogin();

// "?, ?, ?" for 3; empty for 0.
std::string makePlaceholders(int count);
std::string intToString(int value);
// The GUID's first four bytes as a little-endian number, and back (the rest zero).
ULONG numberFromGuid(const Guid& guid);
Guid guidFromNumber(ULONG number);
// The value becomes the error of the tag's property.
void setErrorProp(ULONG tag, SPropValue& value, SCODE error);

}  // namespace DbUtilities
