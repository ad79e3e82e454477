/*
 * Handles the message properties that need more than a plain store, and keeps the values derived
 * from them in step: prefix and normalized subject, display strings, rights and flag bits. The
 * store and delete hooks work in the caller's transaction and turn exceptions into HRESULTs, while
 * onAttachmentChange, deleteMe and the recipient operations go through runAttempts, which opens,
 * commits and repeats transactions. The helpers that read and write stored values raise on
 * failure, so that an error unwinds to the hook's catch block or to the retry loop. Body states
 * are shared between onPropertyChanged and the transaction notifications, which must therefore
 * bracket each write attempt.
 */
#include "dbserver/props/MessageCommonPropsObject.h"

#include <list>
#include <mutex>

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/StrUtils.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/TextRepairs.h"
#include "dbserver/props/SubjectPrefix.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "MessageCommonPropsObject";

// A tag holds the property id in its high 16 bits and the type in its low 16: 0x0037001F is id
// 0x0037 as PT_UNICODE (0x001F). A handler that compares a whole tag therefore checks the type as
// well.
constexpr ULONG kSubjectW = 0x0037001F;
constexpr ULONG kSubjectPrefixW = 0x003D001F;
constexpr ULONG kNormalizedSubjectW = 0x0E1D001F;
constexpr ULONG kMessageFlags = 0x0E070003;
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kAccess = 0x0FF40003;
constexpr ULONG kMyRights = 0xAF0A0003;
constexpr ULONG kMessageSid = 0xAF000102;
constexpr ULONG kHasAttach = 0x0E1B000B;
constexpr ULONG kDisplayTo = 0x0E04001F;
constexpr ULONG kDisplayCc = 0x0E03001F;
constexpr ULONG kDisplayBcc = 0x0E02001F;

// The flags a new message takes from a client: read, unmodified, submit, unsent, from
// me, resend and both receipt requests (not has-attachment, not associated).
constexpr ULONG kNewMessageFlagsMask = 0x3AF;
// The one bit that storePropMessageFlags changes on a message that is no longer new.
constexpr ULONG kUnsentFlag = 0x8;
constexpr ULONG kHasAttachFlag = 0x10;

// The property ids the body states follow.
constexpr ULONG kBodyId = 0x1000;
constexpr ULONG kHtmlId = 0x1013;
constexpr ULONG kRtfId = 0x1009;
constexpr ULONG kRtfRelatedId = 0x6803;
constexpr ULONG kDefinitionStreamId = 0xAF34;

// The pair is kept under one mutex, so that a reader gets both pointers from the same
// installation.
struct InstalledSeams {
  std::mutex mutex;
  std::shared_ptr<IRecipientRows> recipients;  // guarded by mutex
  std::shared_ptr<IBodyConversion> bodies;     // guarded by mutex
};

// The static is built on the first call, which C++ makes thread-safe, so installing does not
// depend on the initialization order of other translation units.
InstalledSeams& installedSeams() {
  static InstalledSeams seams;
  return seams;
}

}  // namespace

// Affects message objects made afterwards. Existing ones hold their own shared pointers, which
// keep the former implementations alive. Null recipient rows make the recipient operations answer
// MAPI_E_NO_SUPPORT.
void installMessageSeams(std::shared_ptr<IRecipientRows> recipients, std::shared_ptr<IBodyConversion> bodies) {
  InstalledSeams& seams = installedSeams();
  std::lock_guard guard(seams.mutex);
  seams.recipients = std::move(recipients);
  seams.bodies = std::move(bodies);
}

MessageCommonPropsObject::MessageCommonPropsObject(const PropertySetTraits* traits, const CLock& lock)
    : TransactPropsObject(traits, lock) {
  InstalledSeams& seams = installedSeams();
  std::lock_guard guard(seams.mutex);
  recipientRows_ = seams.recipients;
  bodyConversion_ = seams.bodies;
}

MessageCommonPropsObject::~MessageCommonPropsObject() = default;

// ---- Write attempts

void MessageCommonPropsObject::tellTransactionCommitted() { TransactPropsObject::tellTransactionCommitted(); }

