/*
 * Exercises the property objects of top-level and embedded messages by writing properties, reading
 * them back and counting the rows stored for them. The fixture's first argument chooses the
 * caller: true opens or creates a message as a client, false as the synchronizator, and many tests
 * run both to show where the rules differ. Body conversion is replaced by a scripted record, so
 * those tests check what was passed to it and what was stored from its answer. Work that needs a
 * transaction goes through inTransaction, and tests of existing messages first save one and then
 * open it.
 */
#include "dbserver/props/MessagePropsObject.h"

#include <gtest/gtest.h>

#include "common/AccessRights.h"
#include "dbserver/props/testing/MessageTesting.h"

namespace vesk::testing {
namespace {

// The high 16 bits of a tag are the property id and the low 16 its type: 001F is Unicode text,
// 001E 8-bit text, 0003 a 32-bit number, 0040 a time, 000B a boolean and 0102 binary. The two
// subject tags therefore name one property in two encodings.
constexpr ULONG kSubjectW = 0x0037001F;
constexpr ULONG kSubjectA = 0x0037001E;
constexpr ULONG kPrefixW = 0x003D001F;
constexpr ULONG kNormalizedW = 0x0E1D001F;
constexpr ULONG kFlags = 0x0E070003;
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kAccess = 0x0FF40003;
constexpr ULONG kMyRights = 0xAF0A0003;
constexpr ULONG kSid = 0xAF000102;
constexpr ULONG kSize = 0x0E080003;
constexpr ULONG kBodyW = 0x1000001F;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kRtf = 0x10090102;
constexpr ULONG kCpid = 0x3FDE0003;
constexpr ULONG kDisplayTo = 0x0E04001F;
constexpr ULONG kDisplayCc = 0x0E03001F;
constexpr ULONG kDisplayBcc = 0x0E02001F;
constexpr ULONG kHasAttach = 0x0E1B000B;

// Stands for an absent property, so that a test can tell it from one that is present but empty.
const std::u16string kMissing = u"<missing>";

class MessagePropsObjectTest : public MessageFixture {
 protected:
  // The version's mark that its children changed.
  bool nestedChanged(std::int64_t version) {
    DbTransaction reader(storeConnection(true));
    auto statement = sqlClientUtils::bindAndExecute(
        reader.prepare("select nested_changed from object where object_version = ?"), version);
    std::string mark;
    // No row, a failed read of the column and any mark other than T all give false.
    return statement->Fetch() && !statement->Get("nested_changed", mark) && mark == "T";
  }

  // Builds an unsaved embedded message inside an attachment of messageId. Messages that use it
  // save messageId first, and soft chooses client or synchronizator as in the fixture.
  boost::shared_ptr<EmbeddedMessagePropsObject> newEmbeddedMessage(bool soft, const Guid& attachId,
                                                                   const Guid& embeddedId) {
    auto embedded = boost::make_shared<EmbeddedMessagePropsObject>(group->getGroupLock());
    bind(*embedded, soft);
    inTransaction(*embedded, TransactionKind::write, [&](DbTransaction& t) {
      // The attachment is created first, since the embedded message is to have it as its parent.
      t.dbProc_create_shadow_attach(attachId, messageId);
      std::int64_t version = 0;
      sqlClientUtils::getNotNull(t.dbProc_create_shadow_embedded_message(embeddedId, messageId), "new_object_version",
                                 version, E_FAIL);
      VersionedId store;
      t.dbProc_get_store_key(store.id, store.version);
      // The parent is the attachment, while messageId is passed as the base message.
      embedded->setupIdsForNew({embeddedId, version, 0}, attachId, messageId, store);
    });
    return embedded;
  }

