/*
 * Keeps an attachment's data to one kind at a time and answers which kind is present. The embedded
 * message is asked of and dropped through the owner object, while the binary data and the storage
 * are stored properties reached through database transactions. Whether a storage exists is cached
 * in storageKnown_ and hasStorage_, which the deleting and creating paths must keep in step with
 * the database. Before a save, the open streams are handled first, and only then is a by-value
 * attachment checked for missing data.
 */
#include "dbserver/props/AttachPropsObject.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "AttachPropsObject";

constexpr ULONG kAttachDataBin = 0x37010102;      // PR_ATTACH_DATA_BIN
constexpr ULONG kAttachDataObj = 0x3701000D;      // PR_ATTACH_DATA_OBJ
constexpr ULONG kAttachMethod = 0x37050003;       // PR_ATTACH_METHOD
constexpr ULONG kAttachStorageData = 0xAF1B0102;  // the storage behind PR_ATTACH_DATA_OBJ
constexpr std::int32_t kAttachByValue = 1;

template <class T>
T notNull(const SqlClient::IStatementPtr& statement, const char* column, const char* function) {
  T value{};
  // Get returns true for a null column, which is raised as a database error instead of passing on
  // the zero in value.
  if (statement->Get(column, value))
    VESK_HERE(function).raiseFormatted(VESK_E_DATABASE, "Column %s in statement result is null", std::string(column));
  return value;
}

}  // namespace

AttachPropsObject::AttachPropsObject(const CLock& lock) : TransactPropsObject(&propertySetTraits(), lock) {}

const PropertySetTraits& AttachPropsObject::propertySetTraits() { return PropertyDescriptorTables::attachTraits(); }

bool AttachPropsObject::hasEmbeddedMessage() {
  // Asked of the owner on every call and not cached, unlike the storage answer.
  return ownerAs<AttachEmbeddedMessage>("AttachPropsObject::hasEmbeddedMessage").hasEmbeddedMessage();
}

bool AttachPropsObject::hasAttachStorage() {
  if (storageKnown_) return hasStorage_;
  const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
  ensureObjectExists(*transaction);
  bool hasStorage = false;
  transaction->dbProc_has_attach_storage_prop(getObjectIdRef().version, hasStorage);
  commitTransaction(*transaction);
  // The answer is kept only after the commit, so an exception on the way leaves it unknown and the
  // next call reads again.
  storageKnown_ = true;
  hasStorage_ = hasStorage;
  return hasStorage_;
}

bool AttachPropsObject::isByValueWithoutData() {
  constexpr const char* function = "AttachPropsObject::isByValueWithoutData";
  const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
  // The ids alone are not enough to identify the data: PR_ATTACH_DATA_BIN and PR_ATTACH_DATA_OBJ
  // share id 0x3701 and differ only in type, so prop_type is fetched too and whole tags are
  // compared below.
  const SqlClient::IStatementPtr statement = transaction->prepare(
      "select prop_id, prop_type, number from property p where object_version = ? and prop_id in (?, ?) and "
      "bin_and(p.flags,2) = 0");
  statement->Set(1, static_cast<std::int64_t>(getObjectIdRef().version));
  statement->Set(2, static_cast<std::int16_t>(PROP_ID(kAttachDataBin)));
  statement->Set(3, static_cast<std::int16_t>(PROP_ID(kAttachMethod)));
  statement->Execute();
  bool hasMethod = false;
  std::int32_t method = 0;
  bool hasData = false;
  while (statement->Fetch()) {
    const auto id = notNull<std::int16_t>(statement, "prop_id", function);
    const auto type = notNull<std::int16_t>(statement, "prop_type", function);
    // The columns are signed 16-bit; going through USHORT stops a negative id or type from
    // spreading sign bits over the tag. Id 0x3705 with type 0x0003 gives 0x37050003, the attach
    // method.
    const ULONG tag = (static_cast<ULONG>(static_cast<USHORT>(id)) << 16) | static_cast<USHORT>(type);
    if (tag == kAttachMethod) {
      method = static_cast<std::int32_t>(notNull<std::int64_t>(statement, "number", function));
      hasMethod = true;
    } else if (tag == kAttachDataBin) {
      hasData = true;
    }
  }
  commitTransaction(*transaction);
  // Without a stored method the answer is false, even when there is no data.
  return hasMethod && method == kAttachByValue && !hasData;
}