// Undoes what onPropertyChanged recorded during the failed attempt. With a plain body state of 0
// at the start and 1 after a write, the abort brings back 0, so that a body whose write was rolled
// back does not count as written.
void MessageCommonPropsObject::tellTransactionAborted() {
  bodyStates_ = bodySnapshot_;
  TransactPropsObject::tellTransactionAborted();
}

// Runs once per attempt. The abort of the attempt before has already restored the states, so a
// retry takes the same snapshot again.
void MessageCommonPropsObject::tellTransactionStarted() {
  bodySnapshot_ = bodyStates_;
  TransactPropsObject::tellTransactionStarted();
}

// The work may run several times, so whatever it changes outside the transaction has to bear
// repetition. The loop has no limit of its own: shouldRetry decides from the error and the attempt
// number, which starts at 0.
void MessageCommonPropsObject::runAttempts(TransactionKind kind, const char* function,
                                           const std::function<void(DbTransaction&)>& work) {
  for (unsigned attempt = 0;; ++attempt) {
    tellTransactionStarted();
    try {
      // Declared inside the try block, so that unwinding drops this reference before the catch
      // block reports the abort and a new attempt asks for a transaction.
      const boost::shared_ptr<DbTransaction> transaction = getTransaction(kind);
      work(*transaction);
      commitTransaction(*transaction);
      tellTransactionCommitted();
      return;
    } catch (const std::exception& error) {
      tellTransactionAborted();
      // With a cached write transaction the error is raised at once and shouldRetry is not asked:
      // this loop can repeat its own work, but not what was written through that transaction
      // earlier. The bare throw keeps the original exception type for the caller.
      if (hasCachedWriteTransaction() ||
          !DbUtilities::shouldRetry(getLogger(), getErrorReporter(), error, attempt, kFile, __LINE__, function))
        throw;
    }
  }
}

// ---- Reads and writes of the working version

MapiBufferHolder<SPropValue> MessageCommonPropsObject::readStoredValue(ULONG tag, DbTransaction& transaction,
                                                                       const char* function) {
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  // The holder must free with the same function set that allocates the value below.
  MapiBufferHolder<SPropValue> value(alloc.freeBuffer);
  InternalMapiAlloc::allocSProp(value.out(), 1, nullptr, alloc);
  ObjectReadInfo info;
  info.object = getObjectIdRef();
  info.objectType = static_cast<std::uint32_t>(getObjectTypeCode());
  info.store = getStoreIdRef();
  info.isClientConnection = isClientConnection();
  const HRESULT read = getSingleStoredProp(info, tag, *value.get(), value.get(), transaction, false);
  // A missing property is no failure here. It arrives as a PT_ERROR tag with the code in
  // Value.err, so callers must test the type first: reading lpszW instead would take the error
  // code for a pointer.
  if (FAILED(read)) raiseHResult(read, kFile, __LINE__, function);
  return value;
}

void MessageCommonPropsObject::storeValue(const SPropValue& value, DbTransaction& transaction, const char* function) {
  const HRESULT stored = storeProp(getObjectIdRef().version, &value, transaction, 2);
  if (FAILED(stored)) raiseHResult(stored, kFile, __LINE__, function);
}

// The tag must be a PT_UNICODE one, because the text is handed over as UTF-16. An empty text is
// stored as an empty string and does not delete the property.
void MessageCommonPropsObject::storeText(ULONG tag, const std::wstring& text, DbTransaction& transaction,
                                         const char* function) {
  std::u16string utf16 = utf::wideToUtf16(text);
  SPropValue value{};
  value.ulPropTag = tag;
  // The value only points into utf16, which must therefore live until storeValue returns.
  value.Value.lpszW = utf16.data();
  storeValue(value, transaction, function);
}

// The level is tested here, after the caller has built the text, so the cost of formatting is paid
// even when debug logging is off.
void MessageCommonPropsObject::logDebug(int line, const char* function, const std::wstring& text) {
  const auto& logger = getLogger();
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::database))
    logger->log(logSeverity::debug, logFacility::database, kFile, line, function, text, S_OK);
}

// Called from the hooks' catch blocks. The line it reports is its own, so the function name is
// what tells the hooks apart in the log.
HRESULT MessageCommonPropsObject::hookFailure(const std::exception& error, const char* function) {
  return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
}

// ---- Store and delete dispatch

