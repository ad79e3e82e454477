// The property streams of every kind of property object: long text and binary
// properties opened as streams that write their whole content back when committed, and
// the store of one property from a caller's stream.

#include <string>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/CommitOnReleaseStreamWrapper.h"
#include "comsupport/HResultOf.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/StreamConvertor.h"
#include "comsupport/StreamManager.h"
#include "comsupport/VeskStreamWrapper.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/BasePropsObject.h"
#include "dbserver/props/PropertyStreamCb.h"
#include "dbserver/props/StoreProps.h"
#include "dbserver/props/StreamUtils.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/Factories.h"

namespace {

constexpr const char* kFile = "PropertyStreams";

// Takes the type alone, so the tag goes through PROP_TYPE first: a whole tag such as 0x6702001F
// would match nothing.
bool isStreamType(ULONG type) noexcept { return type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY; }

// Whether the stream is opened for writing straight into the object.
bool isDirectWrite(int create, int modify, ULONG interfaceOptions) noexcept {
  // STGM_TRANSACTED wins over create and modify: such a stream is writable, yet not a direct
  // write.
  return (create != 0 || modify != 0) && (interfaceOptions & STGM_TRANSACTED) == 0;
}

ComPtr<IStream> newAdaptiveStream(bool commitOnRelease, const char* function) {
  ComPtr<IStream> stream;
  checkHResult(StreamUtils::createAdaptiveStream(false, commitOnRelease, stream.put()), VESK_HERE(function));
  return stream;
}

}  // namespace

// Loads the content inside one read transaction, then ties the stream to the object and hands it
// out. Every refusal and failure in the try block is an exception, which handleException turns
// into the returned HRESULT, so the debug log below sees the final result in both cases.
HRESULT BasePropsObject::openProperty(ULONG tag, const GUID& iid, ULONG interfaceOptions, int create, int modify,
                                      IUnknown** out) {
  constexpr const char* function = "BasePropsObject::openProperty";
  HRESULT result = S_OK;
  try {
    if (out == nullptr) raiseHResult(E_POINTER, kFile, __LINE__, function);
    *out = nullptr;
    const auto refuse = VESK_HERE_SEVERITY(function, logSeverity::warning);
    // Creating implies writing: create=1 with modify=0 is refused, while create=0 with modify=1
    // opens an existing value for change.
    if (create != 0 && modify == 0) refuse.raise(E_INVALIDARG);
    if (modify != 0 && readOnly_) refuse.raise(E_ACCESSDENIED, L"Attempt to write to read-only object");
    if (iid != IID_IStream) refuse.raiseFormatted(E_NOINTERFACE, "Interface %s not supported", Guid(iid).toString());

    // Takes the ID without the type, so 0x6702001F and 0x6702001E are both prepared as property
    // 0x6702.
    prepareStreamAccess(static_cast<USHORT>(PROP_ID(tag)), isDirectWrite(create, modify, interfaceOptions));
    const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
    ComPtr<IStream> stream;
    bool registered = false;
    loadPropertyToStream(*transaction, create, modify, tag, interfaceOptions, stream.put(), true, &registered);
    commitTransaction(*transaction);
    // Must follow the load, which ends with a commit of its own: a listener present by then would
    // write the value just read back into the database.
    bindStreamToObject(stream.get(), modify != 0, tag);
    ComPtr<IStream> handed = stream;
    // A registered stream came back bare and gets its wrapper here, the kind that commits when the
    // client lets go. The others already carry the one from createStreamWrapper.
    if (registered) {
      handed.reset();
      checkHResult(CommitOnReleaseStreamWrapper::createWrapper(stream.get(), handed.put()), VESK_HERE(function));
    }
    // The last step that can fail, so after any earlier failure the caller still finds null in
    // out.
    checkHResult(handed->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out)), VESK_HERE(function));
  } catch (const std::exception& error) {
    result = DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
  const auto& logger = getLogger();
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
    logger->log(logSeverity::debug, logFacility::database, kFile, __LINE__, function,
                safeFormat("openProperty(%s %s) in %s %s,%u: tag=%08x", create != 0 ? "create" : "",
                           modify != 0 ? "modify" : "", objectTypeName(typeCode_), myObjectId_.id.toString(),
                           myObjectId_.version, tag),
                result);
  }
  return result;
}

