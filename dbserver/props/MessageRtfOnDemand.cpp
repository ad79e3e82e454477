// The RTF body of MessagePropsObject made from the HTML body: before a read of
// PR_RTF_COMPRESSED of a saved message that has only an HTML body (for the mail clients
// that need it), and when a client writes the property definition stream of a message
// that has an HTML body. The body computed for a read is stored as part of the saved
// message without marking it changed for the synchronizator when it had no pending
// changes, and the message is queued for indexing again.

#include <algorithm>
#include <exception>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "comsupport/HResultOf.h"
#include "comsupport/IDbMapiProps.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/VeskStreamWrapper.h"
#include "config/ClientDetector/OutlookVersionInfo.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/FTSIndexingTask.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/MessagePropsObject.h"
#include "dbserver/props/PropsObjectIndexSource.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "MessagePropsObject";

// A property tag holds the id in its upper 16 bits and the type in its lower 16: 0x10090102 is id
// 0x1009 of type 0x0102 (PT_BINARY), 0x3FDE0003 is id 0x3FDE of type 0x0003 (PT_LONG).
constexpr ULONG kRtfCompressed = 0x10090102;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kInternetCpid = 0x3FDE0003;
constexpr ULONG kOutboxEntryId = 0x35E20102;

constexpr ULONG kAdaptiveStream = 2;

void logAt(const boost::shared_ptr<ILogger>& logger, int severity, int line, const char* function,
           const std::wstring& text, HRESULT hr = S_OK) {
  if (logger && logger->isEnabled(severity, logFacility::database))
    logger->log(severity, logFacility::database, kFile, line, function, text, hr);
}

// Lets a caller skip building a text that nobody will read: logAt checks the level as well, but
// only after its arguments have been formatted.
bool debugOn(const boost::shared_ptr<ILogger>& logger) {
  return logger && logger->isEnabled(logSeverity::debug, logFacility::database);
}

std::wstring whatOf(const std::exception& error) { return utf::utf8ToWide(error.what()); }

// A read-only message takes the write of the computed body; only for the scope.
class ReadOnlyWriteScope {
 public:
  explicit ReadOnlyWriteScope(TransactPropsObject& object) : object_(object) {
    object_.setWriteToReadOnlyAllowed(true);
  }
  // The permission is set to false, not back to its earlier value, so these scopes must not be
  // nested: the end of an inner one would withdraw it from the outer one.
  ~ReadOnlyWriteScope() { object_.setWriteToReadOnlyAllowed(false); }
  ReadOnlyWriteScope(const ReadOnlyWriteScope&) = delete;
  ReadOnlyWriteScope& operator=(const ReadOnlyWriteScope&) = delete;

 private:
  TransactPropsObject& object_;
};

}  // namespace

// The body is an extra to the read, so a std::exception ends here as a logged error and the read
// goes on with the properties that are stored.
void MessagePropsObject::prepareForGetProps(const SPropTagArray* tags, _SPropValueArray**) {
  try {
    addRTFStreamIfNeeded(tags);
  } catch (const std::exception& error) {
    logAt(getLogger(), logSeverity::error, __LINE__, "MessagePropsObject::prepareForGetProps",
          safeFormat(L"Exception occurred during adding the RTF PR_RTF_COMPRESSED property: %1%", whatOf(error)),
          DbUtilities::exceptionToHResult(error));
  }
}

