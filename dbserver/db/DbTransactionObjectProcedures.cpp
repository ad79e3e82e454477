// The DbTransaction calls of the procedures that create, save, move, flag or delete
// objects, with the cache steps that mirror what each procedure did into the
// transaction's cache storage. Cache writes stay local until the transaction commits.

#include <vector>

#include "common/SizeCast.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/PropTransferFormat.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

using sqlClientUtils::ByteBuffer;
using sqlClientUtils::getNotNull;
using sqlClientUtils::NullParam;

namespace {

// Runs the engine procedures that change messages and folders, then replays their effect on
// storage_ from the columns they return. The engine goes first, so an error from the execution
// passes out before the cache step; only the parent look-up asks the cache beforehand. Values for
// the cache are built as PropTransferFormat records under a property tag and stored under an
// object version. Saving a message also reaches its parent folder: cacheCommitTimes and
// readContentDelta work on the parent version from the same row. With the cache disabled the
// procedures still run, but storage_ is left alone.
constexpr ULONG kMsgSid = 0xAF000102;                // PR_NAMED_MSG_SID
constexpr ULONG kSyncNever = 0xAF0D000B;             // PR_NAMED_SYNC_NEVER
constexpr ULONG kObjectChanged64 = 0xAF260014;       // PR_NAMED_OBJECT_CHANGED_64
constexpr ULONG kNamedChangeKey = 0xAF280014;        // PR_NAMED_CHANGE_KEY
constexpr ULONG kChangeKey = 0x65E20102;             // PR_CHANGE_KEY
constexpr ULONG kMsgStatus = 0x0E170003;             // PR_MSG_STATUS
constexpr ULONG kMessageSize = 0x0E080003;           // PR_MESSAGE_SIZE
constexpr ULONG kMessageFlags = 0x0E070003;          // PR_MESSAGE_FLAGS
constexpr ULONG kHasAttach = 0x0E1B000B;             // PR_HASATTACH
constexpr ULONG kCreationTime = 0x30070040;          // PR_CREATION_TIME
constexpr ULONG kLastModificationTime = 0x30080040;  // PR_LAST_MODIFICATION_TIME
constexpr ULONG kSearchKey = 0x300B0102;             // PR_SEARCH_KEY
constexpr ULONG kDisplayTo = 0x0E04001F;             // PR_DISPLAY_TO_W
constexpr ULONG kDisplayCc = 0x0E03001F;             // PR_DISPLAY_CC_W
constexpr ULONG kDisplayBcc = 0x0E02001F;            // PR_DISPLAY_BCC_W
constexpr ULONG kMessageClass = 0x001A001F;          // PR_MESSAGE_CLASS_W
constexpr ULONG kContainerClass = 0x3613001F;        // PR_CONTAINER_CLASS_W
constexpr ULONG kFolderType = 0x36010003;            // PR_FOLDER_TYPE
constexpr ULONG kContentCount = 0x36020003;          // PR_CONTENT_COUNT
constexpr ULONG kAssocContentCount = 0x36170003;     // PR_ASSOC_CONTENT_COUNT
constexpr ULONG kContentUnread = 0x36030003;         // PR_CONTENT_UNREAD
constexpr ULONG kLocalCommitTimeMax = 0x670A0040;    // PR_LOCAL_COMMIT_TIME_MAX
constexpr ULONG kDisplayName = 0x3001001F;           // PR_DISPLAY_NAME_W
constexpr ULONG kComment = 0x3004001F;               // PR_COMMENT_W
constexpr ULONG kMsgFlagAssociated = 64;             // MSGFLAG_ASSOCIATED

bool cacheOn() { return !DbCache::isCacheDisabled(); }

// One path for longs, booleans, times and 64-bit counters: the caller's number is widened to 64
// bits and the tag says what it is. A MAPI tag holds the property id in its high word and the type
// in its low word, so 0x0E070003 is property 0x0E07 of type 0x0003, a long.
PropTransferFormat numeric(ULONG tag, std::int64_t number, USHORT rowFlags) {
  PropTransferFormat value;
  value.setNumeric(nullptr, tag, number, false, rowFlags);
  return value;
}

std::string typeCode(_ObjectType objectType) { return objectTypeCode(objectType); }

// The nullable column as a number; false for null.
template <class T>
bool getNullable(const SqlClient::IStatementPtr& statement, const char* column, T& out) {
  // Get answers true for a null column. The value goes through a local so that on null the
  // caller's variable keeps what it held, which callers rely on as their default (unread stays
  // false).
  T read{};
  if (statement->Get(column, read)) return false;
  out = read;
  return true;
}

}  // namespace

