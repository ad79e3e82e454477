// The computed query of each object kind on a store database from the image, with a
// store, folders, a message, an attachment and an embedded message made by the store's
// procedures: every computer of the kind's table adds its expression to one query, and
// every value is read back from its row.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/props/ComputedQueryConstructor.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "dbserver/props/testing/PropValues.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/IBlob.h"

namespace {

using namespace vesk::testing;

// The last byte tells the objects apart: 1 is the store, 2 its root folder, 3 to 6 further ids
// given to create_store, 0xA1 the inbox, 0xA2 its subfolder, 0xB1 the message, 0xC1 the attachment
// and 0xD1 the embedded message.
Guid guidOf(unsigned char last) {
  GUID id{};
  id.Data4[7] = last;
  return Guid(id);
}

std::string bytesOf(const Guid& id) { return id.toBinary(); }

// A value in another state is reported and read as empty, because its union then need not hold a
// binary pointer.
std::string binary(const PropTransferFormat& value) {
  EXPECT_EQ(value.state, PropTransferFormat::STATE_VALUE);
  if (value.state != PropTransferFormat::STATE_VALUE) return {};
  return std::string(reinterpret_cast<const char*>(value.value.bin.lpb), value.value.bin.cb);
}

// The length counts 16-bit units, so the string is built from pointer and count and does not rely
// on a terminator.
std::u16string text(const PropTransferFormat& value) {
  EXPECT_EQ(value.state, PropTransferFormat::STATE_VALUE);
  if (value.state != PropTransferFormat::STATE_VALUE) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(value.value.lpszW), value.length);
}

// Both are counts of 100 nanoseconds. They lie 10^14 units apart, which is 10^7 seconds or about
// 116 days, so a computer that read the wrong one of the two time columns would fail.
constexpr std::int64_t kDeliveryTime = 133000000000000000;
constexpr std::int64_t kPostponeTime = 133100000000000000;
// Given to create_store and repeated in every description. It comes back as the last byte of the
// folder's source key, so the two uses must agree.
constexpr std::uint32_t kStoreBase = 7;

