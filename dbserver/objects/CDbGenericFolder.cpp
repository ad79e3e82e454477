/*
 * Turns client calls on a normal folder into table objects, child folders and SQL work, using the
 * ids, rights and transactions held by propsObject_. The AS_ methods work under objectLock_ and
 * pass either to a shared do method with fixed arguments or to a body inside guarded, where a
 * raised error becomes the returned HRESULT. A new object has no identity until a bind fills
 * propsObject_, so binding must come before the other operations. Copying, deleting and emptying
 * each run one prepared statement in a write retry loop, read its result rows and collect the
 * matching events for the transaction.
 */
#include "dbserver/objects/CDbGenericFolder.h"

#include "common/DbError.h"
#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/WriteRetryLoop.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/FolderPropsObject.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "CDbGenericFolder";

// Gives string literals, so the pointer stays valid for as long as a log call needs it.
const char* boolText(bool value) { return value ? "true" : "false"; }

// A property-tag array of fixed size, laid out as SPropTagArray.
template <std::size_t N>
struct TagArray {
  // Must equal N, because readers of the SPropTagArray view know the length only from this count.
  ULONG cValues;
  ULONG tags[N];
  // The cast relies on SPropTagArray beginning with the same ULONG count followed directly by its
  // ULONG tags; a field added between them would shift the tags.
  const SPropTagArray* get() const noexcept { return reinterpret_cast<const SPropTagArray*>(this); }
};

// The size stands twice, as template argument and as cValues, and both change with the list. Too
// many tags do not compile, but too few leave zero tags at the end that are still counted. The low
// 16 bits of a tag are its MAPI type: 0x3001001F is property 0x3001 as a Unicode string (0x001F),
// and 0x36020003 is property 0x3602 as a 32-bit integer (0x0003).
constexpr TagArray<23> kHierarchyColumns{
    23, {0x3004001F, 0x3001001F, 0x0FFF0102, 0x0E090102, 0x0FFB0102, 0x0FFE0003, 0x30050003, 0x39000003,
         0x0FF60102, 0x360B0003, 0x36010003, 0x360A000B, 0x36020003, 0x36030003, 0x0FF40003, 0x0FFA0102,
         0x0FF80102, 0x0FF90102, 0x36170003, 0x3613001F, 0x34140102, 0x340D0003, 0x66700102}};

// Used for ordinary messages, in this column order. The type 0x0040, as in 0x0E060040, is a time,
// and 0x000B is a boolean.
constexpr TagArray<28> kContentsColumns{
    28, {0x0FFF0102, 0x0C1A001F, 0x0C1F001F, 0x0042001F, 0x0065001F, 0x0E04001F, 0x0E03001F,
         0x0037001F, 0x001A001F, 0x0E070003, 0x0E080003, 0x00260003, 0x00170003, 0x00360003,
         0x0E060040, 0x0E170003, 0x0E180003, 0x0E1B000B, 0x0FFE0003, 0x0FF60102, 0x0E1D001F,
         0x0FF90102, 0x30080040, 0x0FF80102, 0x0E090102, 0x0FFA0102, 0x0FFB0102, 0xAF0F0003}};

// Used when the associated flag is set. The type 0x0048, as in 0x68040048, is a GUID, and 0x0102
// is binary.
constexpr TagArray<59> kAssociatedContentsColumns{
    59, {0x6801001F, 0x6803000B, 0x68040048, 0x68050003, 0x6808000B, 0x68090048, 0x6820001F, 0x6821001F, 0x6822001F,
         0x682F001F, 0x68410003, 0x68420102, 0x0FF40003, 0x36020003, 0x36030003, 0x30050003, 0x3001001F, 0x0FFF0102,
         0x0E1B000B, 0x68070003, 0x30080040, 0x0FF60102, 0x6800001F, 0x68060003, 0x0FF80102, 0x001A001F, 0x0E070003,
         0x0E080003, 0x0E170003, 0x0E1D001F, 0x0FFE0003, 0x0E090102, 0x0FF90102, 0x30000003, 0x0FF50003, 0x65EC001F,
         0x0FFB0102, 0x0FFA0102, 0x340D0003, 0x0037001F, 0x003D001F, 0x6802001F, 0x70030003, 0x70040102, 0x7006001F,
         0x70070003, 0x70050102, 0x68330048, 0x683A0003, 0x68340003, 0x683F0102, 0x36EC0003, 0x36EE0003, 0x6856001F,
         0x6857000B, 0x6855000B, 0x6859001F, 0x685D0003, 0x685E0003}};

}  // namespace

