// The save step of MessagePropsObject that completes calendar, task and contact items
// and keeps the store's meeting index (table event_meeting_props) up to date. Its
// writes go through setPropsOne, so that they pass the kind's hooks like a client's, and
// all of them, the index rows included, stay in the save's transaction: they are
// committed with the save or not at all.

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "comsupport/GlobalObjectId.h"
#include "comsupport/HResultOf.h"
#include "comsupport/IDbMapiProps.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/MessagePropsObject.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "MessagePropsObject";
// Reported as the function name by most steps here, helpers included, so an error under this name
// may come from any of them.
constexpr const char* kSaveMissing = "MessagePropsObject::saveMissingProperties";

constexpr ULONG kMessageClassW = 0x001A001F;
constexpr ULONG kAppointmentStart = 0xAF290040;
constexpr ULONG kGlobalObjectId = 0xAF210102;
constexpr ULONG kCleanGlobalObjectId = 0xAF220102;
constexpr ULONG kAppointmentSequence = 0xAF2B0003;
constexpr ULONG kTaskGlobalId = 0xAF200102;
constexpr ULONG kOriginalCalendarId = 0xAF2C0102;
constexpr ULONG kOriginalDateTime = 0xAF2A0040;
constexpr ULONG kSensitivity = 0x00360003;
constexpr ULONG kOwnerAppointmentId = 0x00620003;
constexpr ULONG kContainerClassW = 0x3613001F;

// A new message reads all seven, a saved one the first four.
constexpr ULONG kReadTags[] = {kMessageClassW, kAppointmentStart,   kGlobalObjectId, kAppointmentSequence,
                               kTaskGlobalId,  kOriginalCalendarId, kSensitivity};
// The later steps recognize a new message by this count in the array read, so the two counts must
// stay different.
constexpr ULONG kNewMessageTagCount = 7;
constexpr ULONG kSavedMessageTagCount = 4;
// Positions in kReadTags, whose order they must follow. From taskIdAt on they lie past the end of
// what is read for a saved message.
enum ReadAt : ULONG { classAt, startAt, goidAt, sequenceAt, taskIdAt, originAt, sensitivityAt };

// The index keeps keys and origin calendar ids of at most this many bytes.
constexpr std::size_t kIndexBytes = 255;

// A property that could not be read comes back under another tag, so an equal tag means that the
// value is there in the expected type. The count is tested first, because for a saved message the
// last three positions do not exist.
bool readBack(const _SPropValueArray& read, ReadAt at, ULONG tag) noexcept {
  return at < read.count && read.props[at].ulPropTag == tag;
}

std::string bytesOf(const SBinary& value) {
  if (value.lpb == nullptr || value.cb == 0) return {};
  return std::string(reinterpret_cast<const char*>(value.lpb), value.cb);
}

std::string cut(const std::string& bytes) { return bytes.substr(0, std::min(bytes.size(), kIndexBytes)); }

// Same length, letters compared without regard to ASCII case.
bool equalsAsciiNoCase(std::u16string_view a, std::u16string_view b) noexcept {
  // Adding 32 turns "A" (65) into "a" (97). Other characters stay as they are, so the result does
  // not depend on the locale.
  const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

std::u16string textOf(const SPropValue& value, ULONG tag) {
  if (value.ulPropTag != tag || value.Value.lpszW == nullptr) return {};
  return std::u16string(value.Value.lpszW);
}

// The value points into the string without copying it, so the string must outlive its use. A
// temporary will do within one call expression, as with the new task id, because it lives until
// that call has returned.
SPropValue binaryValue(ULONG tag, const std::string& bytes) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.bin.cb = static_cast<ULONG>(bytes.size());
  value.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return value;
}

SPropValue longValue(ULONG tag, std::int32_t number) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.l = number;
  return value;
}

