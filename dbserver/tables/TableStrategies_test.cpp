// Table strategies and their queries over a real store: the SQL texts, the rows each
// strategy's query yields, the count and one-object forms, subscriptions, transactions,
// what running searches rely on, and the refusals.

#include <gtest/gtest.h>

#include <set>

#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/query/FullTextQuery.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

// A tag holds the property id in its high 16 bits and the type in its low 16: 0x0037001F is id
// 0x0037 with type 0x001F, a Unicode text. The fixture's write helpers take the id, and where
// needed the type, as separate arguments.
constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kImportance = 0x00170003;
constexpr ULONG kKeywords = 0x6701101F;  // a multi-valued text
constexpr ULONG kDeliveryTime = 0x0E060040;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned difference would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lays out a count followed by N tags as SPropTagArray does, so that get() can cast the object
// itself. Keep count first and add no other members before the tags; the pointer is good only as
// long as the object lives.
template <ULONG N>
struct Tags {
  ULONG count = N;
  ULONG tags[N];
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(this); }
};

// A sort order of plain columns.
DbTableSortParamsPtr sortBy(std::initializer_list<ULONG> tags, ULONG categories = 0, ULONG expanded = 0) {
  // SSortOrderSet starts with three counts (sorts, categories, expanded), followed by a tag and an
  // order for each column. Two columns therefore need 3 + 2 * 2 = 7 numbers.
  std::vector<ULONG> raw(3 + 2 * tags.size());
  raw[0] = static_cast<ULONG>(tags.size());
  raw[1] = categories;
  raw[2] = expanded;
  ULONG i = 3;
  for (const ULONG tag : tags) {
    raw[i++] = tag;
    raw[i++] = TABLE_SORT_ASCEND;
  }
  // The buffer lives only until this function returns; callers work with the created parameters.
  return DbTableSortParams::create(reinterpret_cast<const SSortOrderSet*>(raw.data()),
                                   DbTableSortParams::kImplicitNone);
}

class TableStrategiesTest : public TableStoreFixture {
 protected:
  // A message of the folder with a subject, an importance and keywords.
  std::int64_t mail(const Guid& id, const std::string& subject, std::int64_t importance,
                    const std::vector<std::string>& keywords = {}, const Guid* in = nullptr) {
    // Returns the new message's object version, which the row checks compare. Without a folder
    // argument the message goes into the fixture's folder.
    return makeMessage(id, in != nullptr ? *in : folderGuid, std::string(),
                       [&](DbTransaction& transaction, std::int64_t version) {
                         writeString(transaction, version, 0x0037, subject);
                         writeNumber(transaction, version, 0x0017, 3, importance);
                         // Importance 1 doubles as the read mark: a message made with 1 is read,
                         // one made with another importance gets no such mark. Tests that check
                         // unread rely on this.
                         if (importance == 1) writeNumber(transaction, version, 0x0E07, 3, 1);  // read
                         // Each keyword is stored under its own index, so {"red", "green", "blue"}
                         // take 0, 1 and 2, the instance numbers that rows later show.
                         for (std::size_t i = 0; i < keywords.size(); ++i)
                           writeString(transaction, version, 0x6701, keywords[i], static_cast<std::int32_t>(i), 0x101F);
                       });
  }
  // Makes the sort of message that contents(3) lists and contents() leaves out. Both procedures
  // run in one transaction, and the second needs the version that the first returns.
  std::int64_t associated(const Guid& id) {
    const auto transaction = storeTransaction();
    std::int64_t version = 0;
    sqlClientUtils::getNotNull(transaction->execProc("create_shadow_message", id, folderGuid, std::string("am")),
                               "new_object_version", version, E_FAIL);
    transaction->execProc("save_new_message", version, folderGuid);
    transaction->commit();
    return version;
  }
  // parent_id is the fixture's folder even for a message that lives elsewhere. That does no harm
  // to the listings here, since the search strategy joins on result_id; the unread state a row
  // shows comes from the object, not from the 'F' written here.
  void record(const Guid& searchFolder, const Guid& message) {
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare(
            "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, 'F')"),
        searchFolder, folderGuid, message);
    transaction->commit();
  }
  // A set merges several rows of one object, so tests that care about instances or repeats must
  // look at the rows themselves.
  static std::set<Guid> ids(const LoadedRows& loaded) {
    std::set<Guid> out;
    for (const auto& row : loaded.rows) out.insert(row->objectId);
    return out;
  }
};

