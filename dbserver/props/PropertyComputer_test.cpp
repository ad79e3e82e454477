/*
 * Exercises the property computers by three routes: computeFromCaches, which may answer from cache
 * storages alone, computeFromRow, which works from the object description, a special storage and a
 * database row, and getSelectExpression, which supplies the SQL text. The fixture holds two
 * storages and one chain, which its helpers pass to the values they build and to the computers
 * they ask. A typical test loads values under a version, asks a computer with a description
 * carrying that version, and compares state, tag and value. STATE_EMPTY leaves the decision to the
 * query; STATE_NOT_FOUND is a final answer.
 */
#include "dbserver/props/PropertyComputer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "dbserver/props/testing/PropValues.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using DbCache::Storage;

// The two versions differ so that object values and store values in the same storage never share a
// key: a computer that looked up a store property under the object's version would miss it.
constexpr std::int64_t kObjectVersion = 40;
constexpr std::int64_t kStoreVersion = 10;

// The argument lands in two places, so guidOf(0x40) has Data1 0xABCD0040 and a last byte of 0x40,
// with zeros between. The bytes of Data1 are not symmetric, so a wrong byte order would also show
// in the comparisons of binary values.
Guid guidOf(unsigned char last) {
  GUID id{};
  id.Data4[7] = last;
  id.Data1 = 0xABCD0000u + last;
  return Guid(id);
}

// Object and store share storeBase, which the source key test reads back as trailing bytes. Access
// mask, read-only flag and modification time keep their defaults; a test that needs them sets them
// on the returned copy.
ObjectReadInfo objectOf(std::uint32_t objectType, std::uint32_t storeBase = 3) {
  ObjectReadInfo object;
  object.object = {guidOf(0x40), kObjectVersion, storeBase};
  object.objectType = objectType;
  object.store = {guidOf(0x10), kStoreVersion, storeBase};
  return object;
}

// A wrong state is recorded as a failure and yields an empty string, so the value union is not
// read when it holds no binary. The length comes from cb, which keeps embedded zero bytes such as
// those in a source key.
std::string binary(const PropTransferFormat& value) {
  EXPECT_EQ(value.state, PropTransferFormat::STATE_VALUE);
  return value.state == PropTransferFormat::STATE_VALUE
             ? std::string(reinterpret_cast<const char*>(value.value.bin.lpb), value.value.bin.cb)
             : std::string();
}

// Takes length as a count of 16-bit units and does not search for a terminator, so a value cut
// short or holding a zero unit is compared as it is.
std::u16string text(const PropTransferFormat& value) {
  EXPECT_EQ(value.state, PropTransferFormat::STATE_VALUE);
  return value.state == PropTransferFormat::STATE_VALUE
             ? std::u16string(reinterpret_cast<const char16_t*>(value.value.lpszW), value.length)
             : std::u16string();
}

// Turns an HResultException into its code so that a test can compare it; S_OK means the call
// returned normally. Any other exception type passes through to the test framework. The text is
// written only on a failure, so the caller's string keeps its old content otherwise.
HRESULT failureOf(const std::function<void()>& call, std::string* what = nullptr) {
  try {
    call();
  } catch (const HResultException& error) {
    if (what != nullptr) *what = error.what();
    return error.getHResult();
  }
  return S_OK;
}

class PropertyComputers : public ::testing::Test {
 protected:
  // Each call makes a separate storage with the same settings, which lets a test add a special
  // storage whose content cannot leak into the two members.
  boost::shared_ptr<Storage> newStorage() { return boost::make_shared<Storage>(64, logger, true, 1); }