void DbTransaction::dbProc_get_parent_id_by_id(const Guid& objectId, Guid& parentId) {
  // Taken once, so that the look-up and the later fill go by the same answer even if the setting
  // changes while the procedure runs.
  const bool useCache = cacheOn();
  if (useCache && storage_->getVisibleObjectParent(objectId, parentId, isClientConnection())) return;
  // A null answer raises in getNotNull before parentId is assigned and before anything is put into
  // the cache.
  Guid read;
  getNotNull(execProc("get_parent_id_by_id", objectId), "val", read, VESK_E_DATABASE);
  parentId = read;
  // The database's answer is kept for the next look-up of the same object, which can then return
  // without a procedure call.
  if (useCache) {
    DbCache::ObjectVersion version = 0;
    storage_->setVisibleObjectParent(objectId, parentId, version);
  }
}

void DbTransaction::dbProc_create_sid_property(std::int64_t objectVersion, const std::string& sid) {
  // The SID is binary and may contain zero bytes, so it is bound with its explicit length. The
  // buffer only points into sid, which outlives the execution inside this expression.
  execProc("create_sid_property", objectVersion, ByteBuffer{sid.data(), size_cast<std::int32_t>(sid.size())});
  if (!cacheOn()) return;
  const PropTransferFormat value(kMsgSid, sid, 0, isClientConnection() ? 1 : 0);
  storage_->setPropertyValue(objectVersion, kMsgSid, value, true);
}

std::int64_t DbTransaction::dbProc_create_shadow_message(const Guid& objectId, const Guid& parentId,
                                                         _ObjectType objectType) {
  // The statement is kept because its one row carries both the new version and the creation time.
  const auto statement = execProc("create_shadow_message", objectId, parentId, typeCode(objectType));
  std::int64_t newVersion = 0;
  getNotNull(statement, "new_object_version", newVersion, VESK_E_DATABASE);
  if (cacheOn()) {
    // The cached times come from the procedure's row, not from a clock on this side, so they agree
    // with what the database reported.
    std::int64_t creationTime = 0;
    getNotNull(statement, "creation_time", creationTime, VESK_E_DATABASE);
    writeInitialMessageProps(newVersion, objectId, objectType, creationTime);
  }
  return newVersion;
}

std::int64_t DbTransaction::dbProc_copy_to_shadow_object(std::int64_t sourceVersion) {
  std::int64_t newVersion = 0;
  getNotNull(execProc("copy_to_shadow_object", sourceVersion), "new_object_version", newVersion, VESK_E_DATABASE);
  // Needs both versions, so it can only follow the read of the new one.
  if (cacheOn()) storage_->copyCachedObject(sourceVersion, newVersion);
  return newVersion;
}

void DbTransaction::dbProc_save_new_message(std::int64_t objectVersion, const Guid& parentId) {
  const auto statement = execProc("save_new_message", objectVersion, parentId);
  if (!cacheOn()) return;
  std::int64_t parentVersion = 0;
  std::int64_t commitTime = 0;
  // These columns are all read before the first cache step, so a null in a required one raises
  // with the cache still untouched. The three count deltas of the same row are read later, in
  // readContentDelta.
  Guid objectId;
  bool unread = false;
  getNotNull(statement, "parent_version", parentVersion, VESK_E_DATABASE);
  getNotNull(statement, "commit_time", commitTime, VESK_E_DATABASE);
  getNotNull(statement, "object_id", objectId, VESK_E_DATABASE);
  getNullable(statement, "unread", unread);
  // Passing false marks this as no modification: the commit times are cached, but
  // PR_LAST_MODIFICATION_TIME is not written, unlike in dbProc_save_existing_message.
  cacheCommitTimes(objectVersion, parentVersion, commitTime, false);
  // The visible object's details are set by hand only when the initialisation from the database
  // answers false; otherwise that step stands alone.
  if (!storage_->lockingInitObjectFromDatabase(*this, objectVersion, true, false, false)) {
    storage_->setVisibleObjectAdditionalInfo(objectVersion, objectId, unread, false, parentId, true);
  }
  readContentDelta(*storage_, parentVersion, statement);
}