HRESULT MessageCommonPropsObject::storeSpecialProp(const SPropValue* value, DbTransaction& transaction) {
  // Dispatch goes by id alone, so a property arrives here in whatever type the caller chose, and
  // the handlers check the type themselves.
  switch (PROP_ID(value->ulPropTag)) {
    case 0x0037: return storePropSubject(value, transaction);
    case 0x003D: return storePropSubjectPrefix(value, transaction);
    // Both are accepted without a write: setting them succeeds and changes nothing here.
    case 0x0070:  // PR_CONVERSATION_TOPIC
    case 0x300B:  // PR_SEARCH_KEY
      return S_OK;
    case 0x0E02:  // PR_DISPLAY_BCC
    case 0x0E03:  // PR_DISPLAY_CC
    case 0x0E04:  // PR_DISPLAY_TO
    case 0x0E08:  // PR_MESSAGE_SIZE
    case 0x0E17:  // PR_MSG_STATUS
    case 0x0E1B:  // PR_HASATTACH
    case 0xAF02:  // PR_NAMED_FLG_VERSION
    case 0xAF03:  // PR_NAMED_HDR_VERSION
    case 0xAF04:  // PR_NAMED_MSG_VERSION
    case 0xAF0A:  // PR_NAMED_MY_RIGHTS
    case 0xAF0E:  // PR_NAMED_MESSAGE_MOD_TIME
    case 0xAF0F:  // PSETID_Common, LID 0x8578
    case 0xAF19:  // PR_NAMED_CONVERSION_FAILURE
      // The other handlers catch their own exceptions; storeServerOwnedProp is wrapped here so
      // that this hook does not raise either.
      try {
        return storeServerOwnedProp(value, transaction);
      } catch (const std::exception& error) {
        return hookFailure(error, "MessageCommonPropsObject::storeServerOwnedProp");
      }
    case 0x0E06: return storePropMessageDeliveryTime(value, transaction);
    case 0x0E07: return storePropMessageFlags(value, transaction);
    case 0x0FF4: return storePropAccess(value, transaction);
    case 0xAF00: return storePropMessageSid(value, transaction);
    default: return MAPI_E_COMPUTED;
  }
}

HRESULT MessageCommonPropsObject::deleteSpecialProp(ULONG tag, DbTransaction& transaction) {
  // Fewer ids than in storeSpecialProp: message flags, access, the SID and the display strings can
  // reach a store handler, but deleting them ends in E_ACCESSDENIED.
  switch (PROP_ID(tag)) {
    case 0x0037: return deletePropSubject(transaction);
    case 0x003D: return deletePropSubjectPrefix(transaction);
    case 0x0E06: return deletePropMessageDeliveryTime(transaction);
    case 0xAF0A:  // PR_NAMED_MY_RIGHTS
    case 0xAF0F: try { return deleteServerOwnedProp(tag, transaction);
      } catch (const std::exception& error) {
        return hookFailure(error, "MessageCommonPropsObject::deleteServerOwnedProp");
      }
    default: return E_ACCESSDENIED;
  }
}

// Looks at the id and not the type, so the 8-bit and Unicode forms of the plain body count as one
// body. The last change wins.
void MessageCommonPropsObject::onPropertyChanged(ULONG tag, int change, DbTransaction&) {
  const auto state = static_cast<std::uint32_t>(change);
  switch (PROP_ID(tag)) {
    case kBodyId: bodyStates_[plainBody] = state; break;
    case kHtmlId: bodyStates_[htmlBody] = state; break;
    // An RTF change also sets the related state, but not the other way round. Writing RTF and then
    // deleting the related property leaves 1 and 2; in the opposite order the RTF write overwrites
    // the 2 and both end as 1.
    case kRtfId:
      bodyStates_[rtfBody] = state;
      bodyStates_[rtfRelated] = state;
      break;
    case kRtfRelatedId: bodyStates_[rtfRelated] = state; break;
    case kDefinitionStreamId: bodyStates_[definitionStream] = state; break;
    default: break;
  }
}

// ---- Subject