// The checks run from cheap to costly: object type, state and requested tags are looked at in
// memory before the parent folder, the mail client version and the stored property set are read.
bool MessagePropsObject::shouldAddRTFStream(const SPropTagArray* tags) {
  constexpr const char* function = "MessagePropsObject::shouldAddRTFStream";
  const auto& logger = getLogger();
  const int type = getObjectTypeCode();
  if (type != otMessage && type != otAssociatedMessage) {
    if (debugOn(logger))
      logAt(logger, logSeverity::debug, __LINE__, function,
            safeFormat("shouldAddRTFStream: Should not add RTF stream for objecttype %s. Exiting ",
                       std::string(objectTypeName(type))));
    return false;
  }
  const bool unsaved = isUnsaved();
  const bool fresh = isNew();
  // Adding the body ends in a save and markSaved, so an object with changes of its own is left
  // out: a mere read would otherwise save them.
  if (unsaved || fresh) {
    if (debugOn(logger))
      logAt(logger, logSeverity::debug, __LINE__, function,
            safeFormat("shouldAddRTFStream: Is unsaved %d Is New %d Is in outbox %d . Exiting ", int{unsaved},
                       int{fresh}, 0));
    return false;
  }
  // A null tag list asks for all properties and so passes this check; an empty list (cValues 0)
  // makes end equal to the start, nothing is found and the answer is false.
  if (tags != nullptr) {
    logAt(logger, logSeverity::debug, __LINE__, function, L"shouldAddRTFStream: Tags are present");
    const ULONG* end = tags->aulPropTag + tags->cValues;
    if (std::find(tags->aulPropTag, end, kRtfCompressed) == end) {
      logAt(logger, logSeverity::debug, __LINE__, function,
            L"shouldAddRTFStream: PR_RTF_COMPRESSED not requested. Exiting ");
      return false;
    }
  }
  // The parent folder is read only for the reads that may need the body: not for every
  // read of the message.
  if (isParentOutbox()) {
    logAt(logger, logSeverity::debug, __LINE__, function,
          L"shouldAddRTFStream: Is unsaved 0 Is New 0 Is in outbox 1 . Exiting ");
    return false;
  }
  const OutlookVersionInfo client;
  if (!client.shouldHandleHtmlViewImpact()) {
    if (debugOn(logger))
      logAt(logger, logSeverity::debug, __LINE__, function,
            safeFormat("shouldAddRTFStream: HTML view need not be handled. outlook release number %d ",
                       client.getBuild()));
    return false;
  }
  PropTagSet stored;
  const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
  ensureObjectExists(*transaction);
  const HRESULT listed = getStoredPropSet(stored, storedSubset::all, *transaction);
  if (FAILED(listed)) raiseHResult(listed, kFile, __LINE__, function);
  commitTransaction(*transaction);
  // Keeps an existing body from being replaced, and ends the work for later reads once a computed
  // body has been stored.
  if (stored.contains(kRtfCompressed)) {
    logAt(logger, logSeverity::debug, __LINE__, function,
          L"shouldAddRTFStream: PR_RTF_COMPRESSED is arleady present. Exiting ");
    return false;
  }
  if (!stored.contains(kHtml)) {
    logAt(logger, logSeverity::debug, __LINE__, function, L"shouldAddRTFStream: PR_HTML is not present. Exiting ");
    return false;
  }
  logAt(logger, logSeverity::debug, __LINE__, function, L"shouldAddRTFStream: PR_RTF_COMPRESSED Needs to be computed ");
  return true;
}

// Leaves its result in outboxId_, which is looked up until it is found once and then kept. Each
// failure is only logged and leaves the id unset, so the next call tries again.
void MessagePropsObject::getParentOutboxId() {
  constexpr const char* function = "MessagePropsObject::getParentOutboxId";
  if (outboxId_.isSet()) return;
  const auto& logger = getLogger();
  GUID storeId{};
  HRESULT hr = getStoreId(&storeId);
  if (FAILED(hr)) {
    logAt(logger, logSeverity::debug, __LINE__, function,
          safeFormat("getParentOutboxId: Failed to get store id. Error  %08x ", static_cast<ULONG>(hr)), hr);
    return;
  }
  ComPtr<IDbMapiProps> store;
  hr = connectionServices(function)->openObject(storeId, storeId, 0, store.put());
  if (FAILED(hr)) {
    logAt(logger, logSeverity::debug, __LINE__, function,
          safeFormat("getParentOutboxId: Failed to open store id %s. Error  %08x ", Guid(storeId).toString(),
                     static_cast<ULONG>(hr)),
          hr);
    return;
  }
  Guid outbox;
  // The id goes through a local so that outboxId_ becomes set only after a successful read.
  if (getEntryIdPropertyValue(kOutboxEntryId, store.get(), outbox)) outboxId_ = outbox;
}

// An outbox that cannot be found counts as "not in the outbox", while a failure to get the parent
// id is raised. Without a bound connection no lookup is made and only an id found earlier can
// match.
bool MessagePropsObject::isParentOutbox() {
  constexpr const char* function = "MessagePropsObject::isParentOutbox";
  if (getBoundConnection() != nullptr) getParentOutboxId();
  GUID parent{};
  const HRESULT hr = getParentId(&parent);
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
  if (debugOn(getLogger()))
    logAt(getLogger(), logSeverity::debug, __LINE__, function,
          safeFormat("isParentOutbox: Parent id %s. outbox id %s ", Guid(parent).toString(), outboxId_.toString()));
  return outboxId_.isSet() && Guid(parent) == outboxId_;
}

