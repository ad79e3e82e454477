/*
 * Carries out a folder's work on the database: contents tables, creating, deleting, copying and
 * moving messages, their status and read flags, and creating or binding the folder itself. The
 * entry points only pass through threadHop to the AS_ methods, while the do methods hold the
 * bodies, with a viaSearchFolder switch where the message need not be looked up in this folder.
 * The batch methods commit after each message and keep their position outside the retried body, so
 * a retry goes on instead of starting over. Notifications are collected per transaction, and index
 * tasks follow the commit. An object needs constructFolder first and then one of the binding
 * methods before the rest can be used.
 */
#include "dbserver/objects/CDbFolder.h"

#include <boost/make_shared.hpp>
#include <mutex>
#include <utility>

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/WriteRetryLoop.h"
#include "dbserver/props/FolderPropsObject.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/QueryConstructor.h"
#include "platform/kernel/Time.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "CDbFolder";
// Applied to the caller's flags before they reach the database. Of the low seven bits 0x02 and
// 0x08 are dropped, so 0x7F becomes 0x75 and 0x0A becomes 0.
constexpr ULONG kReadFlagsMask = 0x75;
// This bit and the next one are independent: flags of 0x3 ask doCreateMessage for both the event
// and the creation transaction.
constexpr ULONG kCreateEventFlag = 0x2;
constexpr ULONG kUseCreationTransactionFlag = 0x1;

const char* boolText(bool value) { return value ? "true" : "false"; }

// Holds the hooks through which classes that this code does not name are created. One mutex covers
// both, and they are copied out under it before use.
struct Makers {
  std::mutex mutex;
  NewMessageMaker newMessage;           // guarded by mutex
  SearchFolderChildMaker searchFolder;  // guarded by mutex
};

// A static inside the function is built on first use, so a maker can be installed from another
// static initialiser whatever the order in which they run.
Makers& makers() {
  static Makers instance;
  return instance;
}

// Appends the events of one committed message to the operation's list, merging the
// derived folder modifications as the list does for loaded events.
void appendCommitted(DbNotificationList& events, const DbNotificationList& committed) {
  // The two kinds must stay apart: a derived modification goes through the merging call, so that a
  // batch touching one folder many times does not add each of them as an event of its own.
  for (const DbNotification& event : committed) {
    if (event.derived) {
      events.addDerivedModification(event);
    } else {
      events.add(event);
    }
  }
}

}  // namespace

// ---- Makers of the later classes

NewMessageMaker CDbFolder::installNewMessageMaker(NewMessageMaker maker) {
  // The swap leaves the former maker in the parameter, which is returned so that the caller can
  // put it back later. Installing an empty maker is allowed and makes doCreateMessage fail with
  // E_NOTIMPL.
  const std::lock_guard guard(makers().mutex);
  std::swap(makers().newMessage, maker);
  return maker;
}

SearchFolderChildMaker CDbFolder::installSearchFolderChildMaker(SearchFolderChildMaker maker) {
  // Works like the installer above, under the same mutex, and also hands back the former maker.
  const std::lock_guard guard(makers().mutex);
  std::swap(makers().searchFolder, maker);
  return maker;
}

SearchFolderChildMaker CDbFolder::getSearchFolderChildMaker() {
  // Returns a copy, so the caller can run the maker without holding the mutex. The copy may be
  // empty and has to be tested before the call.
  const std::lock_guard guard(makers().mutex);
  return makers().searchFolder;
}

// ---- Object

CDbFolder::~CDbFolder() = default;

// Finds the implementation by asking for the class's own identity, which another object refuses,
// and then the result is null. The pointer is cast straight from void, so QueryInterface must
// answer this identity with a CDbFolder pointer and nothing else. The reference it gives passes to
// the returned pointer.
ComPtr<CDbFolder> CDbFolder::implementation(IUnknown* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CDbFolder, &found))) return nullptr;
  return ComPtr<CDbFolder>::attach(static_cast<CDbFolder*>(found));
}

// The property object is given the folder's own lock, so both sides are guarded by one lock. It
// has to be set here, before anything else runs, because the other methods use propsObject_
// without a null test.
HRESULT CDbFolder::constructFolder() {
  setPropsObject(boost::make_shared<FolderPropsObject>(objectLock_));
  return aggregateInnerObjects();
}

void CDbFolder::releaseFolder() noexcept { releaseInnerObjects(); }

// The unchecked cast holds because constructFolder installs a FolderPropsObject. Code that
// installs another property object must derive it from that class.
FolderPropsObject& CDbFolder::folderProps() const { return static_cast<FolderPropsObject&>(*propsObject_); }

// For operations a kind of folder does not offer. The lock is taken first because the refusal is
// recorded as the object's last error.
HRESULT CDbFolder::refuseUnderLock(const char* file, const char* function, const wchar_t* text) {
  const CLockGuard guard(objectLock_);
  return refuseUnsupported(file, function, text);
}

