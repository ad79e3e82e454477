// The message object over a real profile: creation through folders, saving, reopening
// on the other connection, the registry opening, read-only saves, the creation
// optimisation with its indexing, deletion, headers-only messages and the stored
// sub-object tree.

#include "dbserver/objects/CDbMessage.h"

#include <gtest/gtest.h>

#include <thread>

#include "dbserver/objects/testing/MapiPropsHopProbe.h"
#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "dbserver/props/testing/RecipientRowsDouble.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/hresults.h"
#include "platform/perfcounters/PerfCountersStandIn.h"
#include "platform/syncengine/SyncEngineStandIn.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kNewMail = 0x2;
constexpr ULONG kObjectCreated = 0x4;

// Passes when the recorded message contains the text, so callers can give a fixed part and leave
// out ids. On a mismatch it also reports the recorded message, since the false result alone would
// not show what was found.
template <class Object>
bool hasError(Object& object, HRESULT hr, const std::wstring& text) {
  _DbError* error = nullptr;
  EXPECT_EQ(object.getLastError(hr, &error), S_OK);
  // The message is copied before freeDbError releases the memory it lies in.
  const std::wstring recorded =
      error != nullptr && error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
  if (error != nullptr) freeDbError(error);
  if (recorded.find(text) != std::wstring::npos) return true;
  ADD_FAILURE() << utf::wideToUtf8(recorded);
  return false;
}

class MessageTest : public MessageObjectFixture {};

// One recipient as the client passes it.
struct Recipient {
  // The parameter hides the member of the same name, so this-> matters: a pointer into the
  // parameter could dangle once the constructor's caller drops its string. The values point into
  // this object, so it must not be copied.
  explicit Recipient(const std::u16string& name, LONG type) : name(name) {
    values[0].ulPropTag = kRecipientNameTag;
    values[0].Value.lpszW = reinterpret_cast<LPWSTR>(this->name.data());
    values[1].ulPropTag = kRecipientTypeTag;
    values[1].Value.l = type;
  }
  // The row borrows the two values, so the Recipient must outlive the call the row is passed to.
  SRow row() { return {0, 2, values}; }
  std::u16string name;
  SPropValue values[2]{};
};

// Recipient rows that note whether another thread could enter the object lock while a
// recipient was written.
class LockProbeRows : public RecipientRowsDouble {
 public:
  explicit LockProbeRows(const CLock& lock) : lock_(lock) {}
  std::unique_ptr<IRecipientRow> makeRow(const boost::shared_ptr<ILogger>& logger) override {
    // The attempt is made on a thread of its own because a lock may let its present holder in
    // again, which would make a trial on the calling thread succeed and prove nothing.
    std::thread probe([this] {
      if (lock_.tryLock()) {
        lock_.unlock();
        ++unlocked;
      } else {
        ++locked;
      }
    });
    // Joining before going on makes plain int counters enough, and keeps the writer inside the
    // call while the probe tries the lock.
    probe.join();
    return RecipientRowsDouble::makeRow(logger);
  }
  int locked = 0;
  int unlocked = 0;

 private:
  const CLock lock_;
};