void DbTransaction::dbProc_save_existing_message(const Guid& objectId, std::int64_t currentVersion,
                                                 std::int64_t originalVersion, bool isForced, bool& hasModifiedFlags,
                                                 bool& modifiedFlags) {
  const auto statement = execProc("save_existing_message", objectId, currentVersion, originalVersion, isForced);
  // The flags are an answer to the caller and not cache data, so they are read before the cache
  // check. Clearing modifiedFlags first gives the null case its false.
  modifiedFlags = false;
  hasModifiedFlags = getNullable(statement, "modified_flags", modifiedFlags);
  if (!cacheOn()) return;
  std::int64_t parentVersion = 0;
  std::int64_t commitTime = 0;
  getNotNull(statement, "parent_version", parentVersion, VESK_E_DATABASE);
  getNotNull(statement, "commit_time", commitTime, VESK_E_DATABASE);
  bool unread = false;
  // A null unread column means there is no read state to record, so the step is skipped. Saving an
  // existing message brings no parent id: an empty GUID goes with false as the last argument,
  // where a new message passes its parent with true.
  if (getNullable(statement, "unread", unread)) {
    storage_->setVisibleObjectAdditionalInfo(currentVersion, objectId, unread, false, Guid(), false);
  }
  cacheCommitTimes(currentVersion, parentVersion, commitTime, true);
  readContentDelta(*storage_, parentVersion, statement);
}

void DbTransaction::dbProc_delete_single_message(std::int64_t objectVersion) {
  execProc("delete_single_message", objectVersion);
  if (cacheOn()) storage_->invalidateObject(objectVersion);
}

std::int32_t DbTransaction::dbProc_delete_property(std::int64_t objectVersion, std::int16_t propId) {
  std::int32_t affected = 0;
  getNotNull(execProc("delete_property", objectVersion, propId), "affected_count", affected, VESK_E_DATABASE);
  // The id arrives signed but tags use it unsigned. Property 0xAF26 comes in as -20698 and the
  // cast restores 0xAF26. The step runs for a count of 0 too, so the cache follows the request and
  // not the number of rows.
  if (cacheOn()) storage_->deletePropertyValue(objectVersion, static_cast<USHORT>(propId), isClientConnection());
  return affected;
}

void DbTransaction::dbProc_update_change_key(std::int64_t objectVersion) {
  const auto statement = execProc("update_change_key", objectVersion);
  std::string changeKey;
  std::int64_t namedChangeKey = 0;
  // Both keys are read before the cache check, so a null in either raises whether the cache is on
  // or off.
  getNotNull(statement, "new_change_key", changeKey, VESK_E_DATABASE);
  getNotNull(statement, "new_named_change_key", namedChangeKey, VESK_E_DATABASE);
  if (!cacheOn()) return;
  const USHORT rowFlags = isClientConnection() ? 1 : 0;
  const PropTransferFormat key(kChangeKey, changeKey, 0, rowFlags);
  storage_->setPropertyValue(objectVersion, kChangeKey, key, true);
  storage_->setPropertyValue(objectVersion, kNamedChangeKey, numeric(kNamedChangeKey, namedChangeKey, rowFlags), true);
}

