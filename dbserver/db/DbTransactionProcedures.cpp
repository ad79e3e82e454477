// The typed calls of the store and common database procedures and the plain statements
// that DbTransaction issues itself. Result columns are read in the order listed here: a
// failure on one leaves the later out values as the caller had them.

#include <algorithm>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "config/Version/VersionComparator.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/PropTransferFormat.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

using sqlClientUtils::ByteBuffer;
using sqlClientUtils::getNotNull;
using sqlClientUtils::NullParam;

namespace {

constexpr ULONG kDeliveryTimeTag = 0x0E060040;  // PR_MESSAGE_DELIVERY_TIME
// The upper half of the tag above; the lower half, 0x0040, is the property type. Deleting a cached
// value takes this id, while setting one takes the full tag.
constexpr USHORT kDeliveryTimeId = 0x0E06;

// The column's GUID, or the zero GUID when it is null.
Guid nullableGuid(const SqlClient::IStatementPtr& statement, const char* column) {
  std::string bytes;
  // Get answers true for a null column, which is an ordinary "no match" for the callers here. They
  // have to test the result with isSet.
  if (statement->Get(column, bytes)) return Guid();
  Guid found;
  found.setData(bytes);
  return found;
}

}  // namespace

// Both columns are checked for null and then for type before either is read, so on failure both
// out values stay as the caller had them. The declared type decides, not the size of the number: a
// bigint column holding 1 is refused with VESK_E_DB_VERSION.
void DbTransaction::dbProc_get_database_version(std::int32_t& versionOfTables, std::int32_t& versionOfProcedures) {
  static constexpr const char* kFunction = "DbTransaction::dbProc_get_database_version";
  const auto statement = execProc("get_database_version");
  const int tables = statement->ColumnNum("version_of_tables");
  const int procedures = statement->ColumnNum("version_of_procedures");
  if (statement->IsNull(tables) || statement->IsNull(procedures)) {
    ErrorLocation{"DbTransaction", __LINE__, kFunction}.raise(VESK_E_DATABASE,
                                                              L"Return value from get_database_version is NULL");
  }
  if (statement->ColumnType(tables) != SqlClient::DataType::Integer ||
      statement->ColumnType(procedures) != SqlClient::DataType::Integer) {
    ErrorLocation{"DbTransaction", __LINE__, kFunction}.raise(
        VESK_E_DB_VERSION, L"Return values from get_database_version are not integers");
  }
  statement->Get(tables, versionOfTables);
  statement->Get(procedures, versionOfProcedures);
}

// Hands back the executed statement with its output unread, as do the other members that return a
// statement. The caller picks the columns by name and decides what a null means.
SqlClient::IStatementPtr DbTransaction::dbProc_get_preset_named_props_version() {
  return execProc("get_preset_named_props_version");
}

SqlClient::IStatementPtr DbTransaction::dbProc_get_failed_conv_orb_version() {
  return execProc("get_failed_conv_orb_version");
}

void DbTransaction::dbProc_get_store_key(Guid& storeId, std::int64_t& storeVersion) {
  const auto statement = execProc("get_store_key");
  getNotNull(statement, "store_id", storeId, VESK_E_DATABASE);
  getNotNull(statement, "store_version", storeVersion, VESK_E_DATABASE);
}

SqlClient::IStatementPtr DbTransaction::dbProc_get_object_data_of_store() {
  return execProc("get_object_data_of_store");
}

std::int64_t DbTransaction::dbProc_create_store(const Guid& storeId, std::int32_t storeBase, const Guid& rootId,
                                                const Guid& providerId, const Guid& mdbId, const Guid& namespaceId,
                                                const std::string& storeOwner, const Guid& mappingSignature,
                                                std::int64_t storeOrder) {
  // The nine markers are filled by position, in the order of this member's parameters. A new
  // argument has to be added to the text and to the list at the same place.
  const auto statement = sqlClientUtils::bindAndExecute(
      prepare("execute procedure create_store(?, ?, ?, ?, ?, ?, ?, ?, ?)"), storeId, storeBase, rootId, providerId,
      mdbId, namespaceId, storeOwner, mappingSignature, storeOrder);
  std::int64_t storeVersion = 0;
  getNotNull(statement, "store_version", storeVersion, VESK_E_DATABASE);
  return storeVersion;
}

void DbTransaction::dbProc_clear_failed_conv_boundary(const std::string& actualOrbVersion) {
  execProc("clear_failed_conv_boundary", actualOrbVersion);
}

SqlClient::IStatementPtr DbTransaction::dbProc_get_object_data_by_id(const Guid& objectId) {
  return execProc("get_object_data_by_id", objectId);
}

