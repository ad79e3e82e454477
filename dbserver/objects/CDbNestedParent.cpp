/*
 * Takes the versions that sub-objects report into the parent's tree of saved children. A new
 * sub-object is entered directly; an existing one must still be in the tree and, unless forced,
 * match what the child had at open. Hooks for the parent's kind run last, when the tree already
 * holds the new state.
 */
#include "dbserver/objects/CDbNestedParent.h"

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/props/TransactPropsObject.h"

namespace {

// Whether the parent's connection is a client's (soft) one; a missing connection raises.
bool onClientConnection(const TransactPropsObject& props, const char* function) {
  ComPtr<IAppConnection> connection;
  const HRESULT hr = props.getConnection(connection.put());
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  if (!connection) VESK_HERE(function).raise(E_UNEXPECTED, L"The parent object has no connection");
  // Any answer but S_OK, a failure code included, counts as not a client's connection.
  return connection->isSoftConnection() == S_OK;
}

}  // namespace

void CDbNestedParent::tellNewSubobjectSaved(const ObjectKey& key, std::uint32_t type,
                                            const SavedChildrenTree& subtree) {
  constexpr const char* function = "CDbNestedParent::tellNewSubobjectSaved";
  TransactPropsObject& props = requireNestedProps(function);
  // Lives to the end of the method, so it covers the tree change and the hook and also ends when a
  // step raises.
  const TransactPropsObject::SubobjectChangeScope scope(props);
  // Asked before the tree is touched, so a missing connection leaves the tree as it was.
  const bool client = onClientConnection(props, function);
  getSavedChildren().saveNewSubobject(key, type, subtree, !client);
  onNewSubobjectSaved(key, type);
}

void CDbNestedParent::storeExistingSubobject(const ObjectKey& key, std::uint32_t type,
                                             const SavedChildrenTree& subtree) {
  SavedChildrenTree& saved = getSavedChildren();
  // Must be compared before the entry is replaced. With version 7 in the tree, a report of 7 with
  // an equal subtree calls no hook; a report of 8 does.
  const bool unchanged = saved.isSameSubobject(key.id, key.version, subtree);
  saved.saveExistingSubobject(key, type, subtree);
  if (!unchanged) onExistingSubobjectSaved(key, type);
}

void CDbNestedParent::checkNotDeleted(const ObjectKey& key, std::uint32_t type) const {
  // The type otUnknown means that the tree has no entry for this id.
  if (getSavedChildren().getSubobjectType(key.id) == otUnknown) {
    VESK_HERE_SEVERITY("CDbNestedParent::checkNotDeleted", logSeverity::warning)
        .raiseFormatted(MAPI_E_OBJECT_DELETED, "Subobject (%s) was deleted", objectTypeName(type));
  }
}

void CDbNestedParent::tellExistingSubobjectSaved(const ObjectKey& key, std::uint32_t type,
                                                 const SavedChildrenTree& subtree, std::uint64_t savedVersion,
                                                 const SavedChildrenTree& childrenAtOpen) {
  const TransactPropsObject::SubobjectChangeScope scope(
      requireNestedProps("CDbNestedParent::tellExistingSubobjectSaved"));
  checkNotDeleted(key, type);
  // If two objects opened version 5 and one has saved 6, the other still brings 5 and is refused
  // here, before the tree changes.
  if (!getSavedChildren().isSameSubobject(key.id, savedVersion, childrenAtOpen)) {
    VESK_HERE_SEVERITY("CDbNestedParent::tellExistingSubobjectSaved", logSeverity::warning)
        .raiseFormatted(MAPI_E_OBJECT_CHANGED, "Subobject (%s) was changed since open", objectTypeName(type));
  }
  storeExistingSubobject(key, type, subtree);
}

void CDbNestedParent::tellExistingSubobjectSaveForced(const ObjectKey& key, std::uint32_t type,
                                                      const SavedChildrenTree& subtree) {
  const TransactPropsObject::SubobjectChangeScope scope(
      requireNestedProps("CDbNestedParent::tellExistingSubobjectSaveForced"));
  // Force skips only the version comparison; a deleted sub-object is not brought back.
  checkNotDeleted(key, type);
  storeExistingSubobject(key, type, subtree);
}
