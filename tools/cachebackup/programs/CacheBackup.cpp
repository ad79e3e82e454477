// CacheBackup: backup, restore and rebuild of cache database files, and the shrink of a
// MAPI profile's cache databases. Run without arguments for its usage.

#include <clocale>

#include "platform/system/EngineLeakCheckDefaults.h"
#include "tools/cachebackup/Commands.h"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  return CacheBackup::wmain(CacheBackup::wideArguments(argc, argv));
}
