// The save step that completes calendar, task and contact items, over real store
// databases of one profile: the calendar folders of the fixture's store carry their
// folder class, the profile's other stores hold meeting index rows of their own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comsupport/GlobalObjectId.h"
#include "dbserver/props/testing/MessageTesting.h"

namespace vesk::testing {
namespace {

// MAPI property tags: the low word is the value type (0x001F Unicode text, 0x0040 time, 0x0102
// binary, 0x0003 32-bit integer). The helpers below compare whole tags, so a value that comes back
// with another type counts as missing.
constexpr ULONG kClassW = 0x001A001F;
constexpr ULONG kStart = 0xAF290040;
constexpr ULONG kGoid = 0xAF210102;
constexpr ULONG kCleanGoid = 0xAF220102;
constexpr ULONG kSequence = 0xAF2B0003;
constexpr ULONG kTaskId = 0xAF200102;
constexpr ULONG kOrigin = 0xAF2C0102;
constexpr ULONG kOriginalTime = 0xAF2A0040;
constexpr ULONG kSensitivity = 0x00360003;
constexpr ULONG kOwnerApptId = 0x00620003;
constexpr ULONG kContainerClassW = 0x3613001F;

// Splits the 64-bit time into the two halves of a FILETIME. The shift is done on the unsigned
// value so that no sign bits are drawn into the high half; timeOf puts the halves together again.
SPropValue timeValue(ULONG tag, std::int64_t time) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.ft.dwLowDateTime = static_cast<DWORD>(time);
  value.Value.ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(time) >> 32);
  return value;
}

std::int64_t timeOf(const SPropValue& value) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(value.Value.ft.dwHighDateTime) << 32) |
                                   value.Value.ft.dwLowDateTime);
}

// A calendar id in the vCal form, with an instance date.
std::string vCalGoid(const std::string& uid) {
  // The explicit length 12 keeps the zero bytes of the literal, which a plain C string would end
  // at. With the uid "Meeting-Uid" the data is 12 + 11 + 1 = 24 bytes, closing zero included.
  const std::string data = std::string("vCal-Uid\x01\x00\x00\x00", 12) + uid + std::string(1, '\0');
  // A built id lends its first 36 bytes, the part before the data size. The size and data of that
  // id are dropped, so the "x" does not reach the result.
  std::string id = GlobalObjectId::build("x", true).substr(0, 36);
  // Bytes 16 to 19 are the instance date: the year with its high byte first, then month and day.
  // The tests rely on these positions when they change a date by index.
  id[16] = '\x07';
  id[17] = '\xE9';
  id[18] = '\x03';
  id[19] = '\x0F';
  const auto size = static_cast<std::uint32_t>(data.size());
  // The size goes in as four bytes, lowest first: 24 becomes 18 00 00 00. The data then starts at
  // offset 40.
  for (int i = 0; i < 4; ++i) id += static_cast<char>((size >> (8 * i)) & 0xFF);
  return id + data;
}

// Works on its own copy, so the caller's id keeps its instance date and can still be compared with
// the stored one.
std::string cleared(std::string id) {
  GlobalObjectId::clearInstanceDate(id);
  return id;
}

// One row of event_meeting_props. An empty origin stands for a null original_uid, which keeps it
// apart from an origin of length zero.
struct IndexRow {
  Guid messageId;
  std::string goid;
  std::int64_t startTime = 0;
  std::int64_t sequence = 0;
  std::optional<std::string> origin;
};

class MeetingPropsTest : public MessageFixture {
 protected:
  // The two folders differ in the letter case of their class, which lets a test show that
  // appointments get index rows in the first but not in the second. They must exist before
  // setFolderClass can open them.
  void SetUp() override {
    MessageFixture::SetUp();
    createFolder(calendarId, rootId, L"Calendar");
    createFolder(otherCaseId, rootId, L"Other calendar");
    setFolderClass(calendarId, u"IPF.Appointment");
    setFolderClass(otherCaseId, u"ipf.appointment");
  }

  void setFolderClass(const Guid& folder, const std::u16string& folderClass) {
    const auto object = openFolder(false, folder);
    ValueArray values;
    values.text(kContainerClassW, folderClass);
    EXPECT_TRUE(set(*object, values, true).empty());
  }

  // The message's save as the MAPI object runs it, then marked saved.
  void save(MessagePropsObject& message) {
    // Collects the events the save produces but posts none of them; these tests look at properties
    // and rows alone.
    DbNotificationList events;
    inTransaction(message, TransactionKind::write,
                  [&](DbTransaction& t) { message.saveMessageToDatabase(false, t, events); });
    // Comes after the transaction has run, so that a test can change the same object and save it
    // again as an existing message.
    message.markSaved();
  }