// Returns a connection that is never null: a failure code and a success without an object both
// raise. Callers therefore have to run where exceptions are turned into a result code.
ComPtr<IAppConnection> CDbFolder::connection(const char* function) const {
  ComPtr<IAppConnection> out;
  const HRESULT hr = propsObject_->getConnection(out.put());
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  if (!out) VESK_HERE(function).raise(E_UNEXPECTED, L"The folder is not bound to a connection");
  return out;
}

void CDbFolder::logDebug(int line, const char* function, const std::wstring& text) const {
  logDatabaseDebug(kFile, line, function, text);
}

// ---- Entry points

HRESULT CDbFolder::getContentsTable(int associated, IDbTable** table) {
  // The entry points forward their arguments unchanged and touch no state themselves, since they
  // still run on the caller's thread. Parameter checks belong in the methods behind the hop.
  return threadHop(this, &CDbFolder::AS_getContentsTable, associated, table);
}
HRESULT CDbFolder::getHierarchyTable(int flags, IDbTable** table) {
  return threadHop(this, &CDbFolder::AS_getHierarchyTable, flags, table);
}
HRESULT CDbFolder::createFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder, IDbFolder** folder) {
  return threadHop(this, &CDbFolder::AS_createFolder, newId, name, openIfExists, searchFolder, folder);
}
HRESULT CDbFolder::createLocalFolder(GUID* newId, wchar_t* name, int openIfExists, IDbFolder** folder) {
  return threadHop(this, &CDbFolder::AS_createLocalFolder, newId, name, openIfExists, folder);
}
HRESULT CDbFolder::copyFolder(GUID folderId, IDbFolder* destination, wchar_t* newName, int copySubfolders, int move) {
  return threadHop(this, &CDbFolder::AS_copyFolder, folderId, destination, newName, copySubfolders, move);
}
HRESULT CDbFolder::deleteFolder(GUID folderId, int deleteSubfolders, int deleteMessages) {
  return threadHop(this, &CDbFolder::AS_deleteFolder, folderId, deleteSubfolders, deleteMessages);
}
HRESULT CDbFolder::emptyFolder(int deleteAssociated) {
  return threadHop(this, &CDbFolder::AS_emptyFolder, deleteAssociated);
}
HRESULT CDbFolder::deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) {
  return threadHop(this, &CDbFolder::AS_deleteMessages, count, ids, forceSoftDelete, setSoftDeleteTime);
}
HRESULT CDbFolder::createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) {
  return threadHop(this, &CDbFolder::AS_createMessage, id, associated, flags, message);
}
HRESULT CDbFolder::copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) {
  return threadHop(this, &CDbFolder::AS_copyMessages, count, ids, destination, move);
}
HRESULT CDbFolder::copyMessage(GUID id, IDbFolder* destination, GUID* newId) {
  return threadHop(this, &CDbFolder::AS_copyMessage, id, destination, newId);
}
HRESULT CDbFolder::getMessageStatus(GUID id, ULONG* status) {
  return threadHop(this, &CDbFolder::AS_getMessageStatus, id, status);
}
HRESULT CDbFolder::setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) {
  return threadHop(this, &CDbFolder::AS_setMessageStatus, id, newStatus, mask, oldStatus);
}
HRESULT CDbFolder::setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) {
  return threadHop(this, &CDbFolder::AS_setReadFlags, count, ids, flags, sender);
}
HRESULT CDbFolder::setSearchCriteria(_SRestrictionEx* restriction, ULONG folderCount, GUID* folders, ULONG flags) {
  return threadHop(this, &CDbFolder::AS_setSearchCriteria, restriction, folderCount, folders, flags);
}
HRESULT CDbFolder::getSearchCriteria(_SRestrictionEx** restriction, ULONG* folderCount, GUID** folders, ULONG* flags) {
  return threadHop(this, &CDbFolder::AS_getSearchCriteria, restriction, folderCount, folders, flags);
}

// ---- Contents table and new messages

HRESULT CDbFolder::doGetContentsTable(bool associated, IDbTable** table) {
  // The associated flag picks the columns, the strategy and the table kind together. The three
  // have to agree, so a new kind of contents needs all of them.
  constexpr const char* function = "CDbFolder::doGetContentsTable";
  return guarded(kFile, __LINE__, function, [&] {
    const SPropTagArray* columns = getDefaultContentsColumns(associated);
    const CDbTableStrategyPtr strategy = createContentsStrategy(associated);
    const HRESULT hr = CDbTable::create(
        *propsObject_, strategy, associated ? tableKind::associatedContents : tableKind::contents, columns, table);
    // A failing code is raised and not just returned, so that it passes through guarded with its
    // location like the other errors.
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    return hr;
  });
}

