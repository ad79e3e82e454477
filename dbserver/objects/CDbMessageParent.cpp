/*
 * Gives a message its sub-objects: the attachment and recipient tables, and the opening, creating
 * and deleting of attachments. The saved children held in memory decide which attachment versions
 * belong to the message, and the database only turns an attachment number into one of them.
 * Attachment objects come from a maker installed at run time, and each is bound to this message's
 * ids before it is handed out. The calls that change attachments reserve the root through the
 * guard first and give it back only when they fail. Helpers raise exceptions, which the public
 * calls turn into a result code through failure().
 */
#include "dbserver/objects/CDbMessageParent.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "common/ErrorLocation.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "common/ObjectTypes.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/CDbNestedChild.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "CDbMessageParent";

constexpr ULONG kModify = 0x1;       // MAPI_MODIFY
constexpr ULONG kBestAccess = 0x10;  // MAPI_BEST_ACCESS

// PR_ATTACH_NUM as the property table keeps it.
constexpr std::int32_t kAttachNumId = 0x0E21;
// Together with the id above this is the tag 0x0E210003, which heads kAttachmentColumns: the id is
// the upper half, the type the lower. The table keeps them in two columns, so they are bound
// apart.
constexpr std::int32_t kAttachNumType = 3;

// Versions bound in one statement of findAttachmentByNumber: the engine refuses an IN
// list of more than 1,500 values, and a client connection has no attachment limit.
constexpr std::size_t kVersionChunk = 1000;

// A constant list with the layout of SPropTagArray, a count followed directly by the tags, so that
// get() can pass it off as one. The order of the two members must stay as it is.
template <std::size_t N>
struct TagArray {
  ULONG cValues;
  ULONG tags[N];
  const SPropTagArray* get() const noexcept { return reinterpret_cast<const SPropTagArray*>(this); }
};

// The count stands twice, as the template argument and as the first value. A column added or
// removed must change both, because readers of the list go by the stored count.
constexpr TagArray<27> kAttachmentColumns{
    27, {0x0E210003, 0x0FF60102, 0x0FF90102, 0x370B0003, 0x3704001F, 0x3708001F, 0x37050003, 0x30070040, 0x3001001F,
         0x3703001F, 0x3707001F, 0x370D001F, 0x370A0102, 0x0E200003, 0x370C001F, 0x30080040, 0x0FFB0102, 0x0FFA0102,
         0x3712001F, 0x3713001F, 0x7FFF000B, 0x7FFD0003, 0x7FFE000B, 0x7FFC0040, 0x7FFB0040, 0x7FFA0003, 0x370E001F}};

constexpr TagArray<24> kRecipientColumns{
    24, {0x30000003, 0x0FFE0003, 0x0FF60102, 0x3002001F, 0x3001001F, 0x3003001F, 0x0FFF0102, 0x0C150003,
         0x300B0102, 0x39000003, 0x0E0F000B, 0x39FF001E, 0x5FF6001F, 0x5FF70102, 0x3A710003, 0x3A40000B,
         0x39FE001F, 0x3A20001F, 0x0FF90102, 0x5FFF0003, 0x5FFD0003, 0x00320040, 0x1001001F, 0x5FFA001F}};

struct InstalledMaker {
  std::mutex mutex;
  CDbMessageParent::AttachmentMaker maker;  // guarded by mutex
};

// The slot is a local static, built at the first call, so a maker can be installed even while
// other static objects are still being constructed.
InstalledMaker& installedMaker() {
  static InstalledMaker installed;
  return installed;
}

// Returns a copy, so the mutex is free again before the maker runs. A maker may therefore take its
// time or install another one without blocking on this mutex.
CDbMessageParent::AttachmentMaker currentMaker() {
  InstalledMaker& installed = installedMaker();
  const std::lock_guard guard(installed.mutex);
  return installed.maker;
}

// The conditions on p drop objects that have no number property, so the left join gives only
// numbered ones. The parameters must be bound in the order of the text: property id, property
// type, the number if asked for, then the versions. With a number and two versions these are
// positions 1, 2, 3 and 4 to 5; without a number the versions start at 3.
std::string findAttachmentSql(bool withNumber, std::size_t versions) {
  std::string sql =
      "select o.id, o.object_version from object o left join property_by_version_bare_view p on o.object_version "
      "= p.object_version where p.prop_id = ? and p.prop_type = ? and p.number is not null";
  if (withNumber) sql += " and p.number = ?";
  sql += " and o.object_version in (" + DbUtilities::makePlaceholders(static_cast<int>(versions)) + ")";
  return sql;
}

}  // namespace

