// The row loader over real messages: the attachment and recipient tables of a message,
// the cache path against the database path, the column loaders against what the
// property objects and the recipient storage report, and the transactions every reader
// hands back.

#include "dbserver/tables/DbTableAccessor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/AttachmentTesting.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/props/testing/PropValues.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "dbserver/tables/DbTableDataSource.h"
#include "dbserver/tables/DbTablePredicates.h"
#include "dbserver/tables/RowSet.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

// A property tag holds the property id in its upper 16 bits and the value type in its lower 16:
// 0x0037001F is id 0x0037 with type 0x001F, a Unicode string. The tests rely on this split when
// they pass the id alone to the write helpers or expect an error tag for the same id.
constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kImportance = 0x00170003;
// Type 0x101F is the string type 0x001F with the multi-value flag 0x1000. The tests add
// MV_INSTANCE where a table should show one row per keyword.
constexpr ULONG kKeywords = 0x6701101F;
constexpr ULONG kEntryId = 0x0FFF0102;  // computed on messages
constexpr ULONG kInstanceKey = 0x0FF60102;
constexpr ULONG kDepth = 0x30050003;
constexpr ULONG kObjectType = 0x0FFE0003;
constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kRecipientType = 0x0C150003;
// Passed to saveChanges because the tests go on using the message or attachment after the save.
constexpr ULONG kKeepOpen = 0x2;

// Lays out an SSortOrderSet as plain ULONGs: three header counts, of which only the first (the
// number of sort columns) is set, then a tag and a direction per column. Two tags give 3 + 2 * 2 =
// 7 elements: 2, 0, 0, tag, ascending, tag, ascending. An empty list leaves just a header of
// zeros, which the cache test uses as its case without sort columns.
DbTableSortParamsPtr sortBy(std::initializer_list<ULONG> tags) {
  std::vector<ULONG> raw(3 + 2 * tags.size());
  raw[0] = static_cast<ULONG>(tags.size());
  ULONG i = 3;
  for (const ULONG tag : tags) {
    // Tag first, then direction, since that is the member order of SSortOrder; swapping the two
    // lines would sort by a column whose tag is the direction constant.
    raw[i++] = tag;
    raw[i++] = TABLE_SORT_ASCEND;
  }
  return DbTableSortParams::create(reinterpret_cast<const SSortOrderSet*>(raw.data()),
                                   DbTableSortParams::kImplicitNone);
}

// A row set of rows of PR_NULL values, one per column, each row its own chain.
class RowSetBuffer {
 public:
  // SRowSet ends in a variable-length array of rows, so header and rows share one byte buffer
  // sized for the requested number. The column values are allocated separately, row by row, and
  // belong to the holders in values_.
  RowSetBuffer(ULONG rows, ULONG columns)
      : rows_(MapiAlloc::taskMemoryFunctions().freeBuffer), storage_(sizeof(SRowSet) + rows * sizeof(SRow)) {
    set_ = reinterpret_cast<SRowSet*>(storage_.data());
    set_->cRows = rows;
    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    for (ULONG r = 0; r < rows; ++r) {
      // The row below stores the address of the value array, not of its holder, because holders
      // can move when values_ grows while the arrays stay where they are.
      auto& holder = values_.emplace_back(alloc.freeBuffer);
      InternalMapiAlloc::allocSProp(holder.out(), columns, nullptr, alloc);
      // The null type marks a cell that no loader has written. The recipient test depends on it to
      // recognise a requested row the query did not return.
      for (ULONG c = 0; c < columns; ++c) holder.get()[c].ulPropTag = PR_NULL;
      set_->aRow[r] = {0, columns, holder.get()};
    }
  }
  SRowSet& get() { return *set_; }
  // There is no bounds check: row and column must lie within the sizes given to the constructor.
  const SPropValue& at(ULONG row, ULONG column) const { return set_->aRow[row].lpProps[column]; }

 private:
  MapiBufferHolder<void> rows_;
  std::vector<unsigned char> storage_;
  SRowSet* set_;
  std::vector<MapiBufferHolder<SPropValue>> values_;
};

// Mirrors the memory layout of SPropTagArray, a count followed directly by the tags, so get() can
// reinterpret the object instead of building a copy. The count must therefore stay the first
// member, and initialisers that spell it out must repeat N, as in Columns<6>{6, {...}}. The
// reference from get() is valid as long as the object lives.
template <std::size_t N>
struct Columns {
  ULONG count = N;
  ULONG tags[N];
  const SPropTagArray& get() const { return *reinterpret_cast<const SPropTagArray*>(this); }
};

// Compares by tag first, so an error value never equals a real one, and then by the member of the
// value union that the type selects. Strings and binaries are compared by content because the two
// sides hold them in different buffers.
bool sameValue(const SPropValue& a, const SPropValue& b) {
  if (a.ulPropTag != b.ulPropTag) return false;
  // A value of an MV_INSTANCE column is one element.
  ULONG type = PROP_TYPE(a.ulPropTag);
  // Both flags have to go before the switch: a keyword instance column has type 0x301F, and
  // clearing 0x1000 and 0x2000 leaves 0x001F, the plain string case.
  if ((type & MV_INSTANCE) != 0) type &= ~(MV_FLAG | MV_INSTANCE);
  switch (type) {
    case PT_LONG:
    // Reading four bytes through Value.l also covers error codes, which share that storage. The
    // rest of the union is left out because a four-byte value says nothing about those bytes.
    case PT_ERROR: return a.Value.l == b.Value.l;
    case PT_UNICODE: return std::u16string(a.Value.lpszW) == std::u16string(b.Value.lpszW);
    case PT_BINARY:
      return a.Value.bin.cb == b.Value.bin.cb && std::memcmp(a.Value.bin.lpb, b.Value.bin.lpb, a.Value.bin.cb) == 0;
    // Compares the raw union, which is meaningful for types whose value sits inside it, not for
    // those that hold a pointer.
    default: return std::memcmp(&a.Value, &b.Value, sizeof a.Value) == 0;
  }
}