// ---- Creation

namespace {

// The text the object recorded with the failure, for the caller that passes it on.
std::wstring recordedText(BasePropsObject& props, HRESULT hr) {
  // Stays empty when the lookup fails, gives no record or gives a record without a message;
  // callers then raise the code with an empty text.
  std::wstring text;
  _DbError* error = nullptr;
  if (SUCCEEDED(props.getLastError(hr, &error)) && error != nullptr) {
    if (error->message != nullptr) text = utf::utf16ToWide(error->message);
    // The record belongs to the caller of getLastError, so it is freed even when it has no
    // message. The text was converted into its own string before this.
    freeDbError(error);
  }
  return text;
}

}  // namespace

// Creates an unbound folder and then binds it. Failure leaves here as a raised error, not as a
// return code, so the caller needs a handler such as guarded.
ComPtr<IDbFolder> CDbGenericFolder::makeRootFolder(IAppConnection* connection, const Guid& storeId,
                                                   std::uint32_t storeBase, bool readOnly) {
  ComPtr<CDbGenericFolder> folder;
  create(connection, storeId, readOnly, &folder, otFolder);
  // The bind is noexcept and reports through its HRESULT. Its text lies in this folder's property
  // object, which goes away with the folder, so the raise below has to carry the text along.
  const HRESULT hr = folder->bindToRootFolder(storeId, storeBase);
  // The store reports the folder's own text.
  if (FAILED(hr)) VESK_HERE("CDbGenericFolder::makeRootFolder").raise(hr, recordedText(*folder->propsObject_, hr));
  return ComPtr<IDbFolder>(static_cast<IDbFolder*>(folder.get()));
}

// These three point at constants with static storage: they stay valid for the whole run and must
// not be freed.
const SPropTagArray* CDbGenericFolder::hierarchyColumns() { return kHierarchyColumns.get(); }
const SPropTagArray* CDbGenericFolder::contentsColumns() { return kContentsColumns.get(); }
const SPropTagArray* CDbGenericFolder::associatedContentsColumns() { return kAssociatedContentsColumns.get(); }

// The flag selects only the table kind; both kinds use this folder's own object and store ids.
CDbTableStrategyPtr CDbGenericFolder::createContentsStrategy(bool associated) {
  ComPtr<IAppConnection> owner;
  propsObject_->getConnection(owner.put());
  return CDbGenericTableStrategy::create(owner.get(), propsObject_->getObjectIdRef(), propsObject_->getStoreIdRef(),
                                         associated ? tableKind::associatedContents : tableKind::contents);
}

// Must read the flag the same way as createContentsStrategy, or a table would get the columns of
// the other kind.
const SPropTagArray* CDbGenericFolder::getDefaultContentsColumns(bool associated) const {
  return associated ? associatedContentsColumns() : contentsColumns();
}

// ---- The root folder