void bindBytes(const SqlClient::IStatementPtr& statement, int position, const std::string& bytes) {
  statement->Set(position, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// One row of the meeting index.
struct MeetingRow {
  std::int64_t startTime = 0;
  std::int32_t sequence = 0;
  std::string originalUid;
  // Keeps its initial value unless the message_id column holds exactly 16 bytes.
  Guid messageId;
};

// What a lookup reads of the first row of the key.
enum class MeetingColumns { timing, withOrigin, withMessageId };

// lookUpMeeting reads columns by name, so its tests on the column set must match what each of
// these queries selects.
const char* meetingQuery(MeetingColumns columns) noexcept {
  switch (columns) {
    case MeetingColumns::timing: return "select first 1 start_time, seq from event_meeting_props where goid = ?";
    case MeetingColumns::withOrigin:
      return "select first 1 start_time, seq, original_uid from event_meeting_props where goid = ?";
    case MeetingColumns::withMessageId:
      return "select first 1 start_time, seq, original_uid, message_id from event_meeting_props where goid = ?";
  }
  return nullptr;
}

// The first row of the key; the remaining rows are fetched and dropped.
bool lookUpMeeting(DbTransaction& transaction, const std::string& key, MeetingColumns columns, MeetingRow& row) {
  const SqlClient::IStatementPtr statement = transaction.prepare(meetingQuery(columns));
  bindBytes(statement, 1, key);
  statement->Execute();
  if (!statement->Fetch()) return false;
  std::int64_t sequence = 0;
  // The start time and sequence are required, and a row without them fails the save. A missing
  // original_uid is merely taken as no origin.
  if (statement->Get("start_time", row.startTime) || statement->Get("seq", sequence))
    VESK_HERE(kSaveMissing).raise(VESK_E_DATABASE, L"Meeting index row without start time or sequence");
  row.sequence = static_cast<std::int32_t>(sequence);
  if (columns != MeetingColumns::timing && statement->Get("original_uid", row.originalUid)) row.originalUid.clear();
  if (columns == MeetingColumns::withMessageId) {
    std::string id;
    if (!statement->Get("message_id", id) && id.size() == 16) row.messageId.setData(id);
  }
  while (statement->Fetch()) {
  }
  return true;
}

// Whether the client may read the message of another store: its rights and its folder's
// give MAPI_ACCESS_READ.
bool clientMayRead(DbTransaction& transaction, const Guid& messageId) {
  const SqlClient::IStatementPtr row = transaction.dbProc_get_object_data_by_id(messageId);
  std::int64_t version = 0;
  std::int32_t objectRights = 0;
  std::int32_t parentRights = 0;
  // A missing version or missing rights count as no access.
  if (row->Get("object_version", version) || row->Get("object_acl", objectRights) ||
      row->Get("parent_acl", parentRights))
    return false;
  // A right counts if both the message and its folder grant it: 0x3 and 0x1 leave 0x1.
  const auto rights = static_cast<std::uint32_t>(objectRights & parentRights);
  return (messageRightsToAccess(rights) & MAPI_ACCESS_READ) != 0;
}

}  // namespace

// What a meeting message takes from its meeting.
struct MessagePropsObject::MeetingData {
  // True for a new message without an original calendar id of its own; otherwise the origin is
  // neither looked up nor written.
  bool wantsOrigin = false;
  std::int64_t startTime = 0;
  // The message's own sequence; none when it has none.
  std::optional<std::int32_t> sequence;
  std::string origin;

  void take(const MeetingRow& row) {
    startTime = row.startTime;
    // The higher sequence wins: own 3 and row 5 give 5, own 5 and row 3 stay 5, none and row 2
    // give 2. After this call the sequence has a value, which saveMeetingMessage relies on when it
    // dereferences it.
    sequence = std::max(sequence.value_or(row.sequence), row.sequence);
    if (wantsOrigin && origin.empty()) origin = row.originalUid;
  }
};

HRESULT MessagePropsObject::writeMissingProp(const SPropValue& value, DbTransaction& transaction, const char* function,
                                             bool checked) {
  std::vector<PropProblem> problems;
  const HRESULT written = setPropsOne(transaction, &value, 0, problems);
  // With checked false the failure goes back as the return value, as for the original calendar id,
  // without which a meeting message can still be saved.
  if (checked && FAILED(written)) raiseHResult(written, kFile, __LINE__, function);
  return written;
}

void MessagePropsObject::saveNewGoid(DbTransaction& transaction, const std::string& goid) {
  constexpr const char* function = "MessagePropsObject::saveNewGoid";
  // Both properties get the same bytes. An instance date is cleared by the callers later, in their
  // own copy for the index.
  writeMissingProp(binaryValue(kGlobalObjectId, goid), transaction, function);
  writeMissingProp(binaryValue(kCleanGlobalObjectId, goid), transaction, function);
}

void MessagePropsObject::ensureSensitivity(const _SPropValueArray& read, DbTransaction& transaction) {
  // The count test matters: for a saved message the sensitivity was not read, so it would look
  // missing, and the 0 written below would overwrite the value the message has.
  if (read.count != kNewMessageTagCount || readBack(read, sensitivityAt, kSensitivity)) return;
  writeMissingProp(longValue(kSensitivity, 0), transaction, kSaveMissing);
}

void MessagePropsObject::saveMissingProperties(DbTransaction& transaction, bool isNewMessage) {
  if (getObjectTypeCode() != otMessage) return;
  const ULONG count = isNewMessage ? kNewMessageTagCount : kSavedMessageTagCount;
  MapiArrayHolder<_SPropValueArray> read(MapiAlloc::taskMemoryFunctions().freeBuffer);
  const HRESULT got = getChosenProps(count, kReadTags, read.out(), transaction);
  if (FAILED(got)) raiseHResult(got, kFile, __LINE__, kSaveMissing);
  // The positions of ReadAt hold only for a complete array, so with any other count nothing is
  // completed.
  if (!read || read->count != count) return;

  const std::u16string messageClass = textOf(read->props[classAt], kMessageClassW);
  // Appointment, task and contact need the whole class name in any ASCII case, so
  // "ipm.appointment" matches and a subclass does not. Meeting messages go by a case-sensitive
  // beginning, so "IPM.Schedule.Meeting.Request" matches.
  if (equalsAsciiNoCase(messageClass, u"IPM.Appointment")) {
    saveAppointment(*read.get(), transaction);
  } else if (isNewMessage && equalsAsciiNoCase(messageClass, u"IPM.Task")) {
    // The task id is among the tags read for a new message only; for a saved one this test would
    // fail each time and replace the id, hence the isNewMessage condition above.
    if (!readBack(*read.get(), taskIdAt, kTaskGlobalId))
      writeMissingProp(binaryValue(kTaskGlobalId, Guid::create().toBinary()), transaction, kSaveMissing);
    ensureSensitivity(*read.get(), transaction);
  } else if (messageClass.starts_with(u"IPM.Schedule.Meeting")) {
    saveMeetingMessage(*read.get(), transaction);
  } else if (equalsAsciiNoCase(messageClass, u"IPM.Contact")) {
    // Needs no test for a new message, since ensureSensitivity makes it.
    ensureSensitivity(*read.get(), transaction);
  }
}

void MessagePropsObject::saveAppointment(const _SPropValueArray& read, DbTransaction& transaction) {
  ensureSensitivity(read, transaction);

  const Guid& objectId = getObjectIdRef().id;
  std::string goid;
  if (readBack(read, goidAt, kGlobalObjectId)) {
    goid = bytesOf(read.props[goidAt].Value.bin);
    std::string rebuilt;
    // True means that the id was rebuilt from its text form; the message then takes the rebuilt id
    // in place of the one it had.
    if (GlobalObjectId::normalizeTextUid(goid, rebuilt)) {
      goid = rebuilt;
      saveNewGoid(transaction, goid);
    }
    // Done after the write above, so the stored property is not affected. Without the instance
    // date, the occurrences of one series share the hash and the index key.
    GlobalObjectId::clearInstanceDate(goid);
  } else {
    // Derived from the message's own object id, so the same message would get the same id again.
    goid = GlobalObjectId::fromUid(objectId.toBinary());
    saveNewGoid(transaction, goid);
  }
  // Taken from the whole id, before it is cut for the index.
  const std::uint32_t ownerAppointmentId = hashBytes(goid);

  std::int32_t sequence = 1;
  // A missing sequence becomes 1 both in the message and in the index row, so that the two agree.
  if (readBack(read, sequenceAt, kAppointmentSequence))
    sequence = read.props[sequenceAt].Value.l;
  else
    writeMissingProp(longValue(kAppointmentSequence, 1), transaction, kSaveMissing);
  writeMissingProp(longValue(kOwnerAppointmentId, static_cast<std::int32_t>(ownerAppointmentId)), transaction,
                   kSaveMissing);

  // Read before the start time is tested, so a parent folder that cannot be opened fails the save
  // of an appointment without a start time too.
  const std::u16string folderClass = readParentFolderClass();
  // Items without a start time, or outside a folder whose class is exactly IPF.Appointment, are
  // completed but not indexed.
  if (!readBack(read, startAt, kAppointmentStart) || folderClass != u"IPF.Appointment") return;

  // Cut first and cleared after, as in saveMeetingMessage: both must arrive at the same bytes for
  // a meeting message to find this row.
  std::string key = cut(goid);
  GlobalObjectId::clearInstanceDate(key);
  std::optional<std::string> origin;
  if (read.count == kNewMessageTagCount && readBack(read, originAt, kOriginalCalendarId)) {
    const SBinary& value = read.props[originAt].Value.bin;
    if (value.lpb != nullptr && value.cb > 0) origin = cut(bytesOf(value));
  }
  const FILETIME& start = read.props[startAt].Value.ft;
  const std::int64_t startTime =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime);

  // Goes by the key and not by the message, so all rows of the same meeting get the new time and
  // sequence.
  const SqlClient::IStatementPtr update =
      transaction.prepare("update event_meeting_props set start_time = ?, seq = ? where goid = ?");
  update->Set(1, startTime);
  update->Set(2, static_cast<std::int64_t>(sequence));
  bindBytes(update, 3, key);
  update->Execute();

  // Asks by message id, because the update may have touched rows of other messages with the same
  // key. This message gets a row of its own if it has none yet.
  const SqlClient::IStatementPtr indexed = sqlClientUtils::bindAndExecute(
      transaction.prepare("select 1 from event_meeting_props where message_id = ?"), objectId);
  const bool hasRow = indexed->Fetch();
  while (hasRow && indexed->Fetch()) {
  }
  if (hasRow) return;
  // Without an origin the column is left out of the insert. The first four placeholders are the
  // same in both forms, so the binds below serve either.
  const SqlClient::IStatementPtr insert = transaction.prepare(
      origin
          ? "insert into event_meeting_props (message_id, goid, start_time, seq, original_uid) values (?, ?, ?, ?, ?)"
          : "insert into event_meeting_props (message_id, goid, start_time, seq) values (?, ?, ?, ?)");
  sqlClientUtils::setParam(insert, 1, objectId);
  bindBytes(insert, 2, key);
  insert->Set(3, startTime);
  insert->Set(4, static_cast<std::int64_t>(sequence));
  if (origin) bindBytes(insert, 5, *origin);
  insert->Execute();
}