// Returns true only when `out` has been written. A missing, empty or malformed value gives false
// with a log entry; a null object is the caller's error and raises E_INVALIDARG.
bool MessagePropsObject::getEntryIdPropertyValue(ULONG tag, IDbMapiProps* object, Guid& out) {
  constexpr const char* function = "MessagePropsObject::getEntryIdPropertyValue";
  if (object == nullptr) raiseHResult(E_INVALIDARG, kFile, __LINE__, function);
  const auto& logger = getLogger();
  // Laid out like an SPropTagArray, the count first and the tags after it, so {1, tag} asks for
  // one property.
  ULONG tags[] = {1, tag};
  MapiArrayHolder<_SPropValueArray> values(MapiAlloc::taskMemoryFunctions().freeBuffer);
  const HRESULT hr = object->getProps(reinterpret_cast<SPropTagArray*>(tags), values.out());
  const ULONG count = values ? values->count : 0;
  if (FAILED(hr) || count != 1) {
    logAt(logger, logSeverity::debug, __LINE__, function,
          safeFormat("getEntryIdPropertyValue: Failed to get Property id %08x Error is %08x, property count %d", tag,
                     static_cast<ULONG>(hr), count),
          hr);
    return false;
  }
  const SPropValue& value = values->props[0];
  // A property that cannot be read comes back with its type replaced by PT_ERROR, for example
  // 0x35E2000A for 0x35E20102. The union then holds err and not bin, so bin may be looked at only
  // when the whole tag matches.
  const ULONG bytes = value.ulPropTag == tag ? value.Value.bin.cb : 0;
  if (bytes != 0 && value.Value.bin.lpb != nullptr) {
    // An entry id that cannot be parsed is treated like a missing value.
    try {
      out = Guid(EntryId(value.Value.bin).getObjectGuid());
      if (debugOn(logger))
        logAt(logger, logSeverity::debug, __LINE__, function,
              safeFormat("getEntryIdPropertyValue: Property id %08x value is %s", tag, out.toString()));
      return true;
    } catch (const HResultException& error) {
      logAt(logger, logSeverity::debug, __LINE__, function,
            safeFormat(L"getEntryIdPropertyValue: Invalid entry id in property %1%: %2%", tag, whatOf(error)),
            error.getHResult());
      return false;
    }
  }
  logAt(logger, logSeverity::debug, __LINE__, function,
        safeFormat("getEntryIdPropertyValue: Failed to get Property id %08x Error is %08x, byte count %d", tag,
                   static_cast<ULONG>(value.ulPropTag == tag ? S_OK : value.Value.err), bytes));
  return false;
}