HRESULT CDbGenericFolder::bindToRootFolder(const Guid& storeId, std::uint32_t storeBase) noexcept {
  constexpr const char* function = "CDbGenericFolder::bindToRootFolder";
  // The method is noexcept, so an error raised in the body must be turned into an HRESULT here;
  // one that escaped would end the process.
  return guarded(kFile, __LINE__, function, [&] {
    // The root row, the check for a second root and the rights are all read in this one
    // transaction.
    const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
    // The view gives a child together with its parent, so one row holds both the folder's and the
    // store's version. The two type conditions limit the result to folders that lie directly below
    // the store.
    const SqlClient::IStatementPtr statement = transaction->prepare(
        "select id as folder_id, object_version as folder_version, parent_version as store_version "
        "from object_with_parent_view where parent_id = ? and object_type = 'fo' and parent_type = 'st'");
    sqlClientUtils::bindAndExecute(statement, storeId);
    // An unknown store and a store without a root folder both give no row and cannot be told apart
    // here, which is why the message names both.
    if (!statement->Fetch()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(MAPI_E_NOT_FOUND, "Store with id=%s does not exist or has no root folder",
                          storeId.toString());
    }
    // Checked on its own so that the error can name the store.
    if (statement->IsNull("folder_id")) {
      VESK_HERE(function).raiseFormatted(MAPI_E_CORRUPT_STORE, "Got NULL root folder id for store with id=%s",
                                         storeId.toString());
    }
    Guid folderId;
    std::int64_t folderVersion = 0;
    std::int64_t storeVersion = 0;
    // The last argument is the code to raise for a NULL column: a row lacking one of these values
    // counts as damage to the store, not as a missing folder.
    sqlClientUtils::getNotNull(statement, "folder_id", folderId, MAPI_E_CORRUPT_STORE);
    sqlClientUtils::getNotNull(statement, "folder_version", folderVersion, MAPI_E_CORRUPT_STORE);
    sqlClientUtils::getNotNull(statement, "store_version", storeVersion, MAPI_E_CORRUPT_STORE);
    // A second row means two roots. The columns are read before this because Fetch moves on from
    // the first row, and the message still needs that row's folder id.
    if (statement->Fetch()) {
      VESK_HERE(function).raiseFormatted(
          MAPI_E_CORRUPT_STORE,
          "Inconsistence in database detected: store with id=%s has second root besides folder id=%s",
          storeId.toString(), folderId.toString());
    }
    // The rights of the client on the root come with the folder's own row.
    ObjectLoadInfo row = propsObject_->loadObjectLoadInfo(folderId, *transaction);
    // Comes after the last query on this transaction; the ids and versions used below are already
    // in local variables.
    propsObject_->commitTransaction(*transaction);
    // The loaded row is given the versions from the query above and the caller's storeBase, which
    // the database does not supply, before the folder takes the row over.
    row.object = VersionedId{folderId, folderVersion, storeBase};
    row.store = VersionedId{storeId, storeVersion, storeBase};
    row.objectType = otFolder;
    // The row must be complete by now, since this hands its identity to the property object.
    folderProps().setupFolderFromDatabase(row);
    // Does nothing in this class; the call keeps the hook for classes derived from it.
    finishBind(false);
    logDebug(__LINE__, function,
             safeFormat("Opened root folder with id=%S in store id=%S", folderId.toString(), storeId.toString()));
    return S_OK;
  });
}

// ---- Tables

HRESULT CDbGenericFolder::AS_getContentsTable(int associated, IDbTable** table) {
  // A nonzero value counts as true, so 7 selects the associated contents just as 1 does.
  const CLockGuard guard(objectLock_);
  return doGetContentsTable(associated != 0, table);
}

// The flags argument is unnamed and has no effect. Strategy, table kind and columns are all fixed
// to the hierarchy here, so the three have to be changed together.
HRESULT CDbGenericFolder::AS_getHierarchyTable(int, IDbTable** table) {
  constexpr const char* function = "CDbGenericFolder::AS_getHierarchyTable";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    ComPtr<IAppConnection> owner;
    propsObject_->getConnection(owner.put());
    const CDbTableStrategyPtr strategy = CDbGenericTableStrategy::create(
        owner.get(), propsObject_->getObjectIdRef(), propsObject_->getStoreIdRef(), tableKind::hierarchy);
    // Fills the caller's pointer itself. A failure is raised instead of returned so that it is
    // recorded with this location.
    const HRESULT hr = CDbTable::create(*propsObject_, strategy, tableKind::hierarchy, hierarchyColumns(), table);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    return S_OK;
  });
}

