/*
 * Creates cache-database files from backup images held in the program's resources, and supplies
 * the paths, login, engine environment and value conversions that go with them. A load first tries
 * a saved template whose copy matches its recorded size and checksum; otherwise the image goes to
 * a temporary file, the engine's service restores it to the target, and the result may become the
 * new template. Trouble with templates never fails a load, it only costs a restore, while the
 * other steps raise an error located by UTILITIES_HERE. registerFirebirdPath changes environment
 * variables of the whole process, so it has to run before the engine reads them.
 */
#include "dbserver/db/DbUtilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ModuleHelpers.h"
#include "common/SafeFormat.h"
#include "config/ClientDetector/ModuleInfo.h"
#include "config/Registry/RegistrySchema.h"
#include "config/Registry/RegistryValues.h"
#include "dbserver/db/DbFiles.h"
#include "platform/TempFiles.h"
#include "platform/files/FileOperations.h"
#include "platform/files/NamedTempFiles.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/resources/Resources.h"
#include "platform/text/Utf.h"
#include "platform/time/SystemTime.h"
#include "platform/winerror.h"
#include "sqlclient/ClientLibrary.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IService.h"

// Every raise names this file as "Utilities".
#define UTILITIES_HERE(function) (ErrorLocation{"Utilities", __LINE__, function})

namespace DbUtilities {

namespace {

constexpr const char* kDefaultLogin = "QXVJ";

// Deletes a file when it goes out of scope.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
  ~RemovedAtEnd() { ::unlink(path_.c_str()); }
  // A copy would unlink the file as soon as the first of the two objects went out of scope, while
  // the other still relied on it.
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::string path_;
};

// Database files are the user's alone (the engine makes them group-readable).
void makePrivate(const std::wstring& path) { ::chmod(utf::wideToUtf8(path).c_str(), 0600); }

// A new temporary file, created and opened in one step; a failure is raised with the
// text of the caller's step.
void createTemp(const char* function, const wchar_t* failureText, std::string& path, vesk::files::UniqueFd& file) {
  // The first temporary file of the process also clears those of processes that were
  // killed before they removed theirs (a restore's backup image, for instance).
  static std::once_flag cleared;
  // The prefix has to be the one passed to createTempFile below, or the files left by ended
  // processes would not be found.
  std::call_once(cleared, [] { vesk::files::removeTempFilesOfEndedProcesses("TAL"); });
  // Checked apart from the creation, so that a missing folder gets its own message; this error
  // comes from GetLastError, the next one from the return value.
  if (tempfiles::privateFolder().empty())
    UTILITIES_HERE(function).raise(HRESULT_FROM_WIN32(GetLastError()), L"Can't get temporary folder name.");
  if (const DWORD error = vesk::files::createTempFile("TAL", path, file); error != ERROR_SUCCESS)
    UTILITIES_HERE(function).raise(HRESULT_FROM_WIN32(error), failureText);
}

// The engine's lock folder: one per user, shared by every process of the system.
std::string userLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  // A runtime folder that is set but not writable is passed over in favour of the private
  // temporary folder. With neither, the empty result makes registerFirebirdPath leave
  // FIREBIRD_LOCK alone.
  if (runtime != nullptr && *runtime != '\0' && ::access(runtime, W_OK) == 0) {
    folder = std::string(runtime) + "/vesk-firebird";
  } else if (const auto temporary = tempfiles::privateFolder(); !temporary.empty()) {
    folder = (temporary / "firebird-lock").string();
  } else {
    return {};
  }
  ::mkdir(folder.c_str(), 0700);
  // The result of mkdir is not examined, because a folder that an earlier process created is the
  // usual case.
  return folder;
}

// A template's record: its size and CRC-32, written beside it when it is saved.
std::wstring recordPath(const std::wstring& templatePath) { return templatePath + L".sum"; }

// "<size> <crc>" of the file's bytes; empty when it cannot be read.
std::string fileRecord(const std::wstring& path) {
  std::ifstream in(utf::wideToUtf8(path), std::ios::binary);
  if (!in) return {};
  boost::crc_32_type crc;
  std::vector<char> buffer(1 << 16);
  std::uint64_t size = 0;
  // The last, short block makes read() fail yet still delivers bytes, hence the gcount test. A
  // file of 70000 bytes gives 65536, then 4464 from a failed read, then 0, which ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    crc.process_bytes(buffer.data(), static_cast<std::size_t>(in.gcount()));
    size += static_cast<std::uint64_t>(in.gcount());
  }
  // Reaching the end also sets the fail state, so only bad() tells a real read error apart. An
  // empty file still yields a record, "0 0", and so differs from an unreadable one.
  if (in.bad()) return {};
  return std::to_string(size) + " " + std::to_string(crc.checksum());
}