  // A new message of the connection's role in the folder with the values, saved.
  boost::shared_ptr<MessagePropsObject> saved(bool soft, const Guid& id, const Guid& folder, ValueArray& values) {
    const auto message = newMessage(soft, id, folder);
    EXPECT_TRUE(set(*message, values).empty());
    save(*message);
    return message;
  }

  // Gives a marker text for an absent property, so one comparison covers both presence and
  // content. The marker is 9 bytes long, which matters to checks that look at the length alone.
  std::string bytes(BasePropsObject& object, ULONG tag) {
    std::string value;
    return readOne(object, tag, nullptr, &value).ulPropTag == tag ? value : "<missing>";
  }
  // An absent property gives nullopt rather than 0, because 0 is a real result here: it is the
  // sensitivity the save step fills in.
  std::optional<LONG> number(BasePropsObject& object, ULONG tag) {
    const SPropValue value = readOne(object, tag);
    return value.ulPropTag == tag ? std::optional<LONG>(value.Value.l) : std::nullopt;
  }

  // Reads the table through a transaction of its own instead of through a message object, so the
  // tests see what the save left in the database. The order by message id makes the result stable.
  std::vector<IndexRow> indexRows(const Guid& store) {
    DbTransaction reader(group->getDbConnection(store, true, true));
    auto statement = reader.prepare(
        "select message_id, goid, start_time, seq, original_uid from event_meeting_props order by message_id");
    statement->Execute();
    std::vector<IndexRow> rows;
    while (statement->Fetch()) {
      IndexRow row;
      std::string id;
      statement->Get("message_id", id);
      row.messageId.setData(id);
      statement->Get("goid", row.goid);
      statement->Get("start_time", row.startTime);
      statement->Get("seq", row.sequence);
      std::string origin;
      // Get returns true for a null column, so the origin is set when it returns false.
      if (!statement->Get("original_uid", origin)) row.origin = origin;
      rows.push_back(row);
    }
    return rows;
  }

  // Counts by message because the cases of one test share a store and their rows pile up there.
  std::size_t indexRowsOf(const Guid& message) {
    std::size_t count = 0;
    for (const IndexRow& row : indexRows(storeId)) count += row.messageId == message ? 1 : 0;
    return count;
  }

  const Guid calendarId = byteGuid(0x5C, 1);
  const Guid otherCaseId = byteGuid(0x5C, 2);
  // Both halves of the times are nonzero, and the two times differ in the low half alone, so a
  // lost or swapped half would show in a comparison.
  const std::int64_t kTime1 = 0x01DA000011112222;
  const std::int64_t kTime2 = 0x01DA000033334444;
};

// Only a class and a start are given; ids, sequence and sensitivity have to come from the save
// step.
TEST_F(MeetingPropsTest, NewAppointmentGetsItsIdsAndOneIndexRowThatLaterSavesUpdate) {
  const Guid id = byteGuid(0x70, 1);
  ValueArray values;
  values.text(kClassW, u"IPM.Appointment").raw(timeValue(kStart, kTime1));
  const auto message = saved(true, id, calendarId, values);

  const std::string goid = bytes(*message, kGoid);
  // 40 bytes of header and size plus the 16 bytes of the message's own id make 56. The check must
  // stop the test, since substr(40) throws on a shorter string.
  ASSERT_EQ(goid.size(), 56u);
  EXPECT_EQ(goid.substr(40), id.toBinary());
  // A newly made id carries no instance date, so the clean id is the same bytes, and the owner id
  // can be hashed from the id as it is.
  EXPECT_EQ(bytes(*message, kCleanGoid), goid);
  EXPECT_EQ(number(*message, kOwnerApptId), static_cast<LONG>(hashBytes(goid)));
  EXPECT_EQ(number(*message, kSequence), 1);
  EXPECT_EQ(number(*message, kSensitivity), 0);
  auto rows = indexRows(storeId);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].messageId, id);
  EXPECT_EQ(rows[0].goid, goid);
  EXPECT_EQ(rows[0].startTime, kTime1);
  EXPECT_EQ(rows[0].sequence, 1);
  EXPECT_FALSE(rows[0].origin);

  // Saved again with a new start and sequence: the row follows, none is added.
  ValueArray changed;
  changed.raw(timeValue(kStart, kTime2)).number(kSequence, 2);
  EXPECT_TRUE(set(*message, changed).empty());
  save(*message);
  rows = indexRows(storeId);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].startTime, kTime2);
  EXPECT_EQ(rows[0].sequence, 2);
  // The second save keeps the id of the first, so other items that refer to the meeting still
  // match it.
  EXPECT_EQ(bytes(*message, kGoid), goid);
}

