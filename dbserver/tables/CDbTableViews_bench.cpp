// Tables of a folder of 100,000 messages opened through IDbTable on a client connection,
// each beside the SQL a developer would write by hand for the same answer, run through
// the same engine, store and role:
// - sorted by delivery time, the first 50 rows read, against a SELECT of every key in
//   that order (a table loads every key) and against the same SELECT of the first 50,
//   in folders of 1,000, 10,000 and 100,000 messages;
// - restricted by a subject substring and the unread flag, against a SELECT of the
//   matching keys with the same conditions and order;
// - grouped by sender with every category collapsed, the headers read and one category
//   expanded, against a GROUP BY for the headers and a SELECT of that category's rows;
// - walked in pages of 100 with seekRow and queryRows, against one SELECT of the same
//   columns; single pages early and late in the table show whether a page's cost
//   depends on its place.
// The store is seeded once per process by one block of inserts of the rows that the
// store procedures write for a saved message. A smoke run (VESK_BENCH_SMOKE) seeds
// folders of 100, 500 and 2,000 messages instead.

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <map>
#include <string>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/server/testing/ServedStore.h"
#include "dbserver/tables/IDbTable.h"
#include "dbserver/tables/testing/TableArguments.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/BenchSize.h"
#include "sqlclient/IStatement.h"

namespace {

using tablesTesting::SortSet;
using tablesTesting::TagList;

using namespace vesk::testing;

const int kMessages = benchSize(100000, 2000);
constexpr int kSenders = 200;
constexpr int kPage = 100;
const int kSortedSizes[] = {benchSize(1000, 100), benchSize(10000, 500), kMessages};
// The unread messages whose subject holds "budget": every thirtieth.
const int kUnreadBudget = (kMessages + 29) / 30;

constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG kSenderName = PROP_TAG(PT_UNICODE, 0x0C1A);
constexpr ULONG kMessageFlags = PROP_TAG(PT_LONG, 0x0E07);
constexpr ULONG kImportance = PROP_TAG(PT_LONG, 0x0017);
constexpr ULONG kMessageSize = PROP_TAG(PT_LONG, 0x0E08);
constexpr ULONG kReadFlag = 0x1;

// The rows a saved message has: its OBJECT row (visible, with its inline strings and
// delivery time) and the PROPERTY rows of a new message with an importance. Every third
// message is unread, every tenth subject holds "budget", senders repeat every 200
// messages and the delivery times are a permutation of the insertion order.
constexpr const char* kSeedBlock = R"(
execute block (folder_id char(16) character set octets = ?, n integer = ?, senders integer = ?)
as
declare i integer = 0;
declare v bigint;
declare folder_version bigint;
declare ipm integer;
declare unread char(1);
declare t bigint;
declare unread_count integer = 0;
begin
  select first 1 object_version, ipm_location from object
    where id = :folder_id and is_visible = 'T' and object_type = 'fo'
    order by object_version desc
    into :folder_version, :ipm;
  ipm = iif(coalesce(ipm, 0) = 0, 0, 1);
  t = 133000000000000000;
  while (i < n) do
  begin
    v = gen_id(GEN_OBJECT_VERSION, 1);
    unread = iif(mod(i, 3) = 0, 'T', 'F');
    if (unread = 'T') then unread_count = unread_count + 1;
    insert into object (object_version, id, object_type, parent_version, is_visible, unread, delivery_time,
                        ipm_location, x0037001f, x0e04001f, x0e03001f, x0c1a001f, x0c1f001f)
      values (:v, gen_uuid(), 'me', :folder_version, 'T', :unread,
              :t + mod(:i * 7919, 100003) * 10000, :ipm,
              'Message ' || :i || iif(mod(:i, 10) = 0, ' budget review', ' status report'), '', '',
              'Sender ' || mod(:i, :senders), 'sender' || mod(:i, :senders) || '@example.com');
    insert into property (object_version, prop_id, prop_type, number) values (:v, 3607, 3, 0);
    insert into property (object_version, prop_id, prop_type, number) values (:v, 3592, 3, 1000 + mod(:i, 5000));
    insert into property (object_version, prop_id, prop_type, number)
      values (:v, 3591, 3, iif(:unread = 'T', 0, 1));
    insert into property (object_version, prop_id, prop_type, number) values (:v, 3611, 11, 0);
    insert into property (object_version, prop_id, prop_type, number) values (:v, 12295, 64, :t);
    insert into property (object_version, prop_id, prop_type, number) values (:v, 12296, 64, :t);
    insert into property (object_version, prop_id, prop_type, string) values (:v, 3586, 31, '');
    insert into property (object_version, prop_id, prop_type, string) values (:v, 26, 31, 'IPM.Note');
    insert into property (object_version, prop_id, prop_type, number) values (:v, 23, 3, mod(:i, 3));
    insert into property (object_version, prop_id, prop_type, number) values (:v, 26377, 64, :t);
    i = i + 1;
  end
  update folder_counts set content_count = content_count + :n, unread_count = unread_count + :unread_count
    where folder_version = :folder_version;
  update or insert into property (object_version, prop_id, mv_index, prop_type, flags, number)
    values (:folder_version, 26378, 0, 64, null, :t) matching (object_version, prop_id, mv_index);
  v = gen_id(GEN_EVENT_ID, :n);
end)";