// ---- Texts

TEST_F(TableStrategiesTest, TheTextsOfEachStrategyAndForm) {
  // Both strategies start with this select list. mv_index is the constant 0 as long as no
  // multi-valued instance column is asked for.
  const std::string fixed = "SELECT o.id as id, o.object_version as version, o.unread as unread, 0 as mv_index FROM ";
  const std::string generic = query(contents(), 2)->getQueryText();
  EXPECT_TRUE(startsWith(generic, fixed + "object_visible_view o WHERE ")) << generic;
  // These two conditions limit the generic list: the parent's version picks the folder and the
  // object type picks what is listed from it.
  EXPECT_NE(generic.find("o.parent_version"), std::string::npos) << generic;
  EXPECT_NE(generic.find("o.object_type"), std::string::npos) << generic;
  EXPECT_EQ(generic.find(" order by"), std::string::npos) << "the generic strategy has no default order";
  EXPECT_EQ(generic.find("'me'"), std::string::npos) << "values are bound, not written: " << generic;

  // The search strategy reads the same view, but a join with search_results decides membership in
  // place of the parent folder.
  const auto search = CDbSearchTableStrategy::create(soft.get(), folder, storeIds);
  const std::string searchText = query(search, 2)->getQueryText();
  EXPECT_TRUE(startsWith(searchText, fixed + "object_visible_view o join search_results sr on o.id = sr.result_id"))
      << searchText;
  EXPECT_TRUE(endsWith(searchText, " order by o.delivery_time desc")) << searchText;
  EXPECT_NE(searchText.find("sr.folder_id"), std::string::npos);

  // The count form wraps the whole query as a derived table. Ending in the closing bracket proves
  // that no order by follows it.
  const std::string count = query(search, 2, {}, nullptr, nullptr, queryLimit::count)->getQueryText();
  EXPECT_TRUE(startsWith(count, "SELECT count(*) FROM (SELECT ")) << count;
  EXPECT_TRUE(endsWith(count, ")")) << "never the default order: " << count;

  // Sort columns are selected under the names s0, s1 and so on, so that rows can carry their sort
  // keys. Of the two sorts tried here, only the one by delivery time alone also gets an order by
  // from the database.
  const std::string byDelivery = query(contents(), 2, sortBy({kDeliveryTime}))->getQueryText();
  EXPECT_TRUE(endsWith(byDelivery, " order by o.delivery_time desc")) << byDelivery;
  EXPECT_NE(byDelivery.find(" as s0"), std::string::npos);
  const std::string bySubject = query(contents(), 2, sortBy({kSubject, kDeliveryTime}))->getQueryText();
  EXPECT_EQ(bySubject.find(" order by"), std::string::npos) << bySubject;
  EXPECT_NE(bySubject.find(" as s1"), std::string::npos);

  // A RES_COUNT restriction wraps another one and caps the number of rows: a count of 25 turns
  // into SELECT FIRST 25, while the inner restriction still filters.
  SRestriction countRes{};
  SRestriction all{};
  all.rt = RES_EXIST;
  all.res.resExist.ulPropTag = kSubject;
  countRes.rt = RES_COUNT;
  countRes.res.resCount.ulCount = 25;
  countRes.res.resCount.lpRes = &all;
  const std::string first = query(contents(), 2, {}, &countRes)->getQueryText();
  EXPECT_TRUE(startsWith(first, "SELECT FIRST 25 o.id as id")) << first;
}