// Whether the copy made from a template has the bytes recorded when it was saved (a
// template without a record counts as damaged).
bool matchesRecord(const std::wstring& copy, const std::wstring& templatePath) {
  std::ifstream in(utf::wideToUtf8(recordPath(templatePath)));
  std::string recorded;
  std::getline(in, recorded);
  // Without the first test, a missing record and an unreadable copy would both be empty and would
  // count as a match. The copy is hashed rather than the template, so damage done while copying is
  // caught too.
  return !recorded.empty() && recorded == fileRecord(copy);
}

// Saves the database as the template of its version, with its record, in place of
// every older template of the resource and of what copies of them that were cut
// short left (".<name>.*").
void saveAsTemplate(const std::wstring& database, const std::wstring& templates, const std::wstring& name,
                    const std::wstring& templatePath) {
  // The pattern also covers the .sum files, so an old record cannot end up beside a new template.
  removeFiles(templates + name + L".*", 0, true);
  removeFiles(templates + L"." + name + L".*", 0, true);
  // Giving up quietly is enough: the target database is already complete, and a later load simply
  // restores again.
  if (vesk::files::copyFileAtomically(database, templatePath) != ERROR_SUCCESS) return;
  // The record is taken from the template as it lies on disk and is written last. If the process
  // stops in between, the template has no record, and matchesRecord rejects it on the next load.
  const std::string record = fileRecord(templatePath);
  if (!record.empty()) std::ofstream(utf::wideToUtf8(recordPath(templatePath))) << record << '\n';
}

}  // namespace

FILETIME timestampToFiletime(const SqlClient::Timestamp& timestamp) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  timestamp.GetDate(&year, &month, &day);
  timestamp.GetTime(&hour, &minute, &second, &fraction);
  // The fields are filled by position; the 0 is the day of the week, which the conversion ignores.
  // The fraction counts ten-thousandths of a second, so 1234 becomes 123 milliseconds and the last
  // digit is lost.
  const SYSTEMTIME time{static_cast<WORD>(year),   static_cast<WORD>(month),        0,
                        static_cast<WORD>(day),    static_cast<WORD>(hour),         static_cast<WORD>(minute),
                        static_cast<WORD>(second), static_cast<WORD>(fraction / 10)};
  FILETIME fileTime{};
  if (!SystemTimeToFileTime(&time, &fileTime))
    UTILITIES_HERE("DbUtilities::timestampToFiletime").raise(MAPI_E_INVALID_ACCESS_TIME);
  return fileTime;
}

SqlClient::Timestamp filetimeToTimestamp(const FILETIME& fileTime) {
  SYSTEMTIME time{};
  if (!FileTimeToSystemTime(&fileTime, &time))
    UTILITIES_HERE("DbUtilities::filetimeToTimestamp").raise(MAPI_E_INVALID_ACCESS_TIME);
  SqlClient::Timestamp timestamp;
  timestamp.SetDate(time.wYear, time.wMonth, time.wDay);
  // Back to ten-thousandths: 123 milliseconds become 1230. What FILETIME holds below a millisecond
  // was already dropped by SYSTEMTIME.
  timestamp.SetTime(time.wHour, time.wMinute, time.wSecond, time.wMilliseconds * 10);
  return timestamp;
}

std::string getTempFileName() {
  std::string path;
  // Closes on return, but the empty file stays on disk and keeps the name taken; removing it is up
  // to the caller.
  vesk::files::UniqueFd file;
  createTemp("DbUtilities::getTempFileName", L"Can't create temporary file.", path, file);
  return path;
}

vesk::files::UniqueFd getTempFile(std::string& path) {
  vesk::files::UniqueFd file;
  createTemp("DbUtilities::getTempFile", L"Can't open temporary file.", path, file);
  return file;
}

