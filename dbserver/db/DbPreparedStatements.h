#pragma once
// The statements that one operation runs many times inside one transaction: moving,
// copying and deleting lists of messages, changing their read flags, walking the rows
// of a folder move, copy, deletion or emptying and of an undeletion, listing messages
// whose attachments are due for removal, and the store's warm-up content search.
//
// Each object is made by its DbTransaction factory, prepares its fixed text once (from
// the connection's statement cache, so two live objects of one class on one connection
// share one engine statement: finish with one before making the next), keeps copies of
// the arguments that stay the same for the operation, takes the per-item argument in
// execute or hands out rows in fetch, and mirrors what the procedure did into the
// transaction's cache storage while the cache is on. It must not outlive its
// transaction. Engine errors pass through as client-layer exceptions.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/Guid.h"
#include "dbserver/db/DbTransaction.h"

class DbTransaction::PreparedStatement {
 public:
  PreparedStatement(PreparedStatement&&) noexcept = default;
  PreparedStatement& operator=(PreparedStatement&&) noexcept = default;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  ~PreparedStatement() = default;

  // The prepared statement, whose current row a caller may read further.
  const SqlClient::IStatementPtr& getStatement() const noexcept { return statement_; }

 protected:
  PreparedStatement(DbTransaction& transaction, const std::string& sql);

  // Forgets the cached content, associated and unread counts of the folder version.
  void dropCounts(std::int64_t folderVersion);
  // Row flags of values this connection writes: 1 on a client connection, else 0.
  USHORT rowFlags() const noexcept { return clientRole_ ? 1 : 0; }
  // The nullable column of the current row into `out`; false (out untouched) for null.
  template <class T>
  bool readNullable(const char* column, T& out) const {
    T read{};
    if (statement_->Get(column, read)) return false;
    out = read;
    return true;
  }

  SqlClient::IStatementPtr statement_;
  boost::shared_ptr<DbCache::Storage> storage_;
  bool clientRole_;
};

// "execute procedure move_or_copy_message(?, ?, ?, ?)", once per message.
class DbTransaction::PreparedMoveOrCopyMessageStatement : public DbTransaction::PreparedStatement {
 public:
  // The procedure's result code (0 done, 1 the message is not in the source folder, 3
  // copied without deleting the source), whether a destination object came back and,
  // for code 0, its id.
  void execute(const Guid& messageId, std::int32_t& resultCode, bool& hasDestination, Guid& destinationId);

 private:
  friend class DbTransaction;
  PreparedMoveOrCopyMessageStatement(DbTransaction& transaction, bool move, bool noSourceFolder,
                                     const Guid& sourceFolderId, const Guid& destinationFolderId);

  bool move_;
  bool noSourceFolder_;
  Guid sourceFolderId_;
  Guid destinationFolderId_;
};

// "select * from move_or_copy_folder(?, ?, ?, ?, ?, ?)": executed once, then read row by
// row; the first error row's HRESULT answers every later row.
class DbTransaction::PreparedMoveOrCopyFolderStatement : public DbTransaction::PreparedStatement {
 public:
  void execute();
  // True while a row was consumed. A row of a moved or copied object leaves `result`
  // alone; an error row sets MAPI_E_NOT_FOUND (1), MAPI_E_FOLDER_CYCLE (2) or
  // MAPI_E_COLLISION (4) and keeps it; another code raises VESK_E_DATABASE.
  bool fetch(HRESULT& result);

 private:
  friend class DbTransaction;
  PreparedMoveOrCopyFolderStatement(DbTransaction& transaction, bool move, bool copySubfolders, const Guid& folderId,
                                    const Guid& sourceFolderId, const Guid& destinationFolderId, bool hasNewName,
                                    const std::wstring& newName);

  void recordMovedOrCopied();

  bool move_;
  bool copySubfolders_;
  Guid folderId_;
  Guid sourceFolderId_;
  Guid destinationFolderId_;
  bool hasNewName_;
  std::wstring newName_;
  HRESULT storedError_ = S_OK;
};

// "select error_code, del_was_softdeleted, del_object_version from delete_folder(?, ?, ?, ?)".
class DbTransaction::PreparedDeleteFolderStatement : public DbTransaction::PreparedStatement {
 public:
  void execute();
  // True while a row was consumed. A deleted object's row leaves `result` alone; an
  // error row sets MAPI_E_HAS_FOLDERS (1), MAPI_E_HAS_MESSAGES (2) or VESK_E_DATABASE
  // (any other code) and keeps it for the later rows.
  bool fetch(HRESULT& result);