// ---- Subfolders

HRESULT CDbGenericFolder::AS_createFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder,
                                          IDbFolder** folder) {
  // The 0 marks the folder as not local, so the right to create subfolders is required.
  const CLockGuard guard(objectLock_);
  return doCreateFolder(newId, name, openIfExists, searchFolder, 0, folder);
}

HRESULT CDbGenericFolder::AS_createLocalFolder(GUID* newId, wchar_t* name, int openIfExists, IDbFolder** folder) {
  // A local folder is never a search folder: that argument is fixed to 0, and the 1 marks it as
  // local.
  const CLockGuard guard(objectLock_);
  return doCreateFolder(newId, name, openIfExists, 0, 1, folder);
}

// Takes no lock itself; the two AS_ callers hold it. It makes an unbound child object first, then
// binds that object either to an existing folder of the name or to a row it creates. A null newId
// asks for a generated id, and a given one is used only when a folder is really created.
HRESULT CDbGenericFolder::doCreateFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder, int local,
                                         IDbFolder** folder) {
  constexpr const char* function = "CDbGenericFolder::doCreateFolder";
  return guarded(kFile, __LINE__, function, [&] {
    // Checked before the name, so a call with both pointers null gives E_POINTER. The output is
    // cleared next, so a later failure does not leave the caller's old pointer in it.
    if (folder == nullptr) VESK_HERE(function).raise(E_POINTER);
    *folder = nullptr;
    if (name == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    // A read-only parent refuses both kinds of folder. The create right matters only for an
    // ordinary one, so with write access but without that right createLocalFolder works where
    // createFolder is denied.
    if (propsObject_->isReadOnly() || (local == 0 && (propsObject_->getAccess() & MAPI_ACCESS_CREATE_HIERARCHY) == 0)) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot create folder in read-only folder");
    }
    // Lookup and creation both use this form: a folder created as "a/b:c" is stored as "a_b_c",
    // and asking for either spelling finds it.
    const std::wstring sanitized = FolderPropsObject::sanitizeFolderName(name);
    logDebug(__LINE__, function,
             safeFormat("Creating folder name=%s, searchFolder=%s, openIfExists=%s, softConnection=%s", sanitized,
                        boolText(searchFolder != 0), boolText(openIfExists != 0),
                        boolText(propsObject_->isClientConnection())));
    // Held as the base type so that the steps after the choice are the same for generic and search
    // folders.
    ComPtr<CDbFolder> made;
    if (searchFolder != 0) {
      // The search folder class is reached only through this installed maker. Without one the call
      // ends with E_NOTIMPL before anything is written.
      const SearchFolderChildMaker maker = getSearchFolderChildMaker();
      if (!maker) VESK_HERE(function).raise(E_NOTIMPL, L"Search folders cannot be created yet");
      made = maker(*propsObject_);
    } else {
      ComPtr<CDbGenericFolder> generic;
      create(*propsObject_, &generic, otFolder);
      // Leads from the interface back to the implementing base object, which has the bind and
      // create methods needed below.
      made = implementation(static_cast<IDbFolder*>(generic.get()));
    }
    if (!made) VESK_HERE(function).raise(E_NOINTERFACE);
    const Guid parentId = propsObject_->getObjectIdRef().id;
    // False means that no folder of this name exists, and creation goes on. A folder of the name
    // but of the other type does not fall through: the lookup fails with MAPI_E_COLLISION. With
    // openIfExists 0 the lookup is skipped, and a taken name shows up in createInDatabase.
    if (openIfExists != 0 &&
        made->bindToDatabaseByName(parentId, sanitized, searchFolder != 0 ? folderType::search : folderType::generic)) {
      // QueryInterface gives the caller a reference of its own, so the folder lives on when made
      // is released at the end of this block.
      HRESULT hr = made->QueryInterface(IID_IDbFolder, reinterpret_cast<void**>(folder));
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      GUID existing{};
      // Asked from the opened folder, since its id has nothing to do with newId.
      hr = (*folder)->getId(&existing);
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      logDebug(__LINE__, function,
               safeFormat("createFolder opened existing folder with name=%s, parent=%s, id=%s", sanitized,
                          parentId.toString(), Guid(existing).toString()));
      // Tells the caller that the folder was there before and that newId was not used.
      return VESK_W_EXISTS;
    }
    const Guid id = newId != nullptr ? Guid(*newId) : Guid::create();
    // Known before its creation is announced, so that the running searches let the
    // announcement pass.
    if (searchFolder != 0) {
      // A connection without these services or without a group is no error; the note is simply
      // left out.
      ComPtr<IAppConnectionServices> services;
      if (SUCCEEDED(connection(function)->QueryInterface(IID_CAppConnection, services.putVoid())))
        if (const boost::shared_ptr<ConnectionGroup> group = services->getConnectionGroup())
          group->noteSearchFolder(id);
    }
    logDebug(__LINE__, function,
             safeFormat("Creating new folder: name=%s, parent=%s, id=%s, searchFolder=%s", sanitized,
                        parentId.toString(), id.toString(), boolText(searchFolder != 0)));
    // The code is kept and not raised at once, because a collision gets a message that names the
    // folder and its parent.
    const HRESULT created = made->createInDatabase(*propsObject_, id, sanitized, local != 0);
    if (created == MAPI_E_COLLISION) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(created, "Subfolder with name %s already exist in folder id=%s", sanitized,
                          parentId.toString());
    }
    // The new folder recorded the cause (the engine's text names the file and the
    // system's error); the caller asks this folder for it.
    if (FAILED(created)) VESK_HERE(function).raise(created, recordedText(*made->getPropsObject(), created));
    // The caller's pointer is set only after the row exists, so it never refers to a folder that
    // was not created.
    const HRESULT hr = made->QueryInterface(IID_IDbFolder, reinterpret_cast<void**>(folder));
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    logDebug(
        __LINE__, function,
        safeFormat("Created new folder: name=%s, parent=%s, id=%s", sanitized, parentId.toString(), id.toString()));
    return S_OK;
  });
}

