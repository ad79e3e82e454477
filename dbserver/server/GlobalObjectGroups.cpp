// GlobalObject: its registry of connection groups.

#include <vector>

#include "common/HResultException.h"
#include "config/Log/CommonLog.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/server/GlobalObject.h"
#include "platform/hresults.h"

void GlobalObject::setConnectionGroupFactory(const boost::shared_ptr<IConnectionGroupFactory>& factory) {
  const std::lock_guard guard(globalLock_);
  groupFactory_ = factory;
}

// An entry whose group has ended gives the same empty answer as a key never registered, because
// lock() on an expired weak pointer yields null. The dead entry stays in the map until a new group
// for that key replaces it.
boost::shared_ptr<ConnectionGroup> GlobalObject::findConnectionGroup(const std::wstring& profileName,
                                                                     LONG serviceNumber) {
  const std::lock_guard guard(globalLock_);
  const auto found = groups_.find(GroupKey{profileName, serviceNumber});
  return found != groups_.end() ? found->second.lock() : boost::shared_ptr<ConnectionGroup>();
}

HRESULT GlobalObject::getOrCreateConnectionGroup(const std::wstring& profileName,
                                                 const _ServerConfiguration* configuration,
                                                 boost::shared_ptr<ConnectionGroup>& group,
                                                 const boost::shared_ptr<ILogger>& logger) {
  // Cleared before any check, so a refusal or failure further down leaves the caller with an empty
  // pointer. If the caller held the last reference to an earlier group, that group ends here,
  // before the global lock is taken.
  group.reset();
  if (configuration == nullptr) return E_INVALIDARG;
  const GroupKey key{profileName, configuration->serviceNumber};
  // Declared before the lock, so that a service made for a group that then failed ends
  // after the global lock is left.
  boost::shared_ptr<FTSIndexingService> indexing;
  // Held from the lookup to the registration: otherwise two first connects for one key could both
  // find nothing and each make a group.
  const std::lock_guard guard(globalLock_);
  const auto found = groups_.find(key);
  if (found != groups_.end()) {
    if (boost::shared_ptr<ConnectionGroup> live = found->second.lock()) {
      // The comparison takes no lock of the group.
      const HRESULT hr = live->isSameConfiguration(configuration) ? S_OK : VESK_W_DIFFERENT_CONFIG_RUNNING;
      group = std::move(live);
      return hr;
    }
  }
  return createConnectionGroup(key, profileName, configuration, indexing, group, logger);
}

HRESULT GlobalObject::createConnectionGroup(const GroupKey& key, const std::wstring& profileName,
                                            const _ServerConfiguration* configuration,
                                            boost::shared_ptr<FTSIndexingService>& indexing,
                                            boost::shared_ptr<ConnectionGroup>& group,
                                            const boost::shared_ptr<ILogger>& logger) {
  try {
    indexing = indexingService_.lock();
    if (!indexing) {
      indexing = FTSIndexingService::create(logger);
      // Stored weakly, before the group exists. If making the group then fails, `indexing` in the
      // caller is the last reference to a service made here, and the weak entry expires with it.
      indexingService_ = indexing;
    }
    boost::shared_ptr<ConnectionGroup> made =
        ConnectionGroup::create(configuration, profileName, getCommonLog(), indexing, groupFactory_);
    // Reached only after the group was made, so a failed creation leaves the map as it was. For a
    // key whose earlier group has ended, the assignment replaces the expired entry.
    groups_[key] = made;
    group = std::move(made);
    return S_OK;
  } catch (const HResultException& error) {
    return error.getHResult();
  }
}

HRESULT GlobalObject::reinitializeConnectionPools() {
  // Declared before the lock: a group whose last other holder let go meanwhile ends here,
  // after the global lock is left (its end takes the group's own locks).
  std::vector<boost::shared_ptr<ConnectionGroup>> live;
  const std::lock_guard guard(globalLock_);
  for (const auto& [key, weak] : groups_)
    if (boost::shared_ptr<ConnectionGroup> group = weak.lock()) live.push_back(std::move(group));
  HRESULT result = S_OK;
  for (const auto& group : live) {
    try {
      group->reinitializeDbConnectionPools(true);
    } catch (const std::exception& error) {
      // Only the first failure is kept. With three groups where the second and third fail, the
      // second's code is returned; a later success does not reset it. Catching inside the loop is
      // what lets the remaining groups still be asked.
      if (SUCCEEDED(result)) result = DbUtilities::exceptionToHResult(error);
    }
  }
  return result;
}