  const Guid messageId = byteGuid(0x70, 1);
};

// Each case writes a subject and expects its prefix and the rest. Up to three letters before a
// colon make a prefix, together with the spaces after it; four letters, a digit or a missing colon
// make none. A colon with no letters before it still counts, and a line break is stored as one
// space.
TEST_F(MessagePropsObjectTest, SubjectGivesPrefixAndNormalizedSubject) {
  const struct {
    std::u16string subject;
    std::u16string stored;
    std::u16string prefix;
  } cases[] = {
      {u"RE: x", u"RE: x", u"RE: "}, {u"Fwd:   x", u"Fwd:   x", u"Fwd:   "},
      {u": x", u": x", u": "},       {u"ABCD: x", u"ABCD: x", u""},
      {u"1: x", u"1: x", u""},       {u"RE", u"RE", u""},
      {u"a\r\nb", u"a b", u""},      {u"\u00C4W: x", u"\u00C4W: x", u"\u00C4W: "},
  };
  // One message serves all cases, so every new subject must also replace the prefix left by the
  // one before.
  const auto message = newMessage(true, messageId);
  for (const auto& c : cases) {
    ValueArray values;
    values.text(kSubjectW, c.subject);
    EXPECT_TRUE(set(*message, values).empty());
    EXPECT_EQ(text(*message, kSubjectW), c.stored);
    EXPECT_EQ(text(*message, kPrefixW), c.prefix);
    // For "Fwd:   x" the prefix has 7 characters, 3 letters, a colon and 3 spaces, which leaves
    // "x".
    EXPECT_EQ(text(*message, kNormalizedW), c.stored.substr(c.prefix.size()));
  }
}

TEST_F(MessagePropsObjectTest, WrittenAndDeletedPrefixes) {
  const auto message = newMessage(true, messageId);
  // Without a subject a prefix does not stay.
  ValueArray lonePrefix;
  lonePrefix.text(kPrefixW, u"AW: ");
  // The write reports no problem although the prefix is not kept.
  EXPECT_TRUE(set(*message, lonePrefix).empty());
  EXPECT_EQ(text(*message, kPrefixW), kMissing);
  EXPECT_EQ(text(*message, kNormalizedW), kMissing);

  ValueArray subject;
  subject.text(kSubjectW, u"RE: x");
  set(*message, subject);
  // A prefix the subject does not begin with is replaced by the computed one.
  ValueArray other;
  other.text(kPrefixW, u"AW: ");
  EXPECT_TRUE(set(*message, other).empty());
  EXPECT_EQ(text(*message, kPrefixW), u"RE: ");
  // One it begins with is kept, also over a later subject that still begins with it.
  ValueArray longer;
  longer.text(kPrefixW, u"RE: x");
  set(*message, longer);
  EXPECT_EQ(text(*message, kPrefixW), u"RE: x");
  // The prefix now covers the whole subject, so the normalized subject is present but empty.
  EXPECT_EQ(text(*message, kNormalizedW), u"");
  ValueArray newSubject;
  newSubject.text(kSubjectW, u"RE: xy");
  set(*message, newSubject);
  EXPECT_EQ(text(*message, kPrefixW), u"RE: x");
  // "RE: xy" still begins with the kept prefix "RE: x", which leaves only "y".
  EXPECT_EQ(text(*message, kNormalizedW), u"y");

  SPropProblemArray* problems = nullptr;
  // Deleting the prefix brings back the computed one, so "RE: xy" splits into "RE: " and "xy"
  // again.
  ASSERT_EQ(message->deleteProps(TagArray{kPrefixW}.get(), &problems, false), S_OK);
  EXPECT_TRUE(problemsOf(problems).empty());
  EXPECT_EQ(text(*message, kPrefixW), u"RE: ");
  EXPECT_EQ(text(*message, kNormalizedW), u"xy");

  // The prefix and the normalized subject depend on the subject and disappear with it.
  ASSERT_EQ(message->deleteProps(TagArray{kSubjectW}.get(), &problems, false), S_OK);
  EXPECT_TRUE(problemsOf(problems).empty());
  for (const ULONG tag : {kSubjectW, kPrefixW, kNormalizedW}) EXPECT_EQ(text(*message, tag), kMissing);
}

TEST_F(MessagePropsObjectTest, EightBitSubjectAndBadTypes) {
  const auto message = newMessage(true, messageId);
  // The byte 0xE9 must come back as the single character U+00E9 when the subject is read as
  // Unicode.
  std::string ansi = "RE: caf\xE9";
  SPropValue narrow{};
  narrow.ulPropTag = kSubjectA;
  narrow.Value.lpszA = ansi.data();
  ValueArray values;
  values.raw(narrow);
  EXPECT_TRUE(set(*message, values).empty());
  EXPECT_EQ(text(*message, kNormalizedW), u"caf\u00E9");

  // A number where text belongs: refused, never read as text.
  SPropValue number{};
  // The id of the subject with the number type; the next three tags likewise pair a known id with
  // a type that does not fit it.
  number.ulPropTag = 0x00370003;
  number.Value.l = 0x41;
  SPropValue prefixNumber{};
  prefixNumber.ulPropTag = 0x003D0003;
  SPropValue flagsText{};
  std::u16string flagsValue = u"1";
  flagsText.ulPropTag = 0x0E07001F;
  flagsText.Value.lpszW = flagsValue.data();
  SPropValue timeNumber{};
  timeNumber.ulPropTag = 0x0E060003;
  ValueArray bad;
  bad.raw(number).raw(prefixNumber).raw(flagsText).raw(timeNumber);
  // A problem holds the position in the written array, the tag and the error. All four entries are
  // listed, so one bad value does not stop the check of the next.
  EXPECT_EQ(set(*message, bad), (std::vector<PropProblem>{{0, 0x00370003, MAPI_E_UNEXPECTED_TYPE},
                                                          {1, 0x003D0003, MAPI_E_UNEXPECTED_TYPE},
                                                          {2, 0x0E07001F, MAPI_E_UNEXPECTED_TYPE},
                                                          {3, 0x0E060003, MAPI_E_UNEXPECTED_TYPE}}));
  // The refused number has left the earlier subject in place.
  EXPECT_EQ(text(*message, kSubjectW), u"RE: caf\u00E9");
}

// Some properties belong to the server: a client's write is refused entry by entry, while the
// synchronizator may store the values it brings along. Others are accepted from a client and
// silently dropped.
TEST_F(MessagePropsObjectTest, ServerOwnedPropertiesAndDroppedOnes) {
  saveNewMessage(messageId);
  const auto client = openMessage(true, messageId);
  ValueArray owned;
  owned.number(kSize, 5).number(kMyRights, 0xFF).number(kAccess, 7).binary(kSid, "sid").number(kFlags, 1);
  EXPECT_EQ(set(*client, owned), (std::vector<PropProblem>{{0, kSize, MAPI_E_COMPUTED},
                                                           {1, kMyRights, MAPI_E_COMPUTED},
                                                           {2, kAccess, MAPI_E_COMPUTED},
                                                           {3, kSid, MAPI_E_COMPUTED},
                                                           {4, kFlags, MAPI_E_COMPUTED}}));
  SPropProblemArray* problems = nullptr;
  // The call itself succeeds and the refusals are in the problem array, with another error than
  // for a write.
  ASSERT_EQ(client->deleteProps(TagArray{kMyRights, kFlags}.get(), &problems, false), S_OK);
  EXPECT_EQ(problemsOf(problems),
            (std::vector<PropProblem>{{0, kMyRights, E_ACCESSDENIED}, {1, kFlags, E_ACCESSDENIED}}));

  ValueArray dropped;
  dropped.text(0x0070001F, u"topic").binary(0x300B0102, "key");
  // No problem is reported, so only the row counts below show that nothing was stored.
  EXPECT_TRUE(set(*client, dropped).empty());
  EXPECT_EQ(storedCount(client->getObjectIdRef().version, 0x0070001F), 0);
  EXPECT_EQ(storedCount(client->getObjectIdRef().version, 0x300B0102), 0);

  const auto hard = openMessage(false, messageId);
  ValueArray synchronized;
  synchronized.number(kSize, 5).number(kAccess, 2).binary(kSid, "sid-1");
  EXPECT_TRUE(set(*hard, synchronized, true).empty());
  EXPECT_EQ(readOne(*hard, kSize).Value.l, 5);
  // The rights are not written here; they follow from the access value 2 written just above.
  EXPECT_EQ(static_cast<std::uint32_t>(readOne(*hard, kMyRights).Value.l), messageAccessToRights(2));
  // The access is not kept as a property row of its own.
  EXPECT_EQ(storedCount(hard->getObjectIdRef().version, kAccess), 0);
  std::string sid;
  readOne(*hard, kSid, nullptr, &sid);
  EXPECT_EQ(sid, "sid-1");
}

// Writes flag values that would change every bit and checks which bits really move, first on a new
// message of a client, then on a saved one of the synchronizator.
TEST_F(MessagePropsObjectTest, FlagsOfNewAndSavedMessages) {
  const auto message = newMessage(true, messageId);
  const ULONG initial = static_cast<ULONG>(readOne(*message, kFlags).Value.l);
  ValueArray all;
  all.number(kFlags, static_cast<LONG>(0xFFFFFFFF));
  EXPECT_TRUE(set(*message, all).empty());
  // On the new message just the bits in 0x3AF can be set. Bit 0x10, for one, lies outside the mask
  // and keeps its initial value.
  EXPECT_EQ(static_cast<ULONG>(readOne(*message, kFlags).Value.l), (initial & ~0x3AFu) | 0x3AFu);

  saveNewMessage(byteGuid(0x70, 2));
  const auto hard = openMessage(false, byteGuid(0x70, 2));
  const ULONG saved = static_cast<ULONG>(readOne(*hard, kFlags).Value.l);
  ValueArray flip;
  // The complement asks for every bit to flip, but on the saved message only 0x8 does: a saved
  // value of 0x1 would become 0x9.
  flip.number(kFlags, static_cast<LONG>(~saved));
  EXPECT_TRUE(set(*hard, flip, true).empty());
  EXPECT_EQ(static_cast<ULONG>(readOne(*hard, kFlags).Value.l), saved ^ 0x8u);
}

TEST_F(MessagePropsObjectTest, DeliveryTimeGoesToTheObjectRow) {
  const auto message = newMessage(true, messageId);
  SPropValue time{};
  time.ulPropTag = kDeliveryTime;
  // The two halves differ, so a mix-up of the high and low parts would show.
  time.Value.ft = {0x11223344, 0x01D00000};
  ValueArray values;
  values.raw(time);
  EXPECT_TRUE(set(*message, values).empty());
  const SPropValue read = readOne(*message, kDeliveryTime);
  ASSERT_EQ(read.ulPropTag, kDeliveryTime);
  EXPECT_EQ(read.Value.ft.dwLowDateTime, 0x11223344u);
  EXPECT_EQ(read.Value.ft.dwHighDateTime, 0x01D00000u);
  // No property row exists although the value reads back, because the time is kept in the object's
  // own row.
  EXPECT_EQ(storedCount(message->getObjectIdRef().version, kDeliveryTime), 0);

  SPropProblemArray* problems = nullptr;
  ASSERT_EQ(message->deleteProps(TagArray{kDeliveryTime}.get(), &problems, false), S_OK);
  EXPECT_TRUE(problemsOf(problems).empty());
  // A missing property comes back under a different tag, so comparing the tag is enough to prove
  // the deletion.
  EXPECT_NE(readOne(*message, kDeliveryTime).ulPropTag, kDeliveryTime);
}

TEST_F(MessagePropsObjectTest, BodyStatesFollowCommittedAndAbortedAttempts) {
  saveNewMessage(messageId);
  const auto message = openMessage(true, messageId);
  ValueArray body;
  body.text(kBodyW, u"plain");
  set(*message, body);
  using Kind = MessageCommonPropsObject;
  // State 1 means written and, further down, 2 means deleted; 0 means no change.
  EXPECT_EQ(message->getBodyStates()[Kind::plainBody], 1u);

  // The states held at this call are the ones an abort goes back to.
  message->tellTransactionStarted();
  inTransaction(*message, TransactionKind::read, [&](DbTransaction& transaction) {
    message->onPropertyChanged(kRtf, propertyChange::deleted, transaction);
    message->onPropertyChanged(0x68030102, propertyChange::written, transaction);
  });
  EXPECT_EQ(message->getBodyStates()[Kind::rtfBody], 2u);
  message->tellTransactionAborted();
  // Both changes made during the attempt are undone, while the plain body's 1 from before it
  // survives.
  EXPECT_EQ(message->getBodyStates(), (Kind::BodyStates{1, 0, 0, 0, 0}));

  EXPECT_EQ(message->fixBodies(), S_OK);
  // Fixing the bodies uses up the pending change, so a second call would find nothing to do.
  EXPECT_EQ(message->getBodyStates(), (Kind::BodyStates{0, 0, 0, 0, 0}));
}

// A client's HTML write must trigger one consolidation, in which the code page found from the
// bytes wins over the stated one and the bodies made are stored.
TEST_F(MessagePropsObjectTest, HtmlWriteConsolidatesWithTheCodePageTheBytesProve) {
  const auto message = newMessage(true, messageId);
  // Scripts the converter's answer; the fields checked further down are filled in by the call.
  bodies->record.source = 0x04;
  bodies->record.destination = 0x11;
  // The bytes C3 A9 and E2 82 AC are valid UTF-8 for an accented e and the euro sign, which
  // contradicts the code page 1252 written with them.
  const std::string html = "<p>caf\xC3\xA9 \xE2\x82\xAC</p>";
  ValueArray values;
  values.text(kSubjectW, u"RE: x").number(kCpid, 1252).binary(kHtml, html);
  EXPECT_TRUE(set(*message, values).empty());

  const ConsolidationRecord& record = bodies->record;
  // The regenerated bodies are stored too, but they must not start another consolidation.
  EXPECT_EQ(record.made, 1);
  EXPECT_EQ(record.changed, 0x04u);
  EXPECT_EQ(record.htmlIn, html);
  EXPECT_EQ(record.codePage, 65001u);
  EXPECT_TRUE(record.verified);
  EXPECT_EQ(record.subject, L"RE: x");
  EXPECT_TRUE(record.processed);
  // The corrected code page replaces the stored 1252, so later readers decode the HTML properly.
  EXPECT_EQ(readOne(*message, kCpid).Value.l, 65001);
  EXPECT_EQ(text(*message, kBodyW), u"made plain");
  std::string rtf;
  readOne(*message, kRtf, nullptr, &rtf);
  EXPECT_EQ(rtf, "made rtf");
  // The regenerated plain body does not count as the client's.
  EXPECT_EQ(message->getBodyStates()[MessageCommonPropsObject::plainBody], 0u);
  EXPECT_TRUE(message->isSizeDirty());
}

TEST_F(MessagePropsObjectTest, ConsolidationDeletesTheRtfGroup) {
  const auto message = newMessage(true, messageId);
  ValueArray rtf;
  // The RTF body comes with three further properties that describe it and are of no use without
  // it.
  rtf.binary(0x10090102, "old").number(0x10070003, 1).number(0x10060003, 2).number(0x10110003, 3);
  set(*message, rtf);
  // Writing the RTF body also runs a consolidation, so the record is emptied to count the one for
  // the HTML alone.
  bodies->record = {};
  bodies->record.source = 0x04;
  bodies->record.deleted = 0x10;
  ValueArray html;
  html.binary(kHtml, "<p>x</p>");
  set(*message, html);
  EXPECT_EQ(bodies->record.made, 1);
  // The scripted deletion of 0x10 must remove all four rows, while the HTML that caused it stays.
  for (const ULONG tag : {0x10090102u, 0x10070003u, 0x10060003u, 0x10110003u})
    EXPECT_EQ(storedCount(message->getObjectIdRef().version, tag), 0) << std::hex << tag;
  EXPECT_EQ(storedCount(message->getObjectIdRef().version, kHtml), 1);
}

// Two cases must not reach the converter: a body written by the synchronizator, and a client's
// message whose bodies have not changed, even when consolidation is called directly.
TEST_F(MessagePropsObjectTest, NothingIsConsolidatedForTheSynchronizatorOrWithoutChanges) {
  const auto hard = newMessage(false, messageId);
  ValueArray html;
  html.binary(kHtml, "<p>x</p>");
  EXPECT_TRUE(set(*hard, html, true).empty());
  EXPECT_EQ(bodies->record.made, 0);

  saveNewMessage(byteGuid(0x70, 2));
  const auto client = openMessage(true, byteGuid(0x70, 2));
  EXPECT_EQ(client->fixBodies(), S_OK);
  inTransaction(*client, TransactionKind::write, [&](DbTransaction& t) { client->consolidateBodies(t); });
  EXPECT_EQ(bodies->record.made, 0);
}

// Recipients as a list of (name, type).
struct Recipients {
  // Builds an ADRLIST whose pointers lead into the members below, so the object must outlive every
  // call that uses the list.
  explicit Recipients(std::initializer_list<std::pair<std::u16string, LONG>> list) {
    for (const auto& [name, type] : list) {
      // Each name has its own allocation, because a short string keeps its characters inside the
      // object and would move them when the vector grows.
      names.push_back(std::make_unique<std::u16string>(name));
      std::vector<SPropValue> values(2);
      values[0].ulPropTag = kRecipientNameTag;
      values[0].Value.lpszW = names.back()->data();
      values[1].ulPropTag = kRecipientTypeTag;
      values[1].Value.l = type;
      entries.push_back(std::move(values));
    }
    // ADRLIST already has room for one entry, so the buffer is one entry larger than needed and an
    // empty list is valid too.
    storage.assign(sizeof(ADRLIST) + entries.size() * sizeof(ADRENTRY), 0);
    auto* adr = reinterpret_cast<ADRLIST*>(storage.data());
    adr->cEntries = static_cast<ULONG>(entries.size());
    // The entry pointers are taken only now, when the list of entries no longer grows.
    for (std::size_t i = 0; i < entries.size(); ++i)
      adr->aEntries[i] = {0, static_cast<ULONG>(entries[i].size()), entries[i].data()};
  }
  const ADRLIST* get() const { return reinterpret_cast<const ADRLIST*>(storage.data()); }