std::u16string MessagePropsObject::readParentFolderClass() {
  GUID storeId{};
  GUID parentId{};
  HRESULT hr = getStoreId(&storeId);
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, kSaveMissing);
  hr = getParentId(&parentId);
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, kSaveMissing);
  ComPtr<IDbMapiProps> folder;
  // Needs a bound connection: connectionServices raises E_UNEXPECTED without one.
  hr = connectionServices(kSaveMissing)->openObject(parentId, storeId, 0, folder.put());
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, kSaveMissing, L"Cannot open the parent folder");
  // Laid out like an SPropTagArray: the count first, then that many tags.
  ULONG tags[] = {1, kContainerClassW};
  MapiArrayHolder<_SPropValueArray> values(MapiAlloc::taskMemoryFunctions().freeBuffer);
  hr = folder->getProps(reinterpret_cast<SPropTagArray*>(tags), values.out());
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, kSaveMissing, L"Cannot read the parent folder's class");
  // An empty class equals no folder class, so saveAppointment then leaves the item out of the
  // index.
  if (!values || values->count == 0) return {};
  return textOf(values->props[0], kContainerClassW);
}

void MessagePropsObject::saveMeetingMessage(const _SPropValueArray& read, DbTransaction& transaction) {
  ensureSensitivity(read, transaction);
  // Without a global object id there is no key to look the meeting up by.
  if (!readBack(read, goidAt, kGlobalObjectId)) return;

  MeetingData meeting;
  // The count is tested because for a saved message the id was not read, and its absence from the
  // array says nothing.
  meeting.wantsOrigin = read.count == kNewMessageTagCount && !readBack(read, originAt, kOriginalCalendarId);
  // Kept apart from meeting.sequence, which take may raise, so that the end of the method can tell
  // whether a write is needed.
  const std::optional<std::int32_t> ownSequence =
      readBack(read, sequenceAt, kAppointmentSequence) ? std::optional(read.props[sequenceAt].Value.l) : std::nullopt;
  meeting.sequence = ownSequence;

  // The key is cut like the appointments' keys, so that the two meet in the index.
  const std::string goid = bytesOf(read.props[goidAt].Value.bin);
  std::string key = cut(goid);
  std::string rebuilt;
  // Works on the whole id, not on the cut key; the key is then cut again from the rebuilt id.
  if (GlobalObjectId::normalizeTextUid(goid, rebuilt)) {
    saveNewGoid(transaction, rebuilt);
    key = cut(rebuilt);
  }
  GlobalObjectId::clearInstanceDate(key);

  MeetingRow row;
  bool found =
      lookUpMeeting(transaction, key, meeting.wantsOrigin ? MeetingColumns::withOrigin : MeetingColumns::timing, row);
  if (found) meeting.take(row);
  // The message's own store comes first. The others are searched for a client call with a
  // connection, because their list comes from that connection.
  if (!found && getBoundConnection() != nullptr && isClientConnection())
    found = findMeetingInOtherStores(*connectionServices(kSaveMissing), key, meeting);
  // A meeting that is not found is no error: the message is saved without these values.
  if (!found) return;

  SPropValue start{};
  start.ulPropTag = kOriginalDateTime;
  // Splits the 64-bit time back into FILETIME halves: 0x100000002 gives low 2 and high 1.
  start.Value.ft.dwLowDateTime = static_cast<DWORD>(meeting.startTime);
  start.Value.ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(meeting.startTime) >> 32);
  writeMissingProp(start, transaction, kSaveMissing);
  // Compares the optionals, so a message without a sequence gets one, while an own 5 against a
  // row's 3 stays 5 and is not written again.
  if (meeting.sequence != ownSequence)
    writeMissingProp(longValue(kAppointmentSequence, *meeting.sequence), transaction, kSaveMissing);
  if (meeting.wantsOrigin && !meeting.origin.empty())
    writeMissingProp(binaryValue(kOriginalCalendarId, meeting.origin), transaction, kSaveMissing, false);
}