// Fills a new stream with the property's content, or with nothing when create is set, and raises
// on failure. bare asks for the stream without a wrapper and counts for a registered stream alone;
// registered, which may be null, tells the caller which case it was.
void BasePropsObject::loadPropertyToStream(DbTransaction& transaction, int create, int modify, ULONG tag,
                                           ULONG interfaceOptions, IStream** out, bool bare, bool* registered) {
  constexpr const char* function = "BasePropsObject::loadPropertyToStream";
  if (out == nullptr) raiseHResult(E_INVALIDARG, kFile, __LINE__, function);
  if (!isStreamType(PROP_TYPE(tag)))
    VESK_HERE(function).raiseFormatted(E_NOINTERFACE, "Type of property %08x not supported", tag);
  ensureObjectExists(transaction);

  // Only the object's own streams commit when their last reference goes: the others are
  // written back by an explicit commit alone.
  const bool shouldRegister = isDirectWrite(create, modify, interfaceOptions) && isTransacted();
  ComPtr<IStream> stream;
  if (create != 0) {
    stream = newAdaptiveStream(shouldRegister, function);
    // The empty write marks the new content changed, so that the first commit stores it.
    const char nothing = 0;
    checkHResult(stream->Write(&nothing, 0, nullptr), VESK_HERE(function));
  } else {
    // The cache answers first. Only a false from it leads to the database; a property the cache
    // knows to be absent raises there and ends the load.
    if (!readStreamContentFromCache(transaction, tag, shouldRegister, stream.put()))
      readStreamContentFromDatabase(transaction, tag, shouldRegister, stream.put());
    // Before any listener is registered: the loaded content counts as unchanged.
    checkHResult(stream->Commit(STGC_DEFAULT), VESK_HERE(function));
  }
  // Registered under the ID alone, so the text forms of one property share a place.
  if (shouldRegister) registerPropertyStream(static_cast<USHORT>(PROP_ID(tag)), stream.get());
  // With bare set but no registration, as for a stream opened with STGM_TRANSACTED, the wrapper is
  // still made here.
  if (bare && shouldRegister) {
    checkHResult(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(out)), VESK_HERE(function));
  } else {
    checkHResult(createStreamWrapper(stream.get(), 0, out), VESK_HERE(function));
  }
  if (registered != nullptr) *registered = shouldRegister;
}

// False means that the cache gave no usable answer and the database must be asked; out is set only
// when the result is true.
bool BasePropsObject::readStreamContentFromCache(DbTransaction& transaction, ULONG tag, bool commitOnRelease,
                                                 IStream** out) {
  constexpr const char* function = "BasePropsObject::readStreamContentFromCache";
  const boost::shared_ptr<DbCache::Storage>& storage = transaction.getStorage();
  if (!storage) return false;
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  void* root = nullptr;
  // This small block is the allocation parent passed to getPropertyValue. Its holder frees it on
  // each way out, the raise for a missing property included.
  InternalMapiAlloc::allocBuffer(&root, 1, nullptr, alloc);
  const MapiBufferHolder<void> parent(alloc.freeBuffer, root);
  PropTransferFormat value;
  storage->getPropertyValue(parent.get(), myObjectId_.version, tag, 0, false, value, transaction.isClientConnection());
  switch (value.state) {
    case PropTransferFormat::STATE_VALUE: {
      ComPtr<IStream> stream = newAdaptiveStream(commitOnRelease, function);
      // Any answer but S_OK, even another success code, drops the partly filled stream, and the
      // caller starts again with a new one from the database.
      if (value.writeToStream(PROP_TYPE(tag), stream.get(), true) != S_OK) return false;
      *out = stream.detach();
      return true;
    }
    case PropTransferFormat::STATE_NOT_FOUND:
      VESK_HERE_SEVERITY(function, logSeverity::warning)
          .raiseFormatted(MAPI_E_NOT_FOUND, "Property %08x not found on object %s [got reply from cache]", tag,
                          myObjectId_.id.toString());
    default: return false;
  }
}

