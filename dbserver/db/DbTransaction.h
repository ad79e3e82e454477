#pragma once
// The unit of database work: one pooled connection, one started engine transaction on
// it and the transaction-local levels over the connection's two shared cache levels.
// Statements come from the connection's statement cache; a commit publishes the local
// cache changes under a new transaction id. Work that is not committed is abandoned by
// releasing the object: the engine rolls it back and the local changes are dropped.
//
// Ids come from one process-wide 64-bit counter (the first id is 1): every construction
// and every commit of a read-write transaction takes the next one, so that a commit's id
// is newer than every id handed out before it.

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbConnectionSource.h"
#include "dbserver/db/SqlClientUtils.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"

// "(?,?,...,?)" with N marks, no blanks; empty for no argument.
template <std::size_t N>
const std::string& paramPlaceholders() {
  static const std::string text = [] {
    std::string placeholders;
    if constexpr (N > 0) {
      placeholders.reserve(2 * N + 1);
      placeholders += '(';
      for (std::size_t i = 0; i < N; ++i) placeholders += "?,";
      placeholders.back() = ')';
    }
    return placeholders;
  }();
  return text;
}

// The engine transaction that a DbTransaction on a pooled connection starts.
enum class DbTransactionKind {
  // Read-write, concurrency, no wait; only on the connection's own thread.
  readWrite,
  // Read-only, concurrency, no wait; only on the connection's own thread.
  readOnly,
  // The connection's shared transaction: read-write, read committed, waiting for locks,
  // from any thread (the background services and the full-text indexing).
  shared,
};

class DbTransaction : private boost::noncopyable {
 public:
  using Id = DbCache::SequenceNumber;

  explicit DbTransaction(boost::shared_ptr<DbConnection> connection,
                         DbTransactionKind kind = DbTransactionKind::readWrite);
  DbTransaction(boost::shared_ptr<DbConnection> connection, bool readOnly, bool readCommitted);
  // When the engine transaction of a read-only DbTransaction starts: at construction, or
  // at its first statement, so that reads the cache answers in full start none.
  enum class EngineStart { atOnce, atFirstStatement };

  // On a connection of the accessor; two more connections of it give the two shared
  // levels and are released at once. A read-write transaction always starts at once.
  DbTransaction(DbConnectionSource& accessor, bool readOnly, bool readCommitted,
                EngineStart start = EngineStart::atOnce);
  // Releases the engine transaction, the second level, the level and the connection, in
  // this order.
  ~DbTransaction();

  // The connection's cached statement of the text, bound to this transaction.
  SqlClient::IStatementPtr prepare(const std::string& sql);
  // A new unprepared statement on this transaction; not cached.
  SqlClient::IStatementPtr createStatement();
  void executeImmediate(const std::string& sql);

  // Read-write: commits the engine transaction and takes a new id; every kind then
  // publishes the level under the id. The retaining form keeps the engine transaction.
  void commit();
  void commitRetaining();
  void rollback();
  void rollbackRetaining();

  // PR_LOCAL_COMMIT_TIME_MAX on the parent, PR_LOCAL_COMMIT_TIME on the object and, for
  // a modification on a client connection, PR_LAST_MODIFICATION_TIME on the object;
  // row flags 1 on a client connection, else 0.
  void cacheCommitTimes(DbCache::ObjectVersion objectVersion, DbCache::ObjectVersion parentVersion,
                        std::int64_t commitTime, bool modification);

  // ---- Stored procedures
  //
  // A procedure is called as "execute procedure <name>" followed by the placeholders of its
  // arguments, prepared through the statement cache and bound in order (sqlClientUtils::
  // setParam). The engine returns the procedure's one output row with the execution, so
  // the returned statement is read at once, without a fetch. Engine errors pass through.

