#pragma once
// The full property tag of a named-property definition in the current profile: the
// identifier the profile's name cache gives the definition's name (creating the name
// when it is missing) with the definition's property type. Failures raise
// HResultException; a name that cannot be resolved raises E_INVALIDARG.

#include <concepts>

#include "common/ErrorLocation.h"
#include "comsupport/MapiNameData.h"
#include "dbserver/namedprops/IDbNamedPropsManager.h"
#include "platform/com/ComPtr.h"

namespace DbNamedPropTags {

ULONG getPropertyTag(const MapiNameData& definition, IDbNamedPropsManager* manager);

// Through a connection's named-property manager (IAppConnection's getNamedPropsManager),
// released again before the answer. Written as a template so that this layer needs no
// more of the connection's interface than that one method.
template <class Connection>
requires requires(Connection* connection, IDbNamedPropsManager** manager) {
  { connection->getNamedPropsManager(manager) } -> std::convertible_to<HRESULT>;
}
ULONG getPropertyTag(const MapiNameData& definition, Connection* connection) {
  static constexpr ErrorLocation where{"DbNamedPropTags", __LINE__, "DbNamedPropTags::getPropertyTag"};
  if (connection == nullptr) where.raise(E_INVALIDARG);
  ComPtr<IDbNamedPropsManager> manager;
  const HRESULT hr = connection->getNamedPropsManager(manager.put());
  if (FAILED(hr)) where.raise(hr);
  return getPropertyTag(definition, manager.get());
}

}  // namespace DbNamedPropTags