// Two results: `out` receives the converted body, and the return value is the code page to store
// as the corrected PR_INTERNET_CPID, or 0 when it needs no correction. A return of 0 therefore
// says nothing about whether a body was made; callers test the stream.
UINT MessagePropsObject::computeRtfBody(DbTransaction& transaction, ComPtr<IStream>& out) {
  constexpr const char* function = "MessagePropsObject::computeRtfBody";
  // The request is taken and cleared first, so that one write of the definition stream leads to
  // one computation and not to another at each later call.
  const std::uint32_t requested = getBodyStates()[definitionStream];
  setBodyState(definitionStream, 0);
  // An RTF body changed on this object takes precedence over one made from the HTML.
  if (getBodyStates()[rtfBody] != 0) return 0;
  PropTagSet stored;
  const HRESULT listed = getStoredPropSet(stored, storedSubset::all, transaction);
  if (FAILED(listed)) raiseHResult(listed, kFile, __LINE__, function);
  if (stored.contains(kRtfCompressed)) return 0;
  if (!stored.contains(kHtml)) {
    // The request stays until the HTML body arrives.
    if (requested == propertyChange::written) setBodyState(definitionStream, propertyChange::written);
    return 0;
  }
  // An HResultException from here on means "no body" and not a failed call: it is logged, `out` is
  // emptied and 0 is returned. Other exceptions pass to the caller.
  try {
    ComPtr<IStream> html;
    bool registered = false;
    loadPropertyToStream(transaction, 0, 0, kHtml, 0, html.put(), false, &registered);
    // The system's ANSI code page stands in when the message has no usable PR_INTERNET_CPID.
    const auto ansi = static_cast<std::uint16_t>(GetACP());
    std::uint16_t codePage = ansi;
    MapiArrayHolder<_SPropValueArray> cpid(MapiAlloc::taskMemoryFunctions().freeBuffer);
    // The call can succeed and still bring an error value, hence the tag comparison. The cast
    // turns negative numbers into large ones, so -1 becomes 0xFFFFFFFF and is refused with
    // everything else that does not fit 16 bits; 65001 is accepted.
    if (SUCCEEDED(getChosenProps(1, &kInternetCpid, cpid.out(), transaction)) && cpid &&
        cpid->props[0].ulPropTag == kInternetCpid && static_cast<ULONG>(cpid->props[0].Value.l) <= 0xFFFF)
      codePage = static_cast<std::uint16_t>(cpid->props[0].Value.l);
    UINT corrected = 0;
    // The bytes count for more than the property: with 1252 stored and UTF-8 text found, both
    // codePage and corrected become 65001. When they agree, corrected stays 0 and the property is
    // left alone.
    const streamUtils::DetectedCodePage detected = streamUtils::detectTextCodePage(html.get(), codePage, ansi);
    if (detected.codePage != codePage) {
      if (debugOn(getLogger()))
        logAt(getLogger(), logSeverity::debug, __LINE__, function,
              safeFormat("computeRtfBody : HTML bytes contradict PR_INTERNET_CPID %u, using code page %u", codePage,
                         detected.codePage));
      codePage = detected.codePage;
      corrected = codePage;
    }
    if (getBodyConversion() == nullptr) VESK_HERE(function).raise(E_NOTIMPL, L"No body conversion is installed");
    ComPtr<IStream> rtf;
    checkHResult(createWrappedStream(kAdaptiveStream, rtf.put(), 0, false, false, false), VESK_HERE(function));
    getBodyConversion()->htmlToCompressedRtf(html.get(), rtf.get(), codePage, false, getLogger());
    // Handed over only after the conversion has finished, so a conversion that breaks off does not
    // pass on half a body.
    out = std::move(rtf);
    return corrected;
  } catch (const HResultException& error) {
    logAt(getLogger(), logSeverity::debug, __LINE__, function,
          safeFormat(L"Failed to compute RTF body: %1%", whatOf(error)), error.getHResult());
    out = ComPtr<IStream>();
    return 0;
  }
}

// Brings the stored PR_INTERNET_CPID into line with the HTML bytes and with the code page the RTF
// body was converted from.
void MessagePropsObject::storeCorrectedCodePage(DbTransaction& transaction, UINT codePage) {
  SPropValue value{};
  value.ulPropTag = kInternetCpid;
  value.Value.l = static_cast<LONG>(codePage);
  storeValue(value, transaction, "MessagePropsObject::storeCorrectedCodePage");
}

// The variant for writes stores the body in the caller's transaction and leaves saving to the
// caller. An HResultException is logged and not passed on, so the client's own write does not fail
// because of it.
void MessagePropsObject::computeRtfBody(DbTransaction& transaction) {
  try {
    ComPtr<IStream> rtf;
    const UINT codePage = computeRtfBody(transaction, rtf);
    if (!rtf) return;
    // The conversion has written the stream, so its position has to go back to the start before it
    // is read for storing.
    streamUtils::rewind(rtf.get());
    storeSingleStreamProp(kRtfCompressed, rtf.get(), transaction);
    if (codePage != 0) storeCorrectedCodePage(transaction, codePage);
  } catch (const HResultException& error) {
    logAt(getLogger(), logSeverity::debug, __LINE__, "MessagePropsObject::computeRtfBody",
          safeFormat(L"Failed to store RTF body: %1%", whatOf(error)), error.getHResult());
  }
}

bool MessagePropsObject::hasPendingChanges(DbTransaction& transaction) {
  const SqlClient::IStatementPtr row = sqlClientUtils::bindAndExecute(
      transaction.prepare(
          "select is_new, has_moved, props_changed, nested_changed from object where object_version = ?"),
      getObjectIdRef().version);
  // Without a row the state is unknown and counts as pending, which keeps the change marks as they
  // are.
  if (!row->Fetch()) return true;
  std::string isNewMark;
  std::string nestedMark;
  std::int64_t hasMoved = 0;
  std::int64_t propsChanged = 0;
  // A true result from Get means that no value was obtained; the column then counts as not set.
  if (row->Get("is_new", isNewMark)) isNewMark.clear();
  if (row->Get("has_moved", hasMoved)) hasMoved = 0;
  if (row->Get("props_changed", propsChanged)) propsChanged = 0;
  if (row->Get("nested_changed", nestedMark)) nestedMark.clear();
  while (row->Fetch()) {
  }
  // Two columns are text marks with "T" for yes, the other two are numbers where anything but 0
  // counts: has_moved 0 with props_changed 3 is pending.
  return isNewMark == "T" || hasMoved != 0 || propsChanged != 0 || nestedMark == "T";
}