// Adds to the store fixture an open inbox, the message seams that message objects need, and
// helpers for two kinds of message: mail() writes finished rows straight to the database, while
// newMessage() gives an open object that has not been saved.
class TableAccessorTest : public TableStoreFixture {
 protected:
  // The base fixture has to run first, as it provides the store the folder is opened from. If the
  // folder does not open, the fatal assertion makes googletest skip the test body, so tests use
  // inbox without checking it.
  void SetUp() override {
    TableStoreFixture::SetUp();
    installMessageSeams(std::make_shared<RecipientHolderRows>(), bodies);
    ASSERT_EQ(soft->openFolder(folderGuid, storeId, 0x1, inbox.put()), S_OK);
  }
  void TearDown() override {
    // Teardown runs opposite to setup: the folder is let go while the seams and the store are
    // still in place, and the base fixture goes last.
    inbox.reset();
    installMessageSeams({}, {});
    // The cache switch is static and would outlive the test, so it is reset here too, in case a
    // test ends between turning the cache off and on again.
    DbCache::setCacheDisabled(false);
    TableStoreFixture::TearDown();
  }

  // Writes the message through a database transaction without opening a message object, and
  // returns the object version, which callers pass on to the cache and loader calls.
  std::int64_t mail(const Guid& id, const std::string& subject, std::int64_t importance,
                    const std::vector<std::string>& keywords = {}) {
    return makeMessage(id, folderGuid, std::string(), [&](DbTransaction& transaction, std::int64_t version) {
      writeString(transaction, version, 0x0037, subject);
      writeNumber(transaction, version, 0x0017, 3, importance);
      // A keyword is stored as a separate value whose position is its instance number: {"red",
      // "green"} becomes instance 0 and instance 1. The instance checks in the cache and object
      // loader tests count on this numbering.
      for (std::size_t i = 0; i < keywords.size(); ++i)
        writeString(transaction, version, 0x6701, keywords[i], static_cast<std::int32_t>(i), 0x101F);
    });
  }
  // The message exists only as an open object until the caller saves it. A failed creation records
  // a test failure and may return null, which is why callers assert on the result before using it.
  ComPtr<IDbMessage> newMessage(const Guid& id) {
    GUID given = id;
    ComPtr<IDbMessage> message;
    EXPECT_EQ(inbox->createMessage(&given, 0, 0, message.put()), S_OK);
    return message;
  }
  // Steps from the interface to the implementing object, which the sub-object strategies need. The
  // reference does not hold the message, so the caller's ComPtr must stay alive.
  static CDbMessage& parentOf(IDbMessage& message) { return *CDbMessage::implementation(&message); }
  // Loads the object into the transaction-visible cache as a table would find it.
  void cache(std::int64_t version) {
    const auto strategy = contents();
    const DbTransactionPtr transaction = strategy->getTransaction();
    // The fourth argument decides whether the property values are loaded too; the cache test
    // passes false there to get an incomplete entry.
    transaction->getStorage()->lockingInitObjectFromDatabase(*transaction, version, true, true, false);
    strategy->releaseTransaction(transaction);
  }
  static std::vector<DbTableRow::TableRowPtr> rowsOf(DbTableRowSet::RowSet& rowset, const Guid& id) {
    std::vector<DbTableRow::TableRowPtr> rows;
    const auto range = rowset.rowsOfObject(id);
    for (auto it = range.first; it != range.second; ++it) rows.push_back(*it);
    // Sorted by instance so that callers can compare position by position with the rows of the
    // database path, independent of the order the row set keeps them in.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->instance < b->instance; });
    return rows;
  }

  std::shared_ptr<RecordingBodyConversion> bodies = std::make_shared<RecordingBodyConversion>();
  ComPtr<IDbFolder> inbox;
  ScopedAttachmentMaker attachments;
  DbTableBookmarks bookmarks;
};

// ---- Sub-object tables