HRESULT MessageCommonPropsObject::storePropSubject(const SPropValue* value, DbTransaction& transaction) {
  constexpr const char* function = "MessageCommonPropsObject::storePropSubject";
  try {
    // Only the two text forms: any other type would be read as text.
    const ULONG type = PROP_TYPE(value->ulPropTag);
    // Stays empty when the value's pointer is null, which the split below then treats as an empty
    // subject.
    std::wstring subject;
    if (type == PT_STRING8) {
      if (value->Value.lpszA != nullptr) subject = strUtils::toWide(std::string(value->Value.lpszA));
    } else if (type == PT_UNICODE) {
      if (value->Value.lpszW != nullptr) subject = utf::utf16ToWide(value->Value.lpszW);
    } else {
      return MAPI_E_UNEXPECTED_TYPE;
    }
    // Line breaks are taken out before anything is stored, and the parts are derived from this
    // same text. If nothing changed, the caller's value is stored in its own type; otherwise the
    // cleaned text is stored as Unicode, even when it came as PT_STRING8.
    const std::wstring oneLine = subjectWithoutLineBreaks(subject);
    if (oneLine != subject)
      storeText(kSubjectW, oneLine, transaction, function);
    else
      storeValue(*value, transaction, function);
    processSubjectPrefix(nullptr, &oneLine, transaction);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, function);
  }
}

// Keeps the rule that prefix plus normalized subject gives the subject: "RE: Budget" with the
// prefix "RE: " leaves "Budget". Callers pass the part that has just changed: a new subject, a new
// prefix, or neither when the prefix is being deleted. Text taken from the store must already be
// up to date in this transaction.
void MessageCommonPropsObject::processSubjectPrefix(const std::string* prefix, const std::wstring* subject,
                                                    DbTransaction& transaction) {
  constexpr const char* function = "MessageCommonPropsObject::processSubjectPrefix";
  std::wstring text;
  if (subject != nullptr) {
    text = *subject;
  } else {
    const auto stored = readStoredValue(kSubjectW, transaction, function);
    if (PROP_TYPE(stored->ulPropTag) == PT_ERROR) {
      // Only a subject that is really absent may lead to the deletions below; any other error is
      // raised, so that a failed read does not remove the parts.
      if (stored->Value.err != MAPI_E_NOT_FOUND)
        raiseHResult(stored->Value.err, kFile, __LINE__, function, L"Unexpected error when retrieving PR_SUBJECT");
      // Without a subject there is nothing to split, so a prefix that storePropSubjectPrefix
      // stored a moment ago is removed again as well.
      deleteSingleStoredProp(kSubjectPrefixW, transaction);
      deleteSingleStoredProp(kNormalizedSubjectW, transaction);
      return;
    }
    if (stored->Value.lpszW != nullptr) text = utf::utf16ToWide(stored->Value.lpszW);
  }

  // Becomes false only when the stored prefix is kept, which saves writing the same value again.
  bool storePrefix = true;
  std::wstring found;
  bool known = false;
  if (prefix != nullptr) {
    const std::wstring given = utf::utf8ToWide(*prefix);
    // The comparison is exact, case included. Given "FW: " for the subject "RE: Budget", the given
    // prefix is dropped and the computed one is stored in its place.
    if (!given.empty() && text.starts_with(given)) {
      found = given;
      known = true;
    }
  } else if (subject != nullptr) {
    const auto stored = readStoredValue(kSubjectPrefixW, transaction, function);
    if (PROP_TYPE(stored->ulPropTag) == PT_ERROR) {
      if (stored->Value.err != MAPI_E_NOT_FOUND)
        raiseHResult(stored->Value.err, kFile, __LINE__, function,
                     L"Unexpected error when retrieving PR_SUBJECT_PREFIX");
    } else if (stored->Value.lpszW != nullptr) {
      const std::wstring kept = utf::utf16ToWide(stored->Value.lpszW);
      if (!kept.empty() && text.starts_with(kept)) {
        found = kept;
        known = true;
        storePrefix = false;
      }
    }
  }
  if (!known) found = computeSubjectPrefix(text);

  // The prefix must be a leading part of the text. The two branches above ensure this with
  // starts_with, and computeSubjectPrefix has to keep to it: substr raises when the prefix is
  // longer than the text.
  const std::wstring normalized = text.substr(found.size());
  if (storePrefix) storeText(kSubjectPrefixW, found, transaction, function);
  storeText(kNormalizedSubjectW, normalized, transaction, function);
}