std::wstring getDatabasePathFromProfileName(int kind, const std::wstring& profile, ULONG service, bool createFolder,
                                            const std::wstring& name) {
  constexpr const char* function = "DbUtilities::getDatabasePathFromProfileName";
  // The name is appended to the folder as it is, so separators and ".." are refused to keep the
  // file inside the profile's folder. A harmless-looking "a..b" is refused as well.
  if (name.find_first_of(L"/\\") != std::wstring::npos || name.find(L"..") != std::wstring::npos)
    UTILITIES_HERE(function).raise(E_INVALIDARG);
  std::wstring folder;
  if (const HRESULT hr = getProfileDataFolder(profile, service, createFolder, folder); FAILED(hr))
    UTILITIES_HERE(function).raise(hr);
  // No separator is added, so the folder has to end with one. Kind 1 with an empty name gives
  // "base.mig"; kind 0 with "store" gives "store.fdb".
  return folder + (name.empty() ? L"base" : name) + L"." + (kind == 1 ? L"mig" : L"fdb");
}

const void* getResourceData(const std::wstring& name, DWORD& size, bool ownModule) {
  constexpr const char* function = "DbUtilities::getResourceData";
  const HMODULE module = ownModule ? ModuleInfo::getActualModuleHandle() : nullptr;
  const std::u16string resourceName = utf::wideToUtf16(name);
  const HRSRC resource = FindResourceW(module, resourceName.c_str(), RT_RCDATA);
  if (resource == nullptr)
    UTILITIES_HERE(function).raiseFormatted(HRESULT_FROM_WIN32(GetLastError()), "Can't find resource %s", name);
  size = SizeofResource(module, resource);
  // Zero is how SizeofResource reports failure, so a resource that is really empty is raised as an
  // error too, and callers never get a size of 0.
  if (size == 0)
    UTILITIES_HERE(function).raiseFormatted(HRESULT_FROM_WIN32(GetLastError()), "Can't get size of resource %s", name);
  const HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr)
    UTILITIES_HERE(function).raiseFormatted(HRESULT_FROM_WIN32(GetLastError()), "Can't load resource %s", name);
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr)
    UTILITIES_HERE(function).raiseFormatted(HRESULT_FROM_WIN32(GetLastError()), "Can't lock resource %s", name);
  return bytes;
}

void loadDatabaseFromResource(const std::wstring& name, int tablesVersion, int proceduresVersion,
                              const std::wstring& target, bool ownModule, bool useTemplates) {
  constexpr const char* function = "DbUtilities::loadDatabaseFromResource";
  std::wstring templates;
  std::wstring templatePath;
  bool saveTemplate = false;
  // If the versions are not positive or the folder cannot be had, templatePath stays empty and
  // saveTemplate false, and the load is a plain restore.
  if (useTemplates && tablesVersion > 0 && proceduresVersion > 0 && SUCCEEDED(getDbTemplatesFolder(templates))) {
    // Versions 12 and 7 give "<name>.t12p7", so a change of either version misses the old template
    // and leads to a restore.
    templatePath = templates + name + safeFormat(L".t%up%u", tablesVersion, proceduresVersion);
    if (fileExists(templatePath)) {
      // When this copy fails, for instance because the target already exists, saveTemplate stays
      // false: the restore below replaces the target, and the template, not shown to be damaged,
      // is kept.
      if (vesk::files::copyFileNoOverwrite(templatePath, target) == ERROR_SUCCESS) {
        if (matchesRecord(target, templatePath)) {
          makePrivate(target);
          return;
        }
        // A template damaged since it was saved: its copy goes, and the template is
        // made anew from the image.
        vesk::files::deleteFile(target);
        saveTemplate = true;
      }
    } else {
      saveTemplate = true;
    }
  }

  DWORD size = 0;
  const void* bytes = getResourceData(name, size, ownModule);
  std::string backup;
  vesk::files::UniqueFd file = getTempFile(backup);
  // Set up before the write, so the image is removed whether the write raises, the restore throws
  // or everything succeeds.
  const RemovedAtEnd removeBackup(backup);
  if (const DWORD error = vesk::files::writeAll(file.get(), bytes, size); error != ERROR_SUCCESS)
    UTILITIES_HERE(function).raise(HRESULT_FROM_WIN32(error), L"Can't write database backup data into temporary file.");
  // The service opens the backup by its path, so our descriptor is closed once the bytes are
  // written.
  file.reset();

  const CacheLogin login = cacheLogin();
  auto service = SqlClient::ServiceFactory("", login.user, login.password);
  service->Connect();
  service->Restore(backup, utf::wideToUtf8(target), 0, SqlClient::BackupRestoreFlag::Replace);
  // The restore runs inside the service, and the target is complete only after this wait; the mode
  // change and the template copy below depend on that.
  service->Wait();
  service->Disconnect();
  makePrivate(target);

  // Comes after the disconnect, so the file is copied when the service has finished with it.
  if (saveTemplate) saveAsTemplate(target, templates, name, templatePath);
}