const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

// A row set handed out by a table, freed the MAPI way.
class Rows {
 public:
  Rows() = default;
  ~Rows() { InternalMapiAlloc::freeRowSet(rows_, alloc().freeBuffer); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  SRowSet** put() {
    InternalMapiAlloc::freeRowSet(rows_, alloc().freeBuffer);
    rows_ = nullptr;
    return &rows_;
  }
  ULONG size() const { return rows_ ? rows_->cRows : 0; }
  const SPropValue& at(ULONG row, ULONG column) const { return rows_->aRow[row].lpProps[column]; }

 private:
  SRowSet* rows_ = nullptr;
};

// A profile served by the application server with a client connection, a store, a
// folder of kMessages messages and smaller folders for the sorted table's sizes.
struct BigFolder {
  BigFolder() {
    for (const int size : kSortedSizes) {
      Sized& sized = bySize[size];
      sized.id = size == kMessages ? folderId : Guid::create();
      served.createFolder(sized.id, "Inbox " + std::to_string(size));
      DbTransaction transaction = served.writeTransaction();
      sqlClientUtils::bindAndExecute(transaction.prepare(kSeedBlock), sized.id, std::int32_t{size},
                                     std::int32_t{kSenders});
      transaction.commit();
    }
    {
      DbTransaction transaction = served.writeTransaction();
      transaction.executeProcedure("update_statistics");
      for (auto& [size, sized] : bySize) transaction.dbProc_get_object_visible_version(sized.id, sized.version);
      transaction.commit();
    }
    for (auto& [size, sized] : bySize) sized.folder = served.openFolder(sized.id);
    folderVersion = bySize[kMessages].version;
    folder = bySize[kMessages].folder;
  }
  ~BigFolder() {
    folder.reset();
    bySize.clear();
  }

  // A contents table of the folder with the columns a message list shows and the sort
  // order, both batched so that the first read loads the table once.
  ComPtr<IDbTable> contents(SortSet& order, int size = kMessages) {
    ComPtr<IDbTable> table;
    benchCheck(bySize.at(size).folder->getContentsTable(0, table.put()), "getContentsTable");
    benchCheck(table->setColumns(columns.get(), 1), "setColumns");
    benchCheck(table->sortTable(order.get(), 1), "sortTable");
    return table;
  }
  // A read-only transaction of the client role, as the table's own.
  boost::shared_ptr<DbTransaction> clientTransaction() {
    return boost::make_shared<DbTransaction>(served.group->getDbConnection(served.storeId, true, true),
                                             DbTransactionKind::readOnly);
  }

