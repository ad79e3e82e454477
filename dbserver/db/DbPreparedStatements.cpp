// The common part of the prepared statements, their DbTransaction factories and the
// statements run once per message: move or copy, deletion, read flag; and the undeletion.

#include "dbserver/db/DbPreparedStatements.h"

#include <iterator>

#include "dbserver/db/DbCacheSettings.h"
#include "platform/TimeStamps.h"
#include "platform/hresults.h"

using sqlClientUtils::getNotNull;
using sqlClientUtils::NullParam;
using sqlClientUtils::setParam;

namespace {

// PR_CONTENT_COUNT, PR_ASSOC_CONTENT_COUNT and PR_CONTENT_UNREAD.
constexpr USHORT kCountIds[] = {0x3602, 0x3617, 0x3603};

// With the cache off the statements still fill their results and leave out only the work on
// storage_.
bool cacheOn() { return !DbCache::isCacheDisabled(); }

// With null set the id is not looked at and the procedure gets an SQL NULL, which is how a message
// is passed without its folder.
void bindIdOrNull(const SqlClient::IStatementPtr& statement, std::uint32_t position, bool null, const Guid& id) {
  if (null) {
    setParam(statement, position, NullParam{});
  } else {
    setParam(statement, position, id);
  }
}

}  // namespace

// ---- Common part

DbTransaction::PreparedStatement::PreparedStatement(DbTransaction& transaction, const std::string& sql)
    : statement_(transaction.prepare(sql)),
      storage_(transaction.getStorage()),
      clientRole_(transaction.isClientConnection()) {}

// Meant for procedures that return a folder's version but not how its counts changed: the cached
// counts are dropped rather than adjusted. Where the rows carry the change, readContentDelta is
// used instead.
void DbTransaction::PreparedStatement::dropCounts(std::int64_t folderVersion) {
  storage_->invalidateValuesOfProperties(folderVersion, std::size(kCountIds), kCountIds);
}

// ---- Factories

DbTransaction::PreparedMoveOrCopyMessageStatement DbTransaction::prepareMoveOrCopyMessage(
    bool move, bool noSourceFolder, const Guid& sourceFolderId, const Guid& destinationFolderId) {
  // The braces build the statement directly in the caller's result object, so it is neither copied
  // nor moved; this needs a constructor that is not explicit. The same holds for the other
  // factories.
  return {*this, move, noSourceFolder, sourceFolderId, destinationFolderId};
}

DbTransaction::PreparedMoveOrCopyFolderStatement DbTransaction::prepareMoveOrCopyFolder(
    bool move, bool copySubfolders, const Guid& folderId, const Guid& sourceFolderId, const Guid& destinationFolderId,
    bool hasNewName, const std::wstring& newName) {
  return {*this, move, copySubfolders, folderId, sourceFolderId, destinationFolderId, hasNewName, newName};
}

DbTransaction::PreparedDeleteFolderStatement DbTransaction::prepareDeleteFolder(bool deleteSubfolders,
                                                                                bool deleteMessages,
                                                                                const Guid& folderId,
                                                                                const Guid& parentFolderId) {
  return {*this, deleteSubfolders, deleteMessages, folderId, parentFolderId};
}

DbTransaction::PreparedEmptyFolderStatement DbTransaction::prepareEmptyFolder(bool deleteAssociated,
                                                                              const Guid& folderId) {
  return {*this, deleteAssociated, folderId};
}

DbTransaction::PreparedDeleteMessageStatement DbTransaction::prepareDeleteMessage(bool noFolder, const Guid& folderId,
                                                                                  bool forceSoftDelete,
                                                                                  bool stampTime) {
  return {*this, noFolder, folderId, forceSoftDelete, stampTime};
}

DbTransaction::PreparedSetMessageReadFlagStatement DbTransaction::prepareSetMessageReadFlag(bool noFolder,
                                                                                            const Guid& folderId) {
  return {*this, noFolder, folderId};
}

DbTransaction::PreparedUndeleteObjectStatement DbTransaction::prepareUndeleteObject(const Guid& objectId) {
  // The constructor also executes: the undeletion has been started by the time this returns, and
  // only fetch is left to call.
  return {*this, objectId};
}

DbTransaction::PreparedAttachmentCleanupStatement DbTransaction::prepareAttachmentCleanup(std::set<Guid> excludedIds,
                                                                                          std::wstring agingKey,
                                                                                          ULONG agingNumber) {
  // The set and the key arrive by value and are moved on, so a caller that passes temporaries pays
  // for no copy.
  return {*this, std::move(excludedIds), std::move(agingKey), agingNumber};
}