// Hands back the maker that was installed before, so a caller can put it back later. Installing an
// empty one makes makeAttachment raise E_NOTIMPL.
CDbMessageParent::AttachmentMaker CDbMessageParent::installAttachmentMaker(AttachmentMaker maker) {
  InstalledMaker& installed = installedMaker();
  const std::lock_guard guard(installed.mutex);
  return std::exchange(installed.maker, std::move(maker));
}

const SPropTagArray* CDbMessageParent::attachmentColumns() { return kAttachmentColumns.get(); }
const SPropTagArray* CDbMessageParent::recipientColumns() { return kRecipientColumns.get(); }

// ---- Helpers

MessageCommonPropsObject& CDbMessageParent::messageProps(const char* function) const {
  // The nested properties are held as the more general TransactPropsObject. Deleting and the save
  // callbacks need the message kind, so another kind ends here with E_UNEXPECTED.
  auto* props = dynamic_cast<MessageCommonPropsObject*>(&requireNestedProps(function));
  if (props == nullptr) VESK_HERE(function).raise(E_UNEXPECTED);
  return *props;
}

// Meant for catch blocks: the line and function passed in are those of the catching method. It
// still works when the nested properties are gone, but then without their logger and error
// reporter.
HRESULT CDbMessageParent::failure(const std::exception& error, int line, const char* function) noexcept {
  const boost::shared_ptr<TransactPropsObject>& props = getNestedProps();
  if (!props) return DbUtilities::handleException({}, nullptr, error, kFile, line, function);
  return DbUtilities::handleException(props->getLogger(), props->getErrorReporter(), error, kFile, line, function);
}

// True only for S_OK. Any other success code counts as reserved for the caller's purpose but
// returns false, so that giveBackRoot does not release a lock this call did not report as newly
// taken.
bool CDbMessageParent::reserveRoot(const char* function) {
  const HRESULT rc = requireGuard(function).lockExclusive();
  if (FAILED(rc)) VESK_HERE(function).raise(rc);
  return rc == S_OK;
}

// Called on the failure paths alone. After a successful change the root stays reserved when the
// method returns.
void CDbMessageParent::giveBackRoot(bool reserved) noexcept {
  if (reserved && getGuard()) getGuard()->unlockExclusive();
}

// Checks that the result is a CDbNestedChild, so callers can cast to a reference without a further
// test. The new object receives this message's own guard.
ComPtr<IDbMapiProps> CDbMessageParent::makeAttachment(TransactPropsObject& parent, bool readOnly,
                                                      const char* function) {
  const AttachmentMaker maker = currentMaker();
  if (!maker) VESK_HERE(function).raise(E_NOTIMPL, L"Attachments are not available");
  ComPtr<IDbMapiProps> made = maker(parent, getGuard(), readOnly);
  if (!made || dynamic_cast<CDbNestedChild*>(made.get()) == nullptr)
    VESK_HERE(function).raise(E_UNEXPECTED, L"The attachment maker made no attachment");
  return made;
}

// ---- Tables

void CDbMessageParent::createTable(int kind, IDbTable** table) {
  constexpr const char* function = "CDbMessageParent::createTable";
  if (table == nullptr) VESK_HERE(function).raise(E_POINTER);
  // The strategy is built on this object and reaches it again through the hooks near the end, for
  // transactions, versions and subscriptions.
  const CDbTableStrategyPtr strategy = CDbSubobjectTableStrategy::create(*this, kind);
  // Any kind other than attachments gets the recipient columns. A third kind of table would need
  // its own case here.
  const SPropTagArray* columns = kind == tableKind::attachments ? attachmentColumns() : recipientColumns();
  const HRESULT hr = CDbTable::create(requireNestedProps(function), strategy, kind, columns, table);
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
}

// A null table pointer is raised inside the try block, so it passes through failure() like any
// other error.
HRESULT CDbMessageParent::doGetAttachmentTable(IDbTable** table) noexcept {
  try {
    createTable(tableKind::attachments, table);
    return S_OK;
  } catch (const std::exception& error) {
    return failure(error, __LINE__, "CDbMessageParent::doGetAttachmentTable");
  }
}

HRESULT CDbMessageParent::doGetRecipientTable(IDbTable** table) noexcept {
  try {
    createTable(tableKind::recipients, table);
    return S_OK;
  } catch (const std::exception& error) {
    return failure(error, __LINE__, "CDbMessageParent::doGetRecipientTable");
  }
}

// ---- Attachments