HRESULT MessageCommonPropsObject::storePropSubjectPrefix(const SPropValue* value, DbTransaction& transaction) {
  constexpr const char* function = "MessageCommonPropsObject::storePropSubjectPrefix";
  try {
    std::string prefix;
    const ULONG type = PROP_TYPE(value->ulPropTag);
    if (type == PT_STRING8) {
      if (value->Value.lpszA != nullptr) prefix = ansiToUtf8(value->Value.lpszA);
    } else if (type == PT_UNICODE) {
      if (value->Value.lpszW != nullptr) prefix = utf::utf16ToUtf8(value->Value.lpszW);
    } else {
      return MAPI_E_UNEXPECTED_TYPE;
    }
    // This first write keeps the caller's form; processSubjectPrefix then overwrites it with the
    // prefix that fits the subject, or deletes it when there is no subject.
    const HRESULT stored = storeProp(getObjectIdRef().version, value, transaction, 2);
    // Any code but S_OK, other success codes included, goes back to the caller without touching
    // the normalized subject.
    if (stored != S_OK) return stored;
    processSubjectPrefix(&prefix, nullptr, transaction);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, function);
  }
}

// Deleting the prefix does not leave it absent: it is computed again from the stored subject and
// stored. It disappears only when the message has no subject.
HRESULT MessageCommonPropsObject::deletePropSubjectPrefix(DbTransaction& transaction) {
  try {
    processSubjectPrefix(nullptr, nullptr, transaction);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, "MessageCommonPropsObject::deletePropSubjectPrefix");
  }
}

// Both parts are derived from the subject and go with it; the HRESULT returned is that of the
// subject itself.
HRESULT MessageCommonPropsObject::deletePropSubject(DbTransaction& transaction) {
  try {
    deleteSingleStoredProp(kSubjectPrefixW, transaction);
    deleteSingleStoredProp(kNormalizedSubjectW, transaction);
    return deleteSingleStoredProp(kSubjectW, transaction);
  } catch (const std::exception& error) {
    return hookFailure(error, "MessageCommonPropsObject::deletePropSubject");
  }
}

// ---- Flags, delivery time, access, SID

HRESULT MessageCommonPropsObject::storePropMessageFlags(const SPropValue* value, DbTransaction& transaction) {
  try {
    if (value->ulPropTag != kMessageFlags) return MAPI_E_UNEXPECTED_TYPE;
    const auto flags = static_cast<ULONG>(value->Value.l);
    // A new message takes all the bits of the mask from any caller. Later a client is refused with
    // MAPI_E_COMPUTED, and a caller within the server can change the unsent bit alone.
    if (isNew()) {
      updateFlags(transaction, flags, kNewMessageFlagsMask);
    } else {
      if (isClientConnection()) return MAPI_E_COMPUTED;
      updateFlags(transaction, flags, kUnsentFlag);
    }
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, "MessageCommonPropsObject::storePropMessageFlags");
  }
}

void MessageCommonPropsObject::updateFlags(DbTransaction& transaction, ULONG value, ULONG mask) {
  constexpr const char* function = "MessageCommonPropsObject::updateFlags";
  const auto stored = readStoredValue(kMessageFlags, transaction, function);
  // Even MAPI_E_NOT_FOUND is raised here, unlike for the subject: taking missing flags as 0 would
  // make up values for the bits outside the mask.
  if (PROP_TYPE(stored->ulPropTag) == PT_ERROR)
    raiseHResult(stored->Value.err, kFile, __LINE__, function, L"Cannot retrieve PR_MESSAGE_FLAGS");
  if (stored->ulPropTag != kMessageFlags)
    VESK_HERE(function).raiseFormatted(MAPI_E_INVALID_TYPE, "Invalid tag returned instead of PR_MESSAGE_FLAGS: %08x",
                                       stored->ulPropTag);
  // Bits outside the mask keep their stored value. Stored 0x11 with value 0x8 and mask 0x8 gives
  // 0x11 | 0x8 = 0x19; value 0 with the same mask would leave 0x11.
  const ULONG flags = (static_cast<ULONG>(stored->Value.l) & ~mask) | (value & mask);
  SPropValue updated{};
  updated.ulPropTag = kMessageFlags;
  updated.Value.l = static_cast<LONG>(flags);
  storeValue(updated, transaction, function);
  logDebug(__LINE__, function,
           safeFormat("Flags set to %08x in message %s,%u", flags, getObjectIdRef().id.toString(),
                      getObjectIdRef().version));
}

