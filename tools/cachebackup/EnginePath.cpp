#include "tools/cachebackup/EnginePath.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/ClientDetector/ModuleInfo.h"
#include "dbserver/db/DbUtilities.h"

namespace CacheBackup {

namespace {

// The tool runs on one thread.
bool registered = false;

}  // namespace

void registerEnginePath() {
  if (registered) return;
  // The engine converts file names through the process's character-type locale; in a
  // UTF-8 one the names pass unchanged.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::string folder = ModuleInfo::getPathNextToModule("firebird");
  std::error_code error;
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) DbUtilities::registerFirebirdPath();
  registered = true;
}

}  // namespace CacheBackup