// Checks the rights, takes the installed maker and lets it build the message, then hands the
// caller the IDbMessage interface of the result. The out pointer is cleared before the checks, so
// it is null after an early failure.
HRESULT CDbFolder::doCreateMessage(const GUID* id, bool associated, ULONG flags, IDbMessage** message) {
  constexpr const char* function = "CDbFolder::doCreateMessage";
  return guarded(kFile, __LINE__, function, [&] {
    if (message == nullptr) VESK_HERE(function).raise(E_POINTER);
    *message = nullptr;
    const std::uint32_t access = propsObject_->getAccess();
    const ULONG needed = associated ? MAPI_ACCESS_CREATE_ASSOCIATED : MAPI_ACCESS_CREATE_CONTENTS;
    // Each kind of message needs its own right: a folder granting only MAPI_ACCESS_CREATE_CONTENTS
    // takes ordinary messages but refuses associated ones. A folder opened read-only refuses both,
    // whatever its rights say.
    if ((access & needed) == 0 || propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot create message in read-only folder");
    }
    NewMessageMaker maker;
    {
      // The maker is copied under the mutex and called after its release, so a slow creation does
      // not block other folders, and a maker that itself installs or reads makers does not lock
      // itself out.
      const std::lock_guard guard(makers().mutex);
      maker = makers().newMessage;
    }
    if (!maker) VESK_HERE(function).raise(E_NOTIMPL, L"Messages cannot be created yet");
    // A caller may bring its own id, which is what makes a collision possible below. Without one a
    // new id is generated.
    const Guid messageId = id != nullptr ? Guid(*id) : Guid::create();
    const Guid& folderId = propsObject_->getObjectIdRef().id;
    const NewMessageRequest request{*propsObject_,
                                    static_cast<int>(associated ? otAssociatedMessage : otMessage),
                                    (flags & kCreateEventFlag) != 0,
                                    messageId,
                                    folderId,
                                    propsObject_->getObjectIdRef().storeBase,
                                    access,
                                    (flags & kUseCreationTransactionFlag) != 0};
    ComPtr<IUnknown> made;
    const HRESULT hr = maker(request, made);
    // Handled before the general failure so that an id already in use is raised at warning level
    // and keeps its own code.
    if (hr == MAPI_E_COLLISION) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(hr, "Collision when creating new message: folderId=%S, messageId=%S, associated=%s",
                          folderId.toString(), messageId.toString(), boolText(associated));
    }
    // A maker that reports success without giving an object is treated as failed too, with
    // E_UNEXPECTED, as there is nothing to query below.
    if (FAILED(hr) || !made) {
      VESK_HERE(function).raiseFormatted(FAILED(hr) ? hr : E_UNEXPECTED,
                                         "Could not create message in database: folderId=%S, messageId=%S, "
                                         "associated=%s",
                                         folderId.toString(), messageId.toString(), boolText(associated));
    }
    // The query adds the reference that the caller will own, while the one in made is dropped at
    // the end of the block.
    const HRESULT queried = made->QueryInterface(IID_IDbMessage, reinterpret_cast<void**>(message));
    if (FAILED(queried)) VESK_HERE(function).raise(queried);
    return S_OK;
  });
}

// ---- Message status

HRESULT CDbFolder::doGetMessageStatus(GUID id, ULONG* status, bool viaSearchFolder) {
  constexpr const char* function = "CDbFolder::doGetMessageStatus";
  // Returned before guarded is entered, so this refusal does not go through its error handling,
  // unlike the null check in doSetMessageStatus.
  if (status == nullptr) return E_POINTER;
  return guarded(kFile, __LINE__, function, [&] {
    const Guid messageId(id);
    const Guid& folderId = propsObject_->getObjectIdRef().id;
    const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
    std::int32_t value = 0;
    // Through a search folder the message is looked up by its id alone. Otherwise it must also lie
    // in this folder, and a message stored elsewhere counts as not found.
    const std::int32_t result = viaSearchFolder ? transaction->dbProc_get_message_status(messageId, value)
                                                : transaction->dbProc_get_message_status(folderId, messageId, value);
    if (result != 0) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(MAPI_E_NOT_FOUND, "Message id=%s not found in folder id=%s", messageId.toString(),
                          folderId.toString());
    }
    // The caller's variable is written only after the commit, so a failure leaves it untouched.
    propsObject_->commitTransaction(*transaction);
    *status = static_cast<ULONG>(value);
    return S_OK;
  });
}