void DbTransaction::dbProc_mark_children_changed(std::int64_t objectVersion) {
  const auto statement = execProc("mark_children_changed", objectVersion);
  if (!cacheOn()) return;
  std::int64_t changed = 0;
  // A null column leaves the cached counter as it is. Counter values are cached with row flags 0
  // even on a client connection, here and in the other calls that write this tag.
  if (getNullable(statement, "new_object_changed_val", changed)) {
    storage_->setPropertyValue(objectVersion, kObjectChanged64, numeric(kObjectChanged64, changed, 0), true);
  }
}

void DbTransaction::dbProc_mark_object_property_changed(std::int64_t objectVersion, bool returnChangedVal) {
  const auto statement = execProc("mark_object_property_changed", objectVersion, returnChangedVal);
  // Without returnChangedVal the column is not looked at, so the cached counter keeps its old
  // value.
  if (!returnChangedVal || !cacheOn()) return;
  std::int64_t changed = 0;
  if (getNullable(statement, "object_changed_val", changed)) {
    storage_->setPropertyValue(objectVersion, kObjectChanged64, numeric(kObjectChanged64, changed, 0), true);
  }
}

bool DbTransaction::dbProc_process_changed_flags(const Guid& objectId, std::int64_t objectVersion,
                                                 _ObjectType objectType, std::int32_t oldHasMoved,
                                                 std::int32_t oldPropsChanged, std::int32_t& errorCode) {
  getNotNull(
      execProc("process_changed_flags", objectId, objectVersion, typeCode(objectType), oldHasMoved, oldPropsChanged),
      "error_code", errorCode, VESK_E_DATABASE);
  if (!cacheOn()) return true;
  // An error code is handed to the caller, not raised. The cached object is dropped, since the
  // flag changes below apply only to a result of 0.
  if (errorCode != 0) return storage_->invalidateObject(objectVersion);
  const bool clearAll = oldPropsChanged != 0 || oldHasMoved == 0;
  // True when exactly one of the two old values is nonzero. For (oldHasMoved, oldPropsChanged):
  // (0,0) gives clearAll true and this false; (1,0) gives false and true; (0,1) gives true and
  // true; (1,1) gives true and false. Two different nonzero values, such as (2,1), behave like
  // (1,1).
  const bool dropChangeCounter = !(oldHasMoved == oldPropsChanged || (oldHasMoved != 0 && oldPropsChanged != 0));
  return storage_->clearPropertyFlags(objectVersion, objectId, clearAll, dropChangeCounter);
}

void DbTransaction::dbProc_set_message_status(const Guid* folderId, const Guid& messageId, std::int32_t status,
                                              std::int32_t statusMask, std::int32_t& resultCode,
                                              std::int32_t& oldStatus) {
  // Selected from, not executed like the procedures that go through execProc, because it can
  // answer any number of rows, which are fetched below. The parameters are therefore bound by
  // hand, counted from 1.
  const auto statement = prepare("select * from set_message_status(?, ?, ?, ?)");
  if (folderId != nullptr) {
    sqlClientUtils::setParam(statement, 1, *folderId);
  } else {
    sqlClientUtils::setParam(statement, 1, NullParam{});
  }
  sqlClientUtils::setParam(statement, 2, messageId);
  sqlClientUtils::setParam(statement, 3, status);
  sqlClientUtils::setParam(statement, 4, statusMask);
  statement->Execute();
  // Asked once before the loop, so that all rows of one call are treated alike.
  const bool useCache = cacheOn();
  const USHORT rowFlags = isClientConnection() ? 1 : 0;
  while (statement->Fetch()) {
    if (useCache) {
      std::int64_t messageVersion = 0;
      // A row without a message version has nothing to cache, but its result code and old status
      // are still taken below.
      if (getNullable(statement, "message_version", messageVersion)) {
        std::int32_t newStatus = 0;
        statement->Get("new_status", newStatus);
        storage_->setPropertyValue(messageVersion, kMsgStatus, numeric(kMsgStatus, newStatus, rowFlags), true);
        std::int64_t changed = 0;
        if (getNullable(statement, "new_object_changed_val", changed)) {
          storage_->setPropertyValue(messageVersion, kObjectChanged64, numeric(kObjectChanged64, changed, 0), true);
        }
      }
    }
    // Overwritten by each row, so the last one decides. With no row the caller's values stay,
    // which means the caller must set them beforehand.
    getNotNull(statement, "result_code", resultCode, VESK_E_DATABASE);
    statement->Get("old_status", oldStatus);
  }
}