  std::vector<std::unique_ptr<std::u16string>> names;
  std::vector<std::vector<SPropValue>> entries;
  std::vector<unsigned char> storage;
};

// Follows a recipient change through its effects: the events to an advised sink, the changed mark,
// the three display strings and the mark on the message's children.
TEST_F(MessagePropsObjectTest, RecipientsNotifySinksAndGiveDisplayStrings) {
  const auto message = newMessage(true, messageId);
  ComPtr<ComObject<SubobjectSinkDouble>> sink;
  ASSERT_EQ(ComObject<SubobjectSinkDouble>::create(sink), S_OK);
  int cookie = 0;
  ASSERT_EQ(message->adviseSubobjectSink(sink.get(), otRecipient, &cookie), S_OK);

  inTransaction(*message, TransactionKind::write, [&](DbTransaction& t) { message->processDisplayAddresses(t); });
  // Without recipients the string is stored empty rather than left out.
  EXPECT_EQ(text(*message, kDisplayTo), u"");

  // Types 1, 2 and 3 go to the To, Cc and Bcc strings in list order. Types 0 and 4 belong to none
  // of them and must not appear in any.
  const Recipients list{{u"zero", 0}, {u"a", 1}, {u"c", 2}, {u"d", 3}, {u"four", 4}, {u"f", 1}};
  ASSERT_EQ(message->doModifyRecipients(0, list.get()), S_OK);
  // One table event comes first, then one creation for each of the six recipients, including the
  // two that no display string shows.
  EXPECT_EQ(sink->events,
            (std::vector<ULONG>{fnevTableModified, fnevObjectCreated, fnevObjectCreated, fnevObjectCreated,
                                fnevObjectCreated, fnevObjectCreated, fnevObjectCreated}));
  EXPECT_TRUE(message->areRecipientsChanged());
  inTransaction(*message, TransactionKind::write, [&](DbTransaction& t) { message->processDisplayAddresses(t); });
  // Building the strings clears the mark; until then it stays set after the modification.
  EXPECT_FALSE(message->areRecipientsChanged());
  EXPECT_EQ(text(*message, kDisplayTo), u"a; f");
  EXPECT_EQ(text(*message, kDisplayCc), u"c");
  EXPECT_EQ(text(*message, kDisplayBcc), u"d");
  EXPECT_TRUE(nestedChanged(message->getObjectIdRef().version));
}

// Unlike a top-level message, an embedded one does not mark its children changed when its
// recipients change.
TEST_F(MessagePropsObjectTest, EmbeddedRecipientsLeaveChildrenAndGetDisplayStringsOnTheirOwn) {
  saveNewMessage(messageId);
  const auto embedded = newEmbeddedMessage(true, byteGuid(0x71, 1), byteGuid(0x72, 1));
  const Recipients list{{u"a", 1}};
  ASSERT_EQ(embedded->doModifyRecipients(MODRECIP_ADD, list.get()), S_OK);
  EXPECT_FALSE(nestedChanged(embedded->getObjectIdRef().version));
  // Takes no transaction from the caller, in contrast to processDisplayAddresses.
  embedded->processDisplayAddressesInEmbeddedMessage();
  EXPECT_FALSE(embedded->areRecipientsChanged());
  EXPECT_EQ(text(*embedded, kDisplayTo), u"a");
}

TEST_F(MessagePropsObjectTest, ReadOnlyMessageRefusesRecipientRemoval) {
  saveNewMessage(messageId);
  const auto message = openMessage(true, messageId);
  message->setReadOnly();
  // Flags 0 with no list asks for all recipients to be removed, which a read-only message must
  // refuse as well.
  EXPECT_EQ(message->doModifyRecipients(0, nullptr), E_ACCESSDENIED);
  EXPECT_NE(lastError(*message, E_ACCESSDENIED).find(L"Cannot create recipient in read-only message"),
            std::wstring::npos);
}

// The access of a message depends on the rights of its folder at the time it is opened, so every
// stage changes the folder and opens the message again.
TEST_F(MessagePropsObjectTest, SetUpRightsFromTheFolder) {
  saveNewMessage(messageId);
  // The synchronizator gets modify, read and delete, 1 + 2 + 4 = 7, whatever the row grants.
  EXPECT_EQ(openMessage(false, messageId)->getAccess(), 7u);
  const auto full = openMessage(true, messageId);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->isReadOnly());