// Changes the status of one message and reports the one it had before. newStatus and mask go to
// the stored procedure as they are, so how they combine with the old value is decided there and
// not here.
HRESULT CDbFolder::doSetMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus, bool viaSearchFolder) {
  constexpr const char* function = "CDbFolder::doSetMessageStatus";
  return guarded(kFile, __LINE__, function, [&] {
    if (oldStatus == nullptr) VESK_HERE(function).raise(E_POINTER);
    if (propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot set message status in read-only folder");
    }
    const Guid messageId(id);
    const Guid& folderId = propsObject_->getObjectIdRef().id;
    std::int32_t previous = 0;
    // The body handles one message and does not commit by itself, so a failed attempt is simply
    // run again from its start. This is why restart is used here and keep in the batch methods.
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::restart, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // Starts as a failure, so a procedure that leaves it unset is reported as not
                     // found and not taken for success.
                     std::int32_t result = 1;
                     // A null folder id stands for a search folder and drops the condition that
                     // the message lies in this folder.
                     transaction.dbProc_set_message_status(viaSearchFolder ? nullptr : &folderId, messageId,
                                                           static_cast<std::int32_t>(newStatus),
                                                           static_cast<std::int32_t>(mask), result, previous);
                     if (result != 0) {
                       VESK_HERE_SEVERITY(function, logSeverity::warning)
                           .raiseFormatted(MAPI_E_NOT_FOUND, "Message id=%s not found in folder id=%s",
                                           messageId.toString(), folderId.toString());
                     }
                     // Loaded within the same transaction, so the event describes the row as just
                     // changed, and an attempt that fails here takes the change back with it.
                     propsObject_->loadModifyEvent(messageId, 0, events, transaction);
                   });
    *oldStatus = static_cast<ULONG>(previous);
    return S_OK;
  });
}

// ---- Deleting messages

HRESULT CDbFolder::doDeleteMessages(ULONG count, const GUID* ids, bool forceSoftDelete, bool setSoftDeleteTime,
                                    bool viaSearchFolder) {
  // Deletes the listed messages one by one, each in its own commit. A message that cannot be
  // deleted does not stop the others but turns the final result into MAPI_W_PARTIAL_COMPLETION.
  constexpr const char* function = "CDbFolder::doDeleteMessages";
  return guarded(kFile, __LINE__, function, [&] {
    // A null list is refused even when count is 0, while an empty list that is not null goes
    // through and does nothing.
    if (ids == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"messageIdList is NULL");
    if (propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(MAPI_W_PARTIAL_COMPLETION, L"Cannot delete messages from read-only folder");
    }
    const Guid& folderId = propsObject_->getObjectIdRef().id;
    const bool softConnection = propsObject_->isClientConnection();
    const boost::shared_ptr<FTSIndexingService> indexing = propsObject_->getIndexingQueue();
    // The result and the position live outside the retried body. If the third of five messages
    // fails, position is 2, the first two stay committed, and the retry goes on with the third.
    // Moved inside, they would make a retry run through committed messages again and report them
    // as missing.
    HRESULT result = S_OK;
    ULONG position = 0;
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::keep, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     // Prepared inside the body because it belongs to the transaction handed in,
                     // and a retry may bring another one.
                     DbTransaction::PreparedDeleteMessageStatement statement = transaction.prepareDeleteMessage(
                         viaSearchFolder, folderId, forceSoftDelete, setSoftDeleteTime);
                     for (; position < count; ++position) {
                       const Guid messageId(ids[position]);
                       bool deleted = false;
                       std::int64_t version = 0;
                       bool wasSoftDeleted = false;
                       statement.execute(messageId, deleted, version, wasSoftDeleted);
                       // The events of this message wait in a list of their own until its commit
                       // has succeeded. Added to events at once, they would announce a deletion
                       // that was then rolled back.
                       DbNotificationList committed;
                       if (deleted) {
                         propsObject_->loadDeleteEvent(version, wasSoftDeleted, committed, transaction);
                       } else {
                         // This is a success code in MAPI, so a caller testing only FAILED() does
                         // not notice it and has to compare for it.
                         result = MAPI_W_PARTIAL_COMPLETION;
                       }
                       // On a client connection the row is removed whether or not the message
                       // itself was deleted, in the same commit as the deletion.
                       if (softConnection) {
                         sqlClientUtils::bindAndExecute(
                             transaction.prepare("delete from event_meeting_props where message_id = ?"), messageId);
                       }
                       // Commits this message while the transaction and the prepared statement
                       // stay in use for the next one. A plain commit here would end the
                       // transaction that the rest of the loop relies on.
                       transaction.commitRetaining();
                       appendCommitted(events, committed);
                       // Only a message that went out of the folder leaves the index.
                       if (deleted && indexing) {
                         // Queued only after the commit, as a task cannot be taken back if the
                         // deletion is rolled back.
                         indexing->addTask(FTSIndexingTask::createDelete(propsObject_->getNamespaceId(), messageId));
                       }
                       logDebug(__LINE__, function,
                                safeFormat("Deleted message with id=%s in folder id=%s: succeeded=%s",
                                           messageId.toString(), folderId.toString(), boolText(deleted)));
                     }
                   });
    logDebug(__LINE__, function, safeFormat("Deleted %u messages from folder %s", count, folderId.toString()));
    return result;
  });
}