std::int32_t DbTransaction::dbProc_create_folder(const Guid& objectId, const Guid& parentId,
                                                 const std::wstring& folderName, std::int32_t folderType,
                                                 bool asSyncNever, std::int64_t& folderVersion) {
  const auto statement =
      execProc("create_folder", objectId, parentId, utf::wideToUtf8(folderName), folderType, asSyncNever);
  std::int32_t resultCode = 0;
  getNotNull(statement, "result_code", resultCode, VESK_E_DATABASE);
  // A refused creation ends here: folderVersion is not written and nothing is cached.
  if (resultCode != 0) return resultCode;
  std::int64_t version = 0;
  getNotNull(statement, "folder_version", version, VESK_E_DATABASE);
  folderVersion = version;
  if (cacheOn()) {
    std::int64_t creationTime = 0;
    bool setSyncNever = false;
    getNotNull(statement, "creation_time", creationTime, VESK_E_DATABASE);
    getNullable(statement, "set_sync_never", setSyncNever);
    // The procedure was given the name in UTF-8; the cache gets it from the original wide string,
    // which writeInitialFolderProps turns into UTF-16.
    writeInitialFolderProps(version, objectId, parentId, folderName, folderType, creationTime, setSyncNever);
  }
  return resultCode;
}

void DbTransaction::dbProc_save_search_content_counts(std::int64_t folderVersion, std::int32_t contentCount,
                                                      std::int32_t unreadCount) {
  execProc("save_search_content_counts", folderVersion, contentCount, unreadCount);
  if (!cacheOn()) return;
  // These are absolute counts that replace the cached ones, not deltas as in readContentDelta. The
  // associated count is not part of the call and stays as it is.
  storage_->setPropertyValue(folderVersion, kContentCount, numeric(kContentCount, contentCount, 0), true);
  storage_->setPropertyValue(folderVersion, kContentUnread, numeric(kContentUnread, unreadCount, 0), true);
}

void DbTransaction::readContentDelta(DbCache::Storage& storage, std::int64_t folderVersion,
                                     const SqlClient::IStatementPtr& statement) {
  std::int32_t contentDelta = 0;
  std::int32_t unreadDelta = 0;
  std::int32_t assocDelta = 0;
  getNotNull(statement, "content_delta", contentDelta, VESK_E_DATABASE);
  getNotNull(statement, "unread_delta", unreadDelta, VESK_E_DATABASE);
  getNotNull(statement, "assoc_delta", assocDelta, VESK_E_DATABASE);
  // All three deltas have been read by now, so a null in one raises before any count is changed.
  const std::pair<ULONG, std::int32_t> deltas[] = {
      {kContentCount, contentDelta}, {kAssocContentCount, assocDelta}, {kContentUnread, unreadDelta}};
  for (const auto& [tag, delta] : deltas) {
    PropTransferFormat cached;
    storage.getPropertyValue(nullptr, folderVersion, tag, 0, false, cached, false);
    if (cached.state == PropTransferFormat::STATE_VALUE) {
      // Added as unsigned because signed overflow is undefined in C++, while unsigned addition
      // wraps. A negative delta works the same way: 5 plus -1 is 5 + 4294967295, which wraps to 4.
      const auto count =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(cached.value.l) + static_cast<std::uint32_t>(delta));
      storage.setPropertyValue(folderVersion, tag, numeric(tag, count, 1), true);
    } else if (cached.state == PropTransferFormat::STATE_NOT_FOUND) {
      // The whole folder goes, including counts adjusted earlier in this loop, so no mix of new
      // and missing counts remains. If the content count went from 10 to 11 and the associated
      // count is not found, the 11 is dropped as well and the unread count is not looked at. A
      // delta of 0 does not prevent this.
      storage.invalidateObject(folderVersion);
      return;
    }
  }
}