  const auto setFolderRights = [&](LONG rights) {
    const auto folder = openFolder(false, folderId);
    ValueArray values;
    // The rights are written as the synchronizator, since they are a server-owned value.
    values.number(kMyRights, rights);
    EXPECT_TRUE(set(*folder, values, true).empty());
  };
  setFolderRights(static_cast<LONG>(kRightLookup | kRightRead));
  const auto readOnly = openMessage(true, messageId);
  ASSERT_TRUE(readOnly);
  EXPECT_TRUE(readOnly->isReadOnly());
  // Only the read bit is left, and that alone makes the message read-only.
  EXPECT_EQ(readOnly->getAccess(), 2u);

  setFolderRights(0);
  // Without the read right the set-up raises and the fixture returns no message; lastRaised keeps
  // the error.
  EXPECT_FALSE(openMessage(true, messageId));
  EXPECT_EQ(lastRaised.hr, E_ACCESSDENIED);
  EXPECT_NE(lastRaised.message.find("missing MAPI_ACCESS_READ right"), std::string::npos);
  // The same folder without rights does not hinder the synchronizator.
  EXPECT_TRUE(openMessage(false, messageId));
}

// Both callers get the size mark set and cleared, but only the client's size is computed anew.
TEST_F(MessagePropsObjectTest, SizeRecomputedForClientSavesOnly) {
  const auto client = newMessage(true, messageId);
  ValueArray body;
  body.text(kBodyW, std::u16string(500, u'x'));
  set(*client, body);
  EXPECT_TRUE(client->isSizeDirty());
  inTransaction(*client, TransactionKind::write, [&](DbTransaction& t) { client->processMessageSize(t); });
  EXPECT_FALSE(client->isSizeDirty());
  // A lower bound suffices, because the size may count more than the 500 characters of the body.
  EXPECT_GE(readOne(*client, kSize).Value.l, 500);

  const auto hard = newMessage(false, byteGuid(0x70, 2));
  ValueArray size;
  size.number(kSize, 12345);
  set(*hard, size, true);
  hard->onAttachmentChange(true);
  EXPECT_TRUE(hard->isSizeDirty());
  EXPECT_EQ(readOne(*hard, kHasAttach).Value.b, 1);
  // The attachment change also sets bit 0x10 of the message flags, not just the separate property.
  EXPECT_NE(readOne(*hard, kFlags).Value.l & 0x10, 0);
  inTransaction(*hard, TransactionKind::write, [&](DbTransaction& t) { hard->processMessageSize(t); });
  EXPECT_FALSE(hard->isSizeDirty());
  // The size brought by the synchronizator survives, although the mark was set and has been
  // cleared.
  EXPECT_EQ(readOne(*hard, kSize).Value.l, 12345);
}

// Takes one message from creation through its first save to deletion and asks for its parent
// before and after the save.
TEST_F(MessagePropsObjectTest, ParentIdSaveAndDeletion) {
  const auto message = newMessage(true, messageId);
  EXPECT_EQ(message->getAccess(), 7u);
  GUID parent{};
  ASSERT_EQ(message->getParentId(&parent), S_OK);
  EXPECT_EQ(Guid(parent), folderId);

  DbNotificationList events;
  inTransaction(*message, TransactionKind::write,
                [&](DbTransaction& t) { message->saveMessageToDatabase(false, t, events); });
  EXPECT_FALSE(events.empty());
  // The save itself leaves the message new; this call, made after the transaction, ends that
  // state.
  message->markSaved();
  EXPECT_FALSE(message->isNew());
  // The same answer now comes from a lookup in the database instead of the id held in the object.
  ASSERT_EQ(message->getParentId(&parent), S_OK);
  EXPECT_EQ(Guid(parent), folderId);

  const auto hard = openMessage(false, messageId);
  EXPECT_EQ(hard->deleteMe(), S_OK);
  // A new transaction looks for the object, so the check does not rely on the deleted message's
  // own state.
  DbTransaction reader(storeConnection(true));
  bool exists = true;
  reader.dbProc_check_object_exists(messageId, exists);
  EXPECT_FALSE(exists);
}

// Covers the points where an embedded message differs from a top-level one: its size cannot be
// written even by the synchronizator, its modification time is held outside the property rows, and
// its parent is an attachment.
TEST_F(MessagePropsObjectTest, EmbeddedMessageSizeAndModificationTime) {
  saveNewMessage(messageId);
  const Guid attachId = byteGuid(0x71, 1);
  const Guid embeddedId = byteGuid(0x72, 1);
  const auto embedded = newEmbeddedMessage(false, attachId, embeddedId);

  // The creation of an embedded message stores a time of its own; a write leaves it.
  const std::int64_t storedTimes = storedCount(embedded->getObjectIdRef().version, 0x30080040);
  SPropValue time{};
  time.ulPropTag = 0x30080040;
  time.Value.ft = {0x55667788, 0x01D10000};
  ValueArray values;
  values.raw(time).number(kSize, 9);
  // Only the entry at position 1 is refused; the time at position 0 is accepted in the same call.
  EXPECT_EQ(set(*embedded, values, true), (std::vector<PropProblem>{{1, kSize, MAPI_E_COMPUTED}}));
  // The 64-bit time is the high half shifted up by 32 bits with the low half below it.
  EXPECT_EQ(embedded->getLastModificationTime(), (std::int64_t{0x01D10000} << 32) | 0x55667788);
  EXPECT_EQ(readOne(*embedded, 0x30080040).Value.ft.dwLowDateTime, 0x55667788u);
  // Compared with the count taken before the write, because creation may already have stored a
  // row.
  EXPECT_EQ(storedCount(embedded->getObjectIdRef().version, 0x30080040), storedTimes);
  // Refusing the write does not hide the property: a read still gives a size.
  EXPECT_EQ(readOne(*embedded, kSize).ulPropTag, kSize);

  GUID parent{};
  ASSERT_EQ(embedded->getParentId(&parent), S_OK);
  EXPECT_EQ(Guid(parent), attachId);
}

}  // namespace
}  // namespace vesk::testing