void AttachPropsObject::deleteAttachDataWithout(int keptKind) {
  constexpr const char* function = "AttachPropsObject::deleteAttachDataWithout";
  const HRESULT deleted =
      runWriteAttempts(TransactionKind::clientWrite, kFile, __LINE__, function, [&](DbTransaction& transaction) {
        // Inside the attempt because the body may run again in a new transaction, and each run
        // must make sure of a writable version before it deletes.
        ensureWritableObjectVersion(transaction, false);
        deleteAttachDataWithout(keptKind, transaction);
      });
  if (FAILED(deleted)) VESK_HERE(function).raise(deleted);
}

void AttachPropsObject::deleteAttachDataWithout(int keptKind, DbTransaction& transaction) {
  // A kind that is absent does not stop the removal of the others.
  if (keptKind != attachData::binary) deleteSingleStoredProp(kAttachDataBin, transaction);
  if (keptKind != attachData::storage && SUCCEEDED(deleteSingleStoredProp(kAttachStorageData, transaction)))
    storageKnown_ = false;
  if (keptKind != attachData::embeddedMessage)
    ownerAs<AttachEmbeddedMessage>("AttachPropsObject::deleteAttachEmbeddedMessage").dropEmbeddedMessage();
}

HRESULT AttachPropsObject::deleteAttachEmbeddedMessage(DbTransaction& transaction) {
  // At most one kind is removed, and the first one found ends the search.
  if (ownerAs<AttachEmbeddedMessage>("AttachPropsObject::deleteAttachEmbeddedMessage").dropEmbeddedMessage())
    return S_OK;
  const HRESULT binary = deleteSingleStoredProp(kAttachDataBin, transaction);
  // Only MAPI_E_NOT_FOUND moves on to the storage; success or another failure of the binary delete
  // is the final result.
  if (binary != MAPI_E_NOT_FOUND) return binary;
  const HRESULT storage = deleteSingleStoredProp(kAttachStorageData, transaction);
  if (SUCCEEDED(storage)) storageKnown_ = false;
  return storage;
}

const ULONG* AttachPropsObject::getObjectValuedTags() const {
  const ULONG* tags = TransactPropsObject::getObjectValuedTags();
  // The tag can be hidden only while it heads the list, since hiding it means returning a pointer
  // one element further on. A list that starts with another tag is returned whole.
  if (tags == nullptr || *tags != kAttachDataObj) return tags;
  // Whether there is data to list takes reads of the owner and the database; the
  // answer about the storage is kept, as the property set is.
  auto& self = const_cast<AttachPropsObject&>(*this);
  if (!self.hasEmbeddedMessage() && !self.hasAttachStorage()) return tags + 1;
  return tags;
}

HRESULT AttachPropsObject::readParentId(Guid& out, DbTransaction&) {
  // Taken from the id already held by the object, so the transaction is not needed.
  out = getParentIdRef();
  return S_OK;
}

HRESULT AttachPropsObject::beforeSaveChanges(ULONG saveFlags) {
  constexpr const char* function = "AttachPropsObject::beforeSaveChanges";
  try {
    // Must come before the data check: a stream still open may hold the very data whose absence
    // would lead to an empty value being written.
    const HRESULT streams = TransactPropsObject::beforeSaveChanges(saveFlags);
    // Raised rather than returned, so that it goes through handleException below like other
    // failures.
    if (FAILED(streams)) raiseHResult(streams, kFile, __LINE__, function);
    // Held over both the check and the write, so that users of the same lock cannot add data
    // between them.
    const CLockGuard guard(getObjectLock());
    if (isByValueWithoutData()) {
      // Value-initialized, so the binary has a count of 0 and a null pointer: present, but zero
      // bytes long.
      SPropValue empty{};
      empty.ulPropTag = kAttachDataBin;
      const HRESULT written =
          runWriteAttempts(TransactionKind::clientWrite, kFile, __LINE__, function, [&](DbTransaction& transaction) {
            ensureWritableObjectVersion(transaction, false);
            std::vector<PropProblem> problems;
            const HRESULT stored = setPropsOne(transaction, &empty, 0, problems);
            // Raising inside the attempt lets runWriteAttempts see the failure instead of taking
            // the attempt as done.
            if (FAILED(stored)) raiseHResult(stored, kFile, __LINE__, function);
          });
      if (FAILED(written)) return written;
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

void AttachPropsObject::onAttachStorageCreated() {
  // Runs before the cache is set: if it raises, the cached answer is not changed. Keeping the
  // storage kind also means that this call does not reset storageKnown_.
  deleteAttachDataWithout(attachData::storage);
  storageKnown_ = true;
  hasStorage_ = true;
}