TEST_F(TableAccessorTest, AMessagesAttachmentAndRecipientTables) {
  const Guid id = testGuid(0x90);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  CDbMessage& parent = parentOf(*message);
  const VersionedId messageIds = parent.getNestedProps()->getObjectIdRef();

  // Builds a new strategy, query and reader at each call, so the result reflects the children of
  // the open message at that moment. Kind 5 selects attachments and kind 6, used further down,
  // recipients. The result maps attachment ids to child numbers, which can be compared directly
  // with what createAttach reported.
  const auto attachmentsOf = [&] {
    const auto strategy = CDbSubobjectTableStrategy::create(parent, 5);
    EXPECT_EQ(strategy->getKind(), strategyKind::subobject);
    EXPECT_FALSE(strategy->canCacheQuery());
    EXPECT_FALSE(strategy->holdTransaction());
    TableStandIn table(*soft, messageIds, storeIds, 5);
    DbTableAccessor accessor(table, strategy);
    const auto built = QueryConstructor::create(nullptr, {}, nullptr, 5, strategy, logger, queryLimit::none);
    EXPECT_NE(built->getQueryText().find(" as child_num"), std::string::npos) << built->getQueryText();
    auto reader = accessor.createReader(built, Guid());
    std::map<Guid, std::int32_t> numbers;
    DbTableAccessor::RowKeySet seen;
    ULONG duplicates = 0;
    DbTableRow::TableRowLeafPtr row;
    while (reader.fetchNextTableRow(row, seen, duplicates, {})) numbers[row->objectId] = row->childNumber;
    return numbers;
  };
  EXPECT_TRUE(attachmentsOf().empty()) << "no attachments: a FALSE condition, no error";

  std::map<Guid, std::int32_t> made;
  for (int i = 0; i < 3; ++i) {
    ComPtr<IDbAttach> attach;
    ULONG number = 0;
    ASSERT_EQ(message->createAttach(nullptr, &number, attach.put()), S_OK);
    ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
    GUID attachId{};
    ASSERT_EQ(attach->getId(&attachId), S_OK);
    made[Guid(attachId)] = static_cast<std::int32_t>(number);
    EXPECT_EQ(attachmentsOf(), made) << "unsaved attachments of the open message show";
  }

  // Recipients: row ids as keys, the message version as the version.
  const auto transaction = storeTransaction();
  // Recipients are inserted directly under the current object version, which is how the table
  // finds them. The gaps in 3, 5, 9 make a row id distinguishable from a position in the result.
  for (std::int32_t rowId : {3, 5, 9}) {
    sqlClientUtils::bindAndExecute(
        transaction->prepare("insert into recipient (object_version, x30000003, x3001001f, x0c150003) "
                             "values (?, ?, ?, 1)"),
        parent.getObjectVersion(), rowId, "R" + std::to_string(rowId));
  }
  // Committed before the reads because the readers work in transactions of their own.
  transaction->commit();
  const auto recipients = CDbSubobjectTableStrategy::create(parent, 6);
  EXPECT_EQ(recipients->getKeyColumn(), "x30000003");
  EXPECT_EQ(recipients->getParentVersion(), parent.getObjectVersion());
  const auto all =
      QueryConstructor::create(nullptr, sortBy({kDisplayName}), nullptr, 6, recipients, logger, queryLimit::none);
  EXPECT_NE(all->getQueryText().find("SELECT o.x30000003 as rowid, o.object_version as messageVersion"),
            std::string::npos)
      << all->getQueryText();
  TableStandIn table(*soft, messageIds, storeIds, 6);
  DbTableAccessor accessor(table, recipients);
  std::map<std::int32_t, std::u16string> names;
  {
    auto reader = accessor.createReader(all, Guid());
    DbTableAccessor::RowKeySet seen;
    ULONG duplicates = 0;
    DbTableRow::TableRowLeafPtr row;
    while (reader.fetchNextTableRow(row, seen, duplicates, sortBy({kDisplayName}))) {
      // A recipient is identified by its row id, but table rows are keyed by Guid, so the number
      // is packed into one. The single-row query below goes the other way: the Guid made from 5
      // must select row id 5.
      EXPECT_EQ(row->objectId, DbUtilities::guidFromNumber(static_cast<ULONG>(row->childNumber)));
      EXPECT_EQ(row->version, parent.getObjectVersion());
      EXPECT_FALSE(row->unread);
      names[row->childNumber] = (*row->sortKeys)[0].Value.lpszW;
    }
  }
  EXPECT_EQ(names, (std::map<std::int32_t, std::u16string>{{3, u"R3"}, {5, u"R5"}, {9, u"R9"}}));
  // Limiting by identifier adds a condition on the key column, and its parameter is bound from the
  // Guid given to createReader. The statement can therefore be built first and pointed at a
  // recipient later.
  const auto one = QueryConstructor::create(nullptr, {}, nullptr, 6, recipients, logger, queryLimit::byIdentifier);
  EXPECT_NE(one->getQueryText().find("o.x30000003 = ?"), std::string::npos) << one->getQueryText();
  auto reader = accessor.createReader(one, DbUtilities::guidFromNumber(5));
  DbTableAccessor::RowKeySet seen;
  ULONG duplicates = 0;
  DbTableRow::TableRowLeafPtr row;
  ASSERT_TRUE(reader.fetchNextTableRow(row, seen, duplicates, {}));
  EXPECT_EQ(row->childNumber, 5);
  // The second fetch has to report the end, which shows the condition narrowed three recipients
  // down to one.
  EXPECT_FALSE(reader.fetchNextTableRow(row, seen, duplicates, {}));

  // Other kinds are refused when the query is built.
  const auto wrong = CDbSubobjectTableStrategy::create(parent, 7);
  try {
    QueryConstructor::create(nullptr, {}, nullptr, 5, wrong, logger, queryLimit::none);
    ADD_FAILURE() << "kind 7 accepted";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
    EXPECT_EQ(std::wstring(error.message()).find(L"Unsupported subobject type: 7") != std::wstring::npos, true);
  }
}

// Attachment and recipient changes of an open message reach the table's sink through
// the message.
TEST_F(TableAccessorTest, SubobjectChangesReachTheSinkThroughTheMessage) {
  const Guid id = testGuid(0x94);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  CDbMessage& parent = parentOf(*message);
  // The sinks are declared outside the block below so that their counts can still be read once the
  // strategies are destroyed.
  ComPtr<ComObject<RecordingAdviseSink>> attachmentSink, recipientSink;
  ComObject<RecordingAdviseSink>::create(attachmentSink);
  ComObject<RecordingAdviseSink>::create(recipientSink);
  {
    const auto attachmentTable = CDbSubobjectTableStrategy::create(parent, 5);
    const auto recipientTable = CDbSubobjectTableStrategy::create(parent, 6);
    // Without a sink there is nothing to register, so subscribing is refused. The order matters:
    // this has to run before setAdviseSink.
    EXPECT_EQ(attachmentTable->subscribe(), E_INVALIDARG) << "no sink";
    ASSERT_EQ(attachmentTable->setAdviseSink(attachmentSink.get()), S_OK);
    ASSERT_EQ(recipientTable->setAdviseSink(recipientSink.get()), S_OK);
    // setAdviseSink has already subscribed, so an explicit call afterwards counts as a second
    // subscription and fails.
    EXPECT_EQ(recipientTable->subscribe(), E_FAIL) << "a second subscription";

    ComPtr<IDbAttach> attach;
    ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
    ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
    // At least one notification is expected rather than an exact number, since one change may be
    // reported in several steps. The recipient sink must stay at zero, which shows that the two
    // kinds are kept apart.
    EXPECT_GE(attachmentSink->count(), 1u);
    EXPECT_EQ(recipientSink->count(), 0u);

    std::u16string name = u"Ann";
    SPropValue values[2]{};
    values[0].ulPropTag = kDisplayName;
    values[0].Value.lpszW = name.data();
    values[1].ulPropTag = kRecipientType;
    values[1].Value.l = MAPI_TO;
    // Has the layout of a row set with a single row, a count followed by the row, so its address
    // can be passed as an SRowSet. The name string and the value array are locals that live
    // through the call.
    struct {
      ULONG count = 1;
      SRow row;
    } recipients{1, {0, 2, values}};
    ASSERT_EQ(message->modifyRecipients(MODRECIP_ADD, reinterpret_cast<SRowSet*>(&recipients)), S_OK);
    EXPECT_GE(recipientSink->count(), 1u);
  }
  // Destroyed strategies unsubscribed: later changes reach no sink.
  const std::size_t before = attachmentSink->count();
  ComPtr<IDbAttach> attach;
  ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
  ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
  EXPECT_EQ(attachmentSink->count(), before);
  // This strategy was given no sink and so holds no subscription, which unsubscribe reports as not
  // found instead of treating it as done. The cast is needed because create returns the general
  // strategy type.
  auto never = CDbSubobjectTableStrategy::create(parent, 5);
  EXPECT_EQ(dynamic_cast<CDbSubobjectTableStrategy&>(*never).unsubscribe(), MAPI_E_NOT_FOUND);
}

