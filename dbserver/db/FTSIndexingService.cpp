/*
 * Keeps the one creator of the process behind a mutex and builds services through it. The creator
 * is copied under the lock and called after its release, so it may itself install another creator
 * without a deadlock.
 */
#include "dbserver/db/FTSIndexingService.h"

#include <mysql.h>

#include <mutex>
#include <utility>

namespace {

std::mutex& creatorMutex() {
  static std::mutex mutex;
  return mutex;
}

FTSIndexingService::Creator& installedCreator() {
  static FTSIndexingService::Creator creator;  // guarded by creatorMutex()
  return creator;
}

}  // namespace

boost::shared_ptr<FTSIndexingService> FTSIndexingService::create(const boost::shared_ptr<ILogger>& logger) {
  Creator creator;
  {
    const std::lock_guard guard(creatorMutex());
    creator = installedCreator();
  }
  if (!creator) return {};
  return creator(logger);
}

FTSIndexingService::Creator FTSIndexingService::installCreator(Creator creator) {
  const std::lock_guard guard(creatorMutex());
  // The swap leaves the replaced creator in the parameter, which is then returned.
  std::swap(installedCreator(), creator);
  return creator;
}

void FTSIndexingService::ResultFree::operator()(st_mysql_res* result) const noexcept {
  if (result != nullptr) mysql_free_result(result);
}