ObjectKey CDbMessageParent::findAttachmentByNumber(ULONG number) {
  constexpr const char* function = "CDbMessageParent::findAttachmentByNumber";
  TransactPropsObject& props = requireNestedProps(function);
  const boost::shared_ptr<DbTransaction> transaction = props.getTransaction(TransactionKind::read);
  // The saved children are the authority, not the table: the delete methods edit them, so an
  // attachment removed through them is no longer searched for, whatever rows the database still
  // has.
  const std::vector<std::uint64_t> versions = getSavedChildren().getAttachmentVersions();
  if (versions.empty()) VESK_HERE(function).raise(MAPI_E_NOT_FOUND, L"Found zero attachments: maybe unsaved?");
  ObjectKey key;
  key.storeBase = props.getStoreIdRef().storeBase;
  std::size_t rows = 0;
  // With 2,500 versions the loop runs three statements, for 1,000, 1,000 and 500 of them. The row
  // count lives outside the loop, so two matches are noticed even when they fall into different
  // chunks.
  for (std::size_t start = 0; start < versions.size(); start += kVersionChunk) {
    const std::size_t count = std::min(kVersionChunk, versions.size() - start);
    // Number 0 means the only attachment of the message: the number condition is left out and any
    // numbered attachment matches. This succeeds when exactly one row comes back.
    const SqlClient::IStatementPtr statement = transaction->prepare(findAttachmentSql(number != 0, count));
    int position = 1;
    statement->Set(position++, kAttachNumId);
    statement->Set(position++, kAttachNumType);
    if (number != 0) statement->Set(position++, static_cast<std::int64_t>(number));
    for (std::size_t i = 0; i < count; ++i) statement->Set(position++, static_cast<std::int64_t>(versions[start + i]));
    statement->Execute();
    while (statement->Fetch()) {
      // The second row ends the search. For a real number it means inconsistent data and is a
      // database error; for number 0 it only means that the request was ambiguous, so the answer
      // is "not found".
      if (++rows > 1) {
        statement->Close();
        if (number != 0)
          VESK_HERE(function).raise(VESK_E_DATABASE,
                                    L"More than one row returned: duplicate subobject number in one message?");
        VESK_HERE(function).raise(
            MAPI_E_NOT_FOUND,
            L"More than one row returned: can't use attach number 0 for message with more attachments");
      }
      std::int64_t version = 0;
      sqlClientUtils::getNotNull(statement, "id", key.id, VESK_E_DATABASE);
      sqlClientUtils::getNotNull(statement, "object_version", version, VESK_E_DATABASE);
      key.version = static_cast<std::uint64_t>(version);
    }
  }
  if (rows == 0)
    VESK_HERE(function).raiseFormatted(MAPI_E_NOT_FOUND, "Could not find attachment with number %d: maybe unsaved?",
                                       static_cast<std::int64_t>(number));
  // Reached only with exactly one row. Every raise above leaves without this commit.
  props.commitTransaction(*transaction);
  return key;
}

ComPtr<IDbMapiProps> CDbMessageParent::openAttachById(const ObjectKey& key, ULONG flags) {
  constexpr const char* function = "CDbMessageParent::openAttachById";
  if (!key.id.isSet()) VESK_HERE(function).raise(MAPI_E_INVALID_OBJECT, L"attachKey.id is NULL");
  if (key.version == 0) VESK_HERE(function).raise(MAPI_E_INVALID_OBJECT, L"attachKey.version is 0");
  TransactPropsObject& props = requireNestedProps(function);
  bool readOnly = props.isReadOnly();
  // With best access the attachment takes over the message's own mode, and the modify flag is not
  // looked at. Otherwise the flag decides: flags 0 give a read-only attachment even in a writable
  // message, 0x1 in a read-only message is refused, while 0x10 or 0x11 there opens read-only
  // without an error.
  if ((flags & kBestAccess) == 0) {
    if ((flags & kModify) != 0 && props.isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot open writable attachment in read-only message");
    }
    readOnly = (flags & kModify) == 0;
  }
  // The attachment gets the part of the tree below its own id, so that it knows its own saved
  // children as this message knows its.
  const SavedChildrenTree subtree = getSavedChildren().getSubtree(key.id);
  ComPtr<IDbMapiProps> attachment = makeAttachment(props, readOnly, function);
  auto& child = dynamic_cast<CDbNestedChild&>(*attachment);
  const VersionedId& message = props.getObjectIdRef();
  const VersionedId& store = props.getStoreIdRef();
  Guid root;
  props.getObjectGuid(root);
  child.bindToDatabase(key, {message.id, static_cast<std::uint64_t>(message.version), message.storeBase}, root,
                       {store.id, static_cast<std::uint64_t>(store.version), store.storeBase});
  child.setParent(this);
  child.setSavedChildren(subtree);
  return attachment;
}