// More attachments than one IN list of the engine takes.
TEST_F(TableAccessorTest, AMessageWithMoreAttachmentsThanOneListTakes) {
  const Guid id = testGuid(0x91);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  CDbMessage& parent = parentOf(*message);
  std::set<Guid> made;
  {
    const auto transaction = storeTransaction();
    std::vector<std::pair<Guid, std::int64_t>> shadows;
    // The attachments are made by the stored procedure and then entered into the child list of the
    // open message, because the table reads its set of attachments from the message and not from a
    // query by parent.
    for (int i = 0; i < 1600; ++i) {
      const Guid attachId = Guid::create();
      const auto row = transaction->dbProc_create_shadow_attach(attachId, id);
      std::int64_t version = 0;
      row->Get("new_object_version", version);
      shadows.emplace_back(attachId, version);
      made.insert(attachId);
    }
    // The database rows are committed before the message learns of them, so that the versions in
    // its child list can be found by the reader's own transaction.
    transaction->commit();
    // The child list is shared state of the open message and may be changed only while the nested
    // lock is held.
    const CLockGuard guard(parent.getNestedLock());
    for (const auto& [attachId, version] : shadows)
      parent.getSavedChildren().addSubobject({attachId, static_cast<std::uint64_t>(version), 1}, otAttachment);
  }
  const auto strategy = CDbSubobjectTableStrategy::create(parent, 5);
  TableStandIn table(*soft, parent.getNestedProps()->getObjectIdRef(), storeIds, 5);
  DbTableAccessor accessor(table, strategy);
  std::set<Guid> found;
  auto reader = accessor.createReader(
      QueryConstructor::create(nullptr, {}, nullptr, 5, strategy, logger, queryLimit::none), Guid());
  DbTableAccessor::RowKeySet seen;
  ULONG duplicates = 0;
  DbTableRow::TableRowLeafPtr row;
  while (reader.fetchNextTableRow(row, seen, duplicates, {})) found.insert(row->objectId);
  // Comparing whole sets catches a missing attachment as well as a foreign one. The duplicate
  // count adds that splitting the ids over several lists returns no attachment twice.
  EXPECT_EQ(found, made);
  EXPECT_EQ(duplicates, 0u);
  // Counting takes a separate path through the reader, so it is checked on its own: the total must
  // cover the attachments of all lists, 1600, and not just those of one.
  EXPECT_EQ(
      accessor
          .createReader(QueryConstructor::create(nullptr, {}, nullptr, 5, strategy, logger, queryLimit::count), Guid())
          .getCount(),
      1600u);
}

// ---- Duplicates

TEST_F(TableAccessorTest, DuplicateRowsAreDroppedAndCounted) {
  const Guid a = testGuid(0x81), b = testGuid(0x82);
  mail(a, "alpha", 1);
  mail(b, "beta", 2);
  const auto transaction = storeTransaction();
  // Two search folders hold message a and none holds b. The inner join below thus yields a twice
  // and b not at all, which makes one distinct row and one duplicate.
  for (const unsigned char folderByte : {0x70, 0x71}) {
    sqlClientUtils::bindAndExecute(
        transaction->prepare(
            "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, 'F')"),
        testGuid(folderByte), folderGuid, a);
  }
  transaction->commit();
  // The results of every search folder at once: a shows twice.
  class AllResults : public CDbGenericTableStrategy {
   public:
    AllResults(IAppConnection* connection, const VersionedId& folder, const VersionedId& store)
        : CDbGenericTableStrategy(connection, folder, store, 2) {}
    // Replaces the object source with a join that leaves out the folder of the result, so the same
    // object version comes back once per search folder. The condition argument is not used.
    JoinerPtr doCreateObjectQuery(std::int32_t kind, std::uint32_t* counter, const ConditionPtr&) override {
      return SqlTableJoiner::create(kind, "object_visible_view", "o", "object_version",
                                    "object_visible_view o join search_results sr on o.id = sr.result_id", counter);
    }
  };
  const auto strategy = boost::make_shared<AllResults>(soft.get(), folder, storeIds);
  const LoadedRows loaded = load(strategy, 2, query(strategy, 2));
  ASSERT_EQ(loaded.rows.size(), 1u);
  EXPECT_EQ(loaded.rows[0]->objectId, a);
  EXPECT_EQ(loaded.duplicates, 1u);
  // A table's load keeps the same rule through its rowset's own index.
  TableStandIn table(*soft, folder, storeIds, 2);
  // Repeats the read through the data source, where the row set itself recognises known rows
  // instead of the separate key set used by the accessor. Both ways must arrive at the same
  // numbers.
  DbTableDataSource source(table, strategy);
  DbTableBookmarks bookmarks;
  const DbTableSortParamsPtr sort = sortBy({kSubject});
  DbTableRowSet::RowSet rows(logger, bookmarks, nullptr, sort);
  const ITableDataSource::ReadCounts counts = source.readRows(TableQueryState{nullptr, sort, nullptr}, nullptr, rows);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.distinct, 1u);
  ASSERT_EQ(rows.getTotalRowCount(), 1u);
  EXPECT_EQ((*rows.begin())->objectId, a);
}

// ---- Sort values

