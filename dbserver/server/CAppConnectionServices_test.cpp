// The connection's small services over a real profile: store limits and the values they
// give the property layer, reading objects without opening them, postponed requests and
// sending turns on the replaceable clock, identities, cookies and first-call flags.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/DbError.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "platform/com/Bstr.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/kernel/WallClock.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using vesk::testing::testGuid;

// The low 16 bits of a tag are its property type, which readValue tests to decide how to copy the
// value.
constexpr ULONG kStoreEntryIdTag = 0x0FFB0102;
constexpr ULONG kDisplayNameTag = 0x3001001F;
constexpr ULONG kObjectTypeTag = 0x0FFE0003;
// A bare property id; its type is passed separately when the value is written.
constexpr USHORT kRightsPropId = 0xAF0A;

// Has the layout of an SPropTagArray with one element, count first and tags after it, because the
// tests cast its address to that type.
struct OneTag {
  ULONG cValues;
  ULONG aulPropTag[1];
};

const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// The message is copied before freeDbError releases the structure that holds it. An error without
// a message gives an empty text.
std::wstring lastError(IAppConnection& connection, HRESULT hr) {
  _DbError* error = nullptr;
  EXPECT_EQ(connection.getLastError(hr, &error), S_OK);
  if (error == nullptr) return {};
  std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
  freeDbError(error);
  return text;
}

// In these tests soft acts as a client, bound by rights, and hard as the synchronizator; both
// belong to one group and see the same stores. The helpers turn the interface's raw buffers into
// standard containers and free them, so the tests compare plain values.
class AppConnectionServicesTest : public vesk::testing::StoreConnectionFixture {
 protected:
  std::vector<Guid> stores(IAppConnection& connection) {
    ULONG count = 0;
    GUID* ids = nullptr;
    EXPECT_EQ(connection.getStores(0, &count, &ids), S_OK);
    // The ids are copied out before the array they lie in is freed.
    std::vector<Guid> out(ids, ids + count);
    CoTaskMemFree(ids);
    return out;
  }
  // The store entry id that the property layer reads for the object: the value a limit
  // gave the store, or the computed one.
  HRESULT readValue(IAppConnection& connection, const Guid& object, _ObjectType type, ULONG tag, SPropValue& out,
                    std::string& bytes) {
    OneTag tags{1, {tag}};
    _SPropValueArray* values = nullptr;
    // The store is that of the fixture. The HRESULT is returned unchecked because the tests expect
    // failures and warnings from this call too.
    const HRESULT hr =
        connection.getVisibleObjectProperty(object, storeId, type, reinterpret_cast<SPropTagArray*>(&tags), &values);
    // A call that yields no array leaves out and bytes with their earlier content, so after a
    // failure a test should look at the result code alone.
    if (values != nullptr) {
      EXPECT_EQ(values->count, 1u);
      // This copies the structure, not what it points to. Once the array is freed below, just the
      // tag and plain numbers in it may be used; binary and text values are read from bytes.
      out = values->props[0];
      // The length is given explicitly because a binary value may contain zero bytes.
      if (PROP_TYPE(out.ulPropTag) == PT_BINARY)
        bytes.assign(reinterpret_cast<const char*>(out.Value.bin.lpb), out.Value.bin.cb);
      if (PROP_TYPE(out.ulPropTag) == PT_UNICODE) bytes = utf::utf16ToUtf8(out.Value.lpszW);
      InternalMapiAlloc::freeTwoRootArray(values, allocator().freeBuffer);
    }
    return hr;
  }
  // The store entry id as the object shows it; "none" when it has none.
  std::string storeEntryId(IAppConnection& connection, const Guid& object, _ObjectType type) {
    SPropValue value{};
    std::string bytes;
    const HRESULT hr = readValue(connection, object, type, kStoreEntryIdTag, value, bytes);
    // A missing property is no failed call: the warning comes with a value whose tag has the type
    // PT_ERROR.
    if (hr == MAPI_W_ERRORS_RETURNED && PROP_TYPE(value.ulPropTag) == PT_ERROR) return "none";
    EXPECT_EQ(hr, S_OK);
    return bytes;
  }
  std::uint32_t storeNumber() {
    std::vector<StoreRecord> records;
    // Looks up the number the group gave the fixture's store; the source keys of the tests are
    // built from it.
    group->getConnectionStoreMap()->getStores(0, records);
    for (const StoreRecord& record : records)
      if (record.storeGuid == storeId) return static_cast<std::uint32_t>(record.storeNumber);
    // Fails the test but still returns, since the function needs a value; 0 is just a filler.
    ADD_FAILURE() << "the store has no number";
    return 0;
  }
};