// Each case fixes what is stored on the message and, apart from that, the key of its index row.
// The key has no instance date and is at most 255 bytes long; the stored id may differ from it in
// both.
TEST_F(MeetingPropsTest, GivenIdsAndWhereAppointmentsGetIndexRows) {
  // The 280-character uid takes the id past the 255 bytes of an index key.
  std::string longGoid = GlobalObjectId::build(std::string(280, 'a'), true);
  longGoid[17] = '\x05';  // an instance date
  const std::string vCal = vCalGoid("Meeting-Uid");
  std::string normalized;
  // The expected values of the vCal case are built from this result, so the test cannot go on
  // without it.
  ASSERT_TRUE(GlobalObjectId::normalizeTextUid(vCal, normalized));
  struct Case {
    const char* name;
    Guid folder;
    std::optional<std::string> goid;
    bool withStart;
    // The stored ids, and the key of the one index row when there is one.
    std::string storedGoid;
    // The long id gets no clean id at all, which the marker of bytes() expresses here.
    std::string storedClean;
    std::optional<std::string> key;
  } cases[] = {
      {"long id: stored whole, key cut", calendarId, longGoid, true, longGoid, "<missing>",
       cleared(longGoid.substr(0, 255))},
      {"vCal id: normalised", calendarId, vCal, true, normalized, normalized, cleared(normalized)},
      {"folder class of other letter case", otherCaseId, std::nullopt, true, "", "", std::nullopt},
      {"no start", calendarId, std::nullopt, false, "", "", std::nullopt},
  };
  // Gives each case a message id of its own, as they are saved into the same store.
  unsigned char next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Guid id = byteGuid(0x71, next++);
    ValueArray values;
    values.text(kClassW, u"IPM.Appointment");
    if (c.goid) values.binary(kGoid, *c.goid);
    if (c.withStart) values.raw(timeValue(kStart, kTime1));
    const auto message = saved(true, id, c.folder, values);
    const std::string goid = bytes(*message, kGoid);
    if (c.goid) {
      EXPECT_EQ(goid, c.storedGoid);
      EXPECT_EQ(bytes(*message, kCleanGoid), c.storedClean);
      // The hash runs over the whole stored id with its date cleared, not over the key: for the
      // long id the bytes beyond 255 count too.
      EXPECT_EQ(number(*message, kOwnerApptId), static_cast<LONG>(hashBytes(cleared(c.storedGoid))));
    } else {
      // Ids are made even where no index row follows: neither the folder's class nor a missing
      // start prevents them.
      EXPECT_EQ(goid.size(), 56u);
    }
    EXPECT_EQ(indexRowsOf(id), c.key ? 1u : 0u);
    if (c.key) {
      for (const IndexRow& row : indexRows(storeId))
        if (row.messageId == id) {
          EXPECT_EQ(row.goid, *c.key);
        }
    }
  }
}

// Shows that the index row shares the transaction of the message itself, so the two are kept or
// dropped together.
TEST_F(MeetingPropsTest, IndexRowsAreWrittenInTheSaveTransactionOnly) {
  const Guid id = byteGuid(0x72, 1);
  const auto message = newMessage(true, id, calendarId);
  ValueArray values;
  values.text(kClassW, u"IPM.Appointment").raw(timeValue(kStart, kTime1));
  ASSERT_TRUE(set(*message, values).empty());
  {
    // A save that fails after this step leaves nothing of it behind.
    DbNotificationList events;
    // Takes the transaction directly instead of through save(), because the test has to end it
    // with a rollback.
    const auto transaction = message->getTransaction(TransactionKind::write);
    message->saveMessageToDatabase(false, *transaction, events);
    transaction->rollback();
  }
  EXPECT_TRUE(indexRows(storeId).empty());
  DbTransaction reader(storeConnection(true));
  // Starts as true so that the check below fails if the procedure leaves it unset.
  bool exists = true;
  reader.dbProc_check_object_exists(id, exists);
  EXPECT_FALSE(exists);
}