  // A fully loaded object in the storage holding only the values (any other property is
  // known to be absent).
  void load(Storage& target, std::int64_t version, const std::vector<PropTransferFormat>& values) {
    // Dropping the version first makes a load replace the previous one. Tests rely on this when
    // they load the same version again with an empty list and expect the former values to be gone.
    target.invalidateObject(version);
    target.setPropertyValues(version, values, true, true);
  }
  // One helper serves several numeric types, since the low 16 bits of the tag name the type:
  // 0x340D0003 is a long, 0xAF13000B a boolean and 0xAF100040 a time.
  PropTransferFormat number(ULONG tag, std::int64_t value) {
    PropTransferFormat result;
    EXPECT_EQ(result.setNumeric(chain.get(), tag, value, false, 0), S_OK);
    return result;
  }
  PropTransferFormat bytes(ULONG tag, const std::string& value) {
    PropTransferFormat result;
    EXPECT_EQ(result.setBinary(chain.get(), tag, value, false, 0, 0), S_OK);
    return result;
  }
  // A non-zero truncated marks the text as only the leading part of a longer value, which matters
  // to a computer asked for the whole.
  PropTransferFormat wide(ULONG tag, const std::u16string& value, std::int32_t truncated = 0) {
    PropTransferFormat result;
    EXPECT_EQ(result.setString(chain.get(), tag, std::u16string_view(value), false, truncated, 0), S_OK);
    return result;
  }

  PropTransferFormat fromCaches(const PropertyComputer& computer, ULONG tag, const ObjectReadInfo& object,
                                const SpecialStoragePtr& special = {}, bool readFlag = false) {
    // The result starts out as a foreign value, 99 under tag 0x66010003. A computer that returned
    // without touching it would hand back that number, so an expected STATE_EMPTY proves that the
    // computer reset it.
    PropTransferFormat value = number(0x66010003, 99);
    // The order of the two storages counts: the tests load object values into the first and store
    // values into the second.
    computer.computeFromCaches(special, TransactionStorages{*storage, *secondStorage}, chain.get(), tag, object,
                               readFlag, value, false);
    return value;
  }
  std::vector<ComputedPropValue> fromRow(const PropertyComputer& computer, ULONG tag, const ObjectReadInfo& object,
                                         const SpecialStoragePtr& special = {}) {
    // The second argument is left empty and stands for a missing row. Computers that need only the
    // description or the special storage still succeed, while those that must read a column fail
    // with E_INVALIDARG.
    std::vector<ComputedPropValue> results;
    computer.computeFromRow(special, {}, chain.get(), tag, object, false, results);
    return results;
  }

  CacheEnabledGuard enabled;
  MapiChain chain;
  // Must stay above the storages: members are initialised in declaration order, and newStorage
  // reads logger while the two members below are being built.
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>(false);
  boost::shared_ptr<Storage> storage = newStorage();
  boost::shared_ptr<Storage> secondStorage = newStorage();
};