void DbTransaction::dbProc_get_object_visible_version(const Guid& objectId, std::int64_t& objectVersion) {
  // A null is the plain answer for an id without a visible version, hence MAPI_E_NOT_FOUND where
  // the neighbouring calls raise VESK_E_DATABASE. The caller's version is left unchanged then.
  getNotNull(execProc("get_object_visible_version", objectId), "object_version", objectVersion, MAPI_E_NOT_FOUND);
}

void DbTransaction::dbProc_get_object_type_by_id(const Guid& objectId, _ObjectType& objectType) {
  // An id that does not exist gives a null type and so raises VESK_E_DATABASE. Code that has to
  // tell an unknown object from a database failure should ask dbProc_check_object_exists first.
  getNotNull(execProc("get_object_type_by_id", objectId), "object_type", objectType, VESK_E_DATABASE);
}

void DbTransaction::dbProc_check_object_exists(const Guid& objectId, bool& exists) {
  getNotNull(execProc("check_object_exists", objectId), "object_exists", exists, VESK_E_DATABASE);
}

void DbTransaction::dbProc_check_object_key_exists(const Guid& objectId, std::int64_t objectVersion, bool& exists) {
  getNotNull(execProc("check_object_key_exists", objectId, objectVersion), "object_exists", exists, VESK_E_DATABASE);
}

void DbTransaction::dbProc_find_id_according_sid(const std::string& sid, Guid& foundId) {
  // The sid is bound as bytes with an explicit length, so a zero byte inside it does not cut it
  // short. The buffer takes the string's own pointer, and sid has to stay unchanged until the call
  // is done.
  const ByteBuffer bytes{sid.data(), size_cast<std::int32_t>(sid.size())};
  foundId = nullableGuid(execProc("find_id_according_sid", bytes), "found_id");
}

SqlClient::IStatementPtr DbTransaction::dbProc_create_shadow_attach(const Guid& objectId, const Guid& topMessageId) {
  return execProc("create_shadow_attach", objectId, topMessageId);
}

SqlClient::IStatementPtr DbTransaction::dbProc_create_shadow_embedded_message(const Guid& objectId,
                                                                              const Guid& topMessageId) {
  return execProc("create_shadow_embedded_message", objectId, topMessageId);
}

void DbTransaction::dbProc_attach_message_subobject(std::int64_t parentVersion, std::int64_t childVersion) {
  execProc("attach_message_subobject", parentVersion, childVersion);
}

void DbTransaction::dbProc_detach_message_subobjects(std::int64_t messageVersion) {
  execProc("detach_message_subobjects", messageVersion);
}

void DbTransaction::dbProc_computed_get_message_size(std::int64_t objectVersion, std::int32_t& size) {
  getNotNull(execProc("computed_get_message_size", objectVersion), "val", size, VESK_E_DATABASE);
}

void DbTransaction::dbProc_has_attach_storage_prop(std::int64_t objectVersion, bool& hasStorage) {
  getNotNull(execProc("has_attach_storage_prop", objectVersion), "has_storage", hasStorage, VESK_E_DATABASE);
}

void DbTransaction::dbProc_check_any_recipient_exists(std::int64_t messageVersion, bool& exists) {
  getNotNull(execProc("check_any_recipient_exists", messageVersion), "recip_exists", exists, VESK_E_DATABASE);
}

namespace {

// The status column is read for result code 0 alone. For any other code it is not looked at and
// the caller's status keeps its value: a message asked for in the wrong folder answers 1 and a
// status preset to -7 stays -7.
std::int32_t readMessageStatus(const SqlClient::IStatementPtr& statement, std::int32_t& status) {
  std::int32_t resultCode = 0;
  getNotNull(statement, "result_code", resultCode, VESK_E_DATABASE);
  if (resultCode == 0) getNotNull(statement, "status", status, VESK_E_DATABASE);
  return resultCode;
}

constexpr const char* kGetMessageStatus = "execute procedure get_message_status(?, ?)";

}  // namespace

std::int32_t DbTransaction::dbProc_get_message_status(const Guid& folderId, const Guid& messageId,
                                                      std::int32_t& status) {
  return readMessageStatus(sqlClientUtils::bindAndExecute(prepare(kGetMessageStatus), folderId, messageId), status);
}

std::int32_t DbTransaction::dbProc_get_message_status(const Guid& messageId, std::int32_t& status) {
  // The null takes the folder's place, so the message is looked up by its id without regard to
  // where it lies. The argument may not be left out, since the text has two markers.
  return readMessageStatus(sqlClientUtils::bindAndExecute(prepare(kGetMessageStatus), NullParam{}, messageId), status);
}

