#include "tools/cachebackup/EnginePath.h"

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
  const std::string folder = ModuleInfo::getPathNextToModule("firebird");
  std::error_code error;
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) DbUtilities::registerFirebirdPath();
  registered = true;
}

}  // namespace CacheBackup