// Reads the one row of this version and property, preferring the long column to the short one.
// Binary content goes out as stored; text is stored as UTF-8 and converted into a second stream of
// the form the tag asks for.
void BasePropsObject::readStreamContentFromDatabase(DbTransaction& transaction, ULONG tag, bool commitOnRelease,
                                                    IStream** out) {
  constexpr const char* function = "BasePropsObject::readStreamContentFromDatabase";
  static const std::string sql =
      "select string, long_string, binary, long_binary from property_by_version_view_proc(?) where prop_id = ?";
  const SqlClient::IStatementPtr statement = transaction.prepare(sql);
  statement->Set(1, static_cast<std::int64_t>(myObjectId_.version));
  // The column is a signed 16-bit number, so IDs from 0x8000 up are sent as negative: 0xAF1B
  // becomes -20709.
  statement->Set(2, static_cast<std::int16_t>(PROP_ID(tag)));
  statement->Execute();
  if (!statement->Fetch()) {
    VESK_HERE_SEVERITY(function, logSeverity::warning)
        .raiseFormatted(MAPI_E_NOT_FOUND, "Property %08x not found on object %s", tag, myObjectId_.id.toString());
  }
  const ULONG type = PROP_TYPE(tag);
  const char* longColumn = nullptr;
  const char* shortColumn = nullptr;
  if (type == PT_STRING8 || type == PT_UNICODE) {
    longColumn = "long_string";
    shortColumn = "string";
  } else if (type == PT_BINARY) {
    longColumn = "long_binary";
    shortColumn = "binary";
  } else {
    VESK_HERE(function).raiseFormatted(E_NOINTERFACE, "Unsupported type on tag=%08x", tag);
  }
  SqlClient::IBlobPtr blob =
      SqlClient::BlobFactory(transaction.getConnection()->getAttachment(), transaction.getTransaction());
  std::string bytes;
  // Get returns true for a null column. The short column is therefore read only when the long one
  // is null, and the error needs both to be null.
  const bool longIsNull = statement->Get(longColumn, blob);
  if (longIsNull && statement->Get(shortColumn, bytes)) {
    VESK_HERE(function).raiseFormatted(MAPI_E_NOT_FOUND, "oid=%s, tag=%08x: both %s and %s are null",
                                       myObjectId_.id.toString(), tag, std::string(longColumn),
                                       std::string(shortColumn));
  }
  // Checks that the row was the only one. It has to come after both Get calls, since Fetch moves
  // on from the current row.
  if (statement->Fetch()) {
    VESK_HERE(function).raiseFormatted(MAPI_E_CORRUPT_STORE,
                                       "Inconsistence in database: property %08x found twice on object %s", tag,
                                       myObjectId_.id.toString());
  }

  ComPtr<IStream> content = newAdaptiveStream(commitOnRelease, function);
  if (!longIsNull) {
    blob->Open();
    StreamUtils::blobToStream(blob, content.get());
    blob->Close();
  } else if (!bytes.empty()) {
    // A short value that is empty but not null skips this write and gives an empty stream, not
    // MAPI_E_NOT_FOUND.
    checkHResult(content->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), VESK_HERE(function));
  }
  // Writing left the position at the end; without the rewind the conversion, or the reader of a
  // binary value, would find nothing.
  StreamUtils::rewindStream(content.get());
  if (type == PT_BINARY) {
    *out = content.detach();
    return;
  }
  // From here content is only the source of the conversion. No listener is registered on it, so
  // letting it go at return stores nothing, whatever commitOnRelease says.
  ComPtr<IStream> text = newAdaptiveStream(commitOnRelease, function);
  // For example, a stored C3 A9 becomes the two bytes E9 00 for PT_UNICODE, or the single byte E9
  // for PT_STRING8 in a Western code page.
  if (type == PT_UNICODE) {
    getStreamConvertor()->utf8ToUnicode(content.get(), text.get());
  } else {
    getStreamConvertor()->utf8ToAnsi(content.get(), text.get());
  }
  StreamUtils::rewindStream(text.get());
  *out = text.detach();
}