TEST_F(PropertyComputers, ValuesFromTheDescriptionAlone) {
  // A store base of 1 is chosen for the source key check further down, where it becomes the last
  // byte.
  ObjectReadInfo message = objectOf(otMessage, 1);
  message.access = 0x2D;
  EXPECT_EQ(binary(fromRow(PropEntryIdComputer::instance, 0x0FFF0102, message)[0].value),
            EntryId::fromComponents(guidOf(0x10), otMessage, guidOf(0x40)).bytes());
  // The same computer serves a second tag, and the result has to carry the tag that was asked for,
  // not the usual entry id tag.
  const auto longTerm = fromRow(PropEntryIdComputer::instance, 0x66700102, message);
  EXPECT_EQ(longTerm[0].value.tag, 0x66700102u);
  EXPECT_EQ(binary(longTerm[0].value).size(), 40u);
  EXPECT_EQ(binary(fromRow(PropEntryIdComputer::instance, 0x0FFF0102, objectOf(otStore))[0].value).size(), 24u);
  EXPECT_EQ(fromRow(PropAccessComputer::instance, 0x0FF40003, message)[0].value.value.l, 0x2D);
  EXPECT_EQ(fromRow(PropAccessLevelComputer::instance, 0x0FF70003, message)[0].value.value.l, 1);
  // Read-only overrides the access mask. Bit 2 is not set in 0x2D, so the expected 2, MAPI's read
  // access, cannot come from masking the given value, and the access level drops from 1 to 0.
  message.readOnly = true;
  EXPECT_EQ(fromRow(PropAccessComputer::instance, 0x0FF40003, message)[0].value.value.l, 2);
  EXPECT_EQ(fromRow(PropAccessLevelComputer::instance, 0x0FF70003, message)[0].value.value.l, 0);
  struct TypeCase {
    std::uint32_t objectType;
    LONG mapiType;
  };
  // The internal types are written as plain numbers beside the MAPI ones: three internal types, 2,
  // 3 and 4, all become MAPI_MESSAGE (5), type 5 becomes MAPI_ATTACH (7), and the number 7 has no
  // counterpart and gives 0.
  for (const TypeCase& c : {TypeCase{0, 1}, TypeCase{1, 3}, TypeCase{2, 5}, TypeCase{3, 5}, TypeCase{4, 5},
                            TypeCase{5, 7}, TypeCase{6, 6}, TypeCase{7, 0}})
    EXPECT_EQ(fromRow(PropObjectTypeComputer::instance, 0x0FFE0003, objectOf(c.objectType))[0].value.value.l,
              c.mapiType)
        << c.objectType;
  EXPECT_EQ(binary(fromRow(PropRecordKeyComputer::instance, 0x0FF90102, message)[0].value), guidOf(0x40).toBinary());
  EXPECT_EQ(binary(fromRow(PropSearchKeyComputer::instance, 0x300B0102, message)[0].value), guidOf(0x40).toBinary());
  EXPECT_EQ(binary(fromRow(PropStoreRecordKeyComputer::instance, 0x0FFA0102, message)[0].value),
            guidOf(0x10).toBinary());
  // The key is the object's GUID followed by six bytes that hold the store base in big-endian
  // order, here five zeros and 01. The explicit length is needed because a string built from the
  // bare literal would end at the first zero.
  EXPECT_EQ(binary(fromRow(PropSourceKeyComputer::instance, 0x65E00102, message)[0].value),
            guidOf(0x40).toBinary() + std::string("\0\0\0\0\0\x01", 6));
  // A base with its top bit set shows that the number is widened unsigned: the two leading bytes
  // stay 00 and do not become FF.
  EXPECT_EQ(binary(fromRow(PropSourceKeyComputer::instance, 0x65E00102, objectOf(otFolder, 0x89ABCDEF))[0].value),
            guidOf(0x40).toBinary() + std::string("\0\0\x89\xAB\xCD\xEF", 6));
  // The property id is kept and the type half replaced by PT_ERROR, so 0x66010003 comes back as
  // 0x6601000A.
  const auto fake = fromRow(FakePropComputer::instance, 0x66010003, message);
  EXPECT_EQ(fake[0].value.state, PropTransferFormat::STATE_NOT_FOUND);
  EXPECT_EQ(fake[0].value.tag, 0x6601000Au);
  EXPECT_EQ(FakePropComputer::instance.getPropType(), PT_ERROR);
}

