// The object rows of an object and of its store as DbAccessor loads them.

#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/hresults.h"

namespace {

using sqlClientUtils::getNotNull;

// The column into out; false (out untouched) for null.
template <class T>
bool readNullable(const SqlClient::IStatementPtr& row, const char* column, T& out) {
  // Get answers true for a null column, so the value passes through a local and whatever default
  // the caller has in out survives a null.
  T read{};
  if (row->Get(column, &read)) return false;
  out = read;
  return true;
}

}  // namespace

// Turns the single row of the procedure into an ObjectLoadInfo, checking column by column and
// raising at the first one that must not be null. The order of the checks therefore decides which
// error a row with several gaps gives.
ObjectLoadInfo DbAccessor::loadObjectLoadInfo(const Guid& objectId, DbTransaction& transaction) {
  constexpr const char* function = "DbAccessor::loadObjectLoadInfo";
  const auto here = VESK_HERE(function);
  const std::string id = objectId.toString();
  const SqlClient::IStatementPtr row = transaction.dbProc_get_object_data_by_id(objectId);
  ObjectLoadInfo info;
  info.object.id = objectId;
  // A null version means the id is unknown. It is tested before the getNotNull calls so that this
  // case ends as MAPI_E_NOT_FOUND and not as the VESK_E_DATABASE they are given for a null.
  if (!readNullable(row, "object_version", info.object.version)) {
    VESK_HERE_SEVERITY(function, logSeverity::warning)
        .raiseFormatted(MAPI_E_NOT_FOUND, "object_id=%s not found (object_version is null)", id);
  }
  std::string typeCode;
  getNotNull(row, "object_type", typeCode, VESK_E_DATABASE);
  info.objectType = objectTypeFromCode(typeCode);
  if (info.objectType == otUnknown) {
    here.raiseFormatted(MAPI_E_CORRUPT_STORE, "Unknown type string for object id=%s: %s", id, typeCode);
  }
  // A null in either column is accepted and leaves the default of ObjectLoadInfo.
  readNullable(row, "softdeleted", info.softDeleted);
  readNullable(row, "unread", info.unread);
  getNotNull(row, "store_id", info.store.id, VESK_E_DATABASE);
  getNotNull(row, "store_version", info.store.version, VESK_E_DATABASE);
  std::int32_t storeBase = 0;
  getNotNull(row, "store_base", storeBase, VESK_E_DATABASE);
  // The column is signed and the field unsigned, so the bits are kept: -1 would become 4294967295.
  // Object and store get the same base.
  info.object.storeBase = info.store.storeBase = static_cast<std::uint32_t>(storeBase);
  // The type is tested first, so folder_type is read for folders alone and other objects keep the
  // default folderType even if the row has a value there.
  if (info.objectType == otFolder && !readNullable(row, "folder_type", info.folderType)) {
    here.raiseFormatted(MAPI_E_CORRUPT_STORE, "Folder with id=%s doesn't have PR_FOLDER_TYPE property", id);
  }
  // otAssociatedMessage is a type of its own and does not enter here, so an associated message
  // loads without the flag.
  if (info.objectType == otMessage) {
    if (!readNullable(row, "headers_only", info.headersOnly)) {
      here.raiseFormatted(MAPI_E_CORRUPT_STORE, "Message with id=%s doesn't have PR_NAMED_MESSAGE_IS_HEADERS", id);
    }
    readNullable(row, "headers_only_value", info.headersOnlyValue);
  }
  if (!readNullable(row, "parent_acl", info.parentRights)) {
    here.raiseFormatted(MAPI_E_CORRUPT_STORE, "Parent of object id=%s doesn't have PR_NAMED_MY_RIGHTS", id);
  }
  if (!readNullable(row, "object_acl", info.objectRights)) {
    here.raiseFormatted(MAPI_E_CORRUPT_STORE, "Object id=%s doesn't have PR_NAMED_MY_RIGHTS", id);
  }
  info.namespaceId = getNamespaceId();
  return info;
}

// The procedure takes no id: it answers for the store of the transaction's database. storeId
// serves to check that answer.
ObjectLoadInfo DbAccessor::loadStoreLoadInfo(const Guid& storeId, DbTransaction& transaction) {
  constexpr const char* function = "DbAccessor::loadStoreLoadInfo";
  const auto here = VESK_HERE(function);
  const SqlClient::IStatementPtr row = transaction.dbProc_get_object_data_of_store();
  ObjectLoadInfo info;
  if (!readNullable(row, "store_version", info.store.version)) {
    here.raiseFormatted(MAPI_E_NOT_FOUND, "store=%s not found (object_version is null)", storeId.toString());
  }
  info.objectType = otStore;
  Guid found;
  getNotNull(row, "store_id", found, VESK_E_DATABASE);
  // A difference means that the transaction belongs to another store's database, so nothing of the
  // row may be used under storeId.
  if (found != storeId) {
    here.raiseFormatted(MAPI_E_CORRUPT_STORE, "store=%s found while expecting %s", found.toString(),
                        storeId.toString());
  }
  std::int32_t storeBase = 0;
  getNotNull(row, "store_base", storeBase, VESK_E_DATABASE);
  // For a store, object and store are the same thing, so both halves get the same id, version and
  // base.
  info.object.id = info.store.id = storeId;
  info.object.version = info.store.version;
  info.object.storeBase = info.store.storeBase = static_cast<std::uint32_t>(storeBase);
  if (!readNullable(row, "object_acl", info.objectRights)) {
    here.raiseFormatted(MAPI_E_CORRUPT_STORE, "Object id=%s doesn't have PR_NAMED_MY_RIGHTS", storeId.toString());
  }
  // The row is read for one rights column, and the store's own rights fill the parent's place too,
  // so code that looks at parentRights needs no special case.
  info.parentRights = info.objectRights;
  info.namespaceId = getNamespaceId();
  return info;
}