// Appointment, task and contact classes match as whole names in any letter case, while the meeting
// request matches in its exact spelling alone. IPM.Appointment.Other therefore gets nothing, and
// neither does the lower-case request.
TEST_F(MeetingPropsTest, MessageClassesSelectTheRules) {
  struct Case {
    std::u16string messageClass;
    bool appointment;
    bool task;
    // nullopt means the save adds no sensitivity, as opposed to adding 0.
    std::optional<LONG> sensitivity;
  } cases[] = {
      {u"IPM.Appointment", true, false, 0},
      {u"ipm.appointment", true, false, 0},
      {u"IPM.APPOINTMENT", true, false, 0},
      {u"IPM.Appointment.Other", false, false, std::nullopt},
      {u"IPM.Task", false, true, 0},
      {u"ipm.TASK", false, true, 0},
      {u"IPM.Schedule.Meeting.Request", false, false, 0},
      {u"ipm.schedule.meeting.request", false, false, std::nullopt},
      {u"IPM.Contact", false, false, 0},
      {u"IPM.CONTACT", false, false, 0},
      {u"IPM.Note", false, false, std::nullopt},
  };
  unsigned char next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(utf::utf16ToUtf8(c.messageClass));
    ValueArray values;
    values.text(kClassW, c.messageClass);
    const auto message = saved(true, byteGuid(0x73, next++), folderId, values);
    EXPECT_EQ(bytes(*message, kGoid) != "<missing>", c.appointment);
    EXPECT_EQ(number(*message, kOwnerApptId).has_value(), c.appointment);
    // A task id is 16 bytes. The 9-byte marker for a missing one fails the same test, so the
    // length is enough to tell them apart.
    EXPECT_EQ(bytes(*message, kTaskId).size() == 16, c.task);
    EXPECT_EQ(number(*message, kSensitivity), c.sensitivity);
  }
  // What the client gave stays.
  const std::string taskId(16, '\x42');
  ValueArray given;
  given.text(kClassW, u"IPM.Task").binary(kTaskId, taskId).number(kSensitivity, 2);
  const auto task = saved(true, byteGuid(0x73, next++), folderId, given);
  EXPECT_EQ(bytes(*task, kTaskId), taskId);
  EXPECT_EQ(number(*task, kSensitivity), 2);
  // A saved message that becomes a task gets nothing.
  ValueArray note;
  note.text(kClassW, u"IPM.Note");
  const auto later = saved(true, byteGuid(0x73, next++), folderId, note);
  ValueArray becomesTask;
  becomesTask.text(kClassW, u"IPM.Task");
  ASSERT_TRUE(set(*later, becomesTask).empty());
  // The completion belongs to the first save. This one finds an existing message, and the new
  // class alone does not bring the task id or the sensitivity.
  save(*later);
  EXPECT_EQ(bytes(*later, kTaskId), "<missing>");
  EXPECT_EQ(number(*later, kSensitivity), std::nullopt);
}

TEST_F(MeetingPropsTest, MeetingMessagesTakeStartSequenceAndOriginFromTheMeetingOfThisStore) {
  // The appointment's vCal id is kept normalised; the meeting messages come with the
  // same vCal id and another instance date.
  const std::string vCal = vCalGoid("Weekly-Uid");
  ValueArray appointment;
  appointment.text(kClassW, u"IPM.Appointment")
      .binary(kGoid, vCal)
      .raw(timeValue(kStart, kTime1))
      .number(kSequence, 3)
      .binary(kOrigin, "origin-uid");
  saved(true, byteGuid(0x74, 1), calendarId, appointment);
  // The requests below take their values from this single row, so the test stops if it is not
  // there.
  ASSERT_EQ(indexRows(storeId).size(), 1u);
  EXPECT_EQ(indexRows(storeId)[0].origin, "origin-uid");

  std::string request = vCal;
  // Changes the day of the instance date. The lookup must still find the appointment, which it can
  // do only by comparing ids without their dates.
  request[19] = '\x01';
  // The expected sequence is the larger of the message's own and the meeting's 3: 1 gives 3, 7
  // stays 7, and a missing one or 0 gives 3. The last case has the other role, for which a meeting
  // in the message's own store counts as well.
  struct Case {
    bool soft;
    std::optional<LONG> sequence;
    LONG expectedSequence;
  } cases[] = {{true, 1, 3}, {true, 7, 7}, {true, std::nullopt, 3}, {false, 0, 3}};
  unsigned char next = 1;
  for (const Case& c : cases) {
    ValueArray values;
    values.text(kClassW, u"IPM.Schedule.Meeting.Request").binary(kGoid, request);
    if (c.sequence) values.number(kSequence, *c.sequence);
    const auto message = saved(c.soft, byteGuid(0x75, next++), folderId, values);
    const SPropValue start = readOne(*message, kOriginalTime);
    // Must hold before the time is read, since under another tag the value union holds something
    // else.
    ASSERT_EQ(start.ulPropTag, kOriginalTime);
    EXPECT_EQ(timeOf(start), kTime1);
    EXPECT_EQ(number(*message, kSequence), c.expectedSequence);
    EXPECT_EQ(bytes(*message, kOrigin), "origin-uid");
    EXPECT_EQ(number(*message, kSensitivity), 0);
  }
  // The four requests read the index but add no rows to it.
  EXPECT_EQ(indexRows(storeId).size(), 1u);
}