// This folder is the source parent and folderId the subfolder to copy or move. A read-only side
// gives MAPI_W_PARTIAL_COMPLETION and a foreign store MAPI_E_INVALID_OBJECT, both before a
// transaction starts; the other outcomes come from the statement's rows.
HRESULT CDbGenericFolder::AS_copyFolder(GUID folderId, IDbFolder* destination, wchar_t* newName, int copySubfolders,
                                        int move) {
  constexpr const char* function = "CDbGenericFolder::AS_copyFolder";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    if (destination == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"destination folder is NULL");
    // A folder of ours is read through its property object, without its lock.
    const ComPtr<CDbFolder> destinationFolder = implementation(destination);
    // For a foreign implementation the question goes through the interface, where S_OK means yes
    // and S_FALSE no. SUCCEEDED would hold for both, so the comparison is with S_OK.
    const bool destinationReadOnly =
        destinationFolder ? destinationFolder->getPropsObject()->isReadOnly() : destination->isReadOnly() == S_OK;
    // A copy leaves the source as it is, so the source has to be writable only for a move.
    if (destinationReadOnly || (move != 0 && propsObject_->isReadOnly())) return MAPI_W_PARTIAL_COMPLETION;
    GUID destinationGuid{};
    GUID destinationStore{};
    HRESULT hr = destination->getId(&destinationGuid);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    hr = destination->getStoreId(&destinationStore);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    // The statement takes folder ids but no store id, so the stores are compared here.
    if (Guid(destinationStore) != propsObject_->getStoreIdRef().id) {
      const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
      if (logger && logger->isEnabled(logSeverity::warning, logFacility::database)) {
        logger->log(logSeverity::warning, logFacility::database, kFile, __LINE__, function,
                    L"Can't copy folders between stores", MAPI_E_INVALID_OBJECT);
      }
      return MAPI_E_INVALID_OBJECT;
    }
    // Passed beside the text because an empty string alone could not say whether a name was given.
    const bool hasNewName = newName != nullptr;
    const std::wstring sanitized = hasNewName ? FolderPropsObject::sanitizeFolderName(newName) : std::wstring();
    const Guid sourceId = propsObject_->getObjectIdRef().id;
    // Declared outside the loop so that the last attempt's status is still there for the return.
    HRESULT result = S_OK;
    // The rows carried out before an error row stay committed, and their events go out.
    writeRetryLoop(*propsObject_, TransactionKind::forcedWrite, WriteProgress::restart, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // The body starts from the beginning when it is repeated, so a status left by
                     // an earlier attempt has to be cleared.
                     result = S_OK;
                     DbTransaction::PreparedMoveOrCopyFolderStatement statement =
                         transaction.prepareMoveOrCopyFolder(move != 0, copySubfolders != 0, Guid(folderId), sourceId,
                                                             Guid(destinationGuid), hasNewName, sanitized);
                     statement.execute();
                     // Each row reports its own status into result. Copying a folder with one
                     // subfolder gives two successful rows and so two events.
                     while (statement.fetch(result)) {
                       // A failed row stands for nothing copied or moved, so it must not be
                       // announced.
                       if (SUCCEEDED(result)) {
                         propsObject_->loadMoveOrCopyEvent(move != 0, statement.getStatement(), events, transaction);
                       }
                     }
                   });
    return result;
  });
}