TEST_F(TableStrategiesTest, KeysAndKindsOfTheStrategies) {
  const auto generic = contents();
  const auto search = CDbSearchTableStrategy::create(soft.get(), folder, storeIds);
  EXPECT_EQ(generic->getKind(), strategyKind::generic);
  EXPECT_EQ(search->getKind(), strategyKind::searchFolder);
  EXPECT_EQ(generic->getKeyColumn(), "id");
  EXPECT_TRUE(generic->canCacheQuery());
  EXPECT_TRUE(search->canCacheQuery());
  EXPECT_EQ(generic->getParentVersion(), folder.version);
  // The cast works because a search strategy is also a generic one, and the object type shows that
  // it lists messages, type 2, by default.
  EXPECT_EQ(dynamic_cast<CDbGenericTableStrategy&>(*search).getObjectType(), 2);
  // The identifier is a placeholder in the text, so one prepared query can serve one object after
  // another.
  const std::string keyed = query(generic, 2, {}, nullptr, nullptr, queryLimit::byIdentifier)->getQueryText();
  EXPECT_NE(keyed.find("o.id = ?"), std::string::npos) << keyed;
}

// ---- Rows

TEST_F(TableStrategiesTest, EachStrategyListsItsRows) {
  const Guid a = testGuid(0x81), b = testGuid(0x82), c = testGuid(0x83), d = testGuid(0x84);
  const std::int64_t va = mail(a, "alpha", 1);
  mail(b, "beta", 2);
  associated(c);
  // This message lives in the other folder: the folder's own listing must leave it out, while a
  // search folder may still show it.
  const std::int64_t vd = mail(d, "delta", 0, {}, &otherGuid);

  const LoadedRows messages = load(contents(), 2, query(contents(), 2));
  // The associated message c is missing because of its type, and d because of its folder.
  EXPECT_EQ(ids(messages), (std::set<Guid>{a, b}));
  for (const auto& row : messages.rows) {
    EXPECT_EQ(row->instance, 0);
    EXPECT_EQ(row->childNumber, 0);
    if (row->objectId == a) {
      EXPECT_EQ(row->version, va);
    }
    // Holds for both rows: a was made with importance 1 and is read, b with 2 and is unread.
    EXPECT_EQ(row->unread, row->objectId == b) << "a is read";
  }
  EXPECT_EQ(ids(load(contents(3), 3, query(contents(3), 3))), std::set<Guid>{c});

  const VersionedId rootIds = folderIds(rootId);
  // Object type 1 lists folders, here those directly under the root.
  const auto hierarchy = CDbGenericTableStrategy::create(soft.get(), rootIds, storeIds, 1);
  TableStandIn table(*soft, rootIds, storeIds, 1);
  DbTableAccessor accessor(table, hierarchy);
  auto reader = accessor.createReader(query(hierarchy, 1), Guid());
  // The key set and the duplicate counter belong to the caller and are passed to every fetch, so
  // they must outlive the loop.
  DbTableAccessor::RowKeySet seen;
  ULONG duplicates = 0;
  std::set<Guid> folders;
  DbTableRow::TableRowLeafPtr row;
  while (reader.fetchNextTableRow(row, seen, duplicates, {})) folders.insert(row->objectId);
  // Asks only that both folders are there, so other folders under the root do not break the test.
  EXPECT_TRUE(folders.count(folderGuid) == 1 && folders.count(otherGuid) == 1);
  EXPECT_EQ(folders.count(a), 0u);

  // A search folder lists what search_results records for it, wherever it lives.
  const Guid searchId = testGuid(0x70);
  // Nothing here creates a folder with this id; the rows recorded under it are enough for the
  // search strategy to list a and d. The entry for b belongs to another search folder and must not
  // appear.
  record(searchId, a);
  record(searchId, d);
  record(testGuid(0x71), b);
  VersionedId searchFolder{searchId, 0, folder.storeBase};
  const auto search = CDbSearchTableStrategy::create(soft.get(), searchFolder, storeIds);
  const LoadedRows found = load(search, 2, query(search, 2));
  EXPECT_EQ(ids(found), (std::set<Guid>{a, d}));
  for (const auto& r : found.rows) {
    if (r->objectId == d) {
      // search_results stores no version, so this one has to come from the joined object.
      EXPECT_EQ(r->version, vd);
    }
  }

  // The count form counts them; one object's form gives that object only.
  TableStandIn counted(*soft, folder, storeIds, 2);
  DbTableAccessor countAccessor(counted, contents());
  EXPECT_EQ(
      countAccessor.createReader(query(contents(), 2, {}, nullptr, nullptr, queryLimit::count), Guid()).getCount(), 2u);
  // The accessor was made for the folder's strategy, yet it counts the search folder's rows: the
  // query passed in decides what is read. The 2 here stands for a and d, the 2 above for a and b.
  EXPECT_EQ(countAccessor.createReader(query(search, 2, {}, nullptr, nullptr, queryLimit::count), Guid()).getCount(),
            2u);
  const auto keyed = query(contents(), 2, {}, nullptr, nullptr, queryLimit::byIdentifier);
  EXPECT_EQ(ids(load(contents(), 2, keyed, {}, a)), std::set<Guid>{a});
  EXPECT_EQ(ids(load(contents(), 2, keyed, {}, b)), std::set<Guid>{b}) << "a kept query serves the next object";
  // The identifier narrows the folder's list and does not replace it, so an existing object of
  // another folder gives no row.
  EXPECT_TRUE(load(contents(), 2, keyed, {}, d).rows.empty()) << "an object of another folder";
  const auto emptyCount = query(contents(3), 3, {}, nullptr, nullptr, queryLimit::count);
  // The other folder holds message d but nothing of type 3, so its count has to come back as 0 and
  // not as a failure.
  TableStandIn none(*soft, folderIds(otherGuid), storeIds, 3);
  DbTableAccessor noneAccessor(none, CDbGenericTableStrategy::create(soft.get(), folderIds(otherGuid), storeIds, 3));
  EXPECT_EQ(noneAccessor
                .createReader(query(CDbGenericTableStrategy::create(soft.get(), folderIds(otherGuid), storeIds, 3), 3,
                                    {}, nullptr, nullptr, queryLimit::count),
                              Guid())
                .getCount(),
            0u);
}