// Works in two steps: the body is converted in a read transaction and then stored in a separate
// write transaction. A repeated write attempt reuses the finished stream and does not convert
// again.
void MessagePropsObject::addRTFStreamIfNeeded(const SPropTagArray* tags) {
  constexpr const char* function = "MessagePropsObject::addRTFStreamIfNeeded";
  if (!shouldAddRTFStream(tags)) return;
  const auto& logger = getLogger();
  logAt(logger, logSeverity::debug, __LINE__, function, L"addRTFStreamIfNeeded: PR_RTF_COMPRESSED will be added");

  ComPtr<IStream> rtf;
  UINT codePage = 0;
  runAttempts(TransactionKind::read, function,
              [&](DbTransaction& transaction) { codePage = computeRtfBody(transaction, rtf); });
  // Also the way out after a failed conversion: nothing has been stored, so the next read that
  // needs the body tries again.
  if (!rtf) {
    logAt(logger, logSeverity::debug, __LINE__, function, L"addRTFStreamIfNeeded: PR_RTF_COMPRESSED not computed");
    return;
  }

  DbNotificationList events;
  bool notMarkedChanged = false;
  runAttempts(TransactionKind::forcedWrite, function, [&](DbTransaction& transaction) {
    // The lambda can run more than once, so whatever an earlier attempt collected is dropped at
    // its start.
    events = DbNotificationList();
    notMarkedChanged = false;
    const ReadOnlyWriteScope allowed(*this);
    // Has to be asked before the object is made writable and the body stored, because afterwards
    // this method's own change would look like a pending one.
    const bool pending = hasPendingChanges(transaction);
    ensureWritableObjectVersion(transaction, false);
    // Needed in each attempt, as an earlier one may have read the stream to its end.
    streamUtils::rewind(rtf.get());
    storeSingleStreamProp(kRtfCompressed, rtf.get(), transaction);
    if (codePage != 0) storeCorrectedCodePage(transaction, codePage);
    saveMessageToDatabase(false, transaction, events);
    if (!pending) {
      // Read after the save, in the same transaction, so that the value given to the procedure is
      // the one the save left behind.
      const SqlClient::IStatementPtr row = sqlClientUtils::bindAndExecute(
          transaction.prepare("select props_changed from object where object_version = ?"), getObjectIdRef().version);
      std::int64_t propsChanged = 0;
      if (!row->Fetch() || row->Get("props_changed", propsChanged)) propsChanged = 0;
      while (row->Fetch()) {
      }
      std::int32_t errorCode = 0;
      transaction.dbProc_process_changed_flags(getObjectIdRef().id, getObjectIdRef().version,
                                               static_cast<_ObjectType>(getObjectTypeCode()), 0,
                                               static_cast<std::int32_t>(propsChanged), errorCode);
      // With any other error code the message counts as changed, and the events below go out
      // unaltered.
      notMarkedChanged = errorCode == 0;
    }
  });
  // Reached only when the write attempts have succeeded; an exception from them skips this, the
  // indexing and the notifications.
  markSaved();

  const VersionedId& id = getObjectIdRef();
  if (notMarkedChanged) {
    // The events are still sent, but no longer as those of a changed message: subscribers to the
    // store hear of it while subscribers to message changes do not.
    events.markNotChanged();
    if (debugOn(logger))
      logAt(logger, logSeverity::debug, __LINE__, function,
            safeFormat("addRTFStreamIfNeeded: PR_RTF_COMPRESSED stored in message %s,%u without marking it changed",
                       id.id.toString(), id.version));
  }
  // Without an indexing queue this step is left out and the notifications are still sent.
  if (const boost::shared_ptr<FTSIndexingService> queue = getIndexingQueue()) {
    PropsObjectIndexSource source(*this);
    queue->addTask(FTSIndexingTask::createUpdate(getNamespaceId(), source, getSavedObjectVersion(), false, logger));
  }
  // Sent last, so that listeners do not hear of a body whose write attempt failed.
  sendNotifications(events);
}