// One value of PR_STORE_ENTRYID, as a client limits a store with.
struct LimitValue {
  // The array points to value and value points into bytes, all within this object. It must not be
  // copied or moved, or the copy would point into the source, and it must live as long as the call
  // that gets the array.
  explicit LimitValue(const std::string& text) : bytes(text) {
    value.ulPropTag = kStoreEntryIdTag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<BYTE*>(bytes.data());
    array = {1, &value};
  }
  std::string bytes;
  SPropValue value{};
  _SPropValueArray array{};
};

// Follows a limit through its life: set before the store exists, set on a known store, replaced,
// and removed singly or together. In the calls below type 1 sets a limit, 2 removes one and 0
// removes them all.
TEST_F(AppConnectionServicesTest, StoreLimitsFilterTheStoresAndReachThePropertyLayer) {
  // Read before any limit is set, as the value that must return once the limits are gone.
  const std::string computed = storeEntryId(*soft, storeId, otStore);
  const Guid second = testGuid(0x90);
  LimitValue pending("pending-value");
  // Takes a plain number so that the test can also pass a type that the enumeration may not have.
  const auto limit = [&](LONG type, const Guid& id, _SPropValueArray* values) {
    return soft->limitStores(static_cast<_StoreLimitType>(type), id, values);
  };

  // A limit for a store not made yet waits for this connection's createStore.
  EXPECT_EQ(limit(1, second, &pending.array), S_OK);
  // The one store listed is the fixture's; the second does not exist yet.
  EXPECT_EQ(stores(*soft).size(), 1u) << "a pending limit filters nothing";
  pending.bytes.assign(pending.bytes.size(), 'x');  // the connection kept its own copy
  GUID secondGuid = second;
  ComPtr<IDbMsgStore> made;
  ASSERT_EQ(soft->createStore(&secondGuid, nullptr, _StoreTypes{}, L"second@example.com", 0, made.put()), S_OK);
  // The limit that was waiting took effect with createStore, so the fixture's store drops out of
  // this connection's list.
  EXPECT_EQ(stores(*soft), std::vector<Guid>{second}) << "only the limited store is listed";
  EXPECT_EQ(stores(*hard).size(), 2u) << "another connection is not limited";
  EXPECT_EQ(limit(2, second, nullptr), S_OK);
  // With the last limit gone the connection lists both stores again.
  EXPECT_EQ(stores(*soft).size(), 2u);

  // A limit on a known store puts its values under the store object's version, for
  // the store and for the objects within it; the other connection reads the computed one.
  LimitValue given("limited-store");
  ASSERT_EQ(limit(1, storeId, &given.array), S_OK);
  EXPECT_EQ(stores(*soft), std::vector<Guid>{storeId});
  EXPECT_EQ(storeEntryId(*soft, storeId, otStore), "limited-store");
  // Type 7 leaves it to the connection to find the object's real type; the root folder shows the
  // store's value, not one of its own.
  EXPECT_EQ(storeEntryId(*soft, rootId, static_cast<_ObjectType>(7)), "limited-store");
  EXPECT_EQ(storeEntryId(*hard, storeId, otStore), computed);
  LimitValue replaced("replaced");
  ASSERT_EQ(limit(1, storeId, &replaced.array), S_OK);
  // A second limit on the same store takes the place of the first and does not add to it.
  EXPECT_EQ(storeEntryId(*soft, storeId, otStore), "replaced");

  // Removal: of a limited store, of a store without any limit, unknown types, all.
  EXPECT_EQ(limit(2, storeId, nullptr), S_OK);
  EXPECT_EQ(storeEntryId(*soft, storeId, otStore), computed);
  // S_FALSE tells that there was nothing to remove.
  EXPECT_EQ(limit(2, storeId, nullptr), S_FALSE);
  // A limit needs no values: null is accepted, even for a store that does not exist.
  EXPECT_EQ(limit(1, testGuid(0x91), nullptr), S_OK);
  EXPECT_EQ(limit(2, testGuid(0x91), nullptr), S_OK) << "the pending limit goes";
  EXPECT_EQ(limit(2, testGuid(0x91), nullptr), S_FALSE);
  EXPECT_EQ(limit(3, storeId, nullptr), E_INVALIDARG);
  ASSERT_EQ(limit(1, storeId, &given.array), S_OK);
  // Two limits list two stores, which is also the number without limits. The size after the
  // removal therefore proves little, and the entry id read at the end is what shows that the limit
  // went.
  ASSERT_EQ(limit(1, second, nullptr), S_OK);
  EXPECT_EQ(stores(*soft).size(), 2u);
  EXPECT_EQ(limit(0, Guid(), nullptr), S_OK);
  EXPECT_EQ(stores(*soft).size(), 2u);
  EXPECT_EQ(storeEntryId(*soft, storeId, otStore), computed);
  made.reset();
}