TEST_F(TableStrategiesTest, SortKeysMultiValuedInstancesAndRestrictions) {
  const Guid a = testGuid(0x81), b = testGuid(0x82);
  mail(a, "alpha", 1, {"red", "green", "blue"});
  mail(b, "beta", 2);

  // The same sort goes to the query and to the loading step, so the selected columns and the keys
  // read from them match.
  const LoadedRows sorted =
      load(contents(), 2, query(contents(), 2, sortBy({kSubject, kImportance})), sortBy({kSubject, kImportance}));
  ASSERT_EQ(sorted.rows.size(), 2u);
  for (const auto& row : sorted.rows) {
    ASSERT_TRUE(row->sortKeys);
    ASSERT_EQ(row->sortKeys->count(), 2u);
    // Sort keys stand in the order of the sort columns: subject first, importance second.
    const SPropValue& subject = (*row->sortKeys)[0];
    const SPropValue& importance = (*row->sortKeys)[1];
    EXPECT_EQ(subject.ulPropTag, kSubject);
    EXPECT_EQ(importance.ulPropTag, kImportance);
    EXPECT_EQ(importance.Value.l, row->objectId == a ? 1 : 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(subject.Value.lpszW)),
              row->objectId == a ? u"alpha" : u"beta");
  }

  // One row per value of an MV_INSTANCE column; an object without values has one.
  const Tags<1> instance{1, {kKeywords | MV_INSTANCE}};
  const LoadedRows values = load(contents(), 2, query(contents(), 2, {}, nullptr, instance.get()));
  // A multiset keeps repeats, so a row delivered twice would fail the check. Message a has three
  // keywords and gives instances 0, 1 and 2; b has none and gives the single instance 0.
  std::multiset<std::pair<Guid, std::int32_t>> instances;
  for (const auto& row : values.rows) instances.emplace(row->objectId, row->instance);
  EXPECT_EQ(instances, (std::multiset<std::pair<Guid, std::int32_t>>{{a, 0}, {a, 1}, {a, 2}, {b, 0}}));

  // Sorted by the instance column: the value of each row.
  const auto byKeyword = sortBy({kKeywords | MV_INSTANCE});
  const LoadedRows keyed = load(contents(), 2, query(contents(), 2, byKeyword, nullptr, instance.get()), byKeyword);
  std::set<std::u16string> words;
  for (const auto& row : keyed.rows) {
    ASSERT_EQ(row->sortKeys->count(), 1u);
    const SPropValue& word = (*row->sortKeys)[0];
    if (row->objectId == b) {
      // A missing value still takes its place in the key list, as an entry of type PT_ERROR, so
      // the list keeps one entry for each sort column.
      EXPECT_EQ(PROP_TYPE(word.ulPropTag), PT_ERROR);
      continue;
    }
    // Masking out the multi-value and instance bits accepts the tag in either form: 0x301F without
    // 0x3000 is 0x001F, a single Unicode text.
    ASSERT_EQ(PROP_TYPE(word.ulPropTag) & ~(MV_FLAG | MV_INSTANCE), PT_UNICODE) << std::hex << word.ulPropTag;
    words.insert(reinterpret_cast<const char16_t*>(word.Value.lpszW));
  }
  EXPECT_EQ(words, (std::set<std::u16string>{u"red", u"green", u"blue"}));

  // A restriction, with the client's value bound.
  SPropValue value{};
  value.ulPropTag = kImportance;
  value.Value.l = 2;
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  // Asks for importance equal to 2, which matches b and leaves out a with its 1.
  restriction.res.resProperty = {RELOP_EQ, kImportance, &value};
  EXPECT_EQ(ids(load(contents(), 2, query(contents(), 2, {}, &restriction))), std::set<Guid>{b});
}