HRESULT CDbGenericFolder::AS_deleteFolder(GUID folderId, int deleteSubfolders, int deleteMessages) {
  constexpr const char* function = "CDbGenericFolder::AS_deleteFolder";
  const CLockGuard guard(objectLock_);
  // Both ids are taken outside the guarded body because the log call at the end needs them as
  // well.
  const Guid parentId = propsObject_->getObjectIdRef().id;
  const Guid deletedId(folderId);
  // Kept instead of returned at once, so that refusals and failures are logged like successes.
  const HRESULT hr = guarded(kFile, __LINE__, function, [&] {
    if (propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(E_ACCESSDENIED, "Cannot delete folder %s from read-only folder %s", deletedId.toString(),
                          parentId.toString());
    }
    HRESULT result = S_OK;
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::restart, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // Cleared for each attempt, as in AS_copyFolder.
                     result = S_OK;
                     DbTransaction::PreparedDeleteFolderStatement statement = transaction.prepareDeleteFolder(
                         deleteSubfolders != 0, deleteMessages != 0, deletedId, parentId);
                     statement.execute();
                     // Zero rows is how the statement answers for a folder that does not exist
                     // below this parent. Without this mark result would still be S_OK and the
                     // caller would believe in a deletion.
                     bool anyRow = false;
                     while (statement.fetch(result)) {
                       anyRow = true;
                       // Only a deletion that took place is announced; a refusal such as
                       // MAPI_E_HAS_FOLDERS arrives as a failed row and becomes the return value.
                       if (SUCCEEDED(result)) {
                         bool wasSoftDeleted = false;
                         propsObject_->loadDeleteEvents(statement.getStatement(), events, transaction, wasSoftDeleted);
                       }
                     }
                     if (!anyRow) result = MAPI_E_NOT_FOUND;
                   });
    return result;
  });
  logDebug(
      __LINE__, function,
      safeFormat("deleteFolder finished: folder=%s, parent=%s, deleteSubfolders=%s, deleteMessages=%s, "
                 "softConnection=%s, hres=%08x",
                 deletedId.toString(), parentId.toString(), boolText(deleteSubfolders != 0),
                 boolText(deleteMessages != 0), boolText(propsObject_->isClientConnection()), static_cast<ULONG>(hr)));
  return hr;
}