TEST_F(PropertyComputers, AForeignTagOrAMissingRowIsAnInvalidArgument) {
  const ObjectReadInfo object = objectOf(otFolder);
  // FakePropComputer does not belong in this list, since it answers the tag used here with not
  // found and refuses nothing.
  const PropertyComputer* all[] = {&PropEntryIdComputer::instance,
                                   &PropAccessComputer::instance,
                                   &PropAccessLevelComputer::instance,
                                   &PropObjectTypeComputer::instance,
                                   &PropRecordKeyComputer::instance,
                                   &PropStoreRecordKeyComputer::instance,
                                   &PropSourceKeyComputer::instance,
                                   &PropSearchKeyComputer::instance,
                                   &PropStoreEntryIdComputer::instance,
                                   &PropMdbProviderComputer::instance,
                                   &PropProviderGuidComputer::instance,
                                   &PropStoreSupportMaskComputer::instance,
                                   &PropMappingSignatureComputer::instance,
                                   &PropMailboxEmailAddressComputer::instance,
                                   &PropSubfoldersComputer::instance,
                                   &PropContentChangedComputer::instance,
                                   &PropParentEntryIdComputer::instance,
                                   &PropDeletedComputer::instance,
                                   &PropObjectChangedComputer::instance,
                                   &PropMessageSidComputer::instance,
                                   &PropContentCountComputer::instance,
                                   &PropMessageSizeComputer::instance,
                                   &PropAttachSizeComputer::instance,
                                   &PropParentDisplayComputer::instance,
                                   &PropEmbeddedLastModificationTimeComputer::instance,
                                   &PropOrphanFlagsComputer::instance,
                                   &PropIsIpmSubtreeComputer::instance,
                                   &PropMessageDeliveryTimeComputer::instance,
                                   &PropConversationTopicComputer::instance,
                                   &PropPostponeTimeComputer::instance};
  for (const PropertyComputer* computer : all) {
    std::string what;
    EXPECT_EQ(failureOf([&] { fromRow(*computer, 0x66010003, object); }, &what), E_INVALIDARG) << what;
    EXPECT_NE(what.find("Computer::computeFromRow"), std::string::npos) << what;
  }
  // A foreign tag and a missing row give the same code, so the text is what tells them apart. The
  // tag appears in it as bare hexadecimal digits.
  std::string what;
  failureOf([&] { fromRow(PropContentCountComputer::instance, 0x66010003, object); }, &what);
  EXPECT_NE(what.find("Property tag 66010003 is not a content count"), std::string::npos) << what;

  // The computers that read the row need one.
  struct RowCase {
    const PropertyComputer* computer;
    ULONG tag;
  };
  // Each tag here fits its computer, which leaves the missing row as the only reason to fail. The
  // modification time computer belongs in the list because this description carries no time.
  for (const RowCase& c : {RowCase{&PropSubfoldersComputer::instance, 0x360A000B},
                           RowCase{&PropStoreEntryIdComputer::instance, 0x0FFB0102},
                           RowCase{&PropContentCountComputer::instance, 0x36170003},
                           RowCase{&PropParentEntryIdComputer::instance, 0x0E090102},
                           RowCase{&PropEmbeddedLastModificationTimeComputer::instance, 0x30080040},
                           RowCase{&PropConversationTopicComputer::instance, 0x0070001F},
                           RowCase{&PropMessageDeliveryTimeComputer::instance, 0x0E060040}})
    EXPECT_EQ(failureOf([&] { fromRow(*c.computer, c.tag, object); }), E_INVALIDARG) << std::hex << c.tag;
  // A known modification time needs no row.
  ObjectReadInfo timed = objectOf(otEmbeddedMessage);
  // The low part is 5 and the high part 1, which makes 4294967301 as one number; losing the high
  // half would leave 5 and fail the comparison.
  timed.lastModificationTime = {5, 1};
  const auto time = fromRow(PropEmbeddedLastModificationTimeComputer::instance, 0x30080040, timed);
  EXPECT_EQ(time[0].value.value.li.QuadPart, fileTimeToInt64(timed.lastModificationTime));
}