// Number sort columns read as their types; a message without the property has the value
// not found under the tag's id, as every other sort value.
TEST_F(TableAccessorTest, NumberSortValuesReadAsTheirTypesAndMissingOnesAsNotFound) {
  constexpr ULONG kCount = PROP_TAG(PT_LONG, 0x6650), kTotal = PROP_TAG(PT_I8, 0x6651);
  constexpr ULONG kWhen = PROP_TAG(PT_SYSTIME, 0x6652);
  // kBig needs more than 32 bits, so a read that is too narrow would lose its upper part 0x1234.
  // kTime splits into high word 0x01D9ABCD and low word 0xEF012345, whose top bit is set, so a
  // signed conversion of the low half would show as well.
  constexpr std::int64_t kBig = 0x123456789ABCll, kTime = 0x01D9ABCDEF012345ll;
  const Guid full = testGuid(0x81), bare = testGuid(0x82);
  makeMessage(full, folderGuid, std::string(), [&](DbTransaction& transaction, std::int64_t version) {
    writeNumber(transaction, version, PROP_ID(kCount), PT_LONG, -7);
    writeNumber(transaction, version, PROP_ID(kTotal), PT_I8, kBig);
    writeNumber(transaction, version, PROP_ID(kWhen), PT_SYSTIME, kTime);
  });
  mail(bare, "bare", 1);
  const DbTableSortParamsPtr sort = sortBy({kCount, kTotal, kWhen});
  const LoadedRows loaded = load(contents(), 2, query(contents(), 2, sort), sort);
  ASSERT_EQ(loaded.rows.size(), 2u);
  // Rows are told apart by object id, not by position, so the test does not depend on where
  // missing values sort.
  for (const auto& row : loaded.rows) {
    ASSERT_EQ(row->sortKeys->count(), 3u);
    const SPropValue* keys = row->sortKeys->values();
    if (row->objectId == full) {
      EXPECT_EQ(keys[0].ulPropTag, kCount);
      EXPECT_EQ(keys[0].Value.l, -7);
      EXPECT_EQ(keys[1].ulPropTag, kTotal);
      EXPECT_EQ(keys[1].Value.li.QuadPart, kBig);
      EXPECT_EQ(keys[2].ulPropTag, kWhen);
      EXPECT_EQ(keys[2].Value.ft.dwLowDateTime, static_cast<DWORD>(kTime));
      EXPECT_EQ(keys[2].Value.ft.dwHighDateTime, static_cast<DWORD>(kTime >> 32));
    } else {
      EXPECT_EQ(row->objectId, bare);
      const ULONG tags[] = {kCount, kTotal, kWhen};
      for (ULONG i = 0; i < 3; ++i) {
        // The error tag keeps the property id and swaps the type: 0x66500003 becomes 0x6650000A.
        // The column thus stays identifiable even when it has no value.
        EXPECT_EQ(keys[i].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(tags[i]))) << i;
        EXPECT_EQ(keys[i].Value.err, MAPI_E_NOT_FOUND) << i;
      }
    }
  }
}

// ---- The cache path

TEST_F(TableAccessorTest, TheCachePathGivesTheRowsOfTheDatabasePath) {
  const Guid a = testGuid(0x81), b = testGuid(0x82), c = testGuid(0x83);
  const std::int64_t va = mail(a, "alpha", 1, {"red", "green"});
  const std::int64_t vb = mail(b, "beta", 2);
  const std::int64_t vc = mail(c, "gamma", 3);
  // Only a and c are put into the cache. Message b stays out so that it can serve further down as
  // the uncached case and then as the incomplete one.
  cache(va);
  cache(vc);
  TableStandIn table(*soft, folder, storeIds, 2);
  // Wraps the strategy to count transactions taken and handed back. The database reads for
  // comparison use strategies of their own and do not disturb these counts.
  const auto counting = boost::make_shared<CountingStrategy>(contents());
  DbTableAccessor accessor(table, counting);

  const struct Case {
    const char* name;
    DbTableSortParamsPtr sort;
  } cases[] = {{"subject and importance", sortBy({kSubject, kImportance})},
               {"by keyword instances", sortBy({kKeywords | MV_INSTANCE})},
               {"no sort columns", sortBy({})}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The same single-object query a table would run for message a; its rows are the standard the
    // cached rows are measured against.
    const LoadedRows fromDatabase =
        load(contents(), 2, query(contents(), 2, test.sort, nullptr, nullptr, queryLimit::byIdentifier), test.sort, a);
    DbTableRowSet::RowSet rowset(logger, bookmarks);
    // False means the cache answered and the rows are in the row set; true means the caller still
    // has to ask the database. The refusals further down expect true.
    EXPECT_FALSE(accessor.tryLoadRowFromCache(a, test.sort, rowset));
    const auto cached = rowsOf(rowset, a);
    // Fatal, because the loop below indexes both lists with the same position. Sorting by keyword
    // instance gives two rows for a, red and green; the other cases give one.
    ASSERT_EQ(cached.size(), fromDatabase.rows.size());
    for (std::size_t i = 0; i < cached.size(); ++i) {
      const auto& expected = fromDatabase.rows[i];
      EXPECT_EQ(cached[i]->version, expected->version);
      EXPECT_EQ(cached[i]->instance, expected->instance);
      // The row set hands out rows by their base type, and unread belongs to the leaf type, hence
      // the cast.
      EXPECT_EQ(static_cast<DbTableRow::TableRowLeaf&>(*cached[i]).unread, expected->unread);
      ASSERT_EQ(cached[i]->sortKeys->count(), expected->sortKeys->count());
      for (ULONG k = 0; k < expected->sortKeys->count(); ++k)
        EXPECT_TRUE(sameValue((*cached[i]->sortKeys)[k], (*expected->sortKeys)[k]))
            << k << std::hex << ": " << (*cached[i]->sortKeys)[k].ulPropTag << " against "
            << (*expected->sortKeys)[k].ulPropTag << " " << (*cached[i]->sortKeys)[k].Value.l << " "
            << (*expected->sortKeys)[k].Value.l;
    }
  }
  // An object without values of the instance column has one row, as from the database.
  DbTableRowSet::RowSet rowset(logger, bookmarks);
  EXPECT_FALSE(accessor.tryLoadRowFromCache(c, sortBy({kKeywords | MV_INSTANCE}), rowset));
  EXPECT_EQ(rowsOf(rowset, c).size(),
            load(contents(), 2,
                 query(contents(), 2, sortBy({kKeywords | MV_INSTANCE}), nullptr, nullptr, queryLimit::byIdentifier),
                 sortBy({kKeywords | MV_INSTANCE}), c)
                .rows.size());

  // The database in each case the cache cannot answer.
  DbTableRowSet::RowSet unused(logger, bookmarks);
  EXPECT_TRUE(accessor.tryLoadRowFromCache(b, sortBy({kSubject}), unused)) << "not cached";
  EXPECT_TRUE(accessor.tryLoadRowFromCache(a, sortBy({kEntryId}), unused)) << "a computed sort column";
  {
    // Cached without its values: incomplete.
    const auto strategy = contents();
    const DbTransactionPtr transaction = strategy->getTransaction();
    // False for the values loads the object without its properties. The cache then knows message b
    // but cannot supply its subject.
    transaction->getStorage()->lockingInitObjectFromDatabase(*transaction, vb, true, false, false);
    strategy->releaseTransaction(transaction);
  }
  EXPECT_TRUE(accessor.tryLoadRowFromCache(b, sortBy({kSubject}), unused)) << "values not cached";
  // Message a is cached with its values, so the only thing that differs here is the folder the
  // table stands for. The parent check must keep a from appearing in the wrong table.
  TableStandIn otherTable(*soft, folderIds(otherGuid), storeIds, 2);
  DbTableAccessor other(otherTable, contents());
  EXPECT_TRUE(other.tryLoadRowFromCache(a, sortBy({kSubject}), unused)) << "a child of another folder";
  DbCache::setCacheDisabled(true);
  EXPECT_TRUE(accessor.tryLoadRowFromCache(a, sortBy({kSubject}), unused)) << "cache off";
  DbCache::setCacheDisabled(false);
  // The count covers the successful attempts and the refusals made through this accessor, so each
  // way out of the function has to return what it took.
  EXPECT_EQ(counting->taken, counting->released) << "the cache attempt hands its transaction back";
}

