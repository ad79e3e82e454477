// The store property object over a real store: the support mask's type, the IPM subtree
// entry identifier set once and checked before it is written, the archive support mask
// set once by a client, the mailbox owner and the store's entry identifier.

#include "dbserver/props/StorePropsObject.h"

#include <gtest/gtest.h>

#include "comsupport/EntryId.h"
#include "dbserver/props/testing/PropsObjectTesting.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kSupportMask = 0x340D0003;   // PR_STORE_SUPPORT_MASK
constexpr ULONG kIpmSubtree = 0x35E00102;    // PR_IPM_SUBTREE_ENTRYID
constexpr ULONG kArchiveMask = 0xAF240003;   // ArchiveSourceSupportMask
constexpr ULONG kMailboxOwner = 0x661C001F;  // PR_MAILBOX_OWNER_NAME_W
constexpr ULONG kEntryId = 0x0FFF0102;       // PR_ENTRYID
constexpr ULONG kIsIpmSubtree = 0xAF13000B;  // PR_NAMED_IS_IPM_SUBTREE of a folder

// Values are written through setProps, so the statuses of storeSpecialProp are seen as a caller
// sees them: as problems listed by index and tag.
class StorePropsObjectTest : public PropsObjectFixture {
 protected:
  // setProps answers S_OK even when it refuses a value, so the refusals must be read from the
  // problem array. An empty result means that no value was refused.
  std::vector<PropProblem> write(StorePropsObject& store, ValueArray& values, bool synchronizing = false) {
    SPropProblemArray* problems = nullptr;
    EXPECT_EQ(store.setProps(values.get(), &problems, synchronizing), S_OK);
    return problemsOf(problems);
  }
  std::vector<PropProblem> writeSubtree(StorePropsObject& store, const std::string& bytes) {
    ValueArray values;
    return write(store, values.binary(kIpmSubtree, bytes));
  }
  // Whether the store records the folder as its IPM root.
  std::int64_t ipmRootCount(const Guid& folder) {
    // Reads the store table through a transaction of its own, not through the property object
    // under test.
    DbTransaction reader(storeConnection(true));
    auto statement = reader.prepare("select count(*) from store where ipm_root_guid = ?");
    sqlClientUtils::setParam(statement, 1, folder);
    statement->Execute();
    // A missing row or a null count gives -1, so a failed query cannot pass for the expected 0.
    std::int64_t count = -1;
    if (!statement->Fetch() || statement->Get(1, count)) return -1;
    return count;
  }
  // The order here is store, kind, object, while getComponents hands the parts back as object,
  // store, kind.
  static std::string entryIdOf(const Guid& store, _ObjectType kind, const Guid& object) {
    return EntryId::fromComponents(store, kind, object).bytes();
  }
};

TEST_F(StorePropsObjectTest, TheSupportMaskMustBeALong) {
  const auto store = openStore(true);
  ValueArray values;
  SPropValue shortMask{};
  shortMask.ulPropTag = 0x340D0002;
  // The first value has the right id but a 16-bit type. The second is well typed and draws no
  // problem, so one refusal does not hold up the rest of the call.
  EXPECT_EQ(write(*store, values.raw(shortMask).number(kSupportMask, 0x40000)),
            (std::vector<PropProblem>{{0, 0x340D0002, MAPI_E_UNEXPECTED_TYPE}}));
}