DbTransaction::PreparedFindByContentStatement DbTransaction::prepareFindByContent(const std::wstring& searchText) {
  // As with the undeletion, the query is already executed when the statement comes back.
  return {*this, searchText};
}

// ---- Move or copy of a message

DbTransaction::PreparedMoveOrCopyMessageStatement::PreparedMoveOrCopyMessageStatement(DbTransaction& transaction,
                                                                                      bool move, bool noSourceFolder,
                                                                                      const Guid& sourceFolderId,
                                                                                      const Guid& destinationFolderId)
    : PreparedStatement(transaction, "execute procedure move_or_copy_message(?, ?, ?, ?)"),
      move_(move),
      noSourceFolder_(noSourceFolder),
      sourceFolderId_(sourceFolderId),
      destinationFolderId_(destinationFolderId) {}

// Runs the procedure for one message. The move flag and the folders were fixed at construction, so
// one statement serves a whole series of messages. The results are filled before the cache is
// considered and do not depend on it.
void DbTransaction::PreparedMoveOrCopyMessageStatement::execute(const Guid& messageId, std::int32_t& resultCode,
                                                                bool& hasDestination, Guid& destinationId) {
  setParam(statement_, 1, move_);
  setParam(statement_, 2, messageId);
  bindIdOrNull(statement_, 3, noSourceFolder_, sourceFolderId_);
  setParam(statement_, 4, destinationFolderId_);
  statement_->Execute();

  getNotNull(statement_, "result_code", resultCode, VESK_E_DATABASE);
  hasDestination = !statement_->IsNull("mc_dst_object_id");
  // destinationId is written only for code 0 with a destination. Otherwise it keeps the caller's
  // value, so resultCode and hasDestination must be checked before it is used.
  if (resultCode == 0 && hasDestination) getNotNull(statement_, "mc_dst_object_id", destinationId, VESK_E_DATABASE);
  if (!cacheOn()) return;
  std::int64_t folderVersion = 0;
  // A copy leaves the source folder's counts as they were, so only a move drops them. A null
  // version column means there is no folder to update.
  if (move_ && readNullable("src_folder_version", folderVersion)) {
    dropCounts(folderVersion);
    // What the cache holds of a moved message dates from its old folder, so it is dropped as well.
    if (hasDestination) storage_->invalidateObjectById(messageId);
  }
  // Move and copy both add a message to the destination, so this step does not depend on move_.
  if (readNullable("dst_folder_version", folderVersion)) dropCounts(folderVersion);
}

// ---- Deletion of a message

DbTransaction::PreparedDeleteMessageStatement::PreparedDeleteMessageStatement(DbTransaction& transaction, bool noFolder,
                                                                              const Guid& folderId,
                                                                              bool forceSoftDelete, bool stampTime)
    : PreparedStatement(transaction, "execute procedure delete_message(?, ?, ?, ?)"),
      noFolder_(noFolder),
      folderId_(folderId),
      forceSoftDelete_(forceSoftDelete) {
  // One time for the whole series: messages deleted through the same statement carry the same
  // stamp. Without stampTime the value stays unset and execute binds NULL.
  if (stampTime) softDeleteTime_ = fileTimeToInt64(fileTimeNow());
}

void DbTransaction::PreparedDeleteMessageStatement::execute(const Guid& messageId, bool& deleted,
                                                            std::int64_t& deletedVersion, bool& wasSoftDeleted) {
  bindIdOrNull(statement_, 1, noFolder_, folderId_);
  setParam(statement_, 2, messageId);
  setParam(statement_, 3, forceSoftDelete_);
  if (softDeleteTime_) {
    setParam(statement_, 4, *softDeleteTime_);
  } else {
    setParam(statement_, 4, NullParam{});
  }
  statement_->Execute();

  // A null version says that nothing was deleted; wasSoftDeleted is then not written and the cache
  // is left alone.
  if (!readNullable("del_object_version", deletedVersion)) {
    deleted = false;
    return;
  }
  deleted = true;
  getNotNull(statement_, "del_was_softdeleted", wasSoftDeleted, VESK_E_DATABASE);
  if (!cacheOn()) return;
  // The version is dropped whatever wasSoftDeleted says. The parent loses its cached counts only
  // when the procedure names one.
  storage_->invalidateObject(deletedVersion);
  std::int64_t parentVersion = 0;
  if (readNullable("parent_version", parentVersion)) dropCounts(parentVersion);
}