HRESULT MessageCommonPropsObject::storePropMessageDeliveryTime(const SPropValue* value, DbTransaction& transaction) {
  try {
    if (value->ulPropTag != kDeliveryTime) return MAPI_E_UNEXPECTED_TYPE;
    // Joins the FILETIME halves into one 64-bit number: high 1 and low 2 give 0x100000002. The low
    // half is unsigned, so its top bit does not spread into the high half.
    const std::int64_t time = (static_cast<std::int64_t>(value->Value.ft.dwHighDateTime) << 32) |
                              static_cast<std::int64_t>(value->Value.ft.dwLowDateTime);
    transaction.setDeliveryTime(getObjectIdRef().version, time);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, "MessageCommonPropsObject::storePropMessageDeliveryTime");
  }
}

HRESULT MessageCommonPropsObject::deletePropMessageDeliveryTime(DbTransaction& transaction) {
  try {
    transaction.clearDeliveryTime(getObjectIdRef().version);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, "MessageCommonPropsObject::deletePropMessageDeliveryTime");
  }
}

HRESULT MessageCommonPropsObject::storePropAccess(const SPropValue* value, DbTransaction& transaction) {
  constexpr const char* function = "MessageCommonPropsObject::storePropAccess";
  try {
    if (value->ulPropTag != kAccess) return MAPI_E_UNEXPECTED_TYPE;
    if (isClientConnection()) return MAPI_E_COMPUTED;
    // What gets stored is the rights property, converted from the access bits; PR_ACCESS itself is
    // not written.
    SPropValue rights{};
    rights.ulPropTag = kMyRights;
    rights.Value.l = static_cast<LONG>(messageAccessToRights(static_cast<std::uint32_t>(value->Value.l)));
    storeValue(rights, transaction, function);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, function);
  }
}

HRESULT MessageCommonPropsObject::storePropMessageSid(const SPropValue* value, DbTransaction& transaction) {
  try {
    if (value->ulPropTag != kMessageSid) return MAPI_E_UNEXPECTED_TYPE;
    if (isClientConnection()) return MAPI_E_COMPUTED;
    const SBinary& bin = value->Value.bin;
    // The length is passed explicitly because a binary SID contains zero bytes, at which a plain C
    // string would end. A null pointer gives an empty string.
    const std::string sid = bin.lpb != nullptr ? std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb) : "";
    transaction.dbProc_create_sid_property(getObjectIdRef().version, sid);
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, "MessageCommonPropsObject::storePropMessageSid");
  }
}

// ---- Attachments, display strings, deletion

void MessageCommonPropsObject::onAttachmentChange(bool hasAttachments) {
  constexpr const char* function = "MessageCommonPropsObject::onAttachmentChange";
  runAttempts(TransactionKind::clientWrite, function, [&](DbTransaction& transaction) {
    // Comes before the writes, because they address the version that getObjectIdRef gives at that
    // moment.
    ensureWritableObjectVersion(transaction, false);
    // The flag bit and PR_HASATTACH change in one transaction, so that a failure between the two
    // writes cannot leave them in disagreement.
    updateFlags(transaction, hasAttachments ? kHasAttachFlag : 0, kHasAttachFlag);
    SPropValue flag{};
    flag.ulPropTag = kHasAttach;
    flag.Value.b = hasAttachments ? 1 : 0;
    storeValue(flag, transaction, function);
  });
}

void MessageCommonPropsObject::processDisplayAddresses(DbTransaction& transaction) {
  constexpr const char* function = "MessageCommonPropsObject::processDisplayAddresses";
  auto statement = transaction.prepare("select name, type from get_recipient_names(?)");
  sqlClientUtils::bindAndExecute(statement, getObjectIdRef().version);
  std::wstring lists[3];
  while (statement->Fetch()) {
    std::string name;
    std::int64_t type = 0;
    // Get answers true when the column has no value; such a row is left out.
    if (statement->Get("name", name) || statement->Get("type", type)) continue;
    // Guards the array index: MAPI_TO, MAPI_CC and MAPI_BCC are 1, 2 and 3 and map to lists 0, 1
    // and 2.
    if (type < MAPI_TO || type > MAPI_BCC) continue;
    std::wstring& list = lists[type - MAPI_TO];
    if (!list.empty()) list += L"; ";
    list += strUtils::utf8ToWide(name.data(), name.size());
  }
  // All three are stored even when empty, so that an old string does not outlast the last
  // recipient of its kind.
  storeText(kDisplayTo, lists[0], transaction, function);
  storeText(kDisplayCc, lists[1], transaction, function);
  storeText(kDisplayBcc, lists[2], transaction, function);
  // Cleared after the last write, so that an exception before this point leaves the mark set for
  // another pass.
  recipientsChanged_ = false;
}