// ---- Column values

TEST_F(TableAccessorTest, TheObjectLoaderGivesWhatThePropertyObjectsReport) {
  const Guid a = testGuid(0x81), b = testGuid(0x82);
  const std::int64_t va = mail(a, "alpha", 1, {"red", "green", "blue"});
  const std::int64_t vb = mail(b, "beta", 2);
  const Columns<6> columns{6, {kSubject, kImportance, kEntryId, kInstanceKey, kDepth, kKeywords | MV_INSTANCE}};
  const PropertySetTraits& traits = PropertySetTraits::forObjectType(2);
  // Each set maps a property id to the positions of the columns that asked for it, sorted by how
  // the loader obtains the value. The loader takes them as special, stored, computed, which is not
  // the order of this declaration.
  PropertyAccessor::RequestSet special, computed, stored;
  for (ULONG i = 0; i < columns.count; ++i) {
    const ULONG tag = columns.tags[i];
    const USHORT id = static_cast<USHORT>(PROP_ID(tag));
    // The special setter is tested before the computed flag, so a tag with both properties is
    // handled as special and lands in exactly one set.
    if (traits.hasSpecialSetter(tag))
      special[id].push_back(i);
    else if (traits.hasFlags(tag, 1))
      computed[id].push_back(i);
    else
      stored[id].push_back(i);
  }
  // Guards the test itself: if the traits changed and one of these sets became empty, its branch
  // of the loader would silently go untested.
  ASSERT_FALSE(special.empty());
  ASSERT_FALSE(computed.empty());
  // Rows: a three times (one per keyword), b once.
  DbTableAccessor::RequestedObjects objects;
  // An entry holds the version, then the rows to fill as pairs of instance and row index: {0, 3}
  // for b means instance 0 goes to row 3. One read of a message can thus fill several rows.
  objects[a] = {va, 0, {{0, 0}, {1, 1}, {2, 2}}};
  objects[b] = {vb, 0, {{0, 3}}};
  RowSetBuffer rows(4, columns.count);
  TableStandIn table(*soft, folder, storeIds, 2);
  const auto counting = boost::make_shared<CountingStrategy>(contents());
  DbTableAccessor accessor(table, counting);
  accessor.loadRowSetFromObjects(columns.get(), special, stored, computed, objects, rows.get());
  // Four rows of two messages are loaded within a single transaction.
  EXPECT_EQ(counting->taken, 1);
  EXPECT_EQ(counting->released, 1);

  DbAccessor reader;
  reader.init(soft.get(), storeId, Guid());
  const auto transaction = contents()->getTransaction();
  const struct {
    Guid id;
    std::int64_t version;
    ULONG row;
    ULONG instance;
  } expectations[] = {{a, va, 0, 0}, {a, va, 1, 1}, {a, va, 2, 2}, {b, vb, 3, 0}};
  for (const auto& expected : expectations) {
    SCOPED_TRACE(expected.row);
    ObjectReadInfo object;
    object.object = {expected.id, expected.version, storeIds.storeBase};
    object.objectType = 2;
    object.store = storeIds;
    object.isClientConnection = true;
    // Selects which value of the multi-value column the property reader returns, to match the
    // instance the loader was asked for in that row.
    object.mvInstanceIndex = expected.instance;
    // A fresh single-row buffer for each expectation keeps values of an earlier row from hiding a
    // missing one.
    RowSetBuffer reference(1, columns.count);
    reader.getObjectProps(object, columns.count, columns.tags, reference.get().aRow[0].lpProps,
                          reference.get().aRow[0].lpProps, *transaction, true);
    for (ULONG i = 0; i < columns.count; ++i)
      EXPECT_TRUE(sameValue(rows.at(expected.row, i), reference.at(0, i)))
          << std::hex << columns.tags[i] << ": " << rows.at(expected.row, i).ulPropTag << " against "
          << reference.at(0, i).ulPropTag << " " << rows.at(expected.row, i).Value.l << " "
          << reference.at(0, i).Value.l;
  }
  // An absolute check beside the comparison, which would still pass if both sides returned the
  // same wrong keyword. Column 5 is the keyword column, and instance 1 is the second of red,
  // green, blue.
  EXPECT_EQ(std::u16string(rows.at(1, 5).Value.lpszW), u"green") << "each row its own instance";
}