  template <class... Args>
  SqlClient::IStatementPtr execProc(const char* name, const Args&... args) {
    std::string sql;
    sql.reserve(200);
    sql += "execute procedure ";
    sql += name;
    sql += paramPlaceholders<sizeof...(Args)>();
    return sqlClientUtils::bindAndExecute(prepare(sql), args...);
  }
  // The same call for the property writer, whose results are not read.
  template <class... Args>
  void executeProcedure(const std::string& name, const Args&... args) {
    execProc(name.c_str(), args...);
  }

  // Both numbers of the database's version. VESK_E_DATABASE when either is null,
  // VESK_E_DB_VERSION when either is not an engine integer.
  void dbProc_get_database_version(std::int32_t& versionOfTables, std::int32_t& versionOfProcedures);
  SqlClient::IStatementPtr dbProc_get_preset_named_props_version();
  SqlClient::IStatementPtr dbProc_get_failed_conv_orb_version();
  void dbProc_get_store_key(Guid& storeId, std::int64_t& storeVersion);
  SqlClient::IStatementPtr dbProc_get_object_data_of_store();
  // The new store's version.
  std::int64_t dbProc_create_store(const Guid& storeId, std::int32_t storeBase, const Guid& rootId,
                                   const Guid& providerId, const Guid& mdbId, const Guid& namespaceId,
                                   const std::string& storeOwner, const Guid& mappingSignature,
                                   std::int64_t storeOrder);
  void dbProc_clear_failed_conv_boundary(const std::string& actualOrbVersion);
  SqlClient::IStatementPtr dbProc_get_object_data_by_id(const Guid& objectId);
  // MAPI_E_NOT_FOUND when the object has no visible version.
  void dbProc_get_object_visible_version(const Guid& objectId, std::int64_t& objectVersion);
  void dbProc_get_object_type_by_id(const Guid& objectId, _ObjectType& objectType);
  void dbProc_check_object_exists(const Guid& objectId, bool& exists);
  void dbProc_check_object_key_exists(const Guid& objectId, std::int64_t objectVersion, bool& exists);
  // The zero GUID when no object has the SID.
  void dbProc_find_id_according_sid(const std::string& sid, Guid& foundId);
  SqlClient::IStatementPtr dbProc_create_shadow_attach(const Guid& objectId, const Guid& topMessageId);
  SqlClient::IStatementPtr dbProc_create_shadow_embedded_message(const Guid& objectId, const Guid& topMessageId);
  void dbProc_attach_message_subobject(std::int64_t parentVersion, std::int64_t childVersion);
  void dbProc_detach_message_subobjects(std::int64_t messageVersion);
  void dbProc_computed_get_message_size(std::int64_t objectVersion, std::int32_t& size);
  void dbProc_has_attach_storage_prop(std::int64_t objectVersion, bool& hasStorage);
  void dbProc_check_any_recipient_exists(std::int64_t messageVersion, bool& exists);
  // The procedure's result code; the status is read only when it is 0.
  std::int32_t dbProc_get_message_status(const Guid& folderId, const Guid& messageId, std::int32_t& status);
  // Without a folder: the folder argument is null.
  std::int32_t dbProc_get_message_status(const Guid& messageId, std::int32_t& status);
  // The name in UTF-8. The zero GUID when there is no such folder.
  void dbProc_find_folder_by_name(const Guid& parentId, const std::string& folderName, Guid& foundId);
  // The case-sensitive look-up: whether there is such a folder.
  void dbProc_find_folder_by_name_cs(const Guid& parentId, const std::string& folderName, bool& found);
  SqlClient::IStatementPtr dbProc_load_create_event(const Guid& objectId, bool isNewmail);
  SqlClient::IStatementPtr dbProc_load_modify_event(const Guid& objectId);
  SqlClient::IStatementPtr dbProc_load_delete_event(std::int64_t objectVersion);
  SqlClient::IStatementPtr dbProc_load_copy_event(const Guid& newObjectId, const Guid& oldParentId);