HRESULT MessageCommonPropsObject::deleteMe() {
  constexpr const char* function = "MessageCommonPropsObject::deleteMe";
  try {
    // A copy, so that the retries and the log line below name the same version even if the
    // object's id changes meanwhile.
    const VersionedId id = getObjectIdRef();
    runAttempts(TransactionKind::write, function,
                [&](DbTransaction& transaction) { transaction.dbProc_delete_single_message(id.version); });
    // The word "hard" marks a deletion that did not come over a client connection; the stored
    // procedure called is the same in both cases.
    logDebug(__LINE__, function,
             safeFormat("%sdeleteMe (%s %s, %u)", isClientConnection() ? "" : "hard ",
                        std::string(objectTypeName(getObjectTypeCode())), id.id.toString(), id.version));
    return S_OK;
  } catch (const std::exception& error) {
    return hookFailure(error, function);
  }
}

void MessageCommonPropsObject::onVersionReset() { bodyStates_.fill(0); }

// Sets a mark and no more: the display strings stay as they are until processDisplayAddresses
// runs.
void MessageCommonPropsObject::onRecipientsChanged(DbTransaction&) { recipientsChanged_ = true; }

// ---- Recipients

HRESULT MessageCommonPropsObject::doAddOrModifyRecipient(const SRow* row) {
  if (!recipientRows_) return MAPI_E_NO_SUPPORT;
  // The operations object lives for this one call and reaches the message through the
  // RecipientMessage overrides below, which supply its state, transactions and notifications.
  return RecipientOperations(*this, recipientRows_).addOrModifyRecipient(row);
}

HRESULT MessageCommonPropsObject::doModifyRecipients(ULONG flags, const ADRLIST* list) {
  if (!recipientRows_) return MAPI_E_NO_SUPPORT;
  return RecipientOperations(*this, recipientRows_).modifyRecipients(flags, list);
}

bool MessageCommonPropsObject::recipientsReadOnly() const { return isReadOnly(); }
bool MessageCommonPropsObject::recipientsClientCall() const { return isClientConnection(); }
bool MessageCommonPropsObject::recipientsUnsaved() const { return isUnsaved(); }
std::int64_t MessageCommonPropsObject::recipientsVersion() const { return getObjectIdRef().version; }

// Failures are reported under this one function name, whichever recipient operation supplied the
// work.
void MessageCommonPropsObject::runRecipientAttempts(TransactionKind kind, const Work& work) {
  runAttempts(kind, "MessageCommonPropsObject::doModifyRecipients", work);
}

void MessageCommonPropsObject::ensureRecipientsWritable(DbTransaction& transaction) {
  ensureWritableObjectVersion(transaction, false);
}

// Goes through the virtual onRecipientsChanged, so that an override in a derived class takes part
// too.
void MessageCommonPropsObject::recipientsChanged(DbTransaction& transaction) { onRecipientsChanged(transaction); }

void MessageCommonPropsObject::notifyRecipients(ULONG eventType, const std::vector<ULONG>& rowIds) {
  doDispatchSubobjectNotification(eventType, getObjectIdRef().id, otRecipient,
                                  std::list<ULONG>(rowIds.begin(), rowIds.end()));
}

const boost::shared_ptr<ILogger>& MessageCommonPropsObject::recipientsLogger() const { return getLogger(); }
ErrorReporter* MessageCommonPropsObject::recipientsErrors() { return getErrorReporter(); }
std::string MessageCommonPropsObject::recipientsObjectTypeName() const { return objectTypeName(getObjectTypeCode()); }
Guid MessageCommonPropsObject::recipientsObjectGuid() const { return getObjectIdRef().id; }