// Reaches the storage behind the stream through IStreamManager and sets the access and the
// listener there, so they hold for the storage and not just for this stream object.
void BasePropsObject::bindStreamToObject(IStream* stream, bool modify, ULONG tag) {
  constexpr const char* function = "BasePropsObject::bindStreamToObject";
  if (stream == nullptr) raiseHResult(E_INVALIDARG, kFile, __LINE__, function);
  ComPtr<IStreamManager> manager;
  checkHResult(stream->QueryInterface(IID_IStreamManager, manager.putVoid()), VESK_HERE(function));
  ComPtr<IStreamData> data;
  checkHResult(manager->getStreamData(data.put()), VESK_HERE(function));
  // Adds the read-only flag to those already set. The listener below is registered even so; as
  // nothing can change the content, a commit finds nothing to write back.
  if (!modify) {
    DWORD flags = 0;
    checkHResult(data->getFlags(&flags), VESK_HERE(function));
    checkHResult(data->setFlags(flags | STREAM_DATA_READONLY, nullptr), VESK_HERE(function));
  }
  ComPtr<IStreamDataCallbacks> listener;
  // shared_from_this needs the object to be owned by a shared_ptr already. The listener keeps that
  // share, so the object stays until the storage lets the listener go.
  PropertyStreamCb::create(tag, shared_from_this(), listener.put());
  LONG cookie = 0;
  // The cookie is dropped here: the listener is meant to stay for the storage's whole life and is
  // not unregistered.
  checkHResult(data->registerCallback(listener.get(), &cookie), VESK_HERE(function));
}

// The end of each write-back, also called directly with a caller's stream. The whole content
// replaces the property in one write transaction, and the result is what the client's Commit
// reports.
HRESULT BasePropsObject::setStreamProp(ULONG tag, IStream* stream) {
  constexpr const char* function = "BasePropsObject::setStreamProp";
  // Commits come on the thread of the stream's client, outside the COM object's calls.
  const CLockGuard guard(objectLock_);
  return runWriteAttempts(TransactionKind::clientWrite, kFile, __LINE__, function, [&](DbTransaction& transaction) {
    // Comes first because it may move the object to a new version, as it does for a committed
    // message; the store below reads myObjectId_.version and must see the new one.
    ensureWritableObjectVersion(transaction, false);
    storeSingleStreamProp(tag, stream, transaction);
    // Runs after the store and in the same transaction, so the other kinds of attachment data go
    // only together with the arrival of the new one.
    if (isAttachDataTag(tag)) deleteAttachDataWithout(0, transaction);
    onPropertyChanged(tag, propertyChange::written, transaction);
  });
}

// Raises a failed store instead of returning it, so that the later steps of setStreamProp are
// skipped and the attempt fails as a whole.
void BasePropsObject::storeSingleStreamProp(ULONG tag, IStream* stream, DbTransaction& transaction) {
  StoreProps writer(myObjectId_.version, &transaction, getLogger(), getErrorReporter());
  const HRESULT stored = writer.storeStreamProp(tag, stream);
  if (FAILED(stored)) raiseHResult(stored, kFile, __LINE__, "BasePropsObject::storeSingleStreamProp");
}