  // ---- Procedures that change objects
  //
  // Each also keeps this transaction's cache storage in step with what the procedure did.
  // While the cache is disabled no cache step runs and the columns that only feed the
  // cache are not read; the answers stay the same.

  // Answered from the cache when it knows the visible object's parent.
  void dbProc_get_parent_id_by_id(const Guid& objectId, Guid& parentId);
  void dbProc_create_sid_property(std::int64_t objectVersion, const std::string& sid);
  // The new shadow version, with the initial property set of its kind cached.
  std::int64_t dbProc_create_shadow_message(const Guid& objectId, const Guid& parentId, _ObjectType objectType);
  std::int64_t dbProc_copy_to_shadow_object(std::int64_t sourceVersion);
  void dbProc_save_new_message(std::int64_t objectVersion, const Guid& parentId);
  // hasModifiedFlags: whether the procedure answered modified_flags; both false for null.
  void dbProc_save_existing_message(const Guid& objectId, std::int64_t currentVersion, std::int64_t originalVersion,
                                    bool isForced, bool& hasModifiedFlags, bool& modifiedFlags);
  void dbProc_delete_single_message(std::int64_t objectVersion);
  // The number of rows removed.
  std::int32_t dbProc_delete_property(std::int64_t objectVersion, std::int16_t propId);
  void dbProc_update_change_key(std::int64_t objectVersion);
  void dbProc_mark_children_changed(std::int64_t objectVersion);
  void dbProc_mark_object_property_changed(std::int64_t objectVersion, bool returnChangedVal);
  // The procedure's error code goes to errorCode; true with the cache off, else whether
  // the cache step found a record.
  bool dbProc_process_changed_flags(const Guid& objectId, std::int64_t objectVersion, _ObjectType objectType,
                                    std::int32_t oldHasMoved, std::int32_t oldPropsChanged, std::int32_t& errorCode);
  // The result code and old status of the last row; both untouched when no row comes.
  // Without a folder: the folder argument is null.
  void dbProc_set_message_status(const Guid* folderId, const Guid& messageId, std::int32_t status,
                                 std::int32_t statusMask, std::int32_t& resultCode, std::int32_t& oldStatus);
  // The procedure's result code; the folder version is written only when it is 0.
  std::int32_t dbProc_create_folder(const Guid& objectId, const Guid& parentId, const std::wstring& folderName,
                                    std::int32_t folderType, bool asSyncNever, std::int64_t& folderVersion);
  void dbProc_save_search_content_counts(std::int64_t folderVersion, std::int32_t contentCount,
                                         std::int32_t unreadCount);

  // Applies content_delta, unread_delta and assoc_delta of the statement's row to the
  // cached counts of the folder version: a count the cache holds is adjusted; a folder
  // the cache knows without a count is dropped from it; an uncached folder is left.
  static void readContentDelta(DbCache::Storage& storage, std::int64_t folderVersion,
                               const SqlClient::IStatementPtr& statement);
  // The initial property sets of a new message of the kind and of a new folder, in the
  // cache only.
  void writeInitialMessageProps(std::int64_t newVersion, const Guid& objectId, _ObjectType objectType,
                                std::int64_t creationTime);
  void writeInitialFolderProps(std::int64_t folderVersion, const Guid& folderId, const Guid& parentId,
                               const std::wstring& folderName, std::int32_t folderType, std::int64_t creationTime,
                               bool setSyncNever);

  // ---- Plain statements

  // The delivery time (a FILETIME as a 64-bit number) of the object version, recorded in
  // the cache as PR_MESSAGE_DELIVERY_TIME with the connection's row flags.
  void setDeliveryTime(std::int64_t objectVersion, std::int64_t deliveryTime);
  // Clears it and makes the cached property not existing.
  void clearDeliveryTime(std::int64_t objectVersion);
  void setIpmRootGuid(const Guid& folderId);
  // The information row, with this program's version text and boundary 0.
  void insertInfo();
  // Removes the sub-objects of each message version, in order, and stores the last one as
  // the next cleanup's lower bound, or the skipped version when that is lower (a candidate
  // the walk passed over must be looked at again); nothing for an empty list.
  void removeAgedAttachments(const std::vector<std::int64_t>& messageVersions,
                             std::optional<std::int64_t> skippedVersion = std::nullopt);