TEST_F(PropertyComputers, TheSpecialStorageAnswersStoreValuesFirst) {
  const ObjectReadInfo object = objectOf(otMessage);
  const auto special = newStorage();
  // Store properties go in under the store's version and the object's own entry id under the
  // object's, because the computers look them up that way.
  load(*special, kStoreVersion, {bytes(0x0FFB0102, "special entry"), wide(0x3003001F, u"special@example.com")});
  load(*special, kObjectVersion, {bytes(0x0FFF0102, "own entry")});
  load(*secondStorage, kStoreVersion, {bytes(0x34140102, "second mdb"), number(0x340D0003, 0x40000)});

  // From the row road: the special value, uncached, without a row.
  const auto entry = fromRow(PropStoreEntryIdComputer::instance, 0x0FFB0102, object, special);
  EXPECT_EQ(binary(entry[0].value), "special entry");
  EXPECT_EQ(entry[0].cacheTarget, kNotCached);
  EXPECT_EQ(binary(fromRow(PropEntryIdComputer::instance, 0x0FFF0102, object, special)[0].value), "own entry");
  // A special storage that knows the property absent answers that too.
  const auto absent = fromRow(PropMdbProviderComputer::instance, 0x34140102, object, special);
  EXPECT_EQ(absent[0].value.state, PropTransferFormat::STATE_NOT_FOUND);

  // Without a query: the special storage, then the second storage.
  EXPECT_EQ(binary(fromCaches(PropStoreEntryIdComputer::instance, 0x0FFB0102, object, special)), "special entry");
  EXPECT_EQ(text(fromCaches(PropMailboxEmailAddressComputer::instance, 0x3003001F, object, special)),
            u"special@example.com");
  // No special storage is given from here on, so the second storage is the one that answers.
  EXPECT_EQ(binary(fromCaches(PropMdbProviderComputer::instance, 0x34140102, object)), "second mdb");
  EXPECT_EQ(fromCaches(PropStoreSupportMaskComputer::instance, 0x340D0003, object).value.l, 0x40000);
  // Absent from the second storage: the query decides.
  EXPECT_EQ(fromCaches(PropStoreSupportMaskComputer::instance, 0x340F0003, object).state,
            PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(fromCaches(PropProviderGuidComputer::instance, 0xAF270102, object).state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(fromCaches(PropMappingSignatureComputer::instance, 0x0FF80102, objectOf(otFolder)).state,
            PropTransferFormat::STATE_EMPTY);
}

TEST_F(PropertyComputers, ObjectValuesFromTheTransactionsStorageAndTheirRulesForAnAbsence) {
  const ObjectReadInfo object = objectOf(otMessage);
  load(*storage, kObjectVersion, {bytes(0xAF000102, "sid"), number(0xAF13000B, 1), number(0xAF100040, 77)});
  EXPECT_EQ(binary(fromCaches(PropMessageSidComputer::instance, 0xAF000102, object)), "sid");
  EXPECT_EQ(fromCaches(PropIsIpmSubtreeComputer::instance, 0xAF13000B, object).value.b, 1);
  EXPECT_EQ(fromCaches(PropPostponeTimeComputer::instance, 0xAF100040, object).value.li.QuadPart, 77);

  // A cached absence: the query for these, a final answer for the delivery time.
  load(*storage, kObjectVersion, {});
  for (const auto& [computer, tag] :
       {std::pair<const PropertyComputer*, ULONG>{&PropMessageSidComputer::instance, 0xAF000102},
        {&PropIsIpmSubtreeComputer::instance, 0xAF13000B},
        {&PropPostponeTimeComputer::instance, 0xAF100040}})
    EXPECT_EQ(fromCaches(*computer, tag, object).state, PropTransferFormat::STATE_EMPTY) << std::hex << tag;
  EXPECT_EQ(fromCaches(PropMessageDeliveryTimeComputer::instance, 0x0E060040, object).state,
            PropTransferFormat::STATE_NOT_FOUND);
  // An absent normalized subject is an empty topic.
  const PropTransferFormat topic = fromCaches(PropConversationTopicComputer::instance, 0x0070001F, object);
  EXPECT_EQ(topic.tag, 0x0070001Fu);
  EXPECT_EQ(text(topic), u"");
  // An absent modification time: the description's when it has one.
  EXPECT_EQ(fromCaches(PropEmbeddedLastModificationTimeComputer::instance, 0x30080040, object).state,
            PropTransferFormat::STATE_NOT_FOUND);
  ObjectReadInfo timed = objectOf(otEmbeddedMessage);
  timed.lastModificationTime = {9, 2};
  EXPECT_EQ(fromCaches(PropEmbeddedLastModificationTimeComputer::instance, 0x30080040, timed).value.li.QuadPart,
            fileTimeToInt64(timed.lastModificationTime));

  // A cached normalized subject answers the topic under its own id.
  load(*storage, kObjectVersion, {wide(0x0E1D001F, u"Subject"), number(0x30080040, 1234)});
  // The value was loaded under 0x0E1D001F, and the computer has to relabel it before returning it.
  const PropTransferFormat cachedTopic = fromCaches(PropConversationTopicComputer::instance, 0x0070001F, object);
  EXPECT_EQ(cachedTopic.tag, 0x0070001Fu);
  EXPECT_EQ(text(cachedTopic), u"Subject");
  // The cached 1234 wins over the time in the description, which is used only when the cache knows
  // of no value.
  EXPECT_EQ(fromCaches(PropEmbeddedLastModificationTimeComputer::instance, 0x30080040, timed).value.li.QuadPart, 1234);
  // Only the leading part of it: a full read goes to the query.
  load(*storage, kObjectVersion, {wide(0x0E1D001F, std::u16string(255, u's'), 1)});
  EXPECT_EQ(fromCaches(PropConversationTopicComputer::instance, 0x0070001F, object).state,
            PropTransferFormat::STATE_EMPTY);
}

TEST_F(PropertyComputers, WithTheCacheOffObjectValuesComeFromTheQueryAndOthersNeverAsk) {
  const ObjectReadInfo object = objectOf(otMessage);
  load(*storage, kObjectVersion, {bytes(0xAF000102, "sid"), number(0x0E060040, 5), wide(0x0E1D001F, u"Subject")});
  load(*secondStorage, kStoreVersion, {bytes(0x0FFB0102, "store entry")});
  // The values are loaded before the switch is turned, so they are present and the setting alone
  // keeps them from being used.
  DbCache::setCacheDisabled(true);
  // The modification time was not loaded. With the cache on, that known absence would give
  // STATE_NOT_FOUND; STATE_EMPTY here shows that the storage was not consulted.
  for (const auto& [computer, tag] :
       {std::pair<const PropertyComputer*, ULONG>{&PropMessageSidComputer::instance, 0xAF000102},
        {&PropMessageDeliveryTimeComputer::instance, 0x0E060040},
        {&PropConversationTopicComputer::instance, 0x0070001F},
        {&PropEmbeddedLastModificationTimeComputer::instance, 0x30080040}})
    EXPECT_EQ(fromCaches(*computer, tag, object).state, PropTransferFormat::STATE_EMPTY) << std::hex << tag;
  // The second storage keeps store values whatever the setting.
  EXPECT_EQ(binary(fromCaches(PropStoreEntryIdComputer::instance, 0x0FFB0102, object)), "store entry");
  DbCache::setCacheDisabled(false);

  // The computers of the base rule always leave the value to the row; the fake one
  // answers at once.
  for (const auto& [computer, tag] :
       {std::pair<const PropertyComputer*, ULONG>{&PropEntryIdComputer::instance, 0x0FFF0102},
        {&PropContentCountComputer::instance, 0x36020003},
        {&PropParentEntryIdComputer::instance, 0x0E090102},
        {&PropSourceKeyComputer::instance, 0x65E00102}})
    EXPECT_EQ(fromCaches(*computer, tag, object).state, PropTransferFormat::STATE_EMPTY) << std::hex << tag;
  EXPECT_EQ(fromCaches(FakePropComputer::instance, 0x66020003, object).state, PropTransferFormat::STATE_NOT_FOUND);
}

TEST_F(PropertyComputers, SelectExpressionsWithAndWithoutAlias) {
  struct Case {
    const PropertyComputer* computer;
    const char* withAlias;
    const char* withoutAlias;
    const char* join;
  };
  // Dropping the alias can drop columns too: the parent entry id selects id and type with aliases
  // but only the id without. A join text begins with a space so that it can follow a table name
  // directly. The entry id adds nothing, because it is built from the description.
  const Case cases[] = {
      {&PropMdbProviderComputer::instance, "(select mdb_guid from store)as p_mdb_guid", "(select mdb_guid from store)",
       ""},
      {&PropParentEntryIdComputer::instance, "ov.parent_id as p_parent_id, ov.parent_type as p_parent_type",
       "ov.parent_id", " left join object_as_parent_view ov on ov.parent_version = o.parent_version"},
      {&PropContentCountComputer::instance,
       "fcount.content_count as p_content_count, fcount.unread_count as p_unread_count, fcount.assoc_count as "
       "p_assoc_count",
       "fcount.content_count, fcount.unread_count, fcount.assoc_count",
       " left join folder_counts fcount on fcount.folder_version = o.object_version"},
      {&PropDeletedComputer::instance, "o.softdeleted as p_softdeleted", "o.softdeleted", ""},
      {&PropEntryIdComputer::instance, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string select;
    std::string join;
    c.computer->getSelectExpression(true, select, join);
    EXPECT_EQ(select, c.withAlias);
    EXPECT_EQ(join, c.join);
    // Both strings are emptied so that the second comparison sees the text of the second call
    // alone.
    select.clear();
    join.clear();
    c.computer->getSelectExpression(false, select, join);
    EXPECT_EQ(select, c.withoutAlias);
  }
}

}  // namespace