// Stores 2,600 recipients and requests part of them by row id, with results going to a buffer of
// 2,501 rows. A sample is then compared with what RecipientHolder reads for the same recipients,
// and the special requests are checked by their row index.
TEST_F(TableAccessorTest, TheRecipientLoaderReadsInBatchesAndGivesWhatTheStorageReports) {
  const Guid id = testGuid(0x92);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  CDbMessage& parent = parentOf(*message);
  const std::int64_t version = parent.getObjectVersion();
  {
    const auto transaction = storeTransaction();
    // Prepared once and bound anew for each recipient. The type cycles through 0, 1 and 2 by row
    // id, so neighbouring recipients differ in that column and a shifted row would be noticed.
    const auto insert = transaction->prepare(
        "insert into recipient (object_version, x30000003, x3001001f, x0c150003) values (?, ?, ?, ?)");
    for (std::int32_t rowId = 1; rowId <= 2600; ++rowId)
      sqlClientUtils::bindAndExecute(insert, version, rowId, "N" + std::to_string(rowId), rowId % 3);
    transaction->commit();
  }
  // 2,500 requested rows, one of them twice and one that does not exist.
  const Columns<4> columns{4, {kRowId, kDisplayName, kRecipientType, 0x39FE001F}};
  DbTableAccessor::RequestedObjects objects;
  // Hands out the row positions: ids 1 to 2499 take rows 0 to 2498, so recipient n is found in row
  // n - 1.
  ULONG index = 0;
  for (ULONG rowId = 1; rowId <= 2499; ++rowId)
    objects[DbUtilities::guidFromNumber(rowId)] = {version, 0, {{0, index++}}};
  // A second pair in the existing entry makes recipient 7 fill row 2499 in addition to row 6.
  objects[DbUtilities::guidFromNumber(7)].rows.push_back({1, index++});
  // No recipient with id 9999 was inserted, so row 2500 must keep the null values the buffer
  // started with.
  objects[DbUtilities::guidFromNumber(9999)] = {version, 0, {{0, index++}}};
  RowSetBuffer rows(index, columns.count);
  PropertyAccessor::RequestSet stored;
  for (ULONG i = 0; i < columns.count; ++i) stored[static_cast<USHORT>(PROP_ID(columns.tags[i]))].push_back(i);
  const auto strategy = boost::make_shared<CountingStrategy>(CDbSubobjectTableStrategy::create(parent, 6));
  TableStandIn table(*soft, parent.getNestedProps()->getObjectIdRef(), storeIds, 6);
  DbTableAccessor accessor(table, strategy);
  accessor.loadRowSetFromRecipients(columns.get(), stored, {}, objects, rows.get());
  EXPECT_EQ(strategy->taken, 1);
  EXPECT_EQ(strategy->released, 1);

  const auto transaction = storeTransaction();
  // Holds the memory of the expected strings, so it must outlive the comparisons in the loop.
  MapiChain chain;
  for (const ULONG rowId : {1u, 7u, 1000u, 1001u, 2499u}) {
    SCOPED_TRACE(rowId);
    SPropValue expected[4]{};
    RecipientHolder holder({});
    // The warning is expected because column 0x39FE001F was not written by the insert, so one of
    // the four values is an error.
    EXPECT_EQ(holder.loadFromTable(rowId, version, columns.get(), expected, chain.get(), *transaction),
              MAPI_W_ERRORS_RETURNED);
    for (ULONG i = 0; i < columns.count; ++i) EXPECT_TRUE(sameValue(rows.at(rowId - 1, i), expected[i])) << i;
  }
  EXPECT_EQ(rows.at(2499, 0).Value.l, 7) << "every row of a recipient is filled";
  EXPECT_EQ(PROP_TYPE(rows.at(2500, 0).ulPropTag), PT_NULL) << "a recipient the query does not return";
  // The missing property comes back as an error value under its own id, 0x39FE000A, unlike the row
  // of the unknown recipient, which is left untouched.
  EXPECT_EQ(rows.at(0, 3).ulPropTag, PROP_TAG(PT_ERROR, 0x39FE));
  EXPECT_EQ(rows.at(0, 3).Value.err, MAPI_E_NOT_FOUND);

  // Computed columns alone run no query.
  const Columns<2> computedColumns{2, {kObjectType, kInstanceKey}};
  RowSetBuffer computedRows(2, 2);
  DbTableAccessor::RequestedObjects two;
  two[DbUtilities::guidFromNumber(1)] = {version, 0, {{0, 0}}};
  two[DbUtilities::guidFromNumber(2)] = {version, 0, {{0, 1}}};
  // The computed tags are passed as a plain list and the stored set is empty. The values do not
  // depend on the recipient: the object type is 6 for both rows, and the instance key is reported
  // as not found.
  accessor.loadRowSetFromRecipients(computedColumns.get(), {}, {kObjectType, kInstanceKey}, two, computedRows.get());
  for (ULONG r = 0; r < 2; ++r) {
    EXPECT_EQ(computedRows.at(r, 0).ulPropTag, kObjectType);
    EXPECT_EQ(computedRows.at(r, 0).Value.l, 6);
    EXPECT_EQ(computedRows.at(r, 1).ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(kInstanceKey)));
    EXPECT_EQ(computedRows.at(r, 1).Value.err, MAPI_E_NOT_FOUND);
  }
}

// ---- Transactions go back on every path