void DbTransaction::writeInitialMessageProps(std::int64_t newVersion, const Guid& objectId, _ObjectType objectType,
                                             std::int64_t creationTime) {
  const USHORT rowFlags = isClientConnection() ? 1 : 0;
  static const std::u16string kEmpty;
  static const std::u16string kIpm = u"IPM";
  // The search key is the object id's 16 raw bytes. The length is given because a GUID may contain
  // zero bytes.
  const std::string searchKey(reinterpret_cast<const char*>(objectId.bytes()), 16);
  std::vector<PropTransferFormat> values;
  values.reserve(11);
  // An embedded message gets no status and no size, but a search key further down. That makes 9
  // values for it and 10 for the other kinds, within the reserved 11.
  if (objectType != otEmbeddedMessage) {
    values.push_back(numeric(kMsgStatus, 0, rowFlags));
    values.push_back(numeric(kMessageSize, 0, rowFlags));
  }
  values.push_back(numeric(kMessageFlags, objectType == otAssociatedMessage ? kMsgFlagAssociated : 0, rowFlags));
  values.push_back(numeric(kHasAttach, 0, rowFlags));
  values.push_back(numeric(kCreationTime, creationTime, rowFlags));
  // A new message counts as last modified when it was created, so both times take the same number.
  values.push_back(numeric(kLastModificationTime, creationTime, rowFlags));
  if (objectType == otEmbeddedMessage) values.emplace_back(kSearchKey, searchKey, 0, rowFlags);
  values.emplace_back(kDisplayTo, kEmpty, 0, rowFlags, false);
  values.emplace_back(kDisplayCc, kEmpty, 0, rowFlags, false);
  values.emplace_back(kDisplayBcc, kEmpty, 0, rowFlags, false);
  values.emplace_back(kMessageClass, kIpm, 0, rowFlags, false);
  storage_->setPropertyValues(newVersion, values, true, true);
}

void DbTransaction::writeInitialFolderProps(std::int64_t folderVersion, const Guid& folderId, const Guid& parentId,
                                            const std::wstring& folderName, std::int32_t folderType,
                                            std::int64_t creationTime, bool setSyncNever) {
  const USHORT rowFlags = isClientConnection() ? 1 : 0;
  static const std::u16string kEmpty;
  static const std::u16string kNoteClass = u"IPF.Note";
  const std::u16string name = utf::wideToUtf16(folderName);
  const std::string searchKey(reinterpret_cast<const char*>(folderId.bytes()), 16);
  std::vector<PropTransferFormat> values;
  // Enough for the largest set: nine fixed values, plus the container class of folder type 2 and
  // the sync-never mark.
  values.reserve(11);
  if (folderType == 2) values.emplace_back(kContainerClass, kNoteClass, 0, rowFlags, false);
  values.push_back(numeric(kFolderType, folderType, rowFlags));
  // The zeros are written explicitly because readContentDelta can only adjust a count the cache
  // holds; a missing one would make it drop the folder at the first saved message. Counts carry
  // row flags 0 on every connection.
  values.push_back(numeric(kContentCount, 0, 0));
  values.push_back(numeric(kAssocContentCount, 0, 0));
  values.push_back(numeric(kContentUnread, 0, 0));
  // Starts at the folder's own creation time; cacheCommitTimes replaces it when a message is saved
  // into the folder.
  values.push_back(numeric(kLocalCommitTimeMax, creationTime, rowFlags));
  values.push_back(numeric(kCreationTime, creationTime, rowFlags));
  values.emplace_back(kDisplayName, name, 0, rowFlags, false);
  values.emplace_back(kComment, kEmpty, 0, rowFlags, false);
  values.emplace_back(kSearchKey, searchKey, 0, rowFlags);
  if (setSyncNever) values.push_back(numeric(kSyncNever, 1, rowFlags));
  storage_->setPropertyValues(folderVersion, values, true, true);
  // Records the folder's id and parent along with its version; a folder has no unread state, so
  // false is passed.
  storage_->setVisibleObjectAdditionalInfo(folderVersion, folderId, false, false, parentId, true);
}