// ---- Copying and moving messages

HRESULT CDbFolder::doCopyMessages(ULONG count, const GUID* ids, IDbFolder* destination, bool move, bool viaSearchFolder,
                                  GUID* newId) {
  // Copies or moves the listed messages into another folder of the same store, with a commit after
  // each. The refusals come first: a search folder as destination is an error, whereas a read-only
  // folder or another store yields MAPI_W_PARTIAL_COMPLETION with nothing copied.
  constexpr const char* function = "CDbFolder::doCopyMessages";
  return guarded(kFile, __LINE__, function, [&] {
    if (ids == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"messageIdList is NULL");
    if (destination == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"destination folder is NULL");
    void* searchFolder = nullptr;
    if (SUCCEEDED(destination->QueryInterface(IID_CDbSearchFolder, &searchFolder)) && searchFolder != nullptr) {
      // The successful query has added a reference, which must be given back before the raise
      // leaves the block. The casts go through CDbFolder and IDbFolder to reach one definite
      // IUnknown, since the void pointer carries no type.
      static_cast<IUnknown*>(static_cast<IDbFolder*>(static_cast<CDbFolder*>(searchFolder)))->Release();
      VESK_HERE(function).raise(MAPI_E_NO_SUPPORT, L"Cannot copy messages to search folder");
    }
    // A folder of ours is read through its property object: its lock is not taken
    // while this one is held, so copies in both directions cannot deadlock.
    const ComPtr<CDbFolder> destinationFolder = implementation(destination);
    // A destination that is not a CDbFolder can only be asked through its interface, where S_OK
    // means read-only and S_FALSE means writable.
    const bool destinationReadOnly =
        destinationFolder ? destinationFolder->propsObject_->isReadOnly() : destination->isReadOnly() == S_OK;
    if (destinationReadOnly) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(MAPI_W_PARTIAL_COMPLETION, L"Cannot copy messages to read-only folder");
    }
    // Only a move is refused, because it takes the message out of this folder. Copying from a
    // read-only folder is allowed.
    if (move && propsObject_->isReadOnly()) {
      propsObject_->getErrorReporter()->setLastError(MAPI_W_PARTIAL_COMPLETION, "CopyMessages",
                                                     L"Cannot move messages from read-only folder.");
      return MAPI_W_PARTIAL_COMPLETION;
    }
    const Guid& sourceId = propsObject_->getObjectIdRef().id;
    GUID destinationGuid{};
    GUID destinationStoreGuid{};
    HRESULT hr = destination->getId(&destinationGuid);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    hr = destination->getStoreId(&destinationStoreGuid);
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    const Guid destinationId(destinationGuid);
    HRESULT result = S_OK;
    // A different store is not raised as an error: the attempt is logged as a warning, no
    // transaction is started, and the caller gets the partial completion.
    if (Guid(destinationStoreGuid) != propsObject_->getStoreIdRef().id) {
      const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
      if (logger && logger->isEnabled(logSeverity::warning, logFacility::database)) {
        logger->log(logSeverity::warning, logFacility::database, kFile, __LINE__, function,
                    L"Can't copy messages between stores", MAPI_W_PARTIAL_COMPLETION);
      }
      result = MAPI_W_PARTIAL_COMPLETION;
    } else {
      // Collects source and new id of each message carried out. Like position it stands outside
      // the retried body, so the pairs already committed survive a retry.
      std::vector<std::pair<Guid, Guid>> done;
      ULONG position = 0;
      writeRetryLoop(*propsObject_, TransactionKind::forcedWrite, WriteProgress::keep, kFile, __LINE__, function,
                     [&](DbTransaction& transaction, DbNotificationList& events) {
                       DbTransaction::PreparedMoveOrCopyMessageStatement statement =
                           transaction.prepareMoveOrCopyMessage(move, viaSearchFolder, sourceId, destinationId);
                       for (; position < count; ++position) {
                         const Guid messageId(ids[position]);
                         std::int32_t code = 0;
                         bool hasDestination = false;
                         Guid madeId;
                         statement.execute(messageId, code, hasDestination, madeId);
                         // Codes 1 to 3 are known ways for a single message to fail, and the batch
                         // goes on after them. An unknown code is raised before the commit, so
                         // whatever that call did is not kept by it.
                         if (code != 0 && code != 1 && code != 2 && code != 3) {
                           VESK_HERE(function).raiseFormatted(VESK_E_DATABASE,
                                                              "Unknown result from move_or_copy_message: %d", code);
                         }
                         DbNotificationList committed;
                         // Code 0 without a destination means that the call succeeded but made no
                         // message. There is then no event, no index task and no new id, yet the
                         // result stays S_OK.
                         const bool carriedOut = code == 0 && hasDestination;
                         if (carriedOut) {
                           propsObject_->loadMoveOrCopyEvent(move, statement.getStatement(), committed, transaction);
                         }
                         // A moved message loses its rows under the old id even when no
                         // destination came back. A copy keeps them, since the source remains.
                         if (move && code == 0) {
                           sqlClientUtils::bindAndExecute(
                               transaction.prepare("delete from event_meeting_props where message_id = ?"), messageId);
                         }
                         transaction.commitRetaining();
                         appendCommitted(events, committed);
                         if (carriedOut) {
                           done.emplace_back(messageId, madeId);
                           // The out parameter has room for one id, so it is filled only for a
                           // single message. When that message is not carried out, the caller's
                           // value stays as it was.
                           if (count == 1 && newId != nullptr) *newId = madeId;
                         }
                         if (code != 0) result = MAPI_W_PARTIAL_COMPLETION;
                       }
                     });
      // Only a message that was copied or moved changes the index.
      if (const boost::shared_ptr<FTSIndexingService> indexing = propsObject_->getIndexingQueue()) {
        // Reached only when the connection has an indexing queue. By now each pair in done is
        // committed, and move tells the index whether the source remains.
        for (const auto& [source, made] : done) {
          indexing->addTask(FTSIndexingTask::createCopyOrMove(propsObject_->getNamespaceId(), source, made, move));
        }
      }
    }
    logDebug(__LINE__, function,
             safeFormat("copyMessages: %u messages from folder %s to %s, move=%s", count, sourceId.toString(),
                        destinationId.toString(), boolText(move)));
    return result;
  });
}