// ---- Refusals

TEST_F(TableStrategiesTest, RefusedRequestsLeaveNothingPrepared) {
  // Runs a request that must fail and checks both the result code and a part of the message. Only
  // HResultException is caught; an exception of another type leaves the helper and fails the test.
  const auto expectFailure = [&](auto&& make, HRESULT hr, const std::string& text) {
    try {
      make();
      ADD_FAILURE() << "no failure for " << text;
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), hr) << text;
      EXPECT_NE(utf::wideToUtf8(std::wstring(error.message())).find(text), std::string::npos)
          << utf::wideToUtf8(std::wstring(error.message()));
    }
  };
  // The instance number of a row counts the values of one column, so a second instance column is
  // refused, even though each would be fine alone.
  const Tags<2> two{2, {kKeywords | MV_INSTANCE, 0x6702101F | MV_INSTANCE}};
  expectFailure([&] { query(contents(), 2, {}, nullptr, two.get()); }, MAPI_E_TOO_COMPLEX,
                "Two or more MV_INSTANCE columns are not supported");
  const Tags<1> one{1, {kKeywords | MV_INSTANCE}};
  // Sorting by an instance column needs that same column among the requested ones. The message
  // shows the sort tag with its instance bit: 0x67021003 with 0x2000 added is 67023003.
  expectFailure([&] { query(contents(), 2, sortBy({0x67021003 | MV_INSTANCE}), nullptr, one.get()); },
                MAPI_E_TOO_COMPLEX, "Two different MV_INSTANCE properties: columns=6701101f, sort=67023003");
  expectFailure([&] { query(contents(), 2, sortBy({0x6703000D})); }, MAPI_E_TOO_COMPLEX,
                "Sort by type of property 6703000d is not supported");
  // This query was built without the identifier form, so it has no place for an identifier, and
  // passing one is an error for a Guid and for a number alike.
  const auto plain = query(contents(), 2);
  const auto transaction = contents()->getTransaction();
  expectFailure([&] { plain->prepareQuery(*transaction, testGuid(9)); }, E_INVALIDARG,
                "limitByValue specified although limitByIdentifier=false");
  expectFailure([&] { plain->prepareQuery(*transaction, std::int32_t{7}); }, E_INVALIDARG,
                "limitByValue specified although limitByIdentifier=false");
  // A null Guid and the number 0 both mean that no identifier is given, so the same calls succeed
  // with them.
  EXPECT_NO_THROW(plain->prepareQuery(*transaction, Guid()));
  EXPECT_NO_THROW(plain->prepareQuery(*transaction, std::int32_t{0}));

  // A text longer than the engine takes, and more joins than it takes, are refused
  // before anything is prepared.
  expectFailure(
      [&] {
        // The extra column alone is 70000 characters long, which puts the text over the limit
        // whatever else the query holds.
        QueryConstructor::create(nullptr, {}, nullptr, 2, contents(), logger, queryLimit::none,
                                 "o.id as " + std::string(70000, 'x'));
      },
      MAPI_E_TOO_COMPLEX, "too long");
  // Three hundred existence tests on different properties, ids 0x6800 to 0x692B, so no two of them
  // ask for the same one.
  std::vector<SRestriction> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].rt = RES_EXIST;
    many[i].res.resExist.ulPropTag = PROP_TAG(PT_LONG, 0x6800 + i);
  }
  SRestriction andRes{};
  andRes.rt = RES_AND;
  andRes.res.resAnd = {static_cast<ULONG>(many.size()), many.data()};
  expectFailure([&] { query(contents(), 2, {}, &andRes); }, MAPI_E_TOO_COMPLEX, "joins");
  // The check covers the whole expression: without a connection, either the creation or the
  // request for a transaction has to throw.
  EXPECT_THROW(CDbGenericTableStrategy::create(nullptr, folder, storeIds, 2)->getTransaction(), HResultException);
}