HRESULT CDbMessageParent::doOpenAttach(ULONG number, ULONG flags, IDbAttach** attach) noexcept {
  constexpr const char* function = "CDbMessageParent::doOpenAttach";
  try {
    const CLockGuard guard(getNestedLock());
    if (attach == nullptr) VESK_HERE(function).raise(E_POINTER);
    *attach = nullptr;
    const ObjectKey key = findAttachmentByNumber(number);
    const ComPtr<IDbMapiProps> attachment = openAttachById(key, flags);
    // QueryInterface takes a reference for the caller, so the object outlives the local pointer.
    // If it fails, the local pointer holds the last reference known here and lets go of it.
    const HRESULT hr = attachment->QueryInterface(IID_IDbAttach, reinterpret_cast<void**>(attach));
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    return S_OK;
  } catch (const std::exception& error) {
    return failure(error, __LINE__, function);
  }
}

HRESULT CDbMessageParent::doCreateAttach(GUID* id, ULONG* number, IDbAttach** attach) noexcept {
  constexpr const char* function = "CDbMessageParent::doCreateAttach";
  // Taken outside the try block so that the lock is still held while the handler reports the error
  // and gives the root back.
  const CLockGuard guard(getNestedLock());
  bool reserved = false;
  try {
    // If this raises, reserved is still false and the handler unlocks nothing. The argument checks
    // come after it, so they too leave through the handler that undoes the reservation.
    reserved = reserveRoot(function);
    if (attach == nullptr) VESK_HERE(function).raise(E_POINTER);
    *attach = nullptr;
    TransactPropsObject& props = requireNestedProps(function);
    if (props.isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot create attachment in read-only message");
    }
    const ComPtr<IDbMapiProps> attachment = makeAttachment(props, false, function);
    auto& child = dynamic_cast<CDbNestedChild&>(*attachment);
    const VersionedId& message = props.getObjectIdRef();
    const VersionedId& store = props.getStoreIdRef();
    Guid root;
    props.getObjectGuid(root);
    // A null pointer and a GUID that is not set are treated alike: a new id is made.
    const Guid newId = id != nullptr && Guid(*id).isSet() ? Guid(*id) : Guid::create();
    std::int32_t made = 0;
    // The attachment is created in the message's cached write transaction rather than in one of
    // its own. The call also fills in the attachment number.
    child.createInDatabase(newId, {message.id, static_cast<std::uint64_t>(message.version), message.storeBase}, root,
                           {store.id, static_cast<std::uint64_t>(store.version), store.storeBase},
                           props.getCachedWriteTransaction(), &made);
    child.setParent(this);
    const HRESULT hr = attachment->QueryInterface(IID_IDbAttach, reinterpret_cast<void**>(attach));
    if (FAILED(hr)) VESK_HERE(function).raise(hr);
    // The number is optional, and it is written only when everything else has succeeded.
    if (number != nullptr) *number = static_cast<ULONG>(made);
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr = failure(error, __LINE__, function);
    giveBackRoot(reserved);
    return hr;
  }
}

HRESULT CDbMessageParent::doDeleteAttach(ULONG number) noexcept {
  constexpr const char* function = "CDbMessageParent::doDeleteAttach";
  const boost::shared_ptr<TransactPropsObject>& nested = getNestedProps();
  // Checked before the try block because the scope on the next line needs the object.
  if (!nested) return E_UNEXPECTED;
  // Declared outside the try block, so it ends only after the handler has reported the error and
  // given the root back.
  const TransactPropsObject::SubobjectChangeScope scope(*nested);
  bool reserved = false;
  try {
    reserved = reserveRoot(function);
    MessageCommonPropsObject& props = messageProps(function);
    if (props.isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot delete attachment in read-only message");
    }
    // The number must be resolved first, since the lookup searches the very tree that the next
    // line edits.
    const ObjectKey key = findAttachmentByNumber(number);
    getSavedChildren().deleteSubobject(key.id, otAttachment);
    // Asked after the removal: deleting one of two attachments passes true, deleting the last one
    // passes false.
    props.onAttachmentChange(getSavedChildren().hasSubobjectOfType(otAttachment));
    props.dispatchSubobjectNotification(fnevObjectDeleted, key.id, otAttachment);
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr = failure(error, __LINE__, function);
    giveBackRoot(reserved);
    return hr;
  }
}