// ---- Read flags

HRESULT CDbFolder::doSetReadFlags(ULONG count, const GUID* ids, ULONG flags, IDbReportSender* sender,
                                  bool viaSearchFolder) {
  // Sets the flags on the listed messages, or on the folder's whole contents when no list is
  // given, with a commit after each message and a report to the sender where the database asks for
  // one.
  constexpr const char* function = "CDbFolder::doSetReadFlags";
  // Both empty means the whole folder. A count of 3 with a null list, or a count of 0 with a list,
  // contradicts itself and is refused instead of being taken for the whole folder.
  if ((count == 0) != (ids == nullptr)) return E_INVALIDARG;
  flags &= kReadFlagsMask;
  return guarded(kFile, __LINE__, function, [&] {
    if (propsObject_->isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot set read flags in read-only folder");
    }
    const Guid& folderId = propsObject_->getObjectIdRef().id;
    HRESULT result = S_OK;
    // Keeps a retry from reading the folder again. The second list could differ in content or
    // order, and position, which counts into the first one, would then skip messages or repeat
    // them.
    bool listed = false;
    std::vector<Guid> messageIds;
    std::size_t position = 0;
    writeRetryLoop(*propsObject_, TransactionKind::write, WriteProgress::keep, kFile, __LINE__, function,
                   [&](DbTransaction& transaction, DbNotificationList& events) {
                     if (!listed) {
                       // A given list is copied and the folder's contents are read completely, so
                       // no query is left open when the commits below begin.
                       messageIds = ids != nullptr ? std::vector<Guid>(ids, ids + count) : listContentsIds(transaction);
                       listed = true;
                     }
                     DbTransaction::PreparedSetMessageReadFlagStatement statement =
                         transaction.prepareSetMessageReadFlag(viaSearchFolder, folderId);
                     for (; position < messageIds.size(); ++position) {
                       const Guid& messageId = messageIds[position];
                       std::int32_t code = 0;
                       // "0" stands for no report and is the starting value, so a statement that
                       // leaves it alone sends nothing.
                       std::string reportType = "0";
                       bool changedPresent = false;
                       bool changed = false;
                       statement.execute(messageId, static_cast<std::int32_t>(flags), code, reportType, changedPresent,
                                         changed);
                       DbNotificationList committed;
                       // An event is due only when the statement gave a value for changed, and
                       // that value is passed on as 1 or 0. A success without it is committed
                       // silently.
                       if (code == 0 && changedPresent) {
                         propsObject_->loadModifyEvent(messageId, changed ? 1 : 0, committed, transaction);
                       }
                       transaction.commitRetaining();
                       appendCommitted(events, committed);
                       if (code != 0) {
                         result = MAPI_W_PARTIAL_COMPLETION;
                       } else if (reportType != "0" && sender != nullptr) {
                         // Sent after the commit, so a report never speaks of a flag that was
                         // rolled back. "r" reports the message as read, and a type other than "r"
                         // and "0" reports it as not read.
                         sendReadReport(*sender, messageId, reportType != "r");
                       }
                       logDebug(__LINE__, function,
                                safeFormat("SetReadFlags: message id=%s, flags=%08x, resultCode=%d, reportType=%s",
                                           messageId.toString(), flags, code, reportType));
                     }
                   });
    logDebug(__LINE__, function,
             safeFormat("Read flags %08x set for %u messages in folder %s", flags,
                        static_cast<ULONG>(messageIds.size()), folderId.toString()));
    return result;
  });
}