 private:
  friend class DbTransaction;
  PreparedDeleteFolderStatement(DbTransaction& transaction, bool deleteSubfolders, bool deleteMessages,
                                const Guid& folderId, const Guid& parentFolderId);

  bool deleteSubfolders_;
  bool deleteMessages_;
  Guid folderId_;
  Guid parentFolderId_;
  HRESULT storedError_ = S_OK;
};

// "select del_was_softdeleted, del_object_version from empty_folder(?, ?)".
class DbTransaction::PreparedEmptyFolderStatement : public DbTransaction::PreparedStatement {
 public:
  void execute();
  // True while a deleted object's row was consumed; no row reports an error, so
  // `result` is left alone.
  bool fetch(HRESULT& result);

 private:
  friend class DbTransaction;
  PreparedEmptyFolderStatement(DbTransaction& transaction, bool deleteAssociated, const Guid& folderId);

  bool deleteAssociated_;
  Guid folderId_;
  bool folderDropped_ = false;  // the emptied folder's cached versions are dropped
};

// "execute procedure delete_message(?, ?, ?, ?)", once per message; every message carries
// the soft-delete time taken when the object was made.
class DbTransaction::PreparedDeleteMessageStatement : public DbTransaction::PreparedStatement {
 public:
  // deleted false (and nothing else read) when there was no such message to delete.
  void execute(const Guid& messageId, bool& deleted, std::int64_t& deletedVersion, bool& wasSoftDeleted);

 private:
  friend class DbTransaction;
  PreparedDeleteMessageStatement(DbTransaction& transaction, bool noFolder, const Guid& folderId, bool forceSoftDelete,
                                 bool stampTime);

  bool noFolder_;
  Guid folderId_;
  bool forceSoftDelete_;
  std::optional<std::int64_t> softDeleteTime_;
};

// "select * from set_message_read_flag(?, ?, ?)", once per message.
class DbTransaction::PreparedSetMessageReadFlagStatement : public DbTransaction::PreparedStatement {
 public:
  // From the closing row: the result code (untouched when no row comes) and, for code 0,
  // the report type ("0" unless given) and the modified flag with whether it came.
  void execute(const Guid& messageId, std::int32_t changeSpec, std::int32_t& resultCode, std::string& reportType,
               bool& modifiedFlagsPresent, bool& modifiedFlags);

 private:
  friend class DbTransaction;
  PreparedSetMessageReadFlagStatement(DbTransaction& transaction, bool noFolder, const Guid& folderId);

  bool noFolder_;
  Guid folderId_;
};

// "select * from undelete_object(?)", executed when made: one row per undeleted object,
// the soft-deleted folders above it first.
class DbTransaction::PreparedUndeleteObjectStatement : public DbTransaction::PreparedStatement {
 public:
  bool fetch(Guid& undeletedId);

 private:
  friend class DbTransaction;
  PreparedUndeleteObjectStatement(DbTransaction& transaction, const Guid& objectId);
};

// The candidates of the attachment clean-up: at most 1000 messages of a class starting
// with "IPM.Note" that have sub-objects, from the bound kept in the info row on, in
// version order. The walk ends at the first message not older than the aging limit of
// the aging key and number; a message that is excluded (open) or that stays cached after
// being dropped from the cache is skipped, and the first one skipped is reported so that
// the next pass starts no later than it.
class DbTransaction::PreparedAttachmentCleanupStatement : public DbTransaction::PreparedStatement {
 public:
  void execute();
  // True with the version of a message whose attachments may be removed; false at the
  // end of the walk (the cursor is then closed).
  bool fetch(std::int64_t& messageVersion);
  // The version of the first candidate skipped so far, if any.
  const std::optional<std::int64_t>& getFirstSkippedVersion() const noexcept { return firstSkipped_; }

  // The exact text of the candidate query (812 characters).
  static const std::string& candidateSql();

 private:
  friend class DbTransaction;
  PreparedAttachmentCleanupStatement(DbTransaction& transaction, std::set<Guid> excludedIds, std::wstring agingKey,
                                     ULONG agingNumber);

  bool finish();

  std::set<Guid> excludedIds_;
  std::wstring agingKey_;
  ULONG agingNumber_;
  std::int64_t lowerBound_ = 0;
  LONGLONG now_;
  std::optional<std::int64_t> firstSkipped_;
};

// The content search over the store's objects and their body and display texts, executed
// with the text at all six places when made.
class DbTransaction::PreparedFindByContentStatement : public DbTransaction::PreparedStatement {
 public:
  // Moves to the next row; false when closed or at the end.
  bool fetch();
  void close();

 private:
  friend class DbTransaction;
  PreparedFindByContentStatement(DbTransaction& transaction, const std::wstring& searchText);

  bool executed_ = false;
};