  ServedStore served{"tableViews"};
  Guid folderId = Guid::create();
  std::int64_t folderVersion = 0;
  ComPtr<IDbFolder> folder;
  struct Sized {
    Guid id;
    std::int64_t version = 0;
    ComPtr<IDbFolder> folder;
  };
  std::map<int, Sized> bySize;
  TagList columns{
      {PR_INSTANCE_KEY, kSubject, kSenderName, PR_MESSAGE_DELIVERY_TIME, kMessageFlags, kImportance, kMessageSize}};
  SortSet byDelivery{{{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
  SortSet bySender{{{kSenderName, TABLE_SORT_ASCEND}, {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}, 1, 0};
};

BigFolder& bigFolder() {
  static BigFolder instance;
  return instance;
}

// Every row of the statement fetched and each column read by number, as text ('t') or
// number ('n') by its letter in kinds; the row count.
int fetchAll(const SqlClient::IStatementPtr& statement, const std::string& kinds) {
  int rows = 0;
  std::string text;
  std::int64_t number = 0;
  while (statement->Fetch()) {
    for (int column = 1; column <= static_cast<int>(kinds.size()); ++column) {
      if (statement->IsNull(column)) continue;
      if (kinds[column - 1] == 't') {
        statement->Get(column, text);
      } else {
        statement->Get(column, number);
      }
    }
    ++rows;
  }
  return rows;
}

// Keys of the folder's messages in delivery order.
const std::string kKeysSql =
    "select o.id, o.object_version from object_visible_view o"
    " where o.parent_version = ? and o.object_type = 'me' order by o.delivery_time desc";
const std::string kFirstKeysSql =
    "select first 50 o.id, o.object_version from object_visible_view o"
    " where o.parent_version = ? and o.object_type = 'me' order by o.delivery_time desc";
const std::string kRestrictedKeysSql =
    "select o.id, o.object_version from object_visible_view o"
    " where o.parent_version = ? and o.object_type = 'me' and o.x0037001f containing ? and o.unread = 'T'"
    " order by o.delivery_time desc";
// The table's columns: id, version, then subject, sender, delivery time and the three
// numbers from their property rows.
const std::string kRowsSelect =
    "select o.id, o.object_version, o.delivery_time, o.x0037001f, o.x0c1a001f, f.number, i.number, s.number"
    " from object_visible_view o"
    " left join property f on f.object_version = o.object_version and f.prop_id = 3591 and f.mv_index = 0"
    " left join property i on i.object_version = o.object_version and i.prop_id = 23 and i.mv_index = 0"
    " left join property s on s.object_version = o.object_version and s.prop_id = 3592 and s.mv_index = 0"
    " where o.parent_version = ? and o.object_type = 'me'";
const std::string kRowKinds = "tnnttnnn";
const std::string kHeadersSql =
    "select o.x0c1a001f, count(*), sum(iif(o.unread = 'T', 1, 0)) from object_visible_view o"
    " where o.parent_version = ? and o.object_type = 'me' group by o.x0c1a001f order by o.x0c1a001f";

int runKeys(BigFolder& f, const std::string& sql, int size = kMessages) {
  const auto transaction = f.clientTransaction();
  const SqlClient::IStatementPtr statement = transaction->prepare(sql);
  sqlClientUtils::bindAndExecute(statement, f.bySize.at(size).version);
  const int rows = fetchAll(statement, "tn");
  transaction->commit();
  return rows;
}

// ---- The first 50 rows of the sorted table

void sortedSizes(benchmark::internal::Benchmark* benchmark) {
  for (const int size : kSortedSizes) benchmark->Arg(size);
}

// The argument is the folder's size.
void BM_TableSortedFirst50(benchmark::State& state) {
  BigFolder& f = bigFolder();
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const ComPtr<IDbTable> table = f.contents(f.byDelivery, size);
    Rows rows;
    benchCheck(table->queryRows(50, 1, rows.put()), "queryRows");
    if (rows.size() != 50) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_TableSortedFirst50)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(sortedSizes);

void BM_SqlSortedAllKeys(benchmark::State& state) {
  BigFolder& f = bigFolder();
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (runKeys(f, kKeysSql, size) != size) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_SqlSortedAllKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(sortedSizes);

void BM_SqlSortedFirst50Keys(benchmark::State& state) {
  BigFolder& f = bigFolder();
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (runKeys(f, kFirstKeysSql, size) != 50) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_SqlSortedFirst50Keys)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(sortedSizes);

// ---- Restricted by a subject substring and the unread flag

void BM_TableRestrictedFirst50(benchmark::State& state) {
  BigFolder& f = bigFolder();
  std::u16string budget = u"budget";
  SPropValue text{kSubject, 0, {}};
  text.Value.lpszW = reinterpret_cast<LPWSTR>(budget.data());
  SRestriction parts[2] = {};
  parts[0].rt = RES_CONTENT;
  parts[0].res.resContent = {FL_SUBSTRING | FL_IGNORECASE, kSubject, &text};
  parts[1].rt = RES_BITMASK;
  parts[1].res.resBitMask = {BMR_EQZ, kMessageFlags, kReadFlag};
  SRestriction both{};
  both.rt = RES_AND;
  both.res.resAnd = {2, parts};
  for (auto _ : state) {
    const ComPtr<IDbTable> table = f.contents(f.byDelivery);
    benchCheck(table->restrict(&both, 0), "restrict");
    Rows rows;
    benchCheck(table->queryRows(50, 1, rows.put()), "queryRows");
    ULONG count = 0;
    benchCheck(table->getRowCount(&count), "getRowCount");
    if (rows.size() != 50 || count != static_cast<ULONG>(kUnreadBudget)) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_TableRestrictedFirst50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqlRestrictedKeys(benchmark::State& state) {
  BigFolder& f = bigFolder();
  for (auto _ : state) {
    const auto transaction = f.clientTransaction();
    const SqlClient::IStatementPtr statement = transaction->prepare(kRestrictedKeysSql);
    sqlClientUtils::bindAndExecute(statement, f.folderVersion, std::string("budget"));
    const int rows = fetchAll(statement, "tn");
    transaction->commit();
    if (rows != kUnreadBudget) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_SqlRestrictedKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Grouped by sender, collapsed, one category expanded

void BM_TableCategoriesExpandOne(benchmark::State& state) {
  BigFolder& f = bigFolder();
  for (auto _ : state) {
    const ComPtr<IDbTable> table = f.contents(f.bySender);
    Rows headers;
    benchCheck(table->queryRows(kSenders + 1, 0, headers.put()), "queryRows");
    if (headers.size() != kSenders) {
      state.SkipWithError("wrong header count");
      break;
    }
    const SBinary& key = headers.at(kSenders / 2, 0).Value.bin;
    Rows category;
    ULONG more = 0;
    benchCheck(table->expandRow(key.cb, key.lpb, kMessages, category.put(), &more), "expandRow");
    if (category.size() != static_cast<ULONG>(kMessages / kSenders)) {
      state.SkipWithError("wrong category size");
      break;
    }
  }
}
BENCHMARK(BM_TableCategoriesExpandOne)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqlCategoriesExpandOne(benchmark::State& state) {
  BigFolder& f = bigFolder();
  const std::string categorySql = kRowsSelect + " and o.x0c1a001f = ? order by o.delivery_time desc";
  for (auto _ : state) {
    const auto transaction = f.clientTransaction();
    const SqlClient::IStatementPtr headers = transaction->prepare(kHeadersSql);
    sqlClientUtils::bindAndExecute(headers, f.folderVersion);
    std::vector<std::string> senders;
    std::int64_t number = 0;
    while (headers->Fetch()) {
      senders.emplace_back();
      headers->Get(1, senders.back());
      headers->Get(2, number);
      headers->Get(3, number);
    }
    const SqlClient::IStatementPtr rows = transaction->prepare(categorySql);
    sqlClientUtils::bindAndExecute(rows, f.folderVersion, senders.at(senders.size() / 2));
    const int count = fetchAll(rows, kRowKinds);
    transaction->commit();
    if (senders.size() != kSenders || count != kMessages / kSenders) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_SqlCategoriesExpandOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Walking the table in pages

// A loaded sorted table kept for the page benchmarks.
IDbTable& loadedTable() {
  static const ComPtr<IDbTable> table = [] {
    BigFolder& f = bigFolder();
    ComPtr<IDbTable> made = f.contents(f.byDelivery);
    ULONG count = 0;
    benchCheck(made->getRowCount(&count), "getRowCount");
    return made;
  }();
  return *table;
}

void BM_TableWalkInPages(benchmark::State& state) {
  BigFolder& f = bigFolder();
  for (auto _ : state) {
    const ComPtr<IDbTable> table = f.contents(f.byDelivery);
    int total = 0;
    for (int page = 0; page < kMessages / kPage; ++page) {
      LONG sought = 0;
      benchCheck(table->seekRow(BOOKMARK_BEGINNING, page * kPage, &sought), "seekRow");
      Rows rows;
      benchCheck(table->queryRows(kPage, 0, rows.put()), "queryRows");
      total += static_cast<int>(rows.size());
    }
    if (total != kMessages) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_TableWalkInPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One page of the loaded table: the argument is the page's number, the first two, one in
// the middle and the last two.
void pages(benchmark::internal::Benchmark* benchmark) {
  const int count = kMessages / kPage;
  for (const int page : {0, 1, count / 2, count - 2, count - 1}) benchmark->Arg(page);
}

void BM_TablePage(benchmark::State& state) {
  IDbTable& table = loadedTable();
  const auto first = static_cast<LONG>(state.range(0) * kPage);
  for (auto _ : state) {
    LONG sought = 0;
    benchCheck(table.seekRow(BOOKMARK_BEGINNING, first, &sought), "seekRow");
    Rows rows;
    benchCheck(table.queryRows(kPage, 0, rows.put()), "queryRows");
    if (sought != first || rows.size() != kPage) {
      state.SkipWithError("wrong page");
      break;
    }
  }
}
BENCHMARK(BM_TablePage)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(pages);

void BM_SqlAllRowsOneSelect(benchmark::State& state) {
  BigFolder& f = bigFolder();
  const std::string sql = kRowsSelect + " order by o.delivery_time desc";
  for (auto _ : state) {
    const auto transaction = f.clientTransaction();
    const SqlClient::IStatementPtr statement = transaction->prepare(sql);
    sqlClientUtils::bindAndExecute(statement, f.folderVersion);
    const int rows = fetchAll(statement, kRowKinds);
    transaction->commit();
    if (rows != kMessages) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}
BENCHMARK(BM_SqlAllRowsOneSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