// ---- Read flag of a message

DbTransaction::PreparedSetMessageReadFlagStatement::PreparedSetMessageReadFlagStatement(DbTransaction& transaction,
                                                                                        bool noFolder,
                                                                                        const Guid& folderId)
    : PreparedStatement(transaction, "select * from set_message_read_flag(?, ?, ?)"),
      noFolder_(noFolder),
      folderId_(folderId) {}

void DbTransaction::PreparedSetMessageReadFlagStatement::execute(const Guid& messageId, std::int32_t changeSpec,
                                                                 std::int32_t& resultCode, std::string& reportType,
                                                                 bool& modifiedFlagsPresent, bool& modifiedFlags) {
  // Defaults for the early returns: without a row, or with a nonzero code, the caller sees no
  // modified flags and the report type '0'. Without a row resultCode is not written either, so the
  // caller has to give it a value beforehand.
  modifiedFlagsPresent = false;
  reportType.assign(1, '0');
  bindIdOrNull(statement_, 1, noFolder_, folderId_);
  setParam(statement_, 2, messageId);
  setParam(statement_, 3, changeSpec);
  statement_->Execute();
  if (!statement_->Fetch()) return;

  // Every row but the closing one reports a version whose flags the procedure looked at.
  const bool useCache = cacheOn();
  // The first row is already fetched, hence the test at the end. The rows are walked even with the
  // cache off, because the result sits in the last one.
  do {
    if (useCache && statement_->IsNull("result_code") && !statement_->IsNull("current_version")) {
      std::int64_t currentVersion = 0;
      std::int64_t parentVersion = 0;
      std::int32_t newFlags = 0;
      getNotNull(statement_, "current_version", currentVersion, VESK_E_DATABASE);
      getNotNull(statement_, "parent_version", parentVersion, VESK_E_DATABASE);
      getNotNull(statement_, "new_flags", newFlags, VESK_E_DATABASE);
      // The new flags are written into the cached version instead of dropping it, and the parent's
      // counts are brought up to date from the same row.
      storage_->setVisibleObjectMessageFlags(currentVersion, messageId, static_cast<ULONG>(newFlags), clientRole_);
      readContentDelta(*storage_, parentVersion, statement_);
    }
  } while (statement_->Fetch());

  // The closing values come from the last row, which the result set still holds.
  getNotNull(statement_, "result_code", resultCode, VESK_E_DATABASE);
  // With a nonzero code the report type and the flags keep the defaults set at the top.
  if (resultCode != 0) return;
  readNullable("report_type", reportType);
  // Null and false are different answers: modifiedFlagsPresent tells them apart, and modifiedFlags
  // is written only when the column has a value.
  if (statement_->IsNull("modified_flags")) return;
  modifiedFlagsPresent = true;
  getNotNull(statement_, "modified_flags", modifiedFlags, VESK_E_DATABASE);
}

// ---- Undeletion

DbTransaction::PreparedUndeleteObjectStatement::PreparedUndeleteObjectStatement(DbTransaction& transaction,
                                                                                const Guid& objectId)
    : PreparedStatement(transaction, "select * from undelete_object(?)") {
  setParam(statement_, 1, objectId);
  statement_->Execute();
}

// Hands out one undeleted object per call until the rows end. The three columns must not be null,
// as getNotNull is given VESK_E_DATABASE for that case. undeletedId is left alone when the answer
// is false.
bool DbTransaction::PreparedUndeleteObjectStatement::fetch(Guid& undeletedId) {
  if (!statement_->Fetch()) return false;
  std::int64_t undeletedVersion = 0;
  std::int64_t parentVersion = 0;
  getNotNull(statement_, "undeleted_id", undeletedId, VESK_E_DATABASE);
  getNotNull(statement_, "undeleted_version", undeletedVersion, VESK_E_DATABASE);
  getNotNull(statement_, "parent_version", parentVersion, VESK_E_DATABASE);
  if (cacheOn()) {
    // The parent stays cached with its counts adjusted from the row, while the object itself is
    // dropped, since its cached state dates from before the undeletion.
    readContentDelta(*storage_, parentVersion, statement_);
    storage_->invalidateObject(undeletedVersion);
  }
  return true;
}