void loadDatabaseFromResource(const std::wstring& name, const std::wstring& target, bool ownModule) {
  loadDatabaseFromResource(name, 0, 0, target, ownModule, false);
}

void registerFirebirdPath(const boost::shared_ptr<ILogger>& logger) {
  std::string folder;
  try {
    // A throw leaves the folder empty, so it is handled below just like an empty answer.
    folder = ModuleInfo::getPathNextToModule("firebird");
  } catch (const HResultException&) {
  }
  if (folder.empty()) {
    if (logger && logger->isEnabled(logSeverity::error, logFacility::database))
      logger->log(logSeverity::error, logFacility::database, __FILE__, __LINE__, "DbUtilities::registerFirebirdPath",
                  L"ClientLibSearchPaths has not been set - DllLoadFolder empty", S_OK);
    ::unsetenv("FIREBIRD");
    // Leaves before the lock folder is considered, so FIREBIRD_LOCK stays as it was. FIREBIRD has
    // been removed so that an inherited value does not lead the engine to another folder.
    return;
  }
  if (logger && logger->isEnabled(logSeverity::info, logFacility::database))
    logger->log(logSeverity::info, logFacility::database, __FILE__, __LINE__, "DbUtilities::registerFirebirdPath",
                safeFormat(L"ClientLibSearchPaths set to: %s", folder), S_OK);
  SqlClient::ClientLibSearchPaths(folder);
  ::setenv("FIREBIRD", folder.c_str(), 1);
  const char* lock = std::getenv("FIREBIRD_LOCK");
  // An empty value counts as not set; any other value from the environment is kept.
  if (lock == nullptr || *lock == '\0') {
    const std::string lockFolder = userLockFolder();
    if (!lockFolder.empty()) ::setenv("FIREBIRD_LOCK", lockFolder.c_str(), 1);
  }
}

CacheLogin cacheLogin() {
  const RegistrySchema& schema = RegistrySchema::instance();
  const std::wstring key = schema.getProductKey();
  const std::wstring defaultLogin = utf::utf8ToWide(kDefaultLogin);
  // The two values fall back separately, so a registry that holds only a user name pairs it with
  // the default password.
  return CacheLogin{
      utf::wideToUtf8(getRegistryStringOr(schema.currentUser, key, L"Cache Database User", defaultLogin)),
      utf::wideToUtf8(getRegistryStringOr(schema.currentUser, key, L"Cache Database Password", defaultLogin))};
}

std::string makePlaceholders(int count) {
  std::string text;
  // A negative count never enters the loop and gives an empty text, as 0 does.
  for (int i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::string intToString(int value) { return std::to_string(value); }

ULONG numberFromGuid(const Guid& guid) {
  const std::uint8_t* bytes = guid.bytes();
  // Bytes 78 56 34 12 give 0x12345678. Each byte is widened to unsigned first, because one of 0x80
  // or more shifted by 24 as an int would reach the sign bit. The other twelve bytes are ignored,
  // so different GUIDs can share a number.
  return static_cast<ULONG>(bytes[0]) | (static_cast<ULONG>(bytes[1]) << 8) | (static_cast<ULONG>(bytes[2]) << 16) |
         (static_cast<ULONG>(bytes[3]) << 24);
}

Guid guidFromNumber(ULONG number) {
  unsigned char bytes[16] = {};
  // 0x12345678 is stored as 78 56 34 12, the order numberFromGuid reads, so any number survives
  // the trip there and back.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((number >> (8 * i)) & 0xFF);
  Guid guid;
  guid.setData(bytes, sizeof bytes);
  return guid;
}

void setErrorProp(ULONG tag, SPropValue& value, SCODE error) {
  // Keeps the property id and replaces only the type: tag 0x30080040 becomes 0x3008000A, so a
  // reader can still tell which property failed.
  value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
  value.Value.err = error;
}

}  // namespace DbUtilities