HRESULT CDbMessageParent::doDeleteAllAttachments() noexcept {
  constexpr const char* function = "CDbMessageParent::doDeleteAllAttachments";
  const boost::shared_ptr<TransactPropsObject>& nested = getNestedProps();
  if (!nested) return E_UNEXPECTED;
  const TransactPropsObject::SubobjectChangeScope scope(*nested);
  bool reserved = false;
  try {
    reserved = reserveRoot(function);
    MessageCommonPropsObject& props = messageProps(function);
    if (props.isReadOnly()) {
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raise(E_ACCESSDENIED, L"Cannot delete attachment in read-only message");
    }
    // A copy, not a reference: the comparison below needs the state before the deletion to find
    // which ids have gone, one notification for each.
    const SavedChildrenTree before = getSavedChildren();
    getSavedChildren().deleteSubobjectsOfType(otAttachment);
    props.onAttachmentChange(getSavedChildren().hasSubobjectOfType(otAttachment));
    for (const Guid& id : getSavedChildren().getMissingSubobjects(before))
      props.dispatchSubobjectNotification(fnevObjectDeleted, id, otAttachment);
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr = failure(error, __LINE__, function);
    giveBackRoot(reserved);
    return hr;
  }
}

// ---- Saves of sub-objects

void CDbMessageParent::onSubobjectSaved(const ObjectKey& key, std::uint32_t type, ULONG eventType) {
  constexpr const char* function = "CDbMessageParent::onSubobjectSaved";
  MessageCommonPropsObject& props = messageProps(function);
  // A saved attachment proves that the message has at least one, so the tree need not be asked.
  // Saves of other types leave this state alone.
  if (type == otAttachment) props.onAttachmentChange(true);
  props.dispatchSubobjectNotification(eventType, key.id, static_cast<int>(type));
}

void CDbMessageParent::onNewSubobjectSaved(const ObjectKey& key, std::uint32_t type) {
  onSubobjectSaved(key, type, fnevObjectCreated);
}

void CDbMessageParent::onExistingSubobjectSaved(const ObjectKey& key, std::uint32_t type) {
  onSubobjectSaved(key, type, fnevObjectModified);
}

// ---- Hooks of the sub-object table strategy

boost::shared_ptr<DbTransaction> CDbMessageParent::getTransaction() {
  // Each transaction handed out here is meant to come back through releaseTransaction, which
  // commits it. A null pointer is accepted there and ignored.
  return requireNestedProps("CDbMessageParent::getTransaction").getTransaction(TransactionKind::read);
}

void CDbMessageParent::releaseTransaction(const boost::shared_ptr<DbTransaction>& transaction) {
  if (transaction) requireNestedProps("CDbMessageParent::releaseTransaction").commitTransaction(*transaction);
}

std::int64_t CDbMessageParent::getObjectVersion() {
  return requireNestedProps("CDbMessageParent::getObjectVersion").getObjectId().version;
}

std::vector<std::int64_t> CDbMessageParent::getAttachmentVersions() {
  const CLockGuard guard(getNestedLock());
  const std::vector<std::uint64_t> versions = getSavedChildren().getAttachmentVersions();
  // The tree keeps versions unsigned, while the table strategy takes them signed; the copy
  // converts each one.
  return std::vector<std::int64_t>(versions.begin(), versions.end());
}

HRESULT CDbMessageParent::adviseSubobjects(IDbAdviseSink* sink, int subobjectKind, ULONG* cookie) {
  const CLockGuard guard(getNestedLock());
  const boost::shared_ptr<TransactPropsObject>& props = getNestedProps();
  if (!props) return E_UNEXPECTED;
  if (cookie == nullptr) return E_POINTER;
  int made = 0;
  const HRESULT hr = props->adviseSubobjectSink(sink, subobjectKind, &made);
  // On failure the caller's cookie is left as it was. The signed value is cast to ULONG here and
  // cast back in unadviseSubobjects, so callers must return it unchanged.
  if (SUCCEEDED(hr)) *cookie = static_cast<ULONG>(made);
  return hr;
}

HRESULT CDbMessageParent::unadviseSubobjects(ULONG cookie) {
  const CLockGuard guard(getNestedLock());
  const boost::shared_ptr<TransactPropsObject>& props = getNestedProps();
  if (!props) return E_UNEXPECTED;
  return props->unadviseSubobjectSink(static_cast<int>(cookie));
}

IUnknown* CDbMessageParent::getMessageUnknown() {
  void* unknown = nullptr;
  if (FAILED(QueryInterface(IID_IUnknown, &unknown)) || unknown == nullptr) return nullptr;
  auto* object = static_cast<IUnknown*>(unknown);
  // The reference from QueryInterface is dropped at once, so the result is a borrowed pointer. It
  // is valid only while this message is alive, and the caller must not release it.
  object->Release();
  return object;
}