TEST_F(MeetingPropsTest, MeetingsOfOtherStoresCountForClientsThatMayReadThem) {
  // Two more stores of the profile hold the meeting: in the first its message may not be
  // read, in the second it may.
  const std::string goid = GlobalObjectId::build("shared-meeting", true);
  struct OtherStore {
    Guid store;
    Guid root;
    Guid folder;
    Guid message;
    std::int64_t startTime;
    std::int64_t sequence;
    // The one difference that decides: 0 lets the client read nothing of the message, 0xFF lets it
    // read. The unreadable store has the higher sequence, 9 against 4, so using it by mistake
    // would show.
    LONG rights;
  } others[] = {{byteGuid(0x61, 1), byteGuid(0x62, 1), byteGuid(0x63, 1), byteGuid(0x64, 1), kTime1, 9, 0},
                {byteGuid(0x61, 2), byteGuid(0x62, 2), byteGuid(0x63, 2), byteGuid(0x64, 2), kTime2, 4, 0xFF}};
  for (const OtherStore& other : others) {
    std::int64_t version = 0;
    ULONG number = 0;
    Guid space;
    ASSERT_EQ(group->createStoreDatabase(other.store, other.root, 0, L"other@example.com",
                                         DatabaseOperations::kUseTemplate, version, number, space),
              S_OK);
    DbTransaction t(group->getDbConnection(other.store, false, true));
    std::int64_t folderVersion = 0;
    ASSERT_EQ(t.dbProc_create_folder(other.folder, other.root, L"Calendar", 1, false, folderVersion), 0);
    const std::int64_t messageVersion = saveMessage(t, other.message, other.folder);
    // Stores the rights as a numeric property of the message version just saved, which is why
    // saveMessage has to come first.
    t.executeProcedure("create_numeric_property", messageVersion, static_cast<std::int16_t>(0xAF0A), std::int16_t{3},
                       std::int32_t{0}, static_cast<std::int64_t>(other.rights));
    // The row is inserted by hand because this message is written by procedures and does not pass
    // through the save step that would index it.
    auto insert = t.prepare(
        "insert into event_meeting_props (message_id, goid, start_time, seq, original_uid) values (?, ?, ?, ?, ?)");
    sqlClientUtils::setParam(insert, 1, other.message);
    insert->Set(2, goid.data(), static_cast<std::int32_t>(goid.size()));
    insert->Set(3, other.startTime);
    insert->Set(4, other.sequence);
    insert->Set(5, "origin", 6);
    insert->Execute();
    t.commit();
    // Adds the store to the profile once its data is committed, so the lookup during the saves
    // below can find the meeting there.
    profileStores.push_back(other.store);
  }

  unsigned char next = 1;
  // The same request is saved in both roles. The client ends with sequence 4, the larger of its
  // own 1 and the readable store's 4; the other role looks at no foreign store and keeps its 1,
  // with no start or origin.
  for (const bool soft : {true, false}) {
    SCOPED_TRACE(soft ? "client" : "synchronizator");
    ValueArray values;
    values.text(kClassW, u"IPM.Schedule.Meeting.Request").binary(kGoid, goid).number(kSequence, 1);
    const auto message = saved(soft, byteGuid(0x76, next++), folderId, values);
    const SPropValue start = readOne(*message, kOriginalTime);
    if (soft) {
      ASSERT_EQ(start.ulPropTag, kOriginalTime);
      EXPECT_EQ(timeOf(start), kTime2);
      EXPECT_EQ(number(*message, kSequence), 4);
      EXPECT_EQ(bytes(*message, kOrigin), "origin");
    } else {
      EXPECT_NE(start.ulPropTag, kOriginalTime);
      EXPECT_EQ(number(*message, kSequence), 1);
      EXPECT_EQ(bytes(*message, kOrigin), "<missing>");
    }
  }
  // Nothing of this was written to the index of the message's own store.
  EXPECT_TRUE(indexRows(storeId).empty());
}

}  // namespace
}  // namespace vesk::testing