// Reads properties by object id and type, without an interface on the object, and checks that the
// rights still hold for the client.
TEST_F(AppConnectionServicesTest, VisibleObjectPropertiesWithoutOpening) {
  const Guid folder = testGuid(0x60);
  const Guid readable = testGuid(0x61);
  const Guid hidden = testGuid(0x62);
  makeFolder(folder, "Inbox");
  makeMessage(readable, folder);
  // The callback runs while the message is made and writes the rights with the same version, so
  // the message has them from the start.
  makeMessage(hidden, folder, std::string(), [](DbTransaction& transaction, std::int64_t version) {
    vesk::testing::writeNumber(transaction, version, kRightsPropId, PT_LONG, 0x01);  // lookup only
  });

  // The store id reads the store whatever type is given; type 7 takes the real type,
  // which the entry id carries.
  SPropValue value{};
  std::string bytes;
  // The type given is deliberately wrong; the id of the store decides.
  EXPECT_EQ(readValue(*soft, storeId, otMessage, kObjectTypeTag, value, bytes), S_OK);
  EXPECT_EQ(value.Value.l, 1) << "a message store";
  EXPECT_EQ(readValue(*soft, folder, static_cast<_ObjectType>(7), kObjectTypeTag, value, bytes), S_OK);
  EXPECT_EQ(value.Value.l, 3) << "a folder";
  EXPECT_EQ(readValue(*soft, folder, static_cast<_ObjectType>(7), kDisplayNameTag, value, bytes), S_OK);
  EXPECT_EQ(bytes, "Inbox");
  std::string byType;
  std::string asFolder;
  // The entry id is read once with type 7 and once with the folder type. Equal bytes show that the
  // real type was put in, and not the 7.
  EXPECT_EQ(readValue(*soft, folder, static_cast<_ObjectType>(7), 0x0FFF0102, value, byType), S_OK);
  EXPECT_EQ(readValue(*soft, folder, otFolder, 0x0FFF0102, value, asFolder), S_OK);
  EXPECT_EQ(byType, asFolder);
  EXPECT_EQ(readValue(*soft, readable, otMessage, 0x0FFF0102, value, bytes), S_OK);

  // A client reads no message it could not open; the synchronizator reads any.
  EXPECT_EQ(readValue(*soft, hidden, otMessage, 0x0FFF0102, value, bytes), E_ACCESSDENIED);
  // Must directly follow the refused call, since it asks for the last error under that code. The
  // text is searched for and not compared whole, so words around it do not matter.
  EXPECT_NE(lastError(*soft, E_ACCESSDENIED)
                .find(L"Cannot open message id=" + hidden.toWString() + L": missing MAPI_ACCESS_READ right"),
            std::wstring::npos);
  EXPECT_EQ(readValue(*hard, hidden, otMessage, 0x0FFF0102, value, bytes), S_OK);

  // Unknown stores and objects, missing arguments.
  EXPECT_EQ(readValue(*soft, testGuid(0x99), otMessage, 0x0FFF0102, value, bytes), MAPI_E_NOT_FOUND);
  OneTag tags{1, {kDisplayNameTag}};
  _SPropValueArray* values = nullptr;
  // Here the store is unknown, where the call before had a known store and an unknown object.
  EXPECT_EQ(soft->getVisibleObjectProperty(folder, testGuid(0x98), otFolder, reinterpret_cast<SPropTagArray*>(&tags),
                                           &values),
            MAPI_E_NOT_FOUND);
  EXPECT_EQ(soft->getVisibleObjectProperty(folder, storeId, otFolder, nullptr, &values), E_INVALIDARG);
  EXPECT_EQ(soft->getVisibleObjectProperty(folder, storeId, otFolder, reinterpret_cast<SPropTagArray*>(&tags), nullptr),
            E_INVALIDARG);
  // None of the failed calls touched the output pointer.
  EXPECT_EQ(values, nullptr);
}