// Removes the content and keeps the folder. An already empty folder gives S_OK, unlike
// AS_deleteFolder, where zero rows mean MAPI_E_NOT_FOUND.
HRESULT CDbGenericFolder::AS_emptyFolder(int deleteAssociated) {
  constexpr const char* function = "CDbGenericFolder::AS_emptyFolder";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    if (propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning).raise(E_ACCESSDENIED, L"Cannot empty read-only folder");
    }
    const Guid folderId = propsObject_->getObjectIdRef().id;
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::restart, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // Associated messages are included only when the caller asks for them.
                     DbTransaction::PreparedEmptyFolderStatement statement =
                         transaction.prepareEmptyFolder(deleteAssociated != 0, folderId);
                     statement.execute();
                     HRESULT ignored = S_OK;
                     while (statement.fetch(ignored)) {
                       bool wasSoftDeleted = false;
                       propsObject_->loadDeleteEvents(statement.getStatement(), events, transaction, wasSoftDeleted);
                     }
                   });
    logDebug(__LINE__, function,
             safeFormat("Emptied folder with id=%s, deleteAssociated=%s", folderId.toString(),
                        boolText(deleteAssociated != 0)));
    return S_OK;
  });
}

// ---- Message operations of the base

HRESULT CDbGenericFolder::AS_deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) {
  const CLockGuard guard(objectLock_);
  // An id that lies in another folder is left alone and turns the result into
  // MAPI_W_PARTIAL_COMPLETION while the others are still deleted.
  return doDeleteMessages(count, ids, forceSoftDelete != 0, setSoftDeleteTime != 0, false);
}
HRESULT CDbGenericFolder::AS_createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) {
  const CLockGuard guard(objectLock_);
  // A null id asks for a generated one, and the associated flag decides the object type of the new
  // message.
  return doCreateMessage(id, associated != 0, flags, message);
}
HRESULT CDbGenericFolder::AS_copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) {
  const CLockGuard guard(objectLock_);
  // The final nullptr means that the ids of the copies are not reported.
  return doCopyMessages(count, ids, destination, move != 0, false, nullptr);
}
HRESULT CDbGenericFolder::AS_copyMessage(GUID id, IDbFolder* destination, GUID* newId) {
  const CLockGuard guard(objectLock_);
  // A single message is passed as a list of one. The address of the by-value parameter holds for
  // the length of the call, and newId is left untouched when nothing was copied.
  return doCopyMessages(1, &id, destination, false, false, newId);
}
HRESULT CDbGenericFolder::AS_getMessageStatus(GUID id, ULONG* status) {
  const CLockGuard guard(objectLock_);
  // A message of another folder gives MAPI_E_NOT_FOUND, even if it exists in the store.
  return doGetMessageStatus(id, status, false);
}
HRESULT CDbGenericFolder::AS_setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) {
  const CLockGuard guard(objectLock_);
  // Only the bits set in mask change; oldStatus receives the value from before.
  return doSetMessageStatus(id, newStatus, mask, oldStatus, false);
}
HRESULT CDbGenericFolder::AS_setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) {
  const CLockGuard guard(objectLock_);
  // A count of 0 with null ids means the whole folder. A count of 0 with a list, or a count
  // without a list, is refused as E_INVALIDARG.
  return doSetReadFlags(count, ids, flags, sender, false);
}

// ---- Search criteria

HRESULT CDbGenericFolder::AS_setSearchCriteria(_SRestrictionEx*, ULONG, GUID*, ULONG) {
  // No guard is taken here because refuseUnderLock does the locking. The arguments are not looked
  // at, so null pointers get the same refusal.
  return refuseUnderLock(kFile, "CDbGenericFolder::AS_setSearchCriteria",
                         L"setSearchCriteria cannot be used in generic folder");
}

HRESULT CDbGenericFolder::AS_getSearchCriteria(_SRestrictionEx**, ULONG*, GUID**, ULONG*) {
  // The output pointers are not written, so a caller must not read them after this call.
  return refuseUnderLock(kFile, "CDbGenericFolder::AS_getSearchCriteria",
                         L"getSearchCriteria cannot be used in generic folder");
}
