/*
 * Forwards named-property calls to the cache that the owning connection supplies. The interface
 * methods hop to a thread of the system and continue in their AS_ counterparts, which, except for
 * AS_getConnection, go through withCache. There the cache is fetched anew for the call and
 * exceptions become HRESULTs. setAppConnection must come before these calls, since without a
 * connection they answer E_INVALIDARG.
 */
#include "dbserver/namedprops/CDbNamedPropsManager.h"

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/ThreadHop.h"
#include "dbserver/db/NamedPropsManagerCache.h"

namespace {

constexpr const char* kSource = "DbNamedPropsManager";

// The profile's cache, held for one call.
boost::shared_ptr<NamedPropsManagerCache> getCache(NamedPropsManagerConnection* connection) {
  if (connection == nullptr) ErrorLocation{kSource, __LINE__, "detail::getCache"}.raise(E_INVALIDARG);
  auto cache = connection->getNamedPropsCache();
  if (!cache) ErrorLocation{kSource, __LINE__, "detail::getCache"}.raise(E_INVALIDARG);
  return cache;
}

// Runs the call on the profile's cache; a failure to reach it gives its HRESULT.
template <class Call>
HRESULT withCache(NamedPropsManagerConnection* connection, Call call) noexcept {
  // bad_alloc is caught before std::exception, its base, or it would come back as E_FAIL. The
  // function is noexcept, so a thrown object that matches no handler ends the process.
  try {
    // The temporary shared pointer lives until the full expression ends, so the cache stays alive
    // throughout the call even if the connection drops its own pointer meanwhile.
    return call(*getCache(connection));
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

}  // namespace

HRESULT CDbNamedPropsManager::create(IUnknown* outer, ComPtr<IUnknown>& inner) noexcept {
  return ComAggObject<CDbNamedPropsManager>::create(outer, inner);
}

HRESULT CDbNamedPropsManager::FinalConstruct() {
  // Both parts are aggregated on the controlling unknown, here the connection, so that they share
  // its identity. If the second creation fails, marshaler_ is already filled and its ComPtr still
  // releases it.
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<true>::create(controllingUnknown(), externalConnection_.put());
  return hr;
}

void CDbNamedPropsManager::FinalRelease() {
  externalConnection_.reset();
  marshaler_.reset();
}

HRESULT CDbNamedPropsManager::setAppConnection(NamedPropsManagerConnection* connection) {
  if (connection == nullptr) return E_INVALIDARG;
  // A plain pointer without a reference: the manager lives inside the connection, so it does not
  // outlast it.
  connection_ = connection;
  return S_OK;
}

HRESULT CDbNamedPropsManager::getConnection(IAppConnection** connection) {
  return threadHop(this, &CDbNamedPropsManager::AS_getConnection, connection);
}
HRESULT CDbNamedPropsManager::getLastError(HRESULT hr, _DbError** error) {
  return threadHop(this, &CDbNamedPropsManager::AS_getLastError, hr, error);
}
HRESULT CDbNamedPropsManager::getAllNames(GUID* propertySet, BOOL includeIds, BOOL includeStrings, SPropTagArray** tags,
                                          _MAPINAMEID_ARRAY** names) {
  return threadHop(this, &CDbNamedPropsManager::AS_getAllNames, propertySet, includeIds, includeStrings, tags, names);
}
HRESULT CDbNamedPropsManager::getNamesFromIds(SPropTagArray* tags, BOOL includeIds, BOOL includeStrings,
                                              _MAPINAMEID_ARRAY** names) {
  return threadHop(this, &CDbNamedPropsManager::AS_getNamesFromIds, tags, includeIds, includeStrings, names);
}
HRESULT CDbNamedPropsManager::getIdsFromNames(_MAPINAMEID_ARRAY* names, BOOL create, SPropTagArray** tags) {
  return threadHop(this, &CDbNamedPropsManager::AS_getIdsFromNames, names, create, tags);
}

HRESULT CDbNamedPropsManager::AS_getConnection(IAppConnection** connection) {
  // This path bypasses withCache and so makes its own null check; it needs no cache to answer.
  if (connection_ == nullptr) return E_INVALIDARG;
  return connection_->queryAppConnection(connection);
}

HRESULT CDbNamedPropsManager::AS_getLastError(HRESULT hr, _DbError** error) {
  return withCache(connection_, [&](NamedPropsManagerCache& cache) { return cache.getLastError(hr, error); });
}

HRESULT CDbNamedPropsManager::AS_getAllNames(GUID* propertySet, BOOL includeIds, BOOL includeStrings,
                                             SPropTagArray** tags, _MAPINAMEID_ARRAY** names) {
  return withCache(connection_, [&](NamedPropsManagerCache& cache) {
    // BOOL is an integer type, so any nonzero value, such as 2, becomes true here.
    return cache.getAllNames(propertySet, includeIds != 0, includeStrings != 0, tags, names);
  });
}

HRESULT CDbNamedPropsManager::AS_getNamesFromIds(SPropTagArray* tags, BOOL includeIds, BOOL includeStrings,
                                                 _MAPINAMEID_ARRAY** names) {
  return withCache(connection_, [&](NamedPropsManagerCache& cache) {
    return cache.getNamesFromIds(tags, includeIds != 0, includeStrings != 0, names);
  });
}

HRESULT CDbNamedPropsManager::AS_getIdsFromNames(_MAPINAMEID_ARRAY* names, BOOL create, SPropTagArray** tags) {
  return withCache(connection_,
                   [&](NamedPropsManagerCache& cache) { return cache.getIdsFromNames(names, create != 0, tags); });
}