TEST_F(MessageTest, ACreatedMessageIsSavedAndReadBackOnTheOtherConnection) {
  const auto events = subscribe(notificationKey(otStore, storeId));
  // The two passes differ in the new mail event alone: flag 0x2 must announce it once, 0x0 not at
  // all. The rest must hold for both.
  for (const ULONG flags : {0x2u, 0x0u}) {
    SCOPED_TRACE(flags);
    const ComPtr<IDbMessage> message = createMessage(*folder, flags);
    ASSERT_TRUE(message);
    const Guid id = idOf(*message);
    EXPECT_TRUE(id.isSet()) << "a null id gets a new one";
    ASSERT_EQ(setText(*message, kPrSubject, L"Hello " + std::to_wstring(flags)), S_OK);
    ASSERT_EQ(setLong(*message, kPrImportance, 2), S_OK);
    // On the first pass the list may be empty, and on the second it may end with the previous
    // message's id, so both cases count as nothing announced for this message.
    EXPECT_TRUE(eventsOf(*events, kObjectCreated).empty() || eventsOf(*events, kObjectCreated).back() != id)
        << "nothing is announced before the save";
    ASSERT_EQ(message->saveChanges(0x2), S_OK);
    EXPECT_EQ(message->isReadOnly(), S_FALSE) << "0x2 keeps it writable";
    EXPECT_EQ(eventsOf(*events, kObjectCreated).back(), id);
    const std::vector<Guid> newMail = eventsOf(*events, kNewMail);
    EXPECT_EQ(std::count(newMail.begin(), newMail.end(), id), flags == 0x2 ? 1 : 0) << "0x2 announces new mail";

    // Reading through the other connection shows that the values reached the database and do not
    // come from the object that wrote them.
    const ComPtr<IDbMessage> reopened = openMessage(*hard, id, 0);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(textProp(*reopened, kPrSubject), L"Hello " + std::to_wstring(flags));
    EXPECT_EQ(longProp(*reopened, kPrImportance), 2);
    GUID parent{};
    EXPECT_EQ(reopened->getParentId(&parent), S_OK);
    EXPECT_EQ(Guid(parent), folderId);
    _ObjectType type = otUnknown;
    EXPECT_EQ(reopened->getType(&type), S_OK);
    EXPECT_EQ(type, otMessage);
  }
  ComPtr<IDbMessage> associated;
  // The second argument turns the new message into an associated one, which shows in its type
  // code.
  ASSERT_EQ(folder->createMessage(nullptr, 1, 0, associated.put()), S_OK);
  _ObjectType type = otUnknown;
  EXPECT_EQ(associated->getType(&type), S_OK);
  EXPECT_EQ(type, otAssociatedMessage);
  EXPECT_EQ(associated->saveChanges(0), S_OK);
}

TEST_F(MessageTest, ANewMessageKeepsTheSynchronizatorAwayUntilItIsSavedAndThenBecomesReadOnly) {
  const auto released = subscribe(notificationKey(otMessage, storeId));
  // What a save announces under the key without a refused writer.
  const ComPtr<IDbMessage> unwatched = createMessage(*folder);
  ASSERT_EQ(unwatched->saveChanges(0), S_OK);
  // The baseline makes the later count exact: if a plain save announces n events under this key,
  // the watched message must show n + 1, the extra one being the release.
  const std::size_t ownEvents = eventsOf(*released, kObjectCreated).size();
  const ComPtr<IDbMessage> message = createMessage(*folder);
  const Guid id = idOf(*message);
  ComPtr<IDbMapiProps> refused;
  // This refused opening is also the set-up for the check below, as the release is announced
  // because a writer was turned away.
  EXPECT_TRUE(FAILED(hard->openObject(id, storeId, 0x1, refused.put()))) << "the synchronizator's writer waits";
  ASSERT_EQ(setText(*message, kPrSubject, L"draft"), S_OK);
  EXPECT_EQ(eventsOf(*released, kObjectCreated).size(), ownEvents);
  ASSERT_EQ(message->saveChanges(0), S_OK);
  const std::vector<Guid> created = eventsOf(*released, kObjectCreated);
  EXPECT_EQ(static_cast<std::size_t>(std::count(created.begin(), created.end(), id)), ownEvents + 1)
      << "the release is announced";

  EXPECT_EQ(message->isReadOnly(), S_OK);
  // The save with 0 took write access away, so a later save and a later property change are both
  // refused. The save also records its reason.
  EXPECT_EQ(message->saveChanges(0x2), E_ACCESSDENIED);
  EXPECT_TRUE(hasError(*message, E_ACCESSDENIED, L"Read-only message cannot be saved"));
  EXPECT_EQ(setText(*message, kPrSubject, L"late"), E_ACCESSDENIED);

  const ComPtr<IDbMessage> writer = openMessage(*hard, id, 0x1);
  ASSERT_TRUE(writer) << "the synchronizator may write now";
  EXPECT_EQ(textProp(*writer, kPrSubject), L"draft");
}