// Replaces the process clock, so that ages and silences of an exact number of seconds can be
// tested without waiting.
class PostponedAndSendingTest : public AppConnectionServicesTest {
 protected:
  void SetUp() override {
    // The fixture is set up before the clock is replaced, and TearDown goes the other way round:
    // the old clock returns before the fixture is taken down.
    AppConnectionServicesTest::SetUp();
    clock_ = std::make_shared<vesk::kernel::ManualClock>(1'000'000'000);
    previous_ = vesk::kernel::installClock(clock_);
  }
  void TearDown() override {
    vesk::kernel::installClock(previous_);
    AppConnectionServicesTest::TearDown();
  }
  // The clock advances in milliseconds.
  void advanceSeconds(std::uint64_t seconds) { clock_->advance(seconds * 1000); }
  // The result points into the string, which must outlive it and keep its size.
  static SBinary binary(std::string& bytes) {
    return SBinary{static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  }
  // The sids found, in row order; none for S_FALSE.
  static std::vector<std::string> sids(HRESULT hr, SBinaryArray** answer) {
    // Takes the address of the caller's pointer, not its value. The call that fills the pointer
    // stands in the same argument list, whose order of evaluation is unspecified, so passing the
    // pointer itself could read it before it was set.
    std::vector<std::string> out;
    if (hr != S_OK) return out;
    SBinaryArray* found = *answer;
    for (ULONG i = 0; i < found->cValues; ++i)
      out.emplace_back(reinterpret_cast<const char*>(found->lpbin[i].lpb), found->lpbin[i].cb);
    // One call frees the array and the sids, which hang on it. The caller's pointer is stale from
    // here on.
    allocator().freeBuffer(found);
    return out;
  }

  // The same clock object that is installed for the process, kept to advance it.
  std::shared_ptr<vesk::kernel::ManualClock> clock_;
  // The clock that was installed before, held so that TearDown can put it back.
  std::shared_ptr<vesk::kernel::Clock> previous_;
};

// Two messages wait for one meeting, saved ten seconds apart. The time stands still except where
// the test advances it, so the ages in the comments are exact.
TEST_F(PostponedAndSendingTest, PostponedRequestsByMeetingAndAge) {
  std::string first = "sid-1";
  std::string second = "sid-2";
  // Longer than the 255 bytes that are kept, while the next string is exactly what remains of it.
  std::string meeting(300, 'm');
  std::string cut(255, 'm');
  SBinary firstSid = binary(first);
  SBinary secondSid = binary(second);
  SBinary meetingId = binary(meeting);
  SBinary cutId = binary(cut);

  ASSERT_EQ(soft->savePostponedRequest(storeId, &firstSid, &meetingId, 60), S_OK);
  advanceSeconds(10);
  EXPECT_EQ(soft->savePostponedRequest(storeId, &firstSid, &meetingId, 60), S_OK) << "10 s old, 60 allowed";
  // Also shows that the save before did not renew the stamp: had it done so, the age would be 0
  // and the answer S_OK.
  EXPECT_EQ(soft->savePostponedRequest(storeId, &firstSid, &meetingId, 5), S_FALSE) << "10 s old, 5 allowed";
  // A new sid is S_OK even with 0 seconds, since the age is tested for existing rows alone.
  ASSERT_EQ(soft->savePostponedRequest(storeId, &secondSid, &cutId, 0), S_OK);

  // A global object id longer than 255 bytes is kept and found by its first 255.
  SBinaryArray* found = nullptr;
  EXPECT_EQ(sids(soft->findPostponedRequests(storeId, &meetingId, &found), &found),
            (std::vector<std::string>{"sid-1", "sid-2"}));
  EXPECT_EQ(sids(soft->findPostponedRequests(storeId, &cutId, &found), &found),
            (std::vector<std::string>{"sid-1", "sid-2"}));
  std::string other = "other";
  SBinary otherId = binary(other);
  // The pointer still holds the array freed by sids, so it is cleared to show that S_FALSE leaves
  // it alone.
  found = nullptr;
  EXPECT_EQ(soft->findPostponedRequests(storeId, &otherId, &found), S_FALSE);
  EXPECT_EQ(found, nullptr);

  // Ages: the first is 10 s old, the second just made.
  advanceSeconds(1);
  // The ages are now 11 and 1 seconds. A limit of 5 finds the first alone, 0 finds both and 60
  // neither. The extra second is needed because a request of age 0 is not older than 0.
  EXPECT_EQ(sids(soft->fallenPostponedMessages(storeId, 5, &found), &found), (std::vector<std::string>{"sid-1"}));
  EXPECT_EQ(sids(soft->fallenPostponedMessages(storeId, 0, &found), &found),
            (std::vector<std::string>{"sid-1", "sid-2"}));
  EXPECT_EQ(soft->fallenPostponedMessages(storeId, 60, &found), S_FALSE);
  const auto now = static_cast<ULONG>(vesk::kernel::secondsSince1970());
  // One second more than has passed since 1970 is the smallest value refused.
  EXPECT_EQ(soft->fallenPostponedMessages(storeId, now + 1, &found), E_INVALIDARG);
  EXPECT_EQ(soft->fallenPostponedMessages(storeId, 5, nullptr), E_INVALIDARG);

  ASSERT_EQ(soft->removePostponedMessage(storeId, &firstSid), S_OK);
  EXPECT_EQ(soft->removePostponedMessage(storeId, &firstSid), S_OK) << "nothing left to remove";
  EXPECT_EQ(sids(soft->findPostponedRequests(storeId, &meetingId, &found), &found),
            (std::vector<std::string>{"sid-2"}));

  // Meetings of the store by global object id.
  const auto transaction = storeTransaction();
  // The row is written directly with the 255-byte id; the lookup with 300 bytes must cut its key
  // to meet it.
  sqlClientUtils::bindAndExecute(
      transaction->prepare("insert into event_meeting_props (message_id, goid, start_time, seq) values (?, ?, 0, 0)"),
      testGuid(0x70), sqlClientUtils::ByteBuffer{cut.data(), static_cast<std::int32_t>(cut.size())});
  // Committed first, because findGlobalObjectId reads in a transaction of its own.
  transaction->commit();
  // Starts at a value that neither lookup gives, so a count left unwritten would show.
  ULONG count = 7;
  EXPECT_EQ(soft->findGlobalObjectId(storeId, &meetingId, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(soft->findGlobalObjectId(storeId, &otherId, &count), S_FALSE);
  EXPECT_EQ(count, 0u);

  // Refused arguments.
  SBinary empty{0, nullptr};
  EXPECT_EQ(soft->savePostponedRequest(storeId, &empty, &meetingId, 1), E_INVALIDARG);
  EXPECT_EQ(soft->savePostponedRequest(storeId, &firstSid, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(soft->findPostponedRequests(storeId, &meetingId, nullptr), E_INVALIDARG);
  EXPECT_EQ(soft->findPostponedRequests(storeId, &empty, &found), E_INVALIDARG);
  EXPECT_EQ(soft->removePostponedMessage(storeId, &empty), E_INVALIDARG);
  EXPECT_EQ(soft->findGlobalObjectId(storeId, &meetingId, nullptr), E_INVALIDARG);
  EXPECT_EQ(soft->findGlobalObjectId(storeId, &empty, &count), E_INVALIDARG);
}

// Plays a queue of senders on two connections. The numbers run on through the test, so the order
// of the register calls decides the expected values.
TEST_F(PostponedAndSendingTest, SendingTurnsOfTheGroup) {
  ULONG one = 0;
  ULONG two = 0;
  ULONG current = 0;
  ASSERT_EQ(soft->registerMessageSending(&one), S_OK);
  ASSERT_EQ(hard->registerMessageSending(&two), S_OK);
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(two, 2u) << "one queue for the group";
  EXPECT_EQ(soft->registerMessageSending(nullptr), E_INVALIDARG);
  EXPECT_EQ(soft->isActualMessageSending(one, nullptr), E_INVALIDARG);

  // Besides the answer this call matters for its time: the 600 seconds below count from here.
  EXPECT_EQ(soft->isActualMessageSending(one, &current), S_OK);
  EXPECT_EQ(current, one);
  EXPECT_EQ(hard->isActualMessageSending(two, &current), S_FALSE) << "1 was just asked";

  // A head silent for exactly 600 s keeps its turn; one second more loses it.
  advanceSeconds(600);
  // The waiting sender's own question does not extend the turn of the head.
  EXPECT_EQ(hard->isActualMessageSending(two, &current), S_FALSE);
  advanceSeconds(1);
  // At 601 seconds the call drops the head but still answers S_FALSE; the next question gets the
  // turn. A waiting sender therefore has to ask again.
  EXPECT_EQ(hard->isActualMessageSending(two, &current), S_FALSE) << "this call drops 1";
  EXPECT_EQ(hard->isActualMessageSending(two, &current), S_OK);
  EXPECT_EQ(current, two);

  // The dropped number comes back as a new one at the end; a number never asked at the
  // head is dropped by the next caller.
  EXPECT_EQ(soft->isActualMessageSending(one, &current), S_FALSE);
  // Kept at once, because the following calls write to current again.
  const ULONG renewed = current;
  EXPECT_EQ(renewed, 3u);
  // The second sender leaves, which puts 3 at the head, before the fourth is registered.
  EXPECT_EQ(soft->unregisterMessageSending(two), S_OK);
  ULONG four = 0;
  ASSERT_EQ(soft->registerMessageSending(&four), S_OK);
  EXPECT_EQ(soft->isActualMessageSending(renewed, &current), S_OK);
  EXPECT_EQ(soft->unregisterMessageSending(renewed), S_OK);
  EXPECT_EQ(soft->unregisterMessageSending(renewed), S_OK) << "already gone";
  ULONG five = 0;
  ASSERT_EQ(soft->registerMessageSending(&five), S_OK);
  // Number 4 is at the head after 3 left and has not asked since it was registered. One second is
  // enough to lose the turn then, against 600 for a head that has asked.
  advanceSeconds(1);
  EXPECT_EQ(hard->isActualMessageSending(five, &current), S_FALSE) << "drops 4, never asked";
  EXPECT_EQ(hard->isActualMessageSending(five, &current), S_OK);
}

// Covers the lookups and flags that the connection passes on to its group, the store map and the
// process state, mostly with a hit, a miss and refused arguments.
TEST_F(AppConnectionServicesTest, IdentitiesCookiesAndFirstCalls) {
  // Mailbox names and providers of the store map.
  GUID found{};
  EXPECT_EQ(soft->getIdOfMailbox(L"owner@example.com", &found), S_OK);
  EXPECT_EQ(Guid(found), storeId);
  EXPECT_EQ(soft->getIdOfMailbox(L"nobody@example.com", &found), MAPI_E_NOT_FOUND);
  EXPECT_EQ(soft->getIdOfMailbox(L"", &found), E_INVALIDARG);
  EXPECT_EQ(soft->getIdOfMailbox(nullptr, &found), E_INVALIDARG);
  EXPECT_EQ(soft->getIdOfMailbox(L"owner@example.com", nullptr), E_INVALIDARG);
  BSTR name = nullptr;
  ASSERT_EQ(soft->getNameOfMailbox(storeId, &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"owner@example.com");
  SysFreeString(name);
  // The pointer still holds the freed name, so the null checked next also shows that a miss
  // overwrites the output.
  EXPECT_EQ(soft->getNameOfMailbox(testGuid(0x99), &name), MAPI_E_NOT_FOUND);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(soft->getNameOfMailbox(storeId, nullptr), E_INVALIDARG);
  GUID provider{};
  const HRESULT providerResult = soft->getProviderIdOfStore(storeId, &provider);
  // Whether the fixture's store has a provider is left open; the code and the GUID returned just
  // have to agree.
  EXPECT_EQ(providerResult, Guid(provider) == Guid() ? MAPI_E_NOT_FOUND : S_OK);
  EXPECT_EQ(soft->getProviderIdOfStore(testGuid(0x99), &provider), MAPI_E_NOT_FOUND);
  // A miss writes the default GUID over whatever the call before had left.
  EXPECT_EQ(Guid(provider), Guid());
  EXPECT_EQ(soft->getOnlyStoreWithProviderId(Guid(), &found), E_INVALIDARG);
  EXPECT_EQ(soft->getOnlyStoreWithProviderId(testGuid(0x97), &found), MAPI_E_NOT_FOUND);

  // Source keys: the object GUID and the store number, 48 bits, most significant first.
  const Guid folder = testGuid(0x60);
  makeFolder(folder, "Inbox");
  // Builds the key the way the connection takes it apart: shift 40 puts bits 40 to 47 first and
  // shift 0 the lowest byte last, six bytes after the sixteen of the GUID.
  const auto key = [&](std::uint64_t number, const Guid& object) {
    std::string bytes = object.toBinary();
    for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((number >> shift) & 0xFF));
    return bytes;
  };
  // The string is taken by value to have a writable buffer for the BYTE pointer. The size is
  // separate so that a wrong one can be given for a good key.
  const auto lookUp = [&](std::string bytes, ULONG size, GUID& store, GUID& object, _ObjectType& type) {
    return soft->objectIdFromSourceKey(size, reinterpret_cast<BYTE*>(bytes.data()), &store, &object, &type);
  };
  GUID keyStore{};
  GUID keyObject{};
  _ObjectType type = otUnknown;
  const std::uint32_t number = storeNumber();
  ASSERT_EQ(lookUp(key(number, folder), 22, keyStore, keyObject, type), S_OK);
  EXPECT_EQ(Guid(keyStore), storeId);
  EXPECT_EQ(Guid(keyObject), folder);
  EXPECT_EQ(type, otFolder);
  // The lower 32 bits are those of the real store, so a lookup that cut the number would find the
  // folder.
  EXPECT_EQ(lookUp(key(number + (std::uint64_t{1} << 32), folder), 22, keyStore, keyObject, type), MAPI_E_NOT_FOUND)
      << "a number beyond 32 bits";
  EXPECT_EQ(lookUp(key(number + 1, folder), 22, keyStore, keyObject, type), MAPI_E_NOT_FOUND);
  // The store is found this time and the object is missing from its database.
  EXPECT_EQ(lookUp(key(number, testGuid(0x99)), 22, keyStore, keyObject, type), MAPI_E_NOT_FOUND);
  EXPECT_EQ(lookUp(key(number, folder), 20, keyStore, keyObject, type), E_INVALIDARG);
  EXPECT_EQ(soft->objectIdFromSourceKey(22, nullptr, &keyStore, &keyObject, &type), E_INVALIDARG);

  // Store flags.
  EXPECT_EQ(soft->setStoreFlag(storeId, static_cast<_DbStoreFlags>(2)), S_OK);
  EXPECT_EQ(soft->setStoreFlag(storeId, static_cast<_DbStoreFlags>(2)), S_FALSE) << "unchanged";
  // An unknown store gives the same S_FALSE as unchanged flags.
  EXPECT_EQ(soft->setStoreFlag(testGuid(0x99), static_cast<_DbStoreFlags>(2)), S_FALSE);
  std::int32_t flags = 0;
  // Reads the map directly, to see that the flags set through the connection arrived there.
  EXPECT_TRUE(group->getConnectionStoreMap()->getStoreFlags(storeId, flags));
  EXPECT_EQ(flags, 2);

  // Cookies: shared by the connections of one profile and service number.
  int value = 9;
  EXPECT_EQ(soft->getCookie(L"c", &value), E_ACCESSDENIED);
  // The 9 is gone: a missing cookie sets the value to 0 along with the error.
  EXPECT_EQ(value, 0);
  EXPECT_EQ(soft->putCookie(L"c", 5, 0), S_OK);
  // Refused from the other connection of the group, and the next read shows that the 5 was kept.
  EXPECT_EQ(hard->putCookie(L"c", 6, 0), E_ACCESSDENIED);
  EXPECT_EQ(hard->getCookie(L"c", &value), S_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(hard->putCookie(L"c", 6, 1), S_OK);
  EXPECT_EQ(soft->getCookie(L"c", &value), S_OK);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(soft->putCookie(nullptr, 1, 1), E_INVALIDARG);
  EXPECT_EQ(soft->getCookie(L"c", nullptr), E_INVALIDARG);
  ComPtr<IAppConnection> otherService;
  vesk::testing::ConfigurationTexts texts;
  // The cookie space is named by profile and service number, so changing the number alone is
  // enough to separate them.
  texts.serviceNumber = 2;
  ASSERT_EQ(create(texts, otherService, CAppConnection::kCreateCommonDatabase), S_OK);
  EXPECT_EQ(otherService->getCookie(L"c", &value), E_ACCESSDENIED) << "another service number";

  // First calls, across the connections of the group.
  EXPECT_EQ(soft->isFirstCall(storeId), S_OK);
  // The first call was used up by the other connection, since the group keeps the flag.
  EXPECT_EQ(hard->isFirstCall(storeId), S_FALSE);
  EXPECT_EQ(otherService->isFirstCall(storeId), S_OK) << "another group";
  EXPECT_EQ(hard->resetFirstCall(storeId), S_OK);
  // The flag was already reset by the line before, so there is nothing to change; the next
  // question then counts as a first call again.
  EXPECT_EQ(hard->resetFirstCall(storeId), S_FALSE);
  EXPECT_EQ(soft->isFirstCall(storeId), S_OK);
  otherService.reset();
}

}  // namespace