// Builds one tree for each test: the store, its root folder, the inbox with a subfolder and a
// message, an attachment in the message and an embedded message in the attachment. All statements
// share one transaction, so the computed queries see these rows without a commit. The version
// members are the keys for binding and describing the objects.
class ComputedQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    store = connectStore(storeDatabase("computed.fdb"), "CLIENT");
    transaction = startTransaction(store);
    storeVersion = createStore();
    // The store's own entry id, which the store entry id expression reads.
    storeEntryId = EntryId::fromComponents(guidOf(1), otStore, guidOf(1)).bytes();
    // Stored as property 0x0FFF of type 0x0102 on the store's version. The later expectations for
    // 0x0FFB on the store and on the attachment compare with these very bytes.
    auto entryId = prepared("execute procedure create_binary_property(?,?,?,?,?)");
    entryId->Set(1, storeVersion);
    entryId->Set(2, std::int16_t{0x0FFF});
    entryId->Set(3, std::int16_t{0x0102});
    entryId->Set(4, std::int32_t{0});
    entryId->Set(5, storeEntryId.data(), static_cast<std::int32_t>(storeEntryId.size()));
    entryId->Execute();

    rootVersion = versionOf(guidOf(2));
    // Names the inbox as the IPM root before that folder is created. The update needs no
    // condition, as this database holds a single store.
    auto ipmRoot = prepared("update store set ipm_root_guid = ?");
    bind(ipmRoot, 1, guidOf(0xA1));
    ipmRoot->Execute();
    inboxVersion = createFolder(guidOf(0xA1), guidOf(2), "Inbox");
    subfolderVersion = createFolder(guidOf(0xA2), guidOf(0xA1), "Sub");

    auto shadow = prepared("execute procedure create_shadow_message(?,?,?)");
    bind(shadow, 1, guidOf(0xB1));
    bind(shadow, 2, guidOf(0xA1));
    shadow->Set(3, std::string("me"));
    shadow->Execute();
    messageVersion = value<std::int64_t>(shadow, "new_object_version");
    // The bytes C3 A4 are U+00E4 in UTF-8; the message test expects that one character back, which
    // covers the conversion to UTF-16.
    stringProperty(messageVersion, 0x0E1D, "Topic \xC3\xA4");
    auto sid = prepared("execute procedure create_sid_property(?,?)");
    sid->Set(1, messageVersion);
    sid->Set(2, std::string("SID-1"));
    sid->Execute();

    auto attach = prepared("execute procedure create_shadow_attach(?,?)");
    bind(attach, 1, guidOf(0xC1));
    bind(attach, 2, guidOf(0xB1));
    attach->Execute();
    attachVersion = value<std::int64_t>(attach, "new_object_version");
    subobject(messageVersion, attachVersion);
    // The procedure is given the message's id, not the attachment's. Only the subobject() call
    // below ties the embedded message to the attachment.
    auto embedded = prepared("execute procedure create_shadow_embedded_message(?,?)");
    bind(embedded, 1, guidOf(0xD1));
    bind(embedded, 2, guidOf(0xB1));
    embedded->Execute();
    embeddedVersion = value<std::int64_t>(embedded, "new_object_version");
    subobject(attachVersion, embeddedVersion);

    // The attachment and the embedded message are linked before the message is saved into the
    // inbox. Once saved, it counts there as one unread message, which the folder test relies on.
    auto save = prepared("execute procedure save_new_message(?,?)");
    save->Set(1, messageVersion);
    bind(save, 2, guidOf(0xA1));
    save->Execute();
    // Written directly into the object row. The softdelete_time column is the one that 0xAF10 is
    // later read from, hence the name kPostponeTime for its value.
    auto times = prepared("update object set delivery_time = ?, softdelete_time = ? where object_version = ?");
    times->Set(1, kDeliveryTime);
    times->Set(2, kPostponeTime);
    times->Set(3, messageVersion);
    times->Execute();
  }

  // Each call makes a new statement in the fixture's transaction, so no bound value is left over
  // from an earlier one.
  SqlClient::IStatementPtr prepared(const std::string& sql) {
    return SqlClient::StatementFactory(store, transaction, sql);
  }
  // Ids travel as their 16 raw bytes, the form in which they are also compared after reading.
  static void bind(const SqlClient::IStatementPtr& statement, int index, const Guid& id) {
    statement->Set(index, id.bytes(), 16);
  }
  // Reads an output column of an executed procedure. A null is reported as a failure and gives the
  // zero value, so SetUp runs on and the report names the column.
  template <typename T>
  static T value(const SqlClient::IStatementPtr& statement, const std::string& column) {
    T result{};
    EXPECT_FALSE(statement->Get(column, &result)) << column << " is null";
    return result;
  }
  std::int64_t createStore() {
    auto call = prepared("execute procedure create_store(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind(call, 1, guidOf(1));
    call->Set(2, static_cast<std::int32_t>(kStoreBase));
    bind(call, 3, guidOf(2));
    bind(call, 4, guidOf(3));
    bind(call, 5, guidOf(4));
    bind(call, 6, guidOf(5));
    call->Set(7, std::string("owner@example.com"));
    bind(call, 8, guidOf(6));
    call->Set(9, std::int64_t{1});
    call->Execute();
    return value<std::int64_t>(call, "store_version");
  }
  // Needed for the root folder, which create_store makes along with the store while only the
  // store's version is read from that call.
  std::int64_t versionOf(const Guid& id) {
    auto call = prepared("execute procedure get_object_visible_version(?)");
    bind(call, 1, id);
    call->Execute();
    return value<std::int64_t>(call, "object_version");
  }
  std::int64_t createFolder(const Guid& id, const Guid& parent, const std::string& name) {
    auto folder = prepared("execute procedure create_folder(?,?,?,?,?)");
    bind(folder, 1, id);
    bind(folder, 2, parent);
    folder->Set(3, name);
    folder->Set(4, std::int32_t{1});
    folder->Set(5, false);
    folder->Execute();
    return value<std::int64_t>(folder, "folder_version");
  }
  // Type 0x1F is the Unicode string type, so id 0x0E1D written here is read back as tag
  // 0x0E1D001F. The text is passed as UTF-8.
  void stringProperty(std::int64_t version, std::int16_t id, const std::string& text) {
    auto call = prepared("execute procedure create_string_property(?,?,?,?,?)");
    call->Set(1, version);
    call->Set(2, id);
    call->Set(3, std::int16_t{0x1F});
    call->Set(4, std::int32_t{0});
    call->Set(5, text);
    call->Execute();
  }
  void numberProperty(std::int64_t version, std::int16_t id, std::int16_t type, std::int64_t number) {
    auto call = prepared("execute procedure create_numeric_property(?,?,?,?,?)");
    call->Set(1, version);
    call->Set(2, id);
    call->Set(3, type);
    call->Set(4, std::int32_t{0});
    call->Set(5, number);
    call->Execute();
  }
  // Takes versions, not ids, with the parent first; the parent may be a message or an attachment.
  void subobject(std::int64_t parent, std::int64_t child) {
    auto call = prepared("execute procedure attach_message_subobject(?,?)");
    call->Set(1, parent);
    call->Set(2, child);
    call->Execute();
  }

  // Describes an object as a reader would know it, always within the fixture's store. The access
  // 0x3F is a recognisable value: the folder test expects it back unchanged, the read-only message
  // test expects 2 instead.
  ObjectReadInfo describe(const Guid& id, std::int64_t version, std::uint32_t objectType) const {
    ObjectReadInfo object;
    object.object = {id, version, kStoreBase};
    object.objectType = objectType;
    object.store = {guidOf(1), storeVersion, kStoreBase};
    object.access = 0x3F;
    return object;
  }

  // Every computed id of the kind's table.
  static std::vector<ULONG> computedIds(const PropertySetTraits& traits) {
    // A tag keeps its id in the high half, so 0x0E090102 gives 0x0E09. Taking the ids from the
    // table means that a newly added computed property is covered without a change here.
    std::vector<ULONG> ids;
    for (const auto& [tag, flags] : traits.getFlagsMap())
      if ((flags & DESC_COMPUTED) != 0) ids.push_back(tag >> 16);
    return ids;
  }

  // The text goes along with its statement because the failure messages quote it. It must not be
  // empty here, since the statement is prepared before executePrepared looks at the text.
  SqlClient::IRowPtr run(const std::string& query, std::int64_t version) {
    return ComputedQueryConstructor::executePrepared(prepared(query), query, version);
  }

  // The kind's whole computed query for the object, and each value computed from it.
  struct Values {
    std::vector<ComputedPropValue> all;
    // The reference points into all, so the Values object must outlive it.
    const ComputedPropValue& of(ULONG tag) const {
      // An absent property comes back with its type changed to PT_ERROR, so 0x340D0003 is also
      // matched by id 0x340D with that type. Other type mismatches count as missing.
      for (const ComputedPropValue& value : all)
        if (value.value.tag == tag || (value.value.tag >> 16 == tag >> 16 && value.value.type == PT_ERROR))
          return value;
      ADD_FAILURE() << "no value of " << std::hex << tag;
      // Needs at least one value; computeAll() reports any computer that added none.
      return all.front();
    }
  };
  // Takes the same path as a real read: one query for all the computed ids of the kind, one row,
  // and then each computer picking its own columns from that row. Running everything together also
  // shows that the expressions and joins of a kind fit into one statement.
  Values computeAll(const ObjectReadInfo& object) {
    const PropertySetTraits& traits = PropertySetTraits::forObjectType(object.objectType);
    const std::string query = ComputedQueryConstructor::createQuery(computedIds(traits), traits);
    EXPECT_FALSE(query.empty());
    const SqlClient::IRowPtr row = run(query, object.object.version);
    Values values;
    for (const ULONG id : computedIds(traits)) {
      const PropertyComputer& computer = traits.getComputer(static_cast<USHORT>(id));
      // Computers append to the vector and may add more than one value, as the conversation topic
      // does, so growth is checked and not a fixed count.
      const std::size_t before = values.all.size();
      computer.computeFromRow({}, row, chain.get(), PROP_TAG(computer.getPropType(), id), object, false, values.all);
      EXPECT_GT(values.all.size(), before) << std::hex << id;
    }
    return values;
  }

  MapiChain chain;
  SqlClient::IDatabasePtr store;
  // Declared after the database it belongs to, so it is released first.
  SqlClient::ITransactionPtr transaction;
  std::string storeEntryId;
  std::int64_t storeVersion = 0;
  std::int64_t rootVersion = 0;
  std::int64_t inboxVersion = 0;
  std::int64_t subfolderVersion = 0;
  std::int64_t messageVersion = 0;
  std::int64_t attachVersion = 0;
  std::int64_t embeddedVersion = 0;
};