TEST_F(MessageTest, CreationAndBindingRefuseBadArguments) {
  const ComPtr<CDbFolder> parent = CDbFolder::implementation(folder.get());
  BasePropsObject& folderProps = *parent->getPropsObject();
  ComPtr<CDbMessage> message;
  // These codes belong to objects of other kinds, so create must refuse them before an object is
  // handed out.
  for (const int type : {otFolder, otEmbeddedMessage, otAttachment}) {
    EXPECT_THROW(CDbMessage::create(folderProps, message, type), HResultException);
  }
  // The object now exists but has no row yet. The two calls below fail on their arguments, first
  // the message id and then the parent id, so the same object can serve both.
  CDbMessage::create(folderProps, message, otMessage);
  const ObjectKey folderKey = keyOf(folderProps.getObjectIdRef());
  EXPECT_EQ(message->createInDatabase(Guid(), folderKey, folderKey.storeBase, 7, false), E_FAIL);
  EXPECT_TRUE(hasError(*message, E_FAIL, L"Cannot create message with oid=0 for parent="));
  EXPECT_EQ(message->createInDatabase(testGuid(0x90), ObjectKey{}, folderKey.storeBase, 7, false), E_FAIL);
  EXPECT_TRUE(hasError(*message, E_FAIL, L"whose parent has oid=0"));

  ComPtr<CDbMessage> readOnly;
  // The ids passed here are good, so the refusal can come from nothing but the read-only flag
  // given at creation.
  CDbMessage::create(soft.get(), storeId, true, readOnly, otMessage);
  EXPECT_EQ(readOnly->createInDatabase(testGuid(0x91), folderKey, folderKey.storeBase, 7, false), E_ACCESSDENIED);
  EXPECT_TRUE(hasError(*readOnly, E_ACCESSDENIED, L"createInDatabase called on object with isOpenedReadOnly=true"));

  // A message created twice with one id: the registry refuses the second opening.
  const Guid id = testGuid(0x92);
  // The first message stays referenced to the end of the test, so its registration is still in
  // force when the second creation is tried.
  const ComPtr<IDbMessage> first = createMessage(*folder, 0, &id);
  ComPtr<IDbMessage> second;
  GUID again = id;
  EXPECT_TRUE(FAILED(folder->createMessage(&again, 0, 0, second.put())));

  ObjectLoadInfo row;
  const auto transaction = storeTransaction();
  EXPECT_THROW(readOnly->bindToDatabase(row, *transaction), HResultException) << "a row without its guard";
}

TEST_F(MessageTest, TheCreationOptimisationIndexesAsNewAndReopenedMessagesAsOld) {
  // Flag 0x1 asks for the optimisation: the creation transaction stays open inside the object
  // until the first save ends it.
  const ComPtr<IDbMessage> message = createMessage(*folder, 0x1);
  const Guid id = idOf(*message);
  ASSERT_TRUE(CDbMessage::implementation(message.get())->hasCreationTransaction());
  ASSERT_EQ(setText(*message, kPrSubject, L"indexed"), S_OK);
  // Counted after the property was set, so the one task expected below can come from the save
  // alone.
  const std::size_t before = indexing->tasks().size();
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  EXPECT_FALSE(CDbMessage::implementation(message.get())->hasCreationTransaction());
  auto tasks = indexing->tasks();
  ASSERT_EQ(tasks.size(), before + 1);
  EXPECT_EQ(tasks.back().operation, FTSIndexingTask::update);
  EXPECT_EQ(tasks.back().objectId, id);
  EXPECT_TRUE(tasks.back().keepOtherVersions) << "a new object";
  EXPECT_EQ(tasks.back().savedObjectVersion, 0);
  EXPECT_NE(tasks.back().statement.find("indexed"), std::string::npos);

  const ComPtr<IDbMessage> reopened = openMessage(*soft, id, 0x1);
  ASSERT_EQ(setText(*reopened, kPrSubject, L"changed"), S_OK);
  ASSERT_EQ(reopened->saveChanges(0), S_OK);
  tasks = indexing->tasks();
  // Counting from before: the first save added one task, the property change on the reopened
  // message another and its save a third. At least is enough, as the last task is the one
  // examined.
  ASSERT_GE(tasks.size(), before + 3) << "one for the change, one for the save";
  EXPECT_FALSE(tasks.back().keepOtherVersions);
  EXPECT_GT(tasks.back().savedObjectVersion, 0);
  // The argument 1 asks for indexing as a new object, so the flag is set even though this message
  // has been saved before.
  EXPECT_EQ(reopened->scheduleIndexing(1), S_OK);
  EXPECT_TRUE(indexing->tasks().back().keepOtherVersions);

  // A creation without the optimisation holds no transaction.
  const ComPtr<IDbMessage> plain = createMessage(*folder, 0);
  EXPECT_FALSE(CDbMessage::implementation(plain.get())->hasCreationTransaction());
  ASSERT_EQ(plain->saveChanges(0), S_OK);
  // Without the creation transaction even a first save is indexed as a change, so the flag stays
  // off, unlike for the optimised message above.
  EXPECT_FALSE(indexing->tasks().back().keepOtherVersions);
}