// Opens the message through the folder's connection and gives it to the sender. The flag is
// already committed at this point, so failures are logged and dropped: they neither stop the batch
// nor change its result.
void CDbFolder::sendReadReport(IDbReportSender& sender, const Guid& messageId, bool notRead) {
  // The log lines carry the caller's name, so they appear together with the other entries of
  // doSetReadFlags.
  constexpr const char* function = "CDbFolder::doSetReadFlags";
  const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
  const auto logError = [&](int line, const std::wstring& text, HRESULT hr) {
    if (logger && logger->isEnabled(logSeverity::error, logFacility::database)) {
      logger->log(logSeverity::error, logFacility::database, kFile, line, function, text, hr);
    }
  };
  ComPtr<IAppConnection> owner;
  HRESULT hr = propsObject_->getConnection(owner.put());
  ComPtr<IDbMapiProps> opened;
  // Without a connection the open is skipped and hr still holds success. The test on opened below
  // catches that case and logs it as E_FAIL.
  if (SUCCEEDED(hr) && owner) hr = owner->openObject(messageId, propsObject_->getStoreIdRef().id, 0, opened.put());
  if (FAILED(hr) || !opened) {
    logError(__LINE__, safeFormat("Cannot open message with id=%S", messageId.toString()), FAILED(hr) ? hr : E_FAIL);
    return;
  }
  ComPtr<IDbMessage> message;
  hr = opened->QueryInterface(IID_IDbMessage, message.putVoid());
  if (FAILED(hr)) {
    logError(__LINE__, safeFormat("Cannot QueryInterface(IDbMessage) on object id=%S", messageId.toString()), hr);
    return;
  }
  hr = sender.sendReport(message.get(), notRead ? 1 : 0);
  if (FAILED(hr)) {
    logError(__LINE__,
             safeFormat("Cannot send report of type %S about message %S", std::string(notRead ? "n" : "r"),
                        messageId.toString()),
             hr);
  }
}

// ---- Binding

HRESULT CDbFolder::createInDatabase(BasePropsObject& parent, const Guid& newId, const std::wstring& name,
                                    bool syncNever) noexcept {
  // Inserts the folder below its parent and binds this object to it. It runs a retry loop of its
  // own, under the creation lock, and sends the notifications once that lock is free. The function
  // is noexcept, so guarded has to turn whatever is raised inside into a result code.
  constexpr const char* function = "CDbFolder::createInDatabase";
  return guarded(kFile, __LINE__, function, [&] {
    if (!newId.isSet()) VESK_HERE(function).raise(E_INVALIDARG, L"Cannot create folder with id=NULL");
    ObjectLoadInfo row;
    // The row is put together from the parent instead of being read back. The version is 0 until
    // the procedure has returned the real one.
    row.object = VersionedId{newId, 0, parent.getStoreIdRef().storeBase};
    row.objectType = otFolder;
    row.folderType = getFolderType();
    row.store = parent.getStoreIdRef();
    // The new folder starts with the rights held on its parent, so both fields get the same value.
    row.objectRights = static_cast<std::int32_t>(folderAccessToRights(parent.getAccess()));
    row.parentRights = row.objectRights;
    row.namespaceId = propsObject_->getNamespaceId();
    const Guid& parentId = parent.getObjectIdRef().id;
    const CLock* creationLock = propsObject_->getLock();
    if (creationLock == nullptr) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"creation lock is not initialized");
    // Declared outside the locked block to carry the events past the release of the lock.
    DbNotificationList sent;
    {
      const CLockGuard guard(*creationLock);
      DbNotificationList events;
      for (unsigned retries = 0;; ++retries) {
        try {
          propsObject_->tellTransactionStarted();
          const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::write);
          // Clears what an earlier attempt may have loaded. Otherwise a create that succeeds at
          // the second attempt could announce the folder twice.
          events = DbNotificationList();
          std::int64_t version = 0;
          const std::int32_t code =
              transaction->dbProc_create_folder(newId, parentId, name, getFolderType(), syncNever, version);
          // The name is taken. This is raised inside the try block, so the handler below still
          // reports the transaction as aborted before the error leaves.
          if (code == 1) {
            VESK_HERE_SEVERITY(function, logSeverity::warning)
                .raiseFormatted(MAPI_E_COLLISION, "Subfolder with name %s already exist in folder id=%s", name,
                                parentId.toString());
          }
          if (code != 0) {
            VESK_HERE(function).raiseFormatted(VESK_E_DATABASE, "Unknown result code from create_folder(): %d", code);
          }
          row.object.version = version;
          // Loaded before the commit, while the new row can still be read in the transaction that
          // made it. The events go out only after the loop has ended.
          propsObject_->loadCreateEvent(newId, false, events, *transaction);
          propsObject_->commitTransaction(*transaction);
          propsObject_->tellTransactionCommitted();
          break;
        } catch (const std::exception& error) {
          // Pairs with tellTransactionStarted at the top of the attempt, so each start is followed
          // by either a commit or an abort, also when another attempt follows.
          propsObject_->tellTransactionAborted();
          // With a cached write transaction there is no second attempt here, and the error goes to
          // the caller at once without asking shouldRetry.
          if (propsObject_->hasCachedWriteTransaction()) throw;
          // Decides from the error and the number of attempts so far, which is 0 at the first
          // failure. The bare throw keeps the original exception for guarded.
          if (!DbUtilities::shouldRetry(propsObject_->getLogger(), propsObject_->getErrorReporter(), error, retries,
                                        kFile, __LINE__, function)) {
            throw;
          }
        }
      }
      sent = std::move(events);
    }
    // Runs after the creation lock is released, so a receiver that comes back to this object does
    // not meet that lock held by the sender.
    propsObject_->sendNotifications(sent);
    // The object is bound only after the commit, so a failed creation leaves it unbound.
    // finishBind gets false for a new folder and true in the two methods that bind an existing
    // one.
    folderProps().setupFolderFromDatabase(row);
    finishBind(false);
    logDebug(__LINE__, function,
             safeFormat("Created folder with id=%S in folder id=%S", newId.toString(), parentId.toString()));
    return S_OK;
  });
}