// ---- Transactions

TEST_F(TableStrategiesTest, AHeldTransactionServesEveryReadOfABatch) {
  const auto strategy = contents();
  // While a transaction is held, getTransaction hands out that same one, so a batch of reads sees
  // a single state of the store.
  const DbTransactionPtr held = strategy->holdTransaction();
  ASSERT_TRUE(held);
  EXPECT_EQ(strategy->getTransaction(), held);
  strategy->releaseTransaction(held);
  EXPECT_EQ(strategy->getTransaction(), held) << "the held one stays open";
  // The message is committed through a transaction of its own after the held one began. The held
  // snapshot does not contain it, which is why the next load finds 0 rows.
  mail(testGuid(0x81), "alpha", 1);
  EXPECT_EQ(load(strategy, 2, query(strategy, 2)).rows.size(), 0u) << "the batch reads one snapshot";
  strategy->dropHeldTransaction();
  const DbTransactionPtr fresh = strategy->getTransaction();
  EXPECT_NE(fresh, held);
  // With nothing held, each request gets a transaction of its own, so two requests in a row
  // differ.
  EXPECT_NE(strategy->getTransaction(), fresh);
  strategy->releaseTransaction(fresh);
  // A transaction begun after the drop sees the committed message, so the count goes from 0 to 1.
  EXPECT_EQ(load(strategy, 2, query(strategy, 2)).rows.size(), 1u);
}

// ---- Subscriptions