TEST_F(MessageTest, AnUnsavedCreationGoesWithTheObject) {
  ComPtr<IDbMessage> message = createMessage(*folder, 0x1);
  const Guid id = idOf(*message);
  ASSERT_EQ(setText(*message, kPrSubject, L"never saved"), S_OK);
  // Drops the last reference while the creation transaction is still open, so the transaction ends
  // without a commit. Creating with the same id then works only if neither the row nor the
  // registration is left.
  message.reset();
  const ComPtr<IDbMessage> again = createMessage(*folder, 0, &id);
  EXPECT_TRUE(again) << "the rolled-back creation left no row with the id";
}

TEST_F(MessageTest, DeleteMeQueuesTheIndexDeletionWhateverItsResult) {
  const Guid id = testGuid(0x70);
  makeMessage(id, folderId);
  const ComPtr<IDbMessage> readOnly = openMessage(*soft, id, 0);
  const std::size_t before = indexing->tasks().size();
  // The deletion is refused on a read-only object, yet one removal task must still be queued for
  // its id.
  EXPECT_TRUE(FAILED(readOnly->deleteMe()));
  ASSERT_EQ(indexing->tasks().size(), before + 1);
  EXPECT_EQ(indexing->tasks().back().operation, FTSIndexingTask::remove);
  EXPECT_EQ(indexing->tasks().back().objectId, id);

  // The refused attempt left the message in place, so it can be opened again for writing. This
  // second deletion succeeds and adds one more task, two in all.
  const ComPtr<IDbMessage> writable = openMessage(*soft, id, 0x1);
  EXPECT_EQ(writable->deleteMe(), S_OK);
  ASSERT_EQ(indexing->tasks().size(), before + 2);
  EXPECT_EQ(indexing->tasks().back().operation, FTSIndexingTask::remove);
}

TEST_F(MessageTest, OpenPropertyForModifyingGivesTheReservationBackUnlessCreatingOnAClient) {
  const Guid id = testGuid(0x71);
  makeMessage(id, folderId);
  const ComPtr<IDbMessage> message = openMessage(*soft, id, 0x1);
  const ComPtr<CDbMessage> impl = CDbMessage::implementation(message.get());
  ComPtr<IUnknown> stream;
  ASSERT_EQ(message->openProperty(0x66000102, IID_IStream, 0, 1, 1, stream.put()), S_OK);
  // S_FALSE means that the exclusive lock was not obtained, so there is nothing to unlock here,
  // unlike after the S_OK below.
  EXPECT_EQ(impl->getGuard()->lockExclusive(), S_FALSE) << "created: the reservation stays until the save";
  stream.reset();
  ASSERT_EQ(message->saveChanges(0x2), S_OK) << utf::wideToUtf8(lastErrorText(*message, E_FAIL));
  // The property exists by now, and the create argument is 0 where it was 1 above. This opening
  // must therefore not keep the reservation.
  ASSERT_EQ(message->openProperty(0x66000102, IID_IStream, 0, 0, 1, stream.put()), S_OK);
  ASSERT_EQ(impl->getGuard()->lockExclusive(), S_OK) << "given back at once";
  impl->getGuard()->unlockExclusive();
}