// Binds to a row the caller has already loaded, in the caller's transaction, which is neither
// committed nor rolled back here.
void CDbFolder::bindToDatabase(const ObjectLoadInfo& row, DbTransaction& transaction) {
  folderProps().setupFolderFromDatabase(row);
  finishBind(true);
  // With the cache in use and a storage at hand, the version just bound is noted there together
  // with its id and its soft-deleted state.
  if (!DbCache::isCacheDisabled() && transaction.getStorage()) {
    transaction.getStorage()->setVisibleObjectAdditionalInfo(row.object.version, row.object.id, false, row.softDeleted,
                                                             Guid(), false);
  }
}

// Looks for a subfolder by name and binds to it. False means that there is none and leaves the
// object unbound, so the caller can create the folder instead. A folder of that name with another
// type raises a collision, since neither opening nor creating would be right.
bool CDbFolder::bindToDatabaseByName(const Guid& parentId, const std::wstring& name, int type) {
  constexpr const char* function = "CDbFolder::bindToDatabaseByName";
  const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
  Guid found;
  // This procedure takes the name as UTF-8, unlike dbProc_create_folder, which is given the wide
  // string. An id left unset means that nothing was found.
  transaction->dbProc_find_folder_by_name(parentId, utf::wideToUtf8(name), found);
  if (!found.isSet()) {
    logDebug(__LINE__, function, safeFormat("Folder name=%s not found in folder id=%s", name, parentId.toString()));
    return false;
  }
  const ObjectLoadInfo row = propsObject_->loadObjectLoadInfo(found, *transaction);
  if (row.folderType != type) {
    VESK_HERE_SEVERITY(function, logSeverity::warning)
        .raiseFormatted(MAPI_E_COLLISION, "Folder name=%S found, but has conflicting type: requested=%d, actual=%d",
                        name, type, row.folderType);
  }
  // The row is complete in memory by now, so the read transaction can end before the object is
  // bound.
  propsObject_->commitTransaction(*transaction);
  folderProps().setupFolderFromDatabase(row);
  finishBind(true);
  return true;
}

// Lists the ids of the ordinary messages, not the associated ones, which is why setting read flags
// without a list leaves associated messages alone. The strategy is the one the contents table
// uses, so both agree on what the folder contains.
std::vector<Guid> CDbFolder::listContentsIds(DbTransaction& transaction) {
  const CDbTableStrategyPtr strategy = createContentsStrategy(false);
  const SqlClient::IStatementPtr statement = QueryConstructor::createStatement(
      nullptr, nullptr, nullptr, tableKind::contents, strategy, propsObject_->getLogger(), transaction);
  statement->Execute();
  std::vector<Guid> ids;
  while (statement->Fetch()) {
    Guid id;
    // A row without an id raises VESK_E_DATABASE and ends the listing, so the caller never works
    // on a partial list.
    sqlClientUtils::getNotNull(statement, "id", id, VESK_E_DATABASE);
    ids.push_back(id);
  }
  return ids;
}
