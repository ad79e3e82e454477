// The prepared statements that walk the rows of a folder move or copy, a folder deletion
// and the emptying of a folder. A row with a null error_code reports one object touched;
// the first error row's HRESULT is kept and answers every later row unread.

#include "common/ErrorLocation.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/PropTransferFormat.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

using sqlClientUtils::getNotNull;
using sqlClientUtils::NullParam;
using sqlClientUtils::setParam;

namespace {

constexpr ULONG kDisplayName = 0x3001001F;  // PR_DISPLAY_NAME_W

bool cacheOn() { return !DbCache::isCacheDisabled(); }

}  // namespace

// ---- Move or copy of a folder

DbTransaction::PreparedMoveOrCopyFolderStatement::PreparedMoveOrCopyFolderStatement(
    DbTransaction& transaction, bool move, bool copySubfolders, const Guid& folderId, const Guid& sourceFolderId,
    const Guid& destinationFolderId, bool hasNewName, const std::wstring& newName)
    : PreparedStatement(transaction, "select * from move_or_copy_folder(?, ?, ?, ?, ?, ?)"),
      move_(move),
      copySubfolders_(copySubfolders),
      folderId_(folderId),
      sourceFolderId_(sourceFolderId),
      destinationFolderId_(destinationFolderId),
      hasNewName_(hasNewName),
      newName_(newName) {}

void DbTransaction::PreparedMoveOrCopyFolderStatement::execute() {
  setParam(statement_, 1, move_);
  setParam(statement_, 2, copySubfolders_);
  setParam(statement_, 3, folderId_);
  setParam(statement_, 4, sourceFolderId_);
  setParam(statement_, 5, destinationFolderId_);
  if (hasNewName_) {
    setParam(statement_, 6, utf::wideToUtf8(newName_));
  } else {
    setParam(statement_, 6, NullParam{});
  }
  statement_->Execute();
}

bool DbTransaction::PreparedMoveOrCopyFolderStatement::fetch(HRESULT& result) {
  if (!statement_->Fetch()) return false;
  if (storedError_ < 0) {
    result = storedError_;
    return true;
  }
  if (statement_->IsNull("error_code")) {
    if (cacheOn()) recordMovedOrCopied();
    return true;
  }
  std::int32_t code = 0;
  getNotNull(statement_, "error_code", code, VESK_E_DATABASE);
  switch (code) {
    case 1: storedError_ = MAPI_E_NOT_FOUND; break;
    case 2: storedError_ = MAPI_E_FOLDER_CYCLE; break;
    case 4: storedError_ = MAPI_E_COLLISION; break;
    default:
      ErrorLocation{"DbTransaction", __LINE__, "DbTransaction::PreparedMoveOrCopyFolderStatement::fetch"}
          .raiseFormatted(VESK_E_DATABASE, "Unknown result from move_or_copy_folder: %d", code);
  }
  result = storedError_;
  return true;
}

// A row of the folder itself moves it (and renames it when a name was given). A row of a
// copy leaves its source as it was, unless the move is done as a copy followed by the
// deletion of the source, which the procedure makes after the last row: then the
// source's cached versions go.
void DbTransaction::PreparedMoveOrCopyFolderStatement::recordMovedOrCopied() {
  if (statement_->IsNull("mc_dst_object_id")) {
    storage_->invalidateObjectById(folderId_);
    return;
  }
  Guid destinationObject;
  getNotNull(statement_, "mc_dst_object_id", destinationObject, VESK_E_DATABASE);
  if (destinationObject == folderId_) {
    DbCache::ObjectVersion version = 0;
    if (storage_->setVisibleObjectParent(folderId_, destinationFolderId_, version) && hasNewName_) {
      const std::u16string text = utf::wideToUtf16(newName_);
      const PropTransferFormat name(kDisplayName, text, 0, rowFlags(), false);
      storage_->setPropertyValue(version, kDisplayName, name, true);
    }
    return;
  }
  if (!move_) return;
  Guid sourceObject;
  getNotNull(statement_, "mc_src_object_id", sourceObject, VESK_E_DATABASE);
  storage_->invalidateObjectById(sourceObject);
}

// ---- Deletion of a folder

DbTransaction::PreparedDeleteFolderStatement::PreparedDeleteFolderStatement(DbTransaction& transaction,
                                                                            bool deleteSubfolders, bool deleteMessages,
                                                                            const Guid& folderId,
                                                                            const Guid& parentFolderId)
    : PreparedStatement(transaction,
                        "select error_code, del_was_softdeleted, del_object_version from delete_folder(?, ?, ?, ?)"),
      deleteSubfolders_(deleteSubfolders),
      deleteMessages_(deleteMessages),
      folderId_(folderId),
      parentFolderId_(parentFolderId) {}

void DbTransaction::PreparedDeleteFolderStatement::execute() {
  setParam(statement_, 1, parentFolderId_);
  setParam(statement_, 2, folderId_);
  setParam(statement_, 3, deleteSubfolders_);
  setParam(statement_, 4, deleteMessages_);
  statement_->Execute();
}

bool DbTransaction::PreparedDeleteFolderStatement::fetch(HRESULT& result) {
  if (!statement_->Fetch()) return false;
  if (storedError_ < 0) {
    result = storedError_;
    return true;
  }
  if (statement_->IsNull("error_code")) {
    std::int64_t version = 0;
    // A client connection's deletion is soft: the cached version is marked; the
    // synchronizator's is for good: the version goes.
    if (cacheOn() && readNullable("del_object_version", version)) storage_->deleteObject(version, clientRole_);
    return true;
  }
  std::int32_t code = 0;
  getNotNull(statement_, "error_code", code, VESK_E_DATABASE);
  storedError_ = code == 1 ? MAPI_E_HAS_FOLDERS : code == 2 ? MAPI_E_HAS_MESSAGES : VESK_E_DATABASE;
  result = storedError_;
  return true;
}

// ---- Emptying a folder

DbTransaction::PreparedEmptyFolderStatement::PreparedEmptyFolderStatement(DbTransaction& transaction,
                                                                          bool deleteAssociated, const Guid& folderId)
    : PreparedStatement(transaction, "select del_was_softdeleted, del_object_version from empty_folder(?, ?)"),
      deleteAssociated_(deleteAssociated),
      folderId_(folderId) {}

void DbTransaction::PreparedEmptyFolderStatement::execute() {
  setParam(statement_, 1, folderId_);
  setParam(statement_, 2, deleteAssociated_);
  statement_->Execute();
}

bool DbTransaction::PreparedEmptyFolderStatement::fetch(HRESULT&) {
  if (!statement_->Fetch()) return false;
  std::int64_t version = 0;
  if (cacheOn() && readNullable("del_object_version", version)) {
    storage_->deleteObject(version, clientRole_);
    // The deletions change the emptied folder's counts, which the rows do not carry.
    if (!folderDropped_) storage_->invalidateObjectById(folderId_);
    folderDropped_ = true;
  }
  return true;
}