TEST_F(ComputedQuery, StoreValuesComeFromTheStoreRow) {
  // Without a stored support mask both masks are absent.
  const Values unset = computeAll(describe(guidOf(1), storeVersion, otStore));
  EXPECT_EQ(unset.of(0x340D0003).value.state, PropTransferFormat::STATE_NOT_FOUND);
  EXPECT_EQ(unset.of(0x340F0003).value.state, PropTransferFormat::STATE_NOT_FOUND);
  EXPECT_EQ(unset.of(0x340F0003).cacheTarget, kNotCached);
  // The mask is stored under 0x340D only, yet both 0x340D and 0x340F are expected to return it,
  // because they share one expression. The values are computed again afterwards, as the first row
  // was read without it.
  numberProperty(storeVersion, 0x340D, 3, 0x00040000);
  const Values values = computeAll(describe(guidOf(1), storeVersion, otStore));
  EXPECT_EQ(values.of(0x0FFE0003).value.value.l, 1);  // MAPI_STORE
  EXPECT_EQ(values.of(0x0FF70003).value.value.l, 1);
  // Both the instance key and the record key are the bare 16 bytes of the store's id, unlike the
  // longer entry ids.
  EXPECT_EQ(binary(values.of(0x0FFA0102).value), bytesOf(guidOf(1)));
  EXPECT_EQ(binary(values.of(0x0FF90102).value), bytesOf(guidOf(1)));
  const ComputedPropValue& storeEntry = values.of(0x0FFB0102);
  EXPECT_EQ(binary(storeEntry.value), storeEntryId);
  EXPECT_EQ(storeEntry.cacheTarget, kCachedForStore);
  // The ids below check which create_store parameter lands where: parameter 8 gives 0x0FF8,
  // parameter 5 gives 0x3414, parameter 4 gives 0xAF27 and parameter 7 the address.
  EXPECT_EQ(binary(values.of(0x0FF80102).value), bytesOf(guidOf(6)));
  EXPECT_EQ(values.of(0x0FF80102).cacheTarget, kCachedForStore);
  EXPECT_EQ(binary(values.of(0x34140102).value), bytesOf(guidOf(4)));
  EXPECT_EQ(binary(values.of(0xAF270102).value), bytesOf(guidOf(3)));
  EXPECT_EQ(values.of(0x340D0003).value.value.l, 0x00040000);
  EXPECT_EQ(values.of(0x340F0003).value.value.l, 0x00040000);
  EXPECT_EQ(values.of(0x340F0003).cacheTarget, kCachedForStore);
  EXPECT_EQ(values.of(0xAF01000B).value.value.b, 0);
  // For these two only the presence of a value is checked, not its content.
  EXPECT_EQ(values.of(0xAF260014).value.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(values.of(0xAF120003).value.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(text(values.of(0x3003001F).value), u"owner@example.com");
  EXPECT_EQ(values.of(0x3003001F).cacheTarget, kCachedForStore);
}

TEST_F(ComputedQuery, FolderValues) {
  const Values inbox = computeAll(describe(guidOf(0xA1), inboxVersion, otFolder));
  EXPECT_EQ(binary(inbox.of(0x0FFF0102).value), EntryId::fromComponents(guidOf(1), otFolder, guidOf(0xA1)).bytes());
  // A folder's entry id takes 40 bytes, against the 24 of a store's, which the hand-written rows
  // below check.
  EXPECT_EQ(binary(inbox.of(0x0FFF0102).value).size(), 40u);
  EXPECT_EQ(binary(inbox.of(0x0E090102).value), EntryId::fromComponents(guidOf(1), otFolder, guidOf(2)).bytes());
  // The one message that SetUp saved into the inbox: counted once, unread, and not among the
  // associated ones in 0x3617.
  EXPECT_EQ(inbox.of(0x36020003).value.value.l, 1);
  EXPECT_EQ(inbox.of(0x36030003).value.value.l, 1);
  EXPECT_EQ(inbox.of(0x36170003).value.value.l, 0);
  EXPECT_EQ(inbox.of(0x360A000B).value.value.b, 1);
  // The access from describe() passes through unchanged, since the object is not read-only.
  EXPECT_EQ(inbox.of(0x0FF40003).value.value.l, 0x3F);
  EXPECT_EQ(inbox.of(0xAF08000B).value.state, PropTransferFormat::STATE_VALUE);
  // The IPM root folder itself is not below the IPM subtree; its subfolder is.
  EXPECT_EQ(inbox.of(0xAF13000B).value.value.b, 0);
  EXPECT_EQ(inbox.of(0xAF13000B).cacheTarget, kCachedForObject);
  const std::string sourceKey = binary(inbox.of(0x65E00102).value);
  // The source key is the folder's 16-byte id followed by six bytes with the highest first, here 7
  // from kStoreBase. The explicit length 6 matters, as the literal would otherwise end at its
  // first zero.
  EXPECT_EQ(sourceKey, bytesOf(guidOf(0xA1)) + std::string("\0\0\0\0\0\x07", 6));
  // For a folder, 0x6670 repeats its own entry id.
  EXPECT_EQ(binary(inbox.of(0x66700102).value), binary(inbox.of(0x0FFF0102).value));

  const Values sub = computeAll(describe(guidOf(0xA2), subfolderVersion, otFolder));
  // The subfolder has the inbox, the IPM root, as its parent, so it lies in the subtree; it has
  // neither subfolders nor messages of its own.
  EXPECT_EQ(sub.of(0xAF13000B).value.value.b, 1);
  EXPECT_EQ(sub.of(0x360A000B).value.value.b, 0);
  EXPECT_EQ(sub.of(0x36020003).value.value.l, 0);

  // A folder directly under the store names itself as its parent.
  const Values root = computeAll(describe(guidOf(2), rootVersion, otFolder));
  EXPECT_EQ(binary(root.of(0x0E090102).value), EntryId::fromComponents(guidOf(1), otFolder, guidOf(2)).bytes());
}

TEST_F(ComputedQuery, MessageValues) {
  ObjectReadInfo object = describe(guidOf(0xB1), messageVersion, otMessage);
  // Read-only overrides the access 0x3F from describe(): the level in 0x0FF7 falls to 0 and the
  // access in 0x0FF4 to 2.
  object.readOnly = true;
  const Values values = computeAll(object);
  // MAPI_MESSAGE.
  EXPECT_EQ(values.of(0x0FFE0003).value.value.l, 5);
  EXPECT_EQ(values.of(0x0FF70003).value.value.l, 0);
  EXPECT_EQ(values.of(0x0FF40003).value.value.l, 2);
  EXPECT_EQ(binary(values.of(0x0FFF0102).value), EntryId::fromComponents(guidOf(1), otMessage, guidOf(0xB1)).bytes());
  EXPECT_EQ(binary(values.of(0x0E090102).value), EntryId::fromComponents(guidOf(1), otFolder, guidOf(0xA1)).bytes());
  // The parent's display name, looked up from the inbox folder's own row of properties.
  EXPECT_EQ(text(values.of(0x0E05001F).value), u"Inbox");
  EXPECT_EQ(binary(values.of(0xAF000102).value), "SID-1");
  EXPECT_EQ(values.of(0xAF000102).cacheTarget, kCachedForObject);
  // The search key is the message's own 16-byte id.
  EXPECT_EQ(binary(values.of(0x300B0102).value), bytesOf(guidOf(0xB1)));
  EXPECT_EQ(values.of(0xAF100040).value.value.li.QuadPart, kPostponeTime);
  EXPECT_EQ(values.of(0xAF100040).cacheTarget, kCachedForObject);
  // The same layout as a folder's source key: 16 bytes of id and 6 more.
  EXPECT_EQ(binary(values.of(0x65E00102).value).size(), 22u);

  // The topic, and the normalized subject it was read from, cached for the object.
  std::vector<ComputedPropValue> topic;
  // Compared by id alone, so a value that came back with the error type would be gathered too and
  // fail the checks below.
  for (const ComputedPropValue& value : values.all)
    if (value.value.tag >> 16 == 0x0070 || value.value.tag >> 16 == 0x0E1D) topic.push_back(value);
  // Stops the test here, since the lines below index both values. Their order counts: the
  // requested topic comes first, the value to be cached second.
  ASSERT_EQ(topic.size(), 2u);
  EXPECT_EQ(topic[0].value.tag, 0x0070001Fu);
  EXPECT_EQ(text(topic[0].value), u"Topic \u00E4");
  EXPECT_EQ(topic[0].cacheTarget, kNotCached);
  EXPECT_EQ(topic[1].value.tag, 0x0E1D001Fu);
  EXPECT_EQ(text(topic[1].value), u"Topic \u00E4");
  EXPECT_EQ(topic[1].cacheTarget, kCachedForObject);
  EXPECT_EQ(topic[1].value.isTruncated, 0);

  // The delivery time is no computed message property; its computer still reads the column.
  const std::string query = ComputedQueryConstructor::createQuery(
      std::set<ULONG>{0x0E060040}, {{0x0E06, &PropMessageDeliveryTimeComputer::instance}});
  std::vector<ComputedPropValue> delivery;
  // The query comes from a map with this one computer, so its row holds no other computed column.
  PropMessageDeliveryTimeComputer::instance.computeFromRow({}, run(query, messageVersion), chain.get(), 0x0E060040,
                                                           object, false, delivery);
  ASSERT_EQ(delivery.size(), 1u);
  EXPECT_EQ(delivery[0].value.value.li.QuadPart, kDeliveryTime);
  EXPECT_EQ(delivery[0].cacheTarget, kCachedForObject);
}

// The short string column holds 255 characters. A topic that fills it may go on in the blob, so
// what was read must be cached as truncated and not as the whole text.
TEST_F(ComputedQuery, AConversationTopicThatFillsTheShortColumnIsCachedAsTruncatedAndNoneIsNotCached) {
  const std::u16string longTopic(300, u'x');
  const std::string longUtf8(300, 'x');
  auto blob = SqlClient::BlobFactory(store, transaction);
  // The blob keeps all 300 characters while the short column below gets the first 255. SetUp had
  // stored a short 0x0E1D on this message, and the expected results show that the long one is read
  // in its place.
  blob->Save(longUtf8);
  auto call = prepared("execute procedure create_long_string_property(?,?,?,?,?,?)");
  call->Set(1, messageVersion);
  call->Set(2, std::int16_t{0x0E1D});
  call->Set(3, std::int16_t{0x1F});
  call->Set(4, std::int32_t{0});
  call->Set(5, longUtf8.substr(0, 255));
  call->Set(6, blob);
  call->Execute();

  const ObjectReadInfo object = describe(guidOf(0xB1), messageVersion, otMessage);
  std::string select;
  std::string join;
  // The query below is written around this single expression and leaves the join out, so the
  // topic's expression must stand on its own over the object row.
  PropConversationTopicComputer::instance.getSelectExpression(true, select, join);
  const std::string query = "select o.id as object_id, " + select + " from object o where o.object_version = ?";
  std::vector<ComputedPropValue> values;
  PropConversationTopicComputer::instance.computeFromRow({}, run(query, messageVersion), chain.get(), 0x0070001F,
                                                         object, false, values);
  ASSERT_EQ(values.size(), 2u);
  // Of the 300 characters only the 255 of the short column come back, and isTruncated records
  // that.
  EXPECT_EQ(text(values[1].value), longTopic.substr(0, 255));
  EXPECT_NE(values[1].value.isTruncated, 0);
  EXPECT_EQ(values[1].cacheTarget, kCachedForObject);

  // The embedded message has no normalized subject: an empty topic, nothing cached.
  values.clear();
  // The same text runs with another version bound; only the object and its description differ.
  PropConversationTopicComputer::instance.computeFromRow({}, run(query, embeddedVersion), chain.get(), 0x0070001F,
                                                         describe(guidOf(0xD1), embeddedVersion, otEmbeddedMessage),
                                                         false, values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value.tag, 0x0070001Fu);
  EXPECT_EQ(text(values[0].value), u"");
  EXPECT_EQ(values[0].cacheTarget, kNotCached);
}

TEST_F(ComputedQuery, EmbeddedMessageAndAttachmentValues) {
  // The sizes count bodies and attachment data, the embedded message's in its attachment's.
  stringProperty(embeddedVersion, 0x1000, "hello");
  ObjectReadInfo embeddedObject = describe(guidOf(0xD1), embeddedVersion, otEmbeddedMessage);
  Values embedded = computeAll(embeddedObject);
  EXPECT_EQ(embedded.of(0x0FFE0003).value.value.l, 5);
  EXPECT_EQ(embedded.of(0x0E080003).value.value.l, 5);
  // The stored modification time, unless the description knows one.
  const std::int64_t storedTime = embedded.of(0x30080040).value.value.li.QuadPart;
  EXPECT_GT(storedTime, 0);
  // The low half comes first, so this stands for 0x01D0000000001234, a time the database does not
  // hold. Getting it back proves that the description wins over the stored column.
  embeddedObject.lastModificationTime = {0x1234, 0x01D00000};
  embedded = computeAll(embeddedObject);
  EXPECT_EQ(embedded.of(0x30080040).value.value.li.QuadPart, fileTimeToInt64(embeddedObject.lastModificationTime));

  const Values computedSize = computeAll(describe(guidOf(0xC1), attachVersion, otAttachment));
  // MAPI_ATTACH.
  EXPECT_EQ(computedSize.of(0x0FFE0003).value.value.l, 7);
  // The attachment has no data of its own here; the 5 is the body of the message embedded in it.
  EXPECT_EQ(computedSize.of(0x0E200003).value.value.l, 5);
  EXPECT_EQ(binary(computedSize.of(0x0FFB0102).value), storeEntryId);
  // A stored size wins over the computed one.
  numberProperty(attachVersion, 0x0E20, 3, 1234);
  const Values storedSize = computeAll(describe(guidOf(0xC1), attachVersion, otAttachment));
  EXPECT_EQ(storedSize.of(0x0E200003).value.value.l, 1234);
}

// A row whose every column is null: the columns that the database guarantees are
// corrupt, the others have their stated answers.
TEST_F(ComputedQuery, NullColumnsAreCorruptOrHaveTheirStatedAnswers) {
  // Every column that the computers below read, apart from p_parent_id, which the query adds first
  // with a binary type of its own.
  const char* columns[] = {"p_subfolders",
                           "p_content_changed",
                           "p_store_entry_id",
                           "p_mdb_guid",
                           "p_provider_guid",
                           "p_store_support_mask",
                           "p_parent_type",
                           "p_mapping_signature",
                           "p_softdeleted",
                           "p_object_changed",
                           "p_sid",
                           "p_content_count",
                           "p_unread_count",
                           "p_assoc_count",
                           "p_message_size",
                           "p_attach_size",
                           "p_parent_display",
                           "p_mod_time",
                           "p_orphan_flags",
                           "p_is_ipm_subtree",
                           "p_delivery_time",
                           "p_conv_topic",
                           "p_mailbox_owner",
                           "p_softdelete_time"};
  std::string query = "select cast(null as varchar(16) character set octets) as p_parent_id";
  for (const char* column : columns) query += std::string(", cast(null as integer) as ") + column;
  // Firebird's rdb$database has exactly one row, so the select gives one row without touching the
  // store's tables.
  query += " from rdb$database";
  auto statement = prepared(query);
  statement->Execute();
  SqlClient::IRowPtr row;
  ASSERT_TRUE(statement->Fetch(row));

  const ObjectReadInfo object = describe(guidOf(0xB1), messageVersion, otMessage);
  // The text is the part of the message that names the null column, so a computer that failed over
  // a different column would not pass.
  struct Corrupt {
    const PropertyComputer* computer;
    ULONG tag;
    const char* text;
  };
  // The tag can decide the column: the shared count computer is asked for 0x3603 and must complain
  // of p_unread_count, although p_content_count is null as well. For the parent entry id both of
  // its columns are null and the type is the one reported, so it is checked before the id.
  for (const Corrupt& c :
       {Corrupt{&PropSubfoldersComputer::instance, 0x360A000B, "p_subfolders value is null"},
        Corrupt{&PropContentChangedComputer::instance, 0xAF08000B, "p_content_changed value is null"},
        Corrupt{&PropMdbProviderComputer::instance, 0x34140102, "p_mdb_guid value is null"},
        Corrupt{&PropProviderGuidComputer::instance, 0xAF270102, "p_provider_guid value is null"},
        Corrupt{&PropParentEntryIdComputer::instance, 0x0E090102, "p_parent_type value is null"},
        Corrupt{&PropDeletedComputer::instance, 0xAF01000B, "p_softdeleted is null"},
        Corrupt{&PropObjectChangedComputer::instance, 0xAF260014, "p_object_changed is null"},
        Corrupt{&PropContentCountComputer::instance, 0x36030003, "p_unread_count is null"},
        Corrupt{&PropMessageSizeComputer::instance, 0x0E080003, "p_message_size value is null"},
        Corrupt{&PropAttachSizeComputer::instance, 0x0E200003, "p_attach_size value is null"},
        Corrupt{&PropParentDisplayComputer::instance, 0x0E05001F, "p_parent_display value is null"},
        Corrupt{&PropOrphanFlagsComputer::instance, 0xAF120003, "p_orphan_flags value is null"}}) {
    std::vector<ComputedPropValue> values;
    try {
      c.computer->computeFromRow({}, row, chain.get(), c.tag, object, false, values);
      // Records the failure without leaving the loop, so the remaining computers are still tried.
      ADD_FAILURE() << std::hex << c.tag << " gave a value";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), MAPI_E_CORRUPT_STORE) << std::hex << c.tag;
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }

  // The computers that accept a null: some report the property as absent, others give a default
  // value.
  struct Answer {
    const PropertyComputer* computer;
    ULONG tag;
    PropTransferFormat::State state;
  };
  for (const Answer& c :
       {Answer{&PropStoreEntryIdComputer::instance, 0x0FFB0102, PropTransferFormat::STATE_NOT_FOUND},
        Answer{&PropStoreSupportMaskComputer::instance, 0x340D0003, PropTransferFormat::STATE_NOT_FOUND},
        Answer{&PropMappingSignatureComputer::instance, 0x0FF80102, PropTransferFormat::STATE_NOT_FOUND},
        Answer{&PropMessageSidComputer::instance, 0xAF000102, PropTransferFormat::STATE_NOT_FOUND},
        Answer{&PropEmbeddedLastModificationTimeComputer::instance, 0x30080040, PropTransferFormat::STATE_NOT_FOUND},
        Answer{&PropMessageDeliveryTimeComputer::instance, 0x0E060040, PropTransferFormat::STATE_NOT_FOUND},
        Answer{&PropIsIpmSubtreeComputer::instance, 0xAF13000B, PropTransferFormat::STATE_VALUE},
        Answer{&PropPostponeTimeComputer::instance, 0xAF100040, PropTransferFormat::STATE_VALUE},
        Answer{&PropMailboxEmailAddressComputer::instance, 0x3003001F, PropTransferFormat::STATE_VALUE},
        Answer{&PropConversationTopicComputer::instance, 0x0070001F, PropTransferFormat::STATE_VALUE}}) {
    std::vector<ComputedPropValue> values;
    c.computer->computeFromRow({}, row, chain.get(), c.tag, object, false, values);
    // Exactly one value also for the conversation topic: with nothing read there is no normalized
    // subject to add for the cache.
    ASSERT_EQ(values.size(), 1u) << std::hex << c.tag;
    EXPECT_EQ(values[0].value.state, c.state) << std::hex << c.tag;
    if (c.state == PropTransferFormat::STATE_NOT_FOUND) {
      // An absent value is not cached, so a value stored later is not hidden by an earlier miss.
      EXPECT_EQ(values[0].cacheTarget, kNotCached);
    }
  }
  // The three computers append to one vector in this order, so index 0 is the subtree flag, 1 the
  // time and 2 the address. Their defaults are false, zero and an empty string.
  std::vector<ComputedPropValue> values;
  PropIsIpmSubtreeComputer::instance.computeFromRow({}, row, chain.get(), 0xAF13000B, object, false, values);
  PropPostponeTimeComputer::instance.computeFromRow({}, row, chain.get(), 0xAF100040, object, false, values);
  PropMailboxEmailAddressComputer::instance.computeFromRow({}, row, chain.get(), 0x3003001F, object, false, values);
  EXPECT_EQ(values[0].value.value.b, 0);
  EXPECT_EQ(values[1].value.value.li.QuadPart, 0);
  EXPECT_EQ(text(values[2].value), u"");
}

// The parent as the row names it: a message whose parent type reads as the store gets
// the store's 24-byte entry id; a missing parent id is a database error.
TEST_F(ComputedQuery, ParentEntryIdsFromHandWrittenRows) {
  // Runs a select made of literals, which lets a test set p_parent_id and p_parent_type to
  // combinations that the store's procedures would not give. The row is used after its statement's
  // reference is gone.
  auto fetch = [&](const std::string& select) {
    auto statement = prepared(select + " from rdb$database");
    statement->Execute();
    SqlClient::IRowPtr row;
    EXPECT_TRUE(statement->Fetch(row));
    return row;
  };
  const ObjectReadInfo object = describe(guidOf(0xB1), messageVersion, otMessage);
  const std::string storeId = bytesOf(guidOf(1));
  std::string hex;
  // The unsigned type keeps the shift and the index in range for bytes from 0x80 up. Each byte
  // gives two digits, 0x01 becoming "01", so the 16 bytes make a 32-digit binary literal.
  for (unsigned char c : storeId) {
    static const char digits[] = "0123456789ABCDEF";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  std::vector<ComputedPropValue> values;
  // The type "st" makes the computer build a store entry id from the parent id, even though the
  // object read is a message.
  PropParentEntryIdComputer::instance.computeFromRow(
      {}, fetch("select x'" + hex + "' as p_parent_id, 'st' as p_parent_type"), chain.get(), 0x0E090102, object, false,
      values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(binary(values[0].value), EntryId::fromComponents(guidOf(1), otStore, guidOf(1)).bytes());
  EXPECT_EQ(binary(values[0].value).size(), 24u);

  try {
    // With the type present, the computer gets as far as the id. Its null is reported as a
    // database error, not as the corrupt store that a null type gives.
    PropParentEntryIdComputer::instance.computeFromRow(
        {}, fetch("select cast(null as varchar(16) character set octets) as p_parent_id, 'fo' as p_parent_type"),
        chain.get(), 0x0E090102, object, false, values);
    ADD_FAILURE() << "no failure";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), VESK_E_DATABASE);
    EXPECT_NE(std::string(error.what()).find("Column p_parent_id in database row is null"), std::string::npos)
        << error.what();
  }
}

TEST_F(ComputedQuery, AVersionWithoutAnObjectRowIsNotFoundWithTheVersionAndTheQuery) {
  const PropertySetTraits& traits = PropertySetTraits::forObjectType(otFolder);
  // The count needs a left join, which cannot supply a row by itself: without a matching object
  // row the result is empty, not a row of nulls.
  const std::string query = ComputedQueryConstructor::createQuery({0x3602}, traits);
  try {
    run(query, 987654);
    FAIL() << "no failure";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_NOT_FOUND);
    const std::string what = error.what();
    EXPECT_NE(what.find("Computed query for object version=987654 returned zero rows, query=" + query),
              std::string::npos)
        << what;
  }
  // The statement pointer is empty too, so this passes only while the text is checked before the
  // statement is used.
  EXPECT_EQ(ComputedQueryConstructor::executePrepared({}, "", 1), nullptr);
}

}  // namespace