TEST_F(TableStrategiesTest, ACommitInTheFolderReachesTheSinkAtOnce) {
  // The sink watches the folder list of the root, because the test triggers changes by creating
  // folders there.
  const VersionedId rootIds = folderIds(rootId);
  const auto hierarchy = CDbGenericTableStrategy::create(soft.get(), rootIds, storeIds, 1);
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ComObject<RecordingAdviseSink>::create(sink);
  EXPECT_EQ(hierarchy->subscribe(), E_INVALIDARG) << "no sink yet";
  EXPECT_EQ(hierarchy->setAdviseSink(nullptr), E_INVALIDARG);
  // Setting the sink also subscribes, which is why both a second sink and an explicit subscribe
  // fail afterwards.
  ASSERT_EQ(hierarchy->setAdviseSink(sink.get()), S_OK);
  EXPECT_EQ(hierarchy->setAdviseSink(sink.get()), E_FAIL) << "a second subscription";
  EXPECT_EQ(hierarchy->subscribe(), E_FAIL);

  ComPtr<IDbFolder> root;
  ASSERT_EQ(store->openRootFolder(0x10, root.put()), S_OK);
  ComPtr<IDbFolder> made;
  std::wstring name = L"New";
  ASSERT_EQ(root->createFolder(nullptr, name.data(), 0, 0, made.put()), S_OK);
  // Asks for at least one notification, because a single creation may deliver more. No waiting is
  // needed, since delivery happens within the call.
  EXPECT_GE(sink->count(), 1u) << "delivered before the commit returns";

  const auto never = contents();
  // A strategy that never subscribed reports that there is nothing to end, rather than succeeding
  // silently.
  EXPECT_EQ(dynamic_cast<CDbGenericTableStrategy&>(*never).unsubscribe(), MAPI_E_NOT_FOUND);
  auto& generic = dynamic_cast<CDbGenericTableStrategy&>(*hierarchy);
  EXPECT_EQ(generic.unsubscribe(), S_OK);
  // The count is taken after unsubscribing, so the folder made next is the only thing that could
  // raise it. As delivery is immediate, comparing right after the call is enough.
  const std::size_t before = sink->count();
  ComPtr<IDbFolder> more;
  std::wstring other = L"More";
  ASSERT_EQ(root->createFolder(nullptr, other.data(), 0, 0, more.put()), S_OK);
  EXPECT_EQ(sink->count(), before) << "unsubscribed";
}

// ---- What running searches rely on

// The full-text index answers every content restriction.
class IndexAnswers : public FullTextQuery {
 public:
  std::string restrictionToMatchQuery(FtsMatchState&, const SRestriction& restriction) const override {
    // The match text is a fixed word that has nothing to do with the searched value; that is
    // enough because the tests read the text of such a query and do not run it.
    return restriction.rt == RES_CONTENT ? "word" : std::string();
  }
  bool isIndexedProperty(const SPropValue&) const override { return true; }
};

// Lists the same messages as the generic strategy with type 2 and differs only in its kind and in
// refusing to be cached, so differences in the query text come from the kind.
class RunningStandIn : public CDbGenericTableStrategy {
 public:
  RunningStandIn(IAppConnection* connection, const VersionedId& folder, const VersionedId& store)
      : CDbGenericTableStrategy(connection, folder, store, 2) {}
  int getKind() const override { return strategyKind::runningSearch; }
  bool canCacheQuery() const override { return false; }
};