  // ---- Prepared statements of operations over many items (DbPreparedStatements.h)

  class PreparedStatement;
  class PreparedMoveOrCopyMessageStatement;
  class PreparedMoveOrCopyFolderStatement;
  class PreparedDeleteFolderStatement;
  class PreparedEmptyFolderStatement;
  class PreparedDeleteMessageStatement;
  class PreparedSetMessageReadFlagStatement;
  class PreparedUndeleteObjectStatement;
  class PreparedAttachmentCleanupStatement;
  class PreparedFindByContentStatement;

  // The source folder argument is null with noSourceFolder.
  PreparedMoveOrCopyMessageStatement prepareMoveOrCopyMessage(bool move, bool noSourceFolder,
                                                              const Guid& sourceFolderId,
                                                              const Guid& destinationFolderId);
  // The new name argument is null without hasNewName.
  PreparedMoveOrCopyFolderStatement prepareMoveOrCopyFolder(bool move, bool copySubfolders, const Guid& folderId,
                                                            const Guid& sourceFolderId, const Guid& destinationFolderId,
                                                            bool hasNewName, const std::wstring& newName);
  PreparedDeleteFolderStatement prepareDeleteFolder(bool deleteSubfolders, bool deleteMessages, const Guid& folderId,
                                                    const Guid& parentFolderId);
  PreparedEmptyFolderStatement prepareEmptyFolder(bool deleteAssociated, const Guid& folderId);
  // The folder argument is null with noFolder; the soft-delete time is the system time now
  // with stampTime, else null.
  PreparedDeleteMessageStatement prepareDeleteMessage(bool noFolder, const Guid& folderId, bool forceSoftDelete,
                                                      bool stampTime);
  PreparedSetMessageReadFlagStatement prepareSetMessageReadFlag(bool noFolder, const Guid& folderId);
  PreparedUndeleteObjectStatement prepareUndeleteObject(const Guid& objectId);
  // The aging key and number are the profile name and service number of the aging
  // settings.
  PreparedAttachmentCleanupStatement prepareAttachmentCleanup(std::set<Guid> excludedIds, std::wstring agingKey,
                                                              ULONG agingNumber);
  PreparedFindByContentStatement prepareFindByContent(const std::wstring& searchText);

  Id getId() const noexcept { return id_; }
  const boost::shared_ptr<DbCache::Storage>& getStorage() const noexcept { return storage_; }
  const boost::shared_ptr<DbCache::Storage>& getSecondStorage() const noexcept { return secondStorage_; }
  const boost::shared_ptr<DbConnection>& getConnection() const noexcept { return connection_; }
  // Starts the engine transaction of a deferred start first.
  const SqlClient::ITransactionPtr& getTransaction();
  bool isClientConnection() const noexcept { return connection_->isClient(); }
  bool isReadOnly() const noexcept { return readOnly_; }

  // The id the next construction or commit would take, for tests that count.
  static Id peekNextId() noexcept;

 private:
  void makeStorages(const boost::shared_ptr<DbCache::MainStorage>& main,
                    const boost::shared_ptr<DbCache::MainStorage>& second);
  void finishCommit(bool retaining);
  const SqlClient::ITransactionPtr& startedTransaction();

  Id id_;
  boost::shared_ptr<DbConnection> connection_;
  bool readOnly_;
  bool readCommitted_ = false;
  // Null until the first statement of a deferred start.
  SqlClient::ITransactionPtr transaction_;
  boost::shared_ptr<DbCache::Storage> storage_;
  boost::shared_ptr<DbCache::Storage> secondStorage_;
};