TEST_F(StorePropsObjectTest, TheIpmSubtreeIsSetOnceToAFolderOfThisStoreAndCheckedBeforeItIsStored) {
  const auto store = openStore(true);
  const std::int64_t version = store->getObjectIdRef().version;
  const std::string subtree = entryIdOf(storeId, otFolder, folderId);

  // Refused identifiers are never written, so that they cannot block the right one.
  struct Refused {
    const char* what;
    std::string bytes;
    HRESULT expected;  // S_OK: any failure
  };
  // Apart from the malformed bytes, each case breaks one part of the check: the second has the
  // right kind but a foreign store, and the last two name this store but are not folders.
  const std::vector<Refused> refused = {
      {"malformed", std::string(10, '\x7'), S_OK},
      {"another store's folder", entryIdOf(byteGuid(0x77, 1), otFolder, folderId), MAPI_E_COMPUTED},
      {"a message", entryIdOf(storeId, otMessage, folderId), MAPI_E_COMPUTED},
      {"the store itself", entryIdOf(storeId, otStore, storeId), MAPI_E_COMPUTED},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    const auto problems = writeSubtree(*store, c.bytes);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0].tag, kIpmSubtree);
    if (c.expected != S_OK) {
      EXPECT_EQ(problems[0].scode, c.expected);
    } else {
      // The status of malformed bytes comes from the exception handler, so the test asks just for
      // a failure.
      EXPECT_TRUE(FAILED(problems[0].scode));
    }
    // The rows are counted in the database, since a returned problem alone would not show that
    // nothing was written.
    EXPECT_EQ(storedCount(version, kIpmSubtree), 0);
  }
  EXPECT_EQ(ipmRootCount(folderId), 0);
  // Tag 0x35E0001F shares the id 0x35E0 with the subtree property, so it reaches the same rule and
  // fails on its text type.
  ValueArray wrongType;
  EXPECT_EQ(write(*store, wrongType.text(0x35E0001F, u"x")),
            (std::vector<PropProblem>{{0, 0x35E0001F, MAPI_E_UNEXPECTED_TYPE}}));

  // Success after four refusals shows that none of them left a value for the set-once rule to
  // compare with.
  EXPECT_TRUE(writeSubtree(*store, subtree).empty());
  std::string stored;
  readOne(*store, kIpmSubtree, nullptr, &stored);
  EXPECT_EQ(stored, subtree);
  // The folder became the store's IPM root.
  EXPECT_EQ(ipmRootCount(folderId), 1);

  // The same identifier again changes nothing; another one is refused.
  EXPECT_TRUE(writeSubtree(*store, subtree).empty());
  // This identifier is well formed and names a folder kind in this store, so nothing but the
  // set-once rule can refuse it.
  EXPECT_EQ(writeSubtree(*store, entryIdOf(storeId, otFolder, rootId)),
            (std::vector<PropProblem>{{0, kIpmSubtree, MAPI_E_COMPUTED}}));
  readOne(*store, kIpmSubtree, nullptr, &stored);
  EXPECT_EQ(stored, subtree);
}

TEST_F(StorePropsObjectTest, AClientSetsTheArchiveMaskOnceTheSynchronizatorAlways) {
  const auto client = openStore(true);
  const auto hard = openStore(false);
  ValueArray first, second, third, fourth;
  EXPECT_TRUE(write(*client, first.number(kArchiveMask, 1)).empty());
  EXPECT_EQ(write(*client, second.number(kArchiveMask, 2)),
            (std::vector<PropProblem>{{0, kArchiveMask, MAPI_E_COMPUTED}}));
  EXPECT_EQ(readOne(*client, kArchiveMask).Value.l, 1);
  // The mask is 1 at this point and the client was refused 2, so storing 3 shows that the rule
  // looks at the connection and not just at the stored value.
  EXPECT_TRUE(write(*hard, third.number(kArchiveMask, 3), true).empty());
  EXPECT_EQ(readOne(*hard, kArchiveMask).Value.l, 3);
  // A mask is already stored, yet the status is the one for a wrong type: the type is tested
  // before the stored value is read.
  EXPECT_EQ(write(*client, fourth.number(0xAF240002, 4)),
            (std::vector<PropProblem>{{0, 0xAF240002, MAPI_E_UNEXPECTED_TYPE}}));
}

TEST_F(StorePropsObjectTest, TheMailboxOwnerIsWrittenLikeAnyPropertyButDeletedByNobody) {
  const auto client = openStore(true);
  const auto hard = openStore(false);
  ValueArray values;
  EXPECT_TRUE(write(*client, values.text(kMailboxOwner, u"Owner")).empty());
  std::u16string owner;
  readOne(*client, kMailboxOwner, &owner);
  EXPECT_EQ(owner, u"Owner");
  // Both kinds of connection are tried, and the call itself succeeds in both cases; the refusal is
  // in the problem array.
  for (const auto& store : {client, hard}) {
    SPropProblemArray* problems = nullptr;
    ASSERT_EQ(store->deleteProps(TagArray{kMailboxOwner}.get(), &problems, store == hard), S_OK);
    EXPECT_EQ(problemsOf(problems), (std::vector<PropProblem>{{0, kMailboxOwner, E_ACCESSDENIED}}));
  }
}

TEST_F(StorePropsObjectTest, TheEntryIdIsStored) {
  const auto store = openStore(true);
  const std::string bytes = entryIdOf(storeId, otStore, storeId);
  EXPECT_EQ(store->setEntryID(static_cast<ULONG>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data())), S_OK);
  std::string stored;
  readOne(*store, kEntryId, nullptr, &stored);
  EXPECT_EQ(stored, bytes);
  // A count of 24 without bytes is turned away before a write attempt starts, so the read below
  // still finds the earlier identifier.
  EXPECT_EQ(store->setEntryID(24, nullptr), E_INVALIDARG);
  readOne(*store, kEntryId, nullptr, &stored);
  EXPECT_EQ(stored, bytes);
}

}  // namespace