TEST_F(TableStrategiesTest, AStrategyOfKindFourFillsSearchResults) {
  const Guid a = testGuid(0x81), b = testGuid(0x82);
  mail(a, "alpha", 1);
  mail(b, "beta", 2);
  const auto running = boost::make_shared<RunningStandIn>(soft.get(), folder, storeIds);
  const Guid searchId = testGuid(0x72);
  QueryParam sid;
  // Extra columns are placed between unread and mv_index. They need a name of their own, because
  // the reading code at the end fetches pv by name.
  const std::string extra = "o.parent_version as pv";
  const auto built =
      QueryConstructor::create(nullptr, {}, nullptr, 2, running, logger, queryLimit::byIdentifier, extra);
  const std::string text = built->getQueryText();
  EXPECT_NE(text.find("o.unread as unread, o.parent_version as pv, 0 as mv_index"), std::string::npos) << text;
  EXPECT_TRUE(endsWith(text, " order by o.delivery_time desc")) << "kind 4 without sort parameters: " << text;

  const auto transaction = storeTransaction();
  // INSERT ... SELECT around the query: the rows go straight into search_results.
  const std::string prefix = "insert into search_results (folder_id, parent_id, result_id, unread) select x'" +
                             std::string("00000000000000000000000000000072") +
                             "', x'00000000000000000000000000000061', id, unread from (";
  // This query is built without the extra column and without the identifier form, since the insert
  // wants every row and takes only id and unread from it.
  const auto wrapped = QueryConstructor::create(nullptr, {}, nullptr, 2, running, logger, queryLimit::none);
  // The prefix opens a bracket around the query and the last argument closes it. The two fixed
  // literals fill folder_id and parent_id, and the query's id and unread fill result_id and
  // unread, so the four columns must stay in this order.
  auto insert = wrapped->prepareWrapped(*transaction, prefix, ")");
  insert->Execute();
  EXPECT_EQ(insert->AffectedRows(), 2);
  // The commit has to come before the check, because the search strategy reads through a
  // transaction of its own.
  transaction->commit();
  VersionedId searchFolder{searchId, 0, folder.storeBase};
  const auto search = CDbSearchTableStrategy::create(soft.get(), searchFolder, storeIds);
  EXPECT_EQ(ids(load(search, 2, query(search, 2))), (std::set<Guid>{a, b}));

  // The full-text join of a restriction the index answers.
  std::u16string word = u"alpha";
  // The restriction only points to the value and the value to this text, so both must live until
  // the last query is built.
  SPropValue searched{};
  searched.ulPropTag = kSubject;
  searched.Value.lpszW = word.data();
  SRestriction content{};
  content.rt = RES_CONTENT;
  content.res.resContent.ulFuzzyLevel = FL_SUBSTRING;
  content.res.resContent.ulPropTag = kSubject;
  content.res.resContent.lpProp = &searched;
  const IndexAnswers index;
  // The inputs lend the index to the query by address. They are passed to both calls below, so the
  // flag in front of them is all that differs.
  QuerySearchInputs inputs;
  inputs.fullTextQuery = &index;
  const std::string fullText =
      QueryConstructor::create(nullptr, {}, &content, 2, running, logger, queryLimit::none, {}, true, inputs)
          ->getQueryText();
  // The join matches object versions, not object ids, against indexed_ids.
  EXPECT_NE(fullText.find("JOIN indexed_ids t ON o.object_version = t.object_version"), std::string::npos) << fullText;
  // With the flag off, the same restriction and the same index give a text without the join.
  EXPECT_EQ(QueryConstructor::create(nullptr, {}, &content, 2, running, logger, queryLimit::none, {}, false, inputs)
                ->getQueryText()
                .find("indexed_ids"),
            std::string::npos);

  // prepareQuery with an id reads that object alone.
  const auto read = running->getTransaction();
  // Works because this query was built in the identifier form; the id of b is bound to its
  // placeholder.
  auto one = built->prepareQuery(*read, b);
  one->Execute();
  std::set<Guid> seen;
  while (one->Fetch()) {
    Guid id;
    sqlClientUtils::getNotNull(one, "id", id, E_FAIL);
    std::int64_t parent = 0;
    sqlClientUtils::getNotNull(one, "pv", parent, E_FAIL);
    // The generic strategy filters by the parent's version, so the extra column must show the
    // folder's own version.
    EXPECT_EQ(parent, folder.version);
    seen.insert(id);
  }
  EXPECT_EQ(seen, std::set<Guid>{b});
}

}  // namespace