TEST_F(TableAccessorTest, EveryReaderHandsItsTransactionBackOnce) {
  const Guid a = testGuid(0x81);
  mail(a, "alpha", 1);
  TableStandIn table(*soft, folder, storeIds, 2);
  const auto counting = boost::make_shared<CountingStrategy>(contents());
  DbTableAccessor accessor(table, counting);
  // Checks the balance and sets both counters back to zero, so that a section cannot be covered by
  // an earlier one. Requiring more than zero keeps a path that takes no transaction from passing
  // unnoticed.
  const auto expectBalanced = [&](const char* what) {
    EXPECT_EQ(counting->taken, counting->released) << what;
    EXPECT_GT(counting->taken, 0) << what;
    counting->taken = counting->released = 0;
  };

  {  // to the end, and dropped half way
    auto reader = accessor.createReader(query(counting, 2), Guid());
    DbTableAccessor::RowKeySet seen;
    ULONG duplicates = 0;
    DbTableRow::TableRowLeafPtr row;
    while (reader.fetchNextTableRow(row, seen, duplicates, {})) {
    }
    // Reading to the end hands the transaction back at once, while the reader still exists. The
    // check after the block then shows that its destruction does not hand it back a second time.
    EXPECT_EQ(counting->released, 1);
  }
  expectBalanced("a reader read to its end");
  {
    auto reader = accessor.createReader(query(counting, 2), Guid());
    // Two reader objects are destroyed at the end of this block, but the transaction has passed to
    // the second, so it may go back just once.
    auto moved = std::move(reader);
  }
  expectBalanced("a reader dropped early, moved once");
  EXPECT_EQ(accessor.createReader(query(counting, 2, {}, nullptr, nullptr, queryLimit::count), Guid()).getCount(), 1u);
  expectBalanced("a count");

  // A failing read: a row without unread.
  class NullUnread : public CDbGenericTableStrategy {
   public:
    NullUnread(IAppConnection* connection, const VersionedId& folder, const VersionedId& store)
        : CDbGenericTableStrategy(connection, folder, store, 2) {}
    // Puts a subquery in place of the view that supplies a null unread for each message, so the
    // statement runs and the failure occurs while a row is being read.
    JoinerPtr doCreateObjectQuery(std::int32_t kind, std::uint32_t* counter, const ConditionPtr&) override {
      return SqlTableJoiner::create(kind, "object_visible_view", "o", "object_version",
                                    "(select id, object_version, cast(null as char(1)) as unread from "
                                    "object_visible_view where object_type = 'me') o",
                                    counter);
    }
  };
  // A counter of its own, since the failing strategy replaces the one the accessor above was built
  // with.
  const auto nullUnread =
      boost::make_shared<CountingStrategy>(boost::make_shared<NullUnread>(soft.get(), folder, storeIds));
  try {
    load(nullUnread, 2, query(nullUnread, 2));
    ADD_FAILURE() << "a null unread was read";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_CORRUPT_DATA);
    EXPECT_NE(std::wstring(error.message()).find(L"Column unread is null"), std::wstring::npos);
  }
  EXPECT_EQ(nullUnread->taken, 1);
  EXPECT_EQ(nullUnread->released, 1);

  // A statement that fails to bind: limited by identifier without one.
  EXPECT_THROW(accessor.createReader(query(counting, 2, {}, nullptr, nullptr, queryLimit::byIdentifier), Guid()),
               HResultException);
  // Here the failure comes before there is a reader whose destruction could return the
  // transaction, so createReader has to do it itself.
  expectBalanced("a failing preparation");

  // Find predicates, working and failing.
  SRestriction exists{};
  exists.rt = RES_EXIST;
  exists.res.resExist.ulPropTag = kSubject;
  const auto predicate = accessor.createFindPredicate(nullptr, &exists);
  EXPECT_FALSE(predicate->matchesNothing());
  expectBalanced("a find predicate");
  SRestriction bad{};
  // Not a restriction type that MAPI defines, so the translation fails after the transaction has
  // been taken.
  bad.rt = 0x77;
  EXPECT_THROW(accessor.createFindPredicate(nullptr, &bad), HResultException);
  expectBalanced("a failing find predicate");
  RowSetBuffer rows(1, 1);
  const Columns<1> columns{1, {kSubject}};
  DbTableAccessor::RequestedObjects objects;
  // This request cannot be met: it names version -5 instead of the one mail returned, and row 7 in
  // a buffer that has only row 0.
  objects[a] = {-5, 0, {{0, 7}}};
  EXPECT_THROW(accessor.loadRowSetFromObjects(columns.get(), {}, {{0x0037, {0}}}, {}, objects, rows.get()),
               HResultException);
  expectBalanced("a failing loader");
}

// A failing read of a sub-object table gives the message its transaction back.
TEST_F(TableAccessorTest, AFailingSubobjectReadGivesTheMessageItsTransactionBack) {
  const Guid id = testGuid(0x93);
  ComPtr<IDbMessage> message = newMessage(id);
  ASSERT_TRUE(message);
  CDbMessage& parent = parentOf(*message);
  ComPtr<IDbAttach> attach;
  ASSERT_EQ(message->createAttach(nullptr, nullptr, attach.put()), S_OK);
  ASSERT_EQ(attach->saveChanges(kKeepOpen), S_OK);
  // The counter is wrapped around the sub-object strategy, whose transaction comes from the open
  // message, so one that is not returned would hold up the message itself and not just the table.
  const auto strategy = boost::make_shared<CountingStrategy>(CDbSubobjectTableStrategy::create(parent, 5));
  TableStandIn table(*soft, parent.getNestedProps()->getObjectIdRef(), storeIds, 5);
  DbTableAccessor accessor(table, strategy);
  EXPECT_THROW(
      accessor.createReader(
          QueryConstructor::create(nullptr, {}, nullptr, 5, strategy, logger, queryLimit::byIdentifier), Guid()),
      HResultException);
  // These counts prove the return as such. The save and the second read that follow show that the
  // message is still usable afterwards.
  EXPECT_EQ(strategy->taken, 1);
  EXPECT_EQ(strategy->released, 1);
  // The message goes on: it saves, and its table reads.
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  auto reader = accessor.createReader(
      QueryConstructor::create(nullptr, {}, nullptr, 5, strategy, logger, queryLimit::count), Guid());
  // The attachment made before the failure is still there after the save and is counted once.
  EXPECT_EQ(reader.getCount(), 1u);
}

}  // namespace
