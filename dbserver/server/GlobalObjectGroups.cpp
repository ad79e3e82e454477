// GlobalObject: its registry of connection groups.

#include "dbserver/server/GlobalObject.h"

#include "common/HResultException.h"
#include "config/Log/CommonLog.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/FTSIndexingService.h"
#include "platform/hresults.h"

void GlobalObject::setConnectionGroupFactory(const boost::shared_ptr<IConnectionGroupFactory>& factory) {
  const std::lock_guard guard(globalLock_);
  groupFactory_ = factory;
}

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
  group.reset();
  if (configuration == nullptr) return E_INVALIDARG;
  const GroupKey key{profileName, configuration->serviceNumber};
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
  return createConnectionGroup(key, profileName, configuration, group, logger);
}

HRESULT GlobalObject::createConnectionGroup(const GroupKey& key, const std::wstring& profileName,
                                            const _ServerConfiguration* configuration,
                                            boost::shared_ptr<ConnectionGroup>& group,
                                            const boost::shared_ptr<ILogger>& logger) {
  try {
    boost::shared_ptr<FTSIndexingService> indexing = indexingService_.lock();
    if (!indexing) {
      indexing = FTSIndexingService::create(logger);
      indexingService_ = indexing;
    }
    boost::shared_ptr<ConnectionGroup> made =
        ConnectionGroup::create(configuration, profileName, getCommonLog(), indexing, groupFactory_);
    groups_[key] = made;
    group = std::move(made);
    return S_OK;
  } catch (const HResultException& error) {
    return error.getHResult();
  }
}

HRESULT GlobalObject::reinitializeConnectionPools() {
  const std::lock_guard guard(globalLock_);
  HRESULT result = S_OK;
  for (const auto& [key, weak] : groups_) {
    const boost::shared_ptr<ConnectionGroup> group = weak.lock();
    if (!group) continue;
    try {
      group->reinitializeDbConnectionPools(true);
    } catch (const std::exception& error) {
      if (SUCCEEDED(result)) result = DbUtilities::exceptionToHResult(error);
    }
  }
  return result;
}