TEST_F(MessageTest, AHeadersOnlyMessageOpenedWith0x100IsFetchedAndOpenedAgain) {
  const Guid id = testGuid(0x72);
  makeMessage(id, folderId, std::string(), [](DbTransaction& transaction, std::int64_t version) {
    // Marks the stored message as headers only by writing the number 1 as property 0xAF0F of type
    // 3.
    writeNumber(transaction, version, 0xAF0F, 3, 1);
  });
  const std::size_t before = SyncEngine::standIn::callsOf("queueObjectRequestEx").size();
  const ComPtr<IDbMessage> message = openMessage(*soft, id, 0x100);
  ASSERT_TRUE(message);
  const auto fetches = SyncEngine::standIn::callsOf("queueObjectRequestEx");
  ASSERT_EQ(fetches.size(), before + 1);
  EXPECT_EQ(fetches.back().arguments, id.toString() + ", " + storeId.toString() + ", 8, 4, 1");
  EXPECT_TRUE(CDbMessage::implementation(message.get())) << "a message object";
  EXPECT_EQ(message->isReadOnly(), S_OK) << "still headers only: read-only";
  openMessage(*soft, id, 0x1, E_ACCESSDENIED);
}

// The store's object rows cannot hold a recipient code: other kinds stand for it.
TEST_F(MessageTest, AStoredTreeWithAChildOfAnotherKindIsACorruptStore) {
  // The counter gives each pass new ids: 0x73 for the message and 0x74 for its child, then 0x75
  // and 0x76. The rows of the first pass cannot disturb the second.
  unsigned char next = 0x73;
  for (const char* code : {"fo", "me"}) {
    SCOPED_TRACE(code);
    const Guid id = testGuid(next++);
    makeMessage(id, folderId);
    const auto transaction = storeTransaction();
    transaction->execProc("create_visible_object", testGuid(next++), id, std::string(code));
    // The child must be committed first, since the opening below reads the store in a transaction
    // of its own.
    transaction->commit();
    ComPtr<IDbMapiProps> object;
    EXPECT_EQ(soft->openObject(id, storeId, 0, object.put()), MAPI_E_CORRUPT_STORE);
    EXPECT_TRUE(hasError(*soft, MAPI_E_CORRUPT_STORE, L"Unexpected type string for child object id="));
  }
}

TEST_F(MessageTest, DisplayAddressesAreComputedAlsoOnTheSaveThatCommitsTheCreation) {
  // With 0x1 the save commits the transaction that also created the message, with 0x0 the creation
  // is already finished. The addresses have to be computed on both roads.
  for (const ULONG flags : {0x1u, 0x0u}) {
    SCOPED_TRACE(flags);
    const ComPtr<IDbMessage> message = createMessage(*folder, flags);
    const ComPtr<CDbMessage> impl = CDbMessage::implementation(message.get());
    ASSERT_EQ(impl->hasCreationTransaction(), flags == 0x1);
    // Set before the first recipient is added, so that the recipients are written through the
    // double.
    impl->messageProps().setRecipientRows(std::make_shared<RecipientRowsDouble>());
    Recipient to(u"Ann", MAPI_TO);
    Recipient cc(u"Bob", MAPI_CC);
    SRow row = to.row();
    ASSERT_EQ(message->addOrModifyRecipient(&row), S_OK);
    row = cc.row();
    ASSERT_EQ(message->addOrModifyRecipient(&row), S_OK);
    ASSERT_EQ(message->saveChanges(0x2), S_OK);
    const ComPtr<IDbMessage> reopened = openMessage(*hard, idOf(*message), 0);
    // The tags are the display names of the To and the Cc recipients. Each must hold just its own
    // name, which also shows that the recipient types were kept apart.
    EXPECT_EQ(textProp(*reopened, 0x0E04001F), L"Ann");
    EXPECT_EQ(textProp(*reopened, 0x0E03001F), L"Bob");
  }
}

