/*
 * Decides whether the names for a log and its backup can be used, and whether a file already at
 * the backup path may be replaced. acceptable() checks the names themselves first and looks at the
 * disk only when the folder is known. The disk check, mayBecomeBackup(), recognises a former log
 * by its first bytes.
 */
#include "config/Log/LogFileNames.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include "platform/files/PathNames.h"
#include "platform/text/Utf.h"

namespace logFileNames {
namespace {

std::filesystem::path pathOf(const std::wstring& path) { return std::filesystem::path(utf::wideToUtf8(path)); }

// The byte-order mark, then "[<23 characters of timestamp>]  " and the 26 stars of the header.
bool startsAsALogFile(const std::filesystem::path& path) {
  static const std::regex kStart("\xEF\xBB\xBF\\[[^\\]\r\n]{23}\\]  \\*{26}  ");
  // 58 bytes in all; a shorter file fails the read below and does not count as a log.
  constexpr std::size_t kStartSize = 3 + 25 + 2 + 26 + 2;
  std::ifstream in(path, std::ios::binary);
  std::string start(kStartSize, '\0');
  if (!in.read(start.data(), static_cast<std::streamsize>(start.size()))) return false;
  return std::regex_match(start, kStart);
}

}  // namespace

std::wstring nameOrDefault(const std::wstring& name) { return name.empty() ? kDefaultName : name; }

std::wstring backupNameOrDefault(const std::wstring& backupName) {
  return backupName.empty() ? kDefaultBackupName : backupName;
}

bool acceptable(const std::wstring& directory, const std::wstring& name, const std::wstring& backupName) {
  if ((!name.empty() && !vesk::files::isPlainName(name)) ||
      (!backupName.empty() && !vesk::files::isPlainName(backupName)))
    return false;
  // Compared after the defaults are filled in, so the name "debug.1.log" with an empty backup name
  // is refused as well.
  if (nameOrDefault(name) == backupNameOrDefault(backupName)) return false;
  return directory.empty() || mayBecomeBackup(directory + backupNameOrDefault(backupName));
}

bool mayBecomeBackup(const std::wstring& backupPath) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link is refused even when it points to a
  // former log. The error code keeps the call from throwing; a failure other than a missing file
  // gives neither accepted type and is refused too.
  const std::filesystem::file_status status = std::filesystem::symlink_status(pathOf(backupPath), error);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  return status.type() == std::filesystem::file_type::regular && startsAsALogFile(pathOf(backupPath));
}

}  // namespace logFileNames