void DbTransaction::dbProc_find_folder_by_name(const Guid& parentId, const std::string& folderName, Guid& foundId) {
  // The match ignores case: "INBOX" finds a folder named "Inbox". No match gives the zero GUID and
  // not an error.
  foundId = nullableGuid(execProc("find_folder_by_name", parentId, folderName), "found_id");
}

void DbTransaction::dbProc_find_folder_by_name_cs(const Guid& parentId, const std::string& folderName, bool& found) {
  // The case-sensitive counterpart, for which "INBOX" does not match "Inbox". Just the presence of
  // the first output column is used, and the id in it is not handed on.
  found = !execProc("find_folder_by_name_cs", parentId, folderName)->IsNull(1);
}

SqlClient::IStatementPtr DbTransaction::dbProc_load_create_event(const Guid& objectId, bool isNewmail) {
  return execProc("load_create_event", objectId, isNewmail);
}

SqlClient::IStatementPtr DbTransaction::dbProc_load_modify_event(const Guid& objectId) {
  return execProc("load_modify_event", objectId);
}

SqlClient::IStatementPtr DbTransaction::dbProc_load_delete_event(std::int64_t objectVersion) {
  return execProc("load_delete_event", objectVersion);
}

SqlClient::IStatementPtr DbTransaction::dbProc_load_copy_event(const Guid& newObjectId, const Guid& oldParentId) {
  return execProc("load_copy_event", newObjectId, oldParentId);
}

// ---- Plain statements

void DbTransaction::setDeliveryTime(std::int64_t objectVersion, std::int64_t deliveryTime) {
  // The row is written before the cache, so when the statement raises, the cached value is not
  // changed to something the database does not hold.
  sqlClientUtils::bindAndExecute(prepare("update object set delivery_time = ? where object_version = ?"), deliveryTime,
                                 objectVersion);
  PropTransferFormat value;
  // The last argument marks the value with the role of the connection, 1 for a client and 0 for
  // the synchronizator, and is kept in the cached value's flags.
  value.setNumeric(nullptr, kDeliveryTimeTag, deliveryTime, false, isClientConnection() ? 1 : 0);
  storage_->setPropertyValue(objectVersion, kDeliveryTimeTag, value, true);
}

void DbTransaction::clearDeliveryTime(std::int64_t objectVersion) {
  sqlClientUtils::bindAndExecute(prepare("update object set delivery_time = null where object_version = ?"),
                                 objectVersion);
  // Afterwards the cache answers that the property is not found, which matches the null in the
  // row; a reader does not get the old time back.
  storage_->deletePropertyValue(objectVersion, kDeliveryTimeId, false);
}

void DbTransaction::setIpmRootGuid(const Guid& folderId) {
  // There is no where clause: the statement sets the root on every row of the store table.
  sqlClientUtils::bindAndExecute(prepare("update store set ipm_root_guid = ?"), folderId);
}

void DbTransaction::insertInfo() {
  // The boundary starts at 0 and is bound as a 64-bit number. The updates of info elsewhere in
  // this file change existing rows, so without this insert they would have nothing to change.
  sqlClientUtils::bindAndExecute(
      prepare("insert into info (failed_conv_orb_version, failed_conv_boundary) values (?, ?)"), getOwnVersion(),
      std::int64_t{0});
}

// Removes the sub-objects message by message, then stores how far the clean-up has come. The
// versions are expected in ascending order, because the last one is taken as the highest. For 5,
// 8, 12 the stored bound is 12; with 9 skipped it is 9, so that the next run does not pass over
// it; with 15 skipped it stays 12.
void DbTransaction::removeAgedAttachments(const std::vector<std::int64_t>& messageVersions,
                                          std::optional<std::int64_t> skippedVersion) {
  // Without messages the stored bound must stay as it is, and back() below may not be called on an
  // empty vector.
  if (messageVersions.empty()) return;
  {
    // One prepared statement serves all versions, and the block releases it before the next one is
    // prepared. If a removal raises, the loop ends and the bound is not moved.
    const auto removal = prepare("execute procedure rem_msg_subobjects_due_aging(?)");
    for (const std::int64_t version : messageVersions) sqlClientUtils::bindAndExecute(removal, version);
  }
  // Without a skipped version both arguments of min are the last version, so the bound is simply
  // that one.
  const std::int64_t nextBound = std::min(messageVersions.back(), skippedVersion.value_or(messageVersions.back()));
  sqlClientUtils::bindAndExecute(prepare("update info set attach_cleanup = ?"), nextBound);
}