bool MessagePropsObject::findMeetingInOtherStores(IAppConnectionServices& connection, const std::string& key,
                                                  MeetingData& meeting) {
  ULONG count = 0;
  GUID* listed = nullptr;
  const HRESULT hr = connection.getStores(0, &count, &listed);
  // Takes ownership before the result is tested, so that the list is freed on the raising path as
  // well.
  const std::unique_ptr<GUID, void (*)(void*) noexcept> stores(listed, &CoTaskMemFree);
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, kSaveMissing, L"Cannot list the stores of the profile");
  const Guid& ownStore = getStoreIdRef().id;
  for (ULONG i = 0; i < count; ++i) {
    const Guid store(stores.get()[i]);
    // The caller has already searched this store.
    if (store == ownStore) continue;
    // Each store is read through a transaction of its own, which ends with the loop pass; nothing
    // is written through it.
    DbTransaction lookup(connection.getDbConnection(store, true), true, false);
    MeetingRow row;
    // A row whose message the client may not read is passed over like a missing one, and the
    // search goes on. The first readable match ends it.
    if (!lookUpMeeting(lookup, key, MeetingColumns::withMessageId, row) || !clientMayRead(lookup, row.messageId))
      continue;
    meeting.take(row);
    return true;
  }
  return false;
}

// The returned pointer owns a reference. Callers use it as a temporary, which keeps the services
// alive until the end of the full expression, the whole store search included.
ComPtr<IAppConnectionServices> MessagePropsObject::connectionServices(const char* function) const {
  IUnknown* bound = getBoundConnection();
  if (bound == nullptr) raiseHResult(E_UNEXPECTED, kFile, __LINE__, function, L"The object has no connection");
  ComPtr<IAppConnectionServices> services;
  const HRESULT hr = bound->QueryInterface(IID_CAppConnection, services.putVoid());
  if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
  return services;
}