TEST_F(MessageTest, RecipientWritesRunUnderTheObjectLock) {
  const ComPtr<IDbMessage> message = createMessage(*folder);
  const ComPtr<CDbMessage> impl = CDbMessage::implementation(message.get());
  // The probe gets the message's own lock, so its trial meets the very lock the recipient calls
  // should be holding.
  const auto rows = std::make_shared<LockProbeRows>(impl->getNestedLock());
  impl->messageProps().setRecipientRows(rows);
  Recipient to(u"Ann", MAPI_TO);
  SRow row = to.row();
  ASSERT_EQ(message->addOrModifyRecipient(&row), S_OK);
  // An address list of exactly one entry. The pad puts the entry at offset 8, where a 64-bit build
  // expects the rows of an SRowSet, and an ADRENTRY has the same layout as an SRow, which makes
  // the cast below work.
  struct {
    ULONG count;
    ULONG pad;
    ADRENTRY entry;
  } list{1, 0, {0, 2, to.values}};
  ASSERT_EQ(message->modifyRecipients(0x2, reinterpret_cast<SRowSet*>(&list)), S_OK);
  // One row came from addOrModifyRecipient and one from modifyRecipients, and both were made while
  // another thread was kept out.
  EXPECT_EQ(rows->locked, 2);
  EXPECT_EQ(rows->unlocked, 0);
}

class MessageCountingTest : public MessageObjectFixture {
 protected:
  void SetUp() override {
    // The setting is written before the base set-up runs, so that whatever starts there already
    // finds the counters enabled.
    setProductDword(L"EnablePerfCounters", 1);
    MessageObjectFixture::SetUp();
  }
  // Declared before the counters so that COM is ready when they are built and is still there when
  // they are destroyed.
  const ComApartment apartment;
  PerfCountersStandIn counters;
};

TEST_F(MessageCountingTest, OnlyTheFirstSaveOfAMessageCreatedInOneTransactionCounts) {
  ASSERT_TRUE(global_->getPerformanceMonitor().isMonitoring());
  const ComPtr<IDbMessage> optimised = createMessage(*folder, 0x1);
  // This is the one save of the four in this test that should count. The second save of the same
  // message, the plain creation and the change of a reopened message must leave the figure at 1.
  ASSERT_EQ(optimised->saveChanges(0x2), S_OK);
  ASSERT_EQ(setText(*optimised, kPrSubject, L"again"), S_OK);
  ASSERT_EQ(optimised->saveChanges(0x2), S_OK);
  const ComPtr<IDbMessage> plain = createMessage(*folder, 0);
  ASSERT_EQ(plain->saveChanges(0), S_OK);
  const ComPtr<IDbMessage> reopened = openMessage(*soft, idOf(*plain), 0x1);
  ASSERT_EQ(setText(*reopened, kPrSubject, L"changed"), S_OK);
  ASSERT_EQ(reopened->saveChanges(0), S_OK);
  // The pushes are counted after the last save and one more is awaited, so the figures examined
  // were not pushed before the saves were done.
  const std::size_t pushed = counters.pushes().size();
  ASSERT_TRUE(counters.awaitPushes(pushed + 1, vesk::testing::kWaitBound));
  EXPECT_EQ(counters.pushes().back().newMessageSaves, 1u);
}

using ProbedMessage = vesk::testing::MessageHopProbe<CDbMessage>;

TEST(MessageHopTest, EveryEntryPointRunsOnAProgramThread) {
  const vesk::testing::ComApartment apartment;
  ComPtr<ComObject<ProbedMessage>> message;
  ASSERT_EQ(ComObject<ProbedMessage>::create(message), S_OK);
  // The table lists the entry points to call, so a new entry point is covered once it is added
  // there.
  const auto table = vesk::testing::messageEntryPoints<ProbedMessage>();
  vesk::testing::expectEveryEntryPointHops<ProbedMessage>(*message, message->probe, table);
}

}  // namespace
