// The table object over rows held in memory: identity and thread hop, recording calls
// and their done events, the re-sorts, positions, bookmarks, findRow, row reading,
// categories, collapse state and bad input, and a model-based walk over categorised and
// aggregated tables. The tables over real folders are in CDbTableStore_test.cpp.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/DbError.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/testing/ThreadHopProbe.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/testing/MemoryTableSource.h"
#include "dbserver/tables/testing/RecordingTable.h"
#include "dbserver/tables/testing/TableArguments.h"
#include "platform/com/ComModule.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

using tablesTesting::SortSet;
using tablesTesting::TagList;

VESK_DEFINE_IID(IID_Elsewhere, 0x1F2E3D4C, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);

using tablesTesting::MemoryObject;
using tablesTesting::MemoryTableSource;

constexpr ULONG kA = PROP_TAG(PT_LONG, 0x6001);
constexpr ULONG kB = PROP_TAG(PT_LONG, 0x6002);
constexpr ULONG kC = PROP_TAG(PT_LONG, 0x6003);
constexpr ULONG kMax = PROP_TAG(PT_LONG, 0x6004);
// No object made by addObjects has a value for 0x6005. As a column it comes back from a header row
// as PT_ERROR with MAPI_E_NOT_FOUND, and as a sort key it forces a reload, since the loaded rows
// do not hold it.
constexpr ULONG kOther = PROP_TAG(PT_LONG, 0x6005);
constexpr ULONG kDelivery = PROP_TAG(PT_SYSTIME, 0x0E06);

constexpr LONG kLongMin = std::numeric_limits<LONG>::min();
constexpr LONG kLongMax = std::numeric_limits<LONG>::max();

const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

// Puts n in the last two bytes, high byte first, so 0xF00 gives Data4[6] = 0x0F and Data4[7] = 0.
// Below 256 the number can be read back from Data4[7] alone, and the collapse state test names
// objects that way.
GUID objectGuid(int n) {
  GUID guid{};
  guid.Data4[6] = static_cast<BYTE>(n >> 8);
  guid.Data4[7] = static_cast<BYTE>(n);
  return guid;
}

// One row as read: instance key, row type, depth and the value column.
struct ReadRow {
  // Raw key bytes in a string, copied with their length, so a zero byte inside a key does not cut
  // it short. The tests pass these bytes back to the table to name a row.
  std::string key;
  LONG type;
  LONG depth;
  LONG value;
  bool operator==(const ReadRow&) const = default;
};

class NoLog : public IProfileLogSource {
 public:
  ComPtr<ILog> getProfileLog() override { return {}; }
};

// Shared fixture. The tables opened in one test run over the same source object, so its counters
// (reads, loaderCalls, findQueries) add up over all of them, and a test takes a fresh baseline
// after another table has loaded.
class TableTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT because a fatal assertion cannot be used in a constructor. The
  // members are already initialised here, so logSource is valid when the engine receives it.
  TableTest() { EXPECT_EQ(CDbNotificationEngine::create(logSource, engine.put()), S_OK); }

  // Objects: A = i % 3, B = i % 2, C = i, an aggregation value, delivery time i.
  void addObjects(int count) {
    for (int i = 0; i < count; ++i) {
      // Worked row for i = 7: A = 1, B = 1, C = 7, 0x6004 = 49 % 11 = 5, delivery time 7, not
      // unread. C equals the object number, so expected lists of C values read directly as lists
      // of objects. Numbering starts at 0 on each call, so a second call in the same test would
      // repeat ids.
      MemoryObject object;
      object.id = Guid(objectGuid(i));
      object.values = {{0x6001, i % 3}, {0x6002, i % 2}, {0x6003, i}, {0x6004, (i * 7) % 11}, {0x0E06, i}};
      object.unread = i % 4 == 0;
      source->objects.push_back(object);
    }
  }

  ComPtr<IDbTable> open(int kind = 2, std::vector<ULONG> columns = {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kC}) {
    // setup.columns points into this list, which lives until open returns. The table is given the
    // columns during create and the caller keeps no list alive for it.
    TagList list(std::move(columns));
    CDbTable::Setup setup;
    setup.owner.id = Guid(objectGuid(0xF00));
    setup.kind = kind;
    setup.columns = list.get();
    setup.engine = engine;
    ComPtr<IDbTable> table;
    EXPECT_EQ(CDbTable::create(
                  setup, [this](CDbTable&) { return source; }, table.put()),
              S_OK);
    return table;
  }

  // Takes over the row set: it copies the wanted columns and then frees the set, so pointers the
  // caller still holds into it are dead afterwards. A null set gives an empty vector, which lets
  // read pass on the result of a failed call.
  static std::vector<ReadRow> rowsOf(SRowSet* rows) {
    std::vector<ReadRow> out;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      ReadRow read{};
      for (ULONG j = 0; j < row.cValues; ++j) {
        const SPropValue& value = row.lpProps[j];
        if (value.ulPropTag == PR_INSTANCE_KEY) {
          read.key.assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
        } else if (value.ulPropTag == PR_ROW_TYPE) {
          read.type = value.Value.l;
        } else if (value.ulPropTag == PR_DEPTH) {
          read.depth = value.Value.l;
        } else if (PROP_TYPE(value.ulPropTag) == PT_LONG) {
          read.value = value.Value.l;
        }
      }
      out.push_back(read);
    }
    InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
    return out;
  }
  // A negative count reads backward from the cursor. When the call fails as expected, rows stays
  // null and the result is an empty vector, so callers need no separate path for errors.
  static std::vector<ReadRow> read(IDbTable& table, LONG count, bool advance = false, HRESULT expected = S_OK) {
    SRowSet* rows = nullptr;
    EXPECT_EQ(table.queryRows(count, advance ? 1 : 0, &rows), expected);
    return rowsOf(rows);
  }
  static std::vector<LONG> values(const std::vector<ReadRow>& rows) {
    std::vector<LONG> out;
    for (const ReadRow& row : rows) out.push_back(row.value);
    return out;
  }
  static ULONG position(IDbTable& table) {
    ULONG row = 0, numerator = 0, denominator = 0;
    EXPECT_EQ(table.queryPosition(&row, &numerator, &denominator), S_OK);
    return row;
  }
  static ULONG count(IDbTable& table) {
    ULONG rows = 0;
    EXPECT_EQ(table.getRowCount(&rows), S_OK);
    return rows;
  }
  // The message belongs to the error object, so it is copied into a wstring before freeDbError.
  // Without a stored error for hr the result is an empty string, which makes the callers' find()
  // checks fail instead of crash.
  static std::wstring errorText(IDbTable& table, HRESULT hr) {
    _DbError* error = nullptr;
    if (table.getLastError(hr, &error) != S_OK || error == nullptr) return {};
    std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
    freeDbError(error);
    return text;
  }

  // Declared before engine, so it is destroyed after the fixture has dropped its engine reference.
  // Swapping the two members would let the log source die first.
  NoLog logSource;
  ComPtr<IDbNotificationEngine> engine;
  std::shared_ptr<MemoryTableSource> source = std::make_shared<MemoryTableSource>();
};

// ---- Identity and the thread hop

TEST_F(TableTest, QueryInterfaceAnswersTheTableItsClassAndTheInnerObjects) {
  // Taken after the fixture has made its engine, so the difference seen below comes from the table
  // alone. The same number has to be back at the end, which also proves that the test released
  // each interface it asked for.
  const LONG locks = ComModule::lockCount();
  ComPtr<IDbTable> table = open();
  EXPECT_EQ(ComModule::lockCount(), locks + 1) << "a table holds a module lock";
  void* unknown = nullptr;
  void* itself = nullptr;
  void* implementation = nullptr;
  ASSERT_EQ(table->QueryInterface(IID_IUnknown, &unknown), S_OK);
  ASSERT_EQ(table->QueryInterface(IID_IDbTable, &itself), S_OK);
  ASSERT_EQ(table->QueryInterface(IID_CDbTable, &implementation), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(table.get()));
  EXPECT_EQ(itself, table.get());
  // A void pointer must be cast back to the exact type that QueryInterface stored, here CDbTable,
  // before converting to a base. The base may sit at another address, so comparing the raw
  // pointers would not prove identity. For the same reason this reference is released through
  // CDbTable and not in the loop over the IUnknown pointers.
  EXPECT_EQ(static_cast<IDbTable*>(static_cast<CDbTable*>(implementation)), table.get());
  for (void* held : {unknown, itself}) static_cast<IUnknown*>(held)->Release();
  static_cast<CDbTable*>(implementation)->Release();

  void* marshal = nullptr;
  void* external = nullptr;
  EXPECT_EQ(table->QueryInterface(IID_IMarshal, &marshal), S_OK);
  EXPECT_EQ(table->QueryInterface(IID_IExternalConnection, &external), S_OK);
  EXPECT_NE(marshal, nullptr);
  EXPECT_NE(external, nullptr);
  static_cast<IUnknown*>(marshal)->Release();
  static_cast<IUnknown*>(external)->Release();
  // A non-null start value, so the null check further down shows that a refused interface clears
  // the out pointer and does not just leave it alone.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(table->QueryInterface(IID_Elsewhere, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(table->QueryInterface(IID_IDbTable, nullptr), E_POINTER);

  // This setup has no columns. With a null out pointer the answer is still E_POINTER, so the
  // pointer is checked ahead of the columns; with a valid pointer the missing columns give
  // E_INVALIDARG and the out value is cleared.
  CDbTable::Setup setup;
  EXPECT_EQ(CDbTable::create(
                setup, [this](CDbTable&) { return source; }, nullptr),
            E_POINTER);
  IDbTable* none = reinterpret_cast<IDbTable*>(1);
  EXPECT_EQ(CDbTable::create(
                setup, [this](CDbTable&) { return source; }, &none),
            E_INVALIDARG)
      << "no columns";
  EXPECT_EQ(none, nullptr);
  GUID owner{};
  EXPECT_EQ(table->getOwnerId(&owner), S_OK);
  EXPECT_EQ(Guid(owner), Guid(objectGuid(0xF00)));
  EXPECT_EQ(table->getOwnerId(nullptr), E_POINTER);
  table.reset();
  EXPECT_EQ(ComModule::lockCount(), locks);
}

// Replaces the AS_ bodies with a call that hands the method's name to the probe. The public entry
// points are inherited unchanged, so the test exercises their thread hop without a source, an
// engine or columns behind them.
class ProbedTable : public CDbTable {
 public:
  vesk::testing::ThreadHopProbe probe;

 protected:
  HRESULT AS_getConnection(IAppConnection**) override { return probe.ran("getConnection"); }
  HRESULT AS_getLastError(HRESULT, _DbError**) override { return probe.ran("getLastError"); }
  HRESULT AS_getOwnerId(GUID*) override { return probe.ran("getOwnerId"); }
  HRESULT AS_setColumns(SPropTagArray*, int) override { return probe.ran("setColumns"); }
  HRESULT AS_queryColumns(int, SPropTagArray**) override { return probe.ran("queryColumns"); }
  HRESULT AS_getRowCount(ULONG*) override { return probe.ran("getRowCount"); }
  HRESULT AS_seekRow(ULONG, LONG, LONG*) override { return probe.ran("seekRow"); }
  HRESULT AS_seekRowApprox(ULONG, ULONG) override { return probe.ran("seekRowApprox"); }
  HRESULT AS_queryPosition(ULONG*, ULONG*, ULONG*) override { return probe.ran("queryPosition"); }
  HRESULT AS_findRow(_SRestrictionEx*, ULONG, int) override { return probe.ran("findRow"); }
  HRESULT AS_restrict(_SRestrictionEx*, int) override { return probe.ran("restrict"); }
  HRESULT AS_createBookmark(ULONG*) override { return probe.ran("createBookmark"); }
  HRESULT AS_freeBookmark(ULONG) override { return probe.ran("freeBookmark"); }
  HRESULT AS_sortTable(SSortOrderSet*, int) override { return probe.ran("sortTable"); }
  HRESULT AS_querySortOrder(SSortOrderSet**) override { return probe.ran("querySortOrder"); }
  HRESULT AS_queryRows(LONG, int, SRowSet**) override { return probe.ran("queryRows"); }
  HRESULT AS_expandRow(ULONG, BYTE*, ULONG, SRowSet**, ULONG*) override { return probe.ran("expandRow"); }
  HRESULT AS_collapseRow(ULONG, BYTE*, ULONG*) override { return probe.ran("collapseRow"); }
  HRESULT AS_getCollapseState(ULONG, BYTE*, ULONG*, BYTE**) override { return probe.ran("getCollapseState"); }
  HRESULT AS_setCollapseState(ULONG, BYTE*, ULONG*) override { return probe.ran("setCollapseState"); }
  HRESULT AS_advise(IDbAdviseSink*, int, ULONGLONG*) override { return probe.ran("advise"); }
  HRESULT AS_unadvise(ULONGLONG) override { return probe.ran("unadvise"); }
};

TEST(TableHopTest, EveryEntryPointRunsOnAProgramThread) {
  ComPtr<ComObject<ProbedTable>> table;
  ASSERT_EQ(ComObject<ProbedTable>::create(table), S_OK);
  using Row = vesk::testing::EntryPoint<ProbedTable>;
  // Null and zero arguments will do here, because the overrides ignore their parameters. The names
  // match those passed to probe.ran; an entry point added to the table needs both an override
  // above and a row here to be covered.
  const std::vector<Row> rows = {
      {"getConnection", [](ProbedTable& t) { return t.getConnection(nullptr); }},
      {"getLastError", [](ProbedTable& t) { return t.getLastError(S_OK, nullptr); }},
      {"getOwnerId", [](ProbedTable& t) { return t.getOwnerId(nullptr); }},
      {"setColumns", [](ProbedTable& t) { return t.setColumns(nullptr, 0); }},
      {"queryColumns", [](ProbedTable& t) { return t.queryColumns(0, nullptr); }},
      {"getRowCount", [](ProbedTable& t) { return t.getRowCount(nullptr); }},
      {"seekRow", [](ProbedTable& t) { return t.seekRow(0, 0, nullptr); }},
      {"seekRowApprox", [](ProbedTable& t) { return t.seekRowApprox(0, 1); }},
      {"queryPosition", [](ProbedTable& t) { return t.queryPosition(nullptr, nullptr, nullptr); }},
      {"findRow", [](ProbedTable& t) { return t.findRow(nullptr, 0, 0); }},
      {"restrict", [](ProbedTable& t) { return t.restrict(nullptr, 0); }},
      {"createBookmark", [](ProbedTable& t) { return t.createBookmark(nullptr); }},
      {"freeBookmark", [](ProbedTable& t) { return t.freeBookmark(0); }},
      {"sortTable", [](ProbedTable& t) { return t.sortTable(nullptr, 0); }},
      {"querySortOrder", [](ProbedTable& t) { return t.querySortOrder(nullptr); }},
      {"queryRows", [](ProbedTable& t) { return t.queryRows(0, 0, nullptr); }},
      {"expandRow", [](ProbedTable& t) { return t.expandRow(0, nullptr, 0, nullptr, nullptr); }},
      {"collapseRow", [](ProbedTable& t) { return t.collapseRow(0, nullptr, nullptr); }},
      {"getCollapseState", [](ProbedTable& t) { return t.getCollapseState(0, nullptr, nullptr, nullptr); }},
      {"setCollapseState", [](ProbedTable& t) { return t.setCollapseState(0, nullptr, nullptr); }},
      {"advise", [](ProbedTable& t) { return t.advise(nullptr, 0, nullptr); }},
      {"unadvise", [](ProbedTable& t) { return t.unadvise(0); }},
  };
  vesk::testing::expectEveryEntryPointHops<ProbedTable>(*table, table->probe, rows);
}

// ---- Recording calls and their done events

TEST_F(TableTest, RecordingCallsSendTheirDoneEventsWithTheLoadThatFollows) {
  addObjects(4);
  const ComPtr<IDbTable> table = open();
  const auto sink = tablesTesting::RecordingSink::create();
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(sink.get(), 1, &connection), S_OK);
  EXPECT_EQ(connection, 1u);
  // The cases below run in order on one table, and each starts from the columns and sort order the
  // previous one left. "Same columns" holds just because the table was opened with this list, and
  // "the same sort order" because the case before it sorted by C descending.
  TagList same({PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kC});
  TagList other({PR_INSTANCE_KEY, kC, kA});
  // MV_INSTANCE asks for one row per value of a multi-valued property. That changes which rows
  // exist, not just what they show, so this column needs a new load where a plain column change
  // does not.
  TagList instance({PR_INSTANCE_KEY, kC, PROP_TAG(PT_MV_LONG | MV_INSTANCE, 0x6001)});
  SortSet byC({{kC, TABLE_SORT_DESCEND}});
  using Call = std::function<HRESULT(IDbTable&)>;
  const struct {
    const char* name;
    std::vector<Call> calls;
    std::vector<ULONG> events;  // what the last call delivered
    int reads;                  // loads the calls made
  } cases[] = {
      {"same columns, unbatched", {[&](IDbTable& t) { return t.setColumns(same.get(), 0); }}, {TABLE_SETCOL_DONE}, 0},
      {"other columns, no instance column: no reload",
       {[&](IDbTable& t) { return t.setColumns(other.get(), 0); }},
       {TABLE_SETCOL_DONE},
       0},
      {"an instance column appears: reload",
       {[&](IDbTable& t) { return t.setColumns(instance.get(), 0); }},
       {TABLE_SETCOL_DONE},
       1},
      {"batched restrict twice, then getRowCount",
       {[](IDbTable& t) { return t.restrict(nullptr, 1); }, [](IDbTable& t) { return t.restrict(nullptr, 1); },
        [](IDbTable& t) {
          ULONG n = 0;
          return t.getRowCount(&n);
        }},
       {TABLE_RESTRICT_DONE},
       1},
      {"batched sortTable, then queryRows",
       {[&](IDbTable& t) { return t.sortTable(byC.get(), 1); },
        [](IDbTable& t) {
          SRowSet* rows = nullptr;
          const HRESULT hr = t.queryRows(1, 0, &rows);
          InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
          return hr;
        }},
       {TABLE_SORT_DONE},
       1},
      {"the same sort order: no reload",
       {[&](IDbTable& t) { return t.sortTable(byC.get(), 0); }},
       {TABLE_SORT_DONE},
       0},
      {"restrict, batched setColumns and sortTable, unbatched",
       {[&](IDbTable& t) { return t.setColumns(same.get(), 1); }, [](IDbTable& t) { return t.restrict(nullptr, 0); }},
       {TABLE_RESTRICT_DONE, TABLE_SETCOL_DONE},
       1},
  };
  // Loads the table before the first case takes its baseline of source->reads. Otherwise a first
  // load could be charged to a case that expects none.
  ASSERT_EQ(count(*table), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deferred work of a batched call is done by the first call that needs rows, or by an
    // unbatched recording call. Two batched restricts followed by getRowCount therefore cost one
    // read and give one TABLE_RESTRICT_DONE. In the last case setColumns is called before
    // restrict, yet its event comes second.
    const int reads = source->reads;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      // Cleared before each call, so after the loop the sink holds what the last call delivered.
      // The batches are read straight after the call returns, so the events must have arrived by
      // then.
      sink->clear();
      EXPECT_EQ(c.calls[i](*table), S_OK);
      if (i + 1 < c.calls.size()) {
        EXPECT_TRUE(sink->batches().empty()) << "a recording call sent its event early";
      }
    }
    // The events are flattened across batches: their order is checked, but not whether they came
    // in one notification or in several.
    std::vector<ULONG> events;
    for (const auto& batch : sink->batches()) {
      for (const auto& seen : batch) events.push_back(seen.event);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(source->reads - reads, c.reads);
  }
  EXPECT_EQ(table->unadvise(connection), S_OK);
  EXPECT_EQ(table->unadvise(connection), MAPI_E_NOT_FOUND);
  EXPECT_EQ(table->unadvise(0), E_INVALIDARG);
}

TEST_F(TableTest, ADoneEventGoesOutWithAFailedLoadAndTheTableRecovers) {
  addObjects(3);
  const ComPtr<IDbTable> table = open();
  const auto sink = tablesTesting::RecordingSink::create();
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(sink.get(), 1, &connection), S_OK);
  // The source now fails its reads. The unbatched restrict returns that error but still sends its
  // done event, and getRowCount fails too because the rows are still not loaded. Once the source
  // works again, the next count succeeds without another restrict.
  source->failReads = MAPI_E_NETWORK_ERROR;
  EXPECT_EQ(table->restrict(nullptr, 0), MAPI_E_NETWORK_ERROR);
  ASSERT_EQ(sink->batches().size(), 1u);
  EXPECT_EQ(sink->batches()[0][0].event, TABLE_RESTRICT_DONE);
  ULONG rows = 0;
  EXPECT_EQ(table->getRowCount(&rows), MAPI_E_NETWORK_ERROR);
  source->failReads = S_OK;
  EXPECT_EQ(count(*table), 3u);
}

// A sink that reads the table it is told about: the table lock is free by then.
class ReadingSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ReadingSink, IDbAdviseSink>()}; }
  HRESULT OnNotify(_NOTIFICATION_ARRAY*) override {
    ULONG rows = 0;
    // A failed call stores 0, so the expected 5 proves both that the nested call came through and
    // that the new rows were already in place when the event was sent.
    seen = table->getRowCount(&rows) == S_OK ? rows : 0;
    return S_OK;
  }
  // A plain pointer that holds no reference. The test has to keep the table alive for as long as
  // the sink is advised.
  IDbTable* table = nullptr;
  ULONG seen = 0;
};

TEST_F(TableTest, ASinkCallingTheTableFromItsCallbackProceeds) {
  addObjects(5);
  const ComPtr<IDbTable> table = open();
  ComPtr<ComObject<ReadingSink>> sink;
  ASSERT_EQ(ComObject<ReadingSink>::create(sink), S_OK);
  sink->table = table.get();
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(sink.get(), 1, &connection), S_OK);
  EXPECT_EQ(table->restrict(nullptr, 0), S_OK);
  EXPECT_EQ(sink->seen, 5u);
  EXPECT_EQ(table->unadvise(connection), S_OK);
}

// ---- Sort orders

TEST_F(TableTest, CompareSortOrdersAnswersZeroToThree) {
  SortSet ab({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}});
  SortSet abDesc({{kA, TABLE_SORT_DESCEND}, {kB, TABLE_SORT_ASCEND}});
  SortSet b({{kB, TABLE_SORT_ASCEND}});
  SortSet c({{kC, TABLE_SORT_ASCEND}});
  SortSet abc({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}});
  SortSet categorised({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}}, 1, 1);
  // What the cases fix: 3 for the same order, 2 for the same columns with another direction, 1
  // when the new columns are some of the current ones, 0 otherwise. {A, B} to {B} is 1, while {A,
  // B} to {A, B, C} is 0 because C is missing from the current keys. With no current order, or
  // categories on either side, the answer is 0. The next test shows 1 and 2 re-sorted in memory
  // and 0 leading to a reload.
  const struct {
    SSortOrderSet* current;
    SSortOrderSet* next;
    int answer;
  } cases[] = {{nullptr, b.get(), 0},           {ab.get(), ab.get(), 3},         {ab.get(), abDesc.get(), 2},
               {ab.get(), b.get(), 1},          {ab.get(), c.get(), 0},          {ab.get(), abc.get(), 0},
               {categorised.get(), b.get(), 0}, {ab.get(), categorised.get(), 0}};
  for (const auto& c : cases) EXPECT_EQ(CDbTable::compareSortOrders(c.current, c.next), c.answer);
}

TEST_F(TableTest, AReSortInMemoryOrdersAsAReloadWould) {
  addObjects(12);
  // Equal A values so that the implicit delivery-time column decides within them.
  const ComPtr<IDbTable> table = open();
  // Sorting by A, B and C first makes the loaded rows carry all three keys. The two orders tried
  // next can then be built from memory: the first changes directions, the second keeps A alone.
  SortSet abc({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(abc.get(), 0), S_OK);
  int reads = source->reads;
  SortSet answerTwo({{kA, TABLE_SORT_DESCEND}, {kB, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_DESCEND}});
  SortSet answerOne({{kA, TABLE_SORT_ASCEND}});
  for (SortSet* set : {&answerTwo, &answerOne}) {
    ASSERT_EQ(table->sortTable(set->get(), 0), S_OK);
    EXPECT_EQ(source->reads, reads) << "re-sorted without a query";
    ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    const std::vector<ReadRow> resorted = read(*table, 100);
    // A new table over the same source has no earlier order to re-sort from, so it supplies the
    // reference result. Its load raises the shared read counter, which is why reads is taken again
    // at the end of the loop.
    const ComPtr<IDbTable> fresh = open();
    ASSERT_EQ(fresh->sortTable(set->get(), 0), S_OK);
    EXPECT_EQ(values(resorted), values(read(*fresh, 100)));
    reads = source->reads;
  }
  // Answer one, A ascending: within one A value the implicit delivery time descends.
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  // A = 0 holds objects 0, 3, 6 and 9, shown by falling delivery time as 9, 6, 3, 0. The fifth row
  // opens the A = 1 group, whose latest object is 10.
  EXPECT_EQ(values(read(*table, 5)), (std::vector<LONG>{9, 6, 3, 0, 10}));
  SortSet other({{kOther, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(other.get(), 0), S_OK);
  EXPECT_EQ(source->reads, reads + 1) << "a key the rows lack: reload";
}

TEST_F(TableTest, SortTableCasesAndQuerySortOrder) {
  addObjects(6);
  const ComPtr<IDbTable> table = open();
  SSortOrderSet* order = nullptr;
  ASSERT_EQ(table->querySortOrder(&order), S_OK);
  EXPECT_EQ(order->cSorts + order->cCategories + order->cExpanded, 0u);
  alloc().freeBuffer(order);
  // The counts must nest: cExpanded may not exceed cCategories, nor cCategories exceed cSorts.
  // Here two categories stand over one column, and in the next set two expanded levels stand over
  // one category.
  SortSet tooManyCategories({{kA, TABLE_SORT_ASCEND}}, 2, 0);
  SortSet tooManyExpanded({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}}, 1, 2);
  EXPECT_EQ(table->sortTable(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(table->sortTable(tooManyCategories.get(), 0), E_INVALIDARG);
  EXPECT_EQ(table->sortTable(tooManyExpanded.get(), 0), E_INVALIDARG);
  EXPECT_EQ(count(*table), 6u) << "still usable";

  SortSet byC({{kC, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(byC.get(), 0), S_OK);
  ASSERT_EQ(table->querySortOrder(&order), S_OK);
  EXPECT_EQ(order->cSorts, 1u);
  EXPECT_EQ(order->aSort[0].ulPropTag, kC);
  alloc().freeBuffer(order);
  ULONG bookmark = 0;
  // Moves the cursor off the beginning and sets a bookmark, so that the next sort has something to
  // lose. Without this step, position 0 afterwards would prove nothing.
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 3, nullptr), S_OK);
  ASSERT_EQ(table->createBookmark(&bookmark), S_OK);
  // An empty order is valid and takes the sort away, unlike a null pointer, which is refused with
  // E_INVALIDARG above.
  SortSet none({});
  EXPECT_EQ(table->sortTable(none.get(), 0), S_OK);
  EXPECT_EQ(position(*table), 0u) << "the cursor went back to the beginning";
  EXPECT_EQ(table->seekRow(bookmark, 0, nullptr), MAPI_E_INVALID_BOOKMARK) << "client bookmarks are gone";

  const ComPtr<IDbTable> attachments = open(tableKind::attachments);
  SortSet categorised({{kA, TABLE_SORT_ASCEND}}, 1, 1);
  EXPECT_EQ(attachments->sortTable(categorised.get(), 0), MAPI_E_TOO_COMPLEX);
}

// ---- Positions and bookmarks

TEST_F(TableTest, SeekRowAndSeekRowApproxLandOnTheirRows) {
  addObjects(10);
  const ComPtr<IDbTable> table = open();
  SortSet byC({{kC, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(byC.get(), 0), S_OK);
  // Ten rows give the positions 0 to 10, where 10 is past the last row. A seek stops at either end
  // and reports the distance really moved: from 8, a count of 5 lands on 10 with sought 2. The
  // extreme LONG counts would overflow if added to the start in 32 bits, so from the end kLongMin
  // must give -10 and row 0.
  const struct {
    ULONG origin;
    LONG start;  // index of the cursor before, for origin 1
    LONG count;
    LONG sought;
    ULONG landed;
  } seeks[] = {{BOOKMARK_BEGINNING, 0, -1, 0, 0},   {BOOKMARK_END, 0, -1, -1, 9},
               {BOOKMARK_CURRENT, 8, 5, 2, 10},     {BOOKMARK_CURRENT, 4, -2, -2, 2},
               {BOOKMARK_END, 0, kLongMin, -10, 0}, {BOOKMARK_BEGINNING, 0, kLongMax, 10, 10},
               {BOOKMARK_CURRENT, 3, 0, 0, 3}};
  for (const auto& s : seeks) {
    SCOPED_TRACE(testing::Message() << s.origin << " " << s.count);
    ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, s.start, nullptr), S_OK);
    // A start value that no case expects, so a call that leaves sought unwritten is caught even
    // where the right answer is 0.
    LONG sought = 12345;
    EXPECT_EQ(table->seekRow(s.origin, s.count, &sought), S_OK);
    EXPECT_EQ(sought, s.sought);
    EXPECT_EQ(position(*table), s.landed);
  }
  // The landing row is rows * numerator / denominator, rounded down. 10 * 0x80000000 no longer
  // fits in 32 bits, so the fourth case lands on 5 just when the product is formed in a wider
  // type. A full fraction such as 3/3 lands past the last row.
  const struct {
    ULONG numerator, denominator, landed;
  } approx[] = {{1, 2, 5}, {3, 3, 10}, {0, 7, 0}, {0x80000000u, 0xFFFFFFFFu, 5}, {0xFFFFFFFFu, 0xFFFFFFFFu, 10}};
  for (const auto& a : approx) {
    SCOPED_TRACE(testing::Message() << a.numerator << "/" << a.denominator);
    EXPECT_EQ(table->seekRowApprox(a.numerator, a.denominator), S_OK);
    EXPECT_EQ(position(*table), a.landed);
  }
  EXPECT_EQ(table->seekRowApprox(1, 0), E_INVALIDARG);
  ULONG row = 0;
  EXPECT_EQ(table->queryPosition(&row, nullptr, &row), E_POINTER);
  EXPECT_NE(errorText(*table, E_POINTER).find(L"One of parameters is NULL"), std::wstring::npos);
}

TEST_F(TableTest, BookmarksAreNumberedFromThreeAndNeverReused) {
  addObjects(4);
  const ComPtr<IDbTable> table = open();
  ULONG first = 0, second = 0, third = 0;
  // Numbers 0, 1 and 2 are the fixed bookmarks (beginning, current, end), so client numbers start
  // at 3. The freed 3 is not handed out again: the next one is 5, and a stale number fails instead
  // of pointing at someone else's row.
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);
  ASSERT_EQ(table->createBookmark(&first), S_OK);
  ASSERT_EQ(table->createBookmark(&second), S_OK);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(second, 4u);
  EXPECT_EQ(table->freeBookmark(first), S_OK);
  EXPECT_EQ(table->freeBookmark(first), MAPI_E_INVALID_BOOKMARK);
  for (ULONG fixed : {0u, 1u, 2u}) EXPECT_EQ(table->freeBookmark(fixed), MAPI_E_INVALID_BOOKMARK);
  ASSERT_EQ(table->createBookmark(&third), S_OK);
  EXPECT_EQ(third, 5u);
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  LONG sought = 0;
  // Bookmark 4 was set on row 2 and does not follow the cursor, which went back to row 0 just
  // before. One row further on is 3.
  EXPECT_EQ(table->seekRow(second, 1, &sought), S_OK);
  EXPECT_EQ(position(*table), 3u);
  EXPECT_EQ(table->seekRow(first, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
  EXPECT_NE(errorText(*table, MAPI_E_INVALID_BOOKMARK).find(L"Cannot convert bookmark 00000003 to table iterator"),
            std::wstring::npos);
  EXPECT_EQ(table->createBookmark(nullptr), E_POINTER);

  // The comma operator empties the source before open runs, so the new table has no rows. Its
  // position is then 0 over 1: the denominator stays at 1, which keeps the fraction divisible.
  const ComPtr<IDbTable> empty = (source->objects.clear(), open());
  ULONG row = 9, numerator = 9, denominator = 9;
  ASSERT_EQ(empty->queryPosition(&row, &numerator, &denominator), S_OK);
  EXPECT_EQ(row + numerator, 0u);
  EXPECT_EQ(denominator, 1u);
}

TEST_F(TableTest, QueryRowsReadsInDisplayOrderAndMovesTheCursorAsAsked) {
  addObjects(10);
  const ComPtr<IDbTable> table = open();
  SortSet byC({{kC, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(byC.get(), 0), S_OK);
  // Rows come back in display order even for a negative count: from 5, a count of -3 gives 2, 3,
  // 4. Without advance the cursor ends on the first row read, which is 2 for that backward read.
  // With advance a forward read moves past its last row, and a backward read leaves the cursor at
  // 5. Reading at the end is not an error and gives no rows.
  const struct {
    LONG from, count;
    bool advance;
    std::vector<LONG> rows;
    ULONG cursor;
  } cases[] = {{5, -3, false, {2, 3, 4}, 2}, {5, -3, true, {2, 3, 4}, 5}, {5, 3, false, {5, 6, 7}, 5},
               {5, 3, true, {5, 6, 7}, 8},   {8, 5, true, {8, 9}, 10},    {10, 5, false, {}, 10},
               {1, -4, false, {0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.count << " " << c.advance);
    ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, c.from, nullptr), S_OK);
    EXPECT_EQ(values(read(*table, c.count, c.advance)), c.rows);
    EXPECT_EQ(position(*table), c.cursor);
  }
  SRowSet* rows = reinterpret_cast<SRowSet*>(1);
  EXPECT_EQ(table->queryRows(0, 0, &rows), E_INVALIDARG);
  EXPECT_EQ(table->queryRows(1, 0, nullptr), E_POINTER);
  // A failing loader hands out no rows and leaves the table as it was.
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);
  // Advance is requested, but the loader fails, so the cursor must still be on row 2 afterwards.
  // It may move just when the rows have been handed out.
  source->failLoader = MAPI_E_CORRUPT_DATA;
  rows = nullptr;
  EXPECT_EQ(table->queryRows(3, 1, &rows), MAPI_E_CORRUPT_DATA);
  EXPECT_EQ(rows, nullptr);
  source->failLoader = S_OK;
  EXPECT_EQ(position(*table), 2u);
  const int calls = source->loaderCalls;
  EXPECT_EQ(values(read(*table, 4)), (std::vector<LONG>{2, 3, 4, 5}));
  EXPECT_EQ(source->loaderCalls, calls + 1) << "one loader call per range";
}

// ---- findRow

TEST_F(TableTest, FindRowInMemoryByInstanceKeyAndThroughTheSource) {
  addObjects(10);
  const ComPtr<IDbTable> table = open();
  SortSet byC({{kC, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(byC.get(), 0), S_OK);
  const std::vector<ReadRow> all = read(*table, 10);
  // The three lambdas below fill this one value and the one restriction pointing at it, then
  // return the restriction's address. Its content lasts until the next lambda call, so each result
  // has to be used at once.
  SPropValue value{};
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = {RELOP_EQ, 0, &value};
  const auto onC = [&](LONG c) {
    value.ulPropTag = kC;
    value.Value.l = c;
    restriction.res.resProperty.ulPropTag = kC;
    return &restriction;
  };
  const auto onA = [&](LONG a) {
    value.ulPropTag = kA;
    value.Value.l = a;
    restriction.res.resProperty.ulPropTag = kA;
    return &restriction;
  };
  const auto onKey = [&](int row) {
    value.ulPropTag = PR_INSTANCE_KEY;
    value.Value.bin = {static_cast<ULONG>(all[row].key.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(all[row].key.data()))};
    restriction.res.resProperty.ulPropTag = PR_INSTANCE_KEY;
    return &restriction;
  };
  // In memory on the first sort column: no source query.
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);
  // Sorted by C over objects 0 to 9, a row's index equals its C value. That is why a search for C
  // = 6 has to land on position 6.
  EXPECT_EQ(table->findRow(onC(6), BOOKMARK_CURRENT, 1), S_OK);
  EXPECT_EQ(position(*table), 6u);
  EXPECT_EQ(table->findRow(onC(6), BOOKMARK_CURRENT, 0), MAPI_E_NOT_FOUND) << "backward skips the origin row";
  EXPECT_EQ(table->findRow(onC(3), BOOKMARK_CURRENT, 0), S_OK);
  EXPECT_EQ(position(*table), 3u);
  EXPECT_EQ(source->findQueries, 0);
  // Through the source: A is not the first sort column.
  EXPECT_EQ(table->findRow(onA(2), BOOKMARK_BEGINNING, 1), S_OK);
  EXPECT_EQ(position(*table), 2u);
  EXPECT_EQ(table->findRow(onA(2), BOOKMARK_CURRENT, 1), S_OK);
  EXPECT_EQ(position(*table), 2u) << "forward includes the origin row";
  EXPECT_EQ(table->findRow(onA(7), BOOKMARK_BEGINNING, 1), MAPI_E_NOT_FOUND);
  EXPECT_EQ(position(*table), 2u) << "no match leaves the cursor";
  EXPECT_EQ(source->findQueries, 3);
  // By instance key.
  EXPECT_EQ(table->findRow(onKey(8), BOOKMARK_BEGINNING, 1), S_OK);
  EXPECT_EQ(position(*table), 8u);
  EXPECT_EQ(table->findRow(onKey(4), BOOKMARK_CURRENT, 1), MAPI_E_NOT_FOUND) << "behind a forward search";
  EXPECT_EQ(table->findRow(onKey(4), BOOKMARK_CURRENT, 0), S_OK);
  EXPECT_EQ(position(*table), 4u);
  // The last onKey call left both tags at PR_INSTANCE_KEY, so swapping the bytes is enough to
  // search for a key the table did not issue. The result is MAPI_E_NOT_FOUND, as for a missing
  // row, and the error text tells the two apart.
  value.Value.bin = {3, reinterpret_cast<BYTE*>(const_cast<char*>("xyz"))};
  EXPECT_EQ(table->findRow(&restriction, BOOKMARK_BEGINNING, 1), MAPI_E_NOT_FOUND);
  EXPECT_NE(errorText(*table, MAPI_E_NOT_FOUND).find(L"Invalid InstanceKey"), std::wstring::npos);
  // Origins that cannot match, with no load.
  const ComPtr<IDbTable> fresh = open();
  const int reads = source->reads;
  // Nothing lies after the end or before the beginning, so these searches are answered without
  // reading the source. The unchanged read counter proves it.
  EXPECT_EQ(fresh->findRow(onC(1), BOOKMARK_END, 1), MAPI_E_NOT_FOUND);
  EXPECT_EQ(fresh->findRow(onC(1), BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);
  EXPECT_EQ(source->reads, reads);
  EXPECT_EQ(fresh->findRow(nullptr, BOOKMARK_BEGINNING, 1), E_INVALIDARG);
  SRestriction other{};
  other.rt = RES_EXIST;
  other.res.resExist.ulPropTag = kA;
  EXPECT_EQ(fresh->findRow(&other, BOOKMARK_BEGINNING, 1), MAPI_E_TOO_COMPLEX);
  EXPECT_NE(errorText(*fresh, MAPI_E_TOO_COMPLEX).find(L"findPredicate is NULL"), std::wstring::npos);
}

// ---- Categories

TEST_F(TableTest, ExpandAndCollapseAnswerWithCountsAndRows) {
  addObjects(9);  // A = 0, 1, 2 three times each
  const ComPtr<IDbTable> table =
      open(2, {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kA, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, kOther});
  SortSet categorised({{kA, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}}, 1, 0);
  ASSERT_EQ(table->sortTable(categorised.get(), 0), S_OK);
  EXPECT_EQ(count(*table), 3u) << "three collapsed headers";
  SRowSet* headers = nullptr;
  ASSERT_EQ(table->queryRows(10, 0, &headers), S_OK);
  ASSERT_EQ(headers->cRows, 3u);
  const SPropValue* first = headers->aRow[0].lpProps;
  EXPECT_EQ(first[1].Value.l, static_cast<LONG>(TBL_COLLAPSED_CATEGORY));
  EXPECT_EQ(first[2].Value.l, 0);
  EXPECT_EQ(first[3].ulPropTag, kA);
  EXPECT_EQ(first[3].Value.l, 0);
  EXPECT_EQ(first[4].Value.l, 3);
  // The A = 0 group holds objects 0, 3 and 6. Objects are unread when i % 4 == 0, which of these
  // three holds for 0 alone.
  EXPECT_EQ(first[5].Value.l, 1) << "object 0 is unread";
  EXPECT_EQ(first[6].ulPropTag, PROP_TAG(PT_ERROR, 0x6005));
  EXPECT_EQ(first[6].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(source->loaderCalls, 0) << "headers only: no loader call";
  // Frees the set, so first must not be used after this line. The keys live on in shown.
  std::vector<ReadRow> shown = rowsOf(headers);

  BYTE* key = reinterpret_cast<BYTE*>(shown[1].key.data());
  const auto size = static_cast<ULONG>(shown[1].key.size());
  SRowSet* rows = nullptr;
  ULONG more = 0;
  // Opens the header of A = 1 and asks for two of its three children. more counts the rows that
  // appeared (3), not those returned (2). The header is row 1 and its children are rows 2 to 4, so
  // the cursor stands on row 4, just behind the last child returned.
  ASSERT_EQ(table->expandRow(size, key, 2, &rows, &more), S_OK);
  EXPECT_EQ(more, 3u);
  const std::vector<ReadRow> children = rowsOf(rows);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].type, static_cast<LONG>(TBL_LEAF_ROW));
  EXPECT_EQ(children[0].depth, 1);
  EXPECT_EQ(position(*table), 4u) << "on the third child";
  EXPECT_EQ(count(*table), 6u);
  ASSERT_EQ(table->expandRow(size, key, 0, nullptr, &more), S_OK);
  EXPECT_EQ(more, 0u) << "already expanded";
  ULONG gone = 0;
  ASSERT_EQ(table->collapseRow(size, key, &gone), S_OK);
  EXPECT_EQ(gone, 3u);
  ASSERT_EQ(table->expandRow(size, key, 0, nullptr, nullptr), S_OK);
  const std::vector<ReadRow> all = (table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), read(*table, 10));
  BYTE* leaf = reinterpret_cast<BYTE*>(const_cast<char*>(all[2].key.data()));
  // Row 2 is the first leaf under the opened header. Collapsing a visible leaf succeeds and hides
  // nothing, but the same key gives MAPI_E_NOT_FOUND once its header is collapsed: a key must name
  // a visible row.
  ASSERT_EQ(table->collapseRow(static_cast<ULONG>(all[2].key.size()), leaf, &gone), S_OK);
  EXPECT_EQ(gone, 0u) << "a leaf row";
  ASSERT_EQ(table->collapseRow(size, key, nullptr), S_OK);
  EXPECT_EQ(table->collapseRow(static_cast<ULONG>(all[2].key.size()), leaf, &gone), MAPI_E_NOT_FOUND) << "hidden";
  EXPECT_EQ(table->expandRow(0, key, 0, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(table->collapseRow(size, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(TableTest, AggregatedHeadersCarryTheGroupValues) {
  addObjects(6);
  const ComPtr<IDbTable> table = open(2, {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kB, kMax, PR_CONTENT_COUNT});
  // One category level on B, with kMax marked so that the groups are ordered by its highest value
  // in each group. It adds no header level: six objects with B = 0 or 1 and the level expanded
  // give 2 headers + 6 leaves = 8 rows.
  SortSet grouped({{kB, TABLE_SORT_ASCEND}, {kMax, TABLE_SORT_CATEG_MAX}, {kC, TABLE_SORT_ASCEND}}, 1, 1);
  ASSERT_EQ(table->sortTable(grouped.get(), 0), S_OK);
  SRowSet* rows = nullptr;
  ASSERT_EQ(table->queryRows(20, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 8u) << "two groups of three";
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* values = rows->aRow[i].lpProps;
    if (values[1].Value.l == static_cast<LONG>(TBL_LEAF_ROW)) continue;
    EXPECT_EQ(values[3].ulPropTag, kB);
    EXPECT_EQ(values[5].Value.l, 3);
  }
  InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
}

// ---- Collapse state

TEST_F(TableTest, CollapseStateRoundTripsAcrossAReloadAndAReSort) {
  addObjects(12);
  const ComPtr<IDbTable> table = open();
  // Two category levels (A, B), the first expanded.
  SortSet categorised({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}}, 2, 1);
  ASSERT_EQ(table->sortTable(categorised.get(), 0), S_OK);
  // The picture is the list of row types and depths, without the keys. Taking it leaves the cursor
  // on row 0, since read does not advance here.
  const auto shown = [&] {
    EXPECT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    std::vector<std::pair<LONG, LONG>> out;
    for (const ReadRow& row : read(*table, 100)) out.emplace_back(row.type, row.depth);
    return out;
  };
  // Takes the state with the given visible row as the position to remember. The blob is task
  // memory and goes back through CoTaskMemFree, unlike row sets, which are freed through the MAPI
  // functions.
  const auto state = [&](int row) {
    EXPECT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    std::vector<ReadRow> rows = read(*table, 100);
    ULONG size = 0;
    BYTE* blob = nullptr;
    EXPECT_EQ(table->getCollapseState(static_cast<ULONG>(rows[row].key.size()),
                                      reinterpret_cast<BYTE*>(rows[row].key.data()), &size, &blob),
              S_OK);
    std::vector<BYTE> out(blob, blob + size);
    CoTaskMemFree(blob);
    return out;
  };
  const auto restore = [&](std::vector<BYTE> blob) {
    ULONG bookmark = 77;
    EXPECT_EQ(table->setCollapseState(static_cast<ULONG>(blob.size()), blob.data(), &bookmark), S_OK);
    return bookmark;
  };
  // Uncategorised picture: three expanded top headers over collapsed sub-headers.
  const std::vector<BYTE> initial = state(0);
  // A state is 28 fixed bytes plus 24 for each record: a 4-byte record count, a 24-byte position
  // entry, then the records. Three open top headers over closed sub-headers give three records.
  ASSERT_EQ(initial.size(), 28u + 24u * 3u);
  // Expand one sub-header and take the state standing on a leaf under it.
  std::vector<ReadRow> rows = read(*table, 100);
  // Row 0 is the A = 0 header and row 1 its first sub-header, so this opens the B = 0 group with
  // its two leaves on rows 2 and 3.
  ASSERT_EQ(table->expandRow(static_cast<ULONG>(rows[1].key.size()), reinterpret_cast<BYTE*>(rows[1].key.data()), 0,
                             nullptr, nullptr),
            S_OK);
  const auto expandedPicture = shown();
  const std::vector<BYTE> taken = state(3);
  // Still three records although a fourth header is open: one record with the deeper level covers
  // the top header and the sub-header under it.
  ASSERT_EQ(taken.size(), 28u + 24u * 3u);
  // A reload and a re-sort to the same order each lose the picture; the state brings it back.
  ASSERT_EQ(table->restrict(nullptr, 0), S_OK);
  EXPECT_NE(shown(), expandedPicture);
  ULONG bookmark = restore(taken);
  EXPECT_EQ(shown(), expandedPicture);
  EXPECT_GE(bookmark, 3u);
  // The state was taken on row 3, the second leaf, but the bookmark leads to row 2, the first leaf
  // of that group. Restoring the state brings back the group, not the exact row.
  ASSERT_EQ(table->seekRow(bookmark, 0, nullptr), S_OK);
  EXPECT_EQ(position(*table), 2u) << "the first leaf of the group that holds the given row";
  SortSet flat({{kC, TABLE_SORT_ASCEND}});
  ASSERT_EQ(table->sortTable(flat.get(), 0), S_OK);
  ASSERT_EQ(table->sortTable(categorised.get(), 0), S_OK);
  restore(taken);
  EXPECT_EQ(shown(), expandedPicture);
  // setCollapseState collapses first: the initial state collapses the sub-header again.
  restore(initial);
  ASSERT_EQ(table->restrict(nullptr, 0), S_OK);
  const auto initialPicture = shown();
  restore(initial);
  EXPECT_EQ(shown(), initialPicture);

  // Bad blobs and pointers.
  std::vector<BYTE> blob = taken;
  // Three kinds of wrong size: too short for the 28 fixed bytes (3 and 27), a count of 1 in a blob
  // of 28 where 52 are needed, and a count whose size wraps.
  const struct {
    std::vector<BYTE> bytes;
    HRESULT hr;
  } bad[] = {
      {std::vector<BYTE>(3), MAPI_E_UNABLE_TO_COMPLETE},
      {std::vector<BYTE>(27), MAPI_E_UNABLE_TO_COMPLETE},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, MAPI_E_UNABLE_TO_COMPLETE},
      // 28 + 24 * 0x0AAAAAAB wraps to 36 in 32 bits.
      {std::vector<BYTE>(36), MAPI_E_UNABLE_TO_COMPLETE}};
  for (auto b : bad) {
    // Writes 0x0AAAAAAB into the count, low byte first. The true size is 28 + 24 * 178956971 =
    // 4294967332, which cut to 32 bits is 36, exactly this blob's length. A check done in 32 bits
    // would accept it and go on to read records that are not there. The loop works on a copy, so
    // the table of cases is not changed.
    if (b.bytes.size() == 36) b.bytes[0] = 0xAB, b.bytes[1] = 0xAA, b.bytes[2] = 0xAA, b.bytes[3] = 0x0A;
    ULONG ignored = 0;
    EXPECT_EQ(table->setCollapseState(static_cast<ULONG>(b.bytes.size()), b.bytes.data(), &ignored), b.hr);
  }
  // Belongs to the last blob in the loop, the most recent failure with this code. The expected
  // size in the text shows that it was computed without wrapping.
  EXPECT_NE(errorText(*table, MAPI_E_UNABLE_TO_COMPLETE)
                .find(L"Invalid size of collapse data: expected=4294967332 (record count=178956971), actual=36"),
            std::wstring::npos);
  EXPECT_EQ(table->setCollapseState(4, nullptr, &bookmark), E_POINTER);
  EXPECT_EQ(table->getCollapseState(1, blob.data(), nullptr, nullptr), E_POINTER);
  // A position not in the table gives a zero triple, and bookmark 0 back.
  ULONG size = 0;
  BYTE* none = nullptr;
  BYTE junk[3] = {1, 2, 3};
  ASSERT_EQ(table->getCollapseState(3, junk, &size, &none), S_OK);
  // Bytes 4 to 27 are the position entry. An unknown key leaves them zero, and restoring such a
  // state succeeds but returns bookmark 0, the beginning, instead of a new client bookmark.
  EXPECT_EQ(std::vector<BYTE>(none + 4, none + 28), std::vector<BYTE>(24));
  std::vector<BYTE> zero(none, none + size);
  CoTaskMemFree(none);
  EXPECT_EQ(restore(zero), 0u);
  // Three expanded top headers with two collapsed sub-headers each, which is the picture this sort
  // order starts with.
  EXPECT_EQ(count(*table), 3u + 6u) << "still usable";
}

// The usual pictures as one table: which headers are expanded, and the records the state
// gives for them (the leaf named by its object number, the depth).
TEST_F(TableTest, CollapseStateRecordsNameEachExpandedChainByALeaf) {
  addObjects(12);
  const ComPtr<IDbTable> table = open();
  struct Record {
    int object;
    ULONG depth;
    bool operator==(const Record&) const = default;
  };
  SortSet flat({{kC, TABLE_SORT_ASCEND}});
  SortSet oneLevel({{kA, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}}, 1, 0);
  SortSet twoLevels({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}}, 2, 0);
  const struct {
    const char* name;
    SortSet* order;
    // Rows are read again before each inner list, so a place counts the rows as they stand after
    // the earlier steps. With {{0}, {5}} the first header opens over its four leaves on rows 1 to
    // 4, which puts the A = 1 header on row 5.
    std::vector<std::vector<int>> expand;  // headers by their place among the rows shown, in turn
    std::vector<Record> records;
  } cases[] = {
      {"uncategorised", &flat, {}, {}},
      {"every header collapsed", &oneLevel, {}, {}},
      {"two top headers over leaves", &oneLevel, {{0}, {5}}, {{0, 0}, {1, 0}}},
      {"a top header over an expanded sub-header", &twoLevels, {{0}, {1}}, {{0, 1}}},
      {"a top header over two collapsed sub-headers", &twoLevels, {{0}}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two cases use the same order with different expansions. Their records are right
    // just when sortTable drops what the case before had opened and starts again with closed
    // headers.
    ASSERT_EQ(table->sortTable(c.order->get(), 0), S_OK);
    for (const auto& step : c.expand) {
      ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
      std::vector<ReadRow> rows = read(*table, 100);
      for (int place : step) {
        ASSERT_EQ(table->expandRow(static_cast<ULONG>(rows[place].key.size()),
                                   reinterpret_cast<BYTE*>(rows[place].key.data()), 0, nullptr, nullptr),
                  S_OK);
      }
    }
    ULONG size = 0;
    BYTE* blob = nullptr;
    // A one-byte key that names no row. The call still succeeds, and the records are written
    // regardless of the position.
    BYTE none = 0;
    ASSERT_EQ(table->getCollapseState(1, &none, &size, &blob), S_OK);
    // Fatal, because the loop below reads as many records as the case expects and would run past a
    // shorter blob.
    ASSERT_EQ(size, 28u + 24u * c.records.size());
    std::vector<Record> records;
    for (ULONG i = 0; i < c.records.size(); ++i) {
      // Records start behind the 28 fixed bytes, so record 1 is at offset 52. The object's GUID
      // fills the first 16 bytes of a record and the depth is at byte 20. memcpy avoids any need
      // for the blob to be aligned.
      const BYTE* record = blob + 28 + 24 * i;
      GUID object{};
      std::memcpy(&object, record, sizeof object);
      ULONG depth = 0;
      std::memcpy(&depth, record + 20, sizeof depth);
      records.push_back({object.Data4[7], depth});
    }
    CoTaskMemFree(blob);
    EXPECT_EQ(records, c.records);
  }
}

// Restrictions the table cannot take leave it as it was.
TEST_F(TableTest, ARestrictionTooDeepIsRefusedAndTheTableStaysUsable) {
  addObjects(3);
  const ComPtr<IDbTable> table = open();
  // Sized up front because the elements point at one another, and growing the vector would move
  // them. The chain is 399 nested RES_NOT around one RES_EXIST, refused for its depth, after which
  // the old rows are still there.
  std::vector<SRestriction> chain(400);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].rt = RES_NOT;
    chain[i].res.resNot.lpRes = &chain[i + 1];
  }
  chain.back().rt = RES_EXIST;
  chain.back().res.resExist.ulPropTag = kA;
  EXPECT_EQ(table->restrict(chain.data(), 0), MAPI_E_TOO_COMPLEX);
  EXPECT_EQ(count(*table), 3u);
}

// ---- Model: seeded random cursor operations against a brute-force list

class TableModel {
 public:
  struct Node {
    std::string key;
    LONG depth;
    bool header;
    // Index of the header directly above this row in nodes, or -1 at the top level. Following it
    // upward gives the headers that decide whether the row is visible.
    int parent;
  };
  enum Kind { kBegin, kEnd, kRow };
  struct Mark {
    Kind kind = kBegin;
    int row = -1;
  };

  // The rows must be read with all headers open and in display order, since the parents are
  // derived from depth and order alone. The stack holds the open headers above the current row:
  // one at the same or a greater depth is popped first, so the one left on top is the parent. For
  // depths 0, 1, 2, 1 the last row pops the first depth-1 header and gets the depth-0 one.
  explicit TableModel(const std::vector<ReadRow>& rows) {
    std::vector<int> stack;
    for (const ReadRow& row : rows) {
      while (!stack.empty() && nodes[stack.back()].depth >= row.depth) stack.pop_back();
      nodes.push_back(
          {row.key, row.depth, row.type != static_cast<LONG>(TBL_LEAF_ROW), stack.empty() ? -1 : stack.back()});
      expanded.push_back(true);
      if (nodes.back().header) stack.push_back(static_cast<int>(nodes.size()) - 1);
    }
    marks[0] = {kBegin};
    // Number 1 is the cursor. It starts at the beginning, so the table under test has to be sought
    // there before the model is built.
    marks[1] = {kBegin};
    marks[2] = {kEnd};
  }

  // A row shows when all headers above it are open. Its own flag is not asked, as a collapsed
  // header is still visible itself.
  bool visible(int i) const {
    for (int p = nodes[i].parent; p >= 0; p = nodes[p].parent) {
      if (!expanded[p]) return false;
    }
    return true;
  }
  std::vector<int> shown() const {
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
      if (visible(i)) out.push_back(i);
    }
    return out;
  }
  int indexOf(int node) const {
    const std::vector<int> list = shown();
    return static_cast<int>(std::find(list.begin(), list.end(), node) - list.begin());
  }
  // The bookmark's visible index; a row that is hidden moves the bookmark to the first
  // visible row after the collapsed header that hides it.
  int resolve(ULONG id, bool& moved) {
    moved = false;
    Mark& mark = marks.at(id);
    const int n = static_cast<int>(shown().size());
    if (mark.kind == kBegin) return 0;
    if (mark.kind == kEnd) return n;
    if (visible(mark.row)) return indexOf(mark.row);
    // A top-level row has no header above it and is visible, so the climb ends there at the
    // latest. Closed inner headers that are hidden themselves are passed over, and the outermost
    // closed one decides. If that header is at visible index 4, the bookmark moves to 5, and the
    // move is stored, so a second resolve reports no change.
    int header = nodes[mark.row].parent;
    while (!visible(header)) header = nodes[header].parent;
    const int index = indexOf(header) + 1;
    set(id, index);
    moved = true;
    return index;
  }
  // Pins the bookmark to the row rather than to its index, so it keeps its row when headers above
  // open or close. An index past the last visible row becomes kEnd, which stays at the end while
  // the list grows or shrinks.
  void set(ULONG id, int index) {
    const std::vector<int> list = shown();
    marks[id] = index >= static_cast<int>(list.size()) ? Mark{kEnd, -1} : Mark{kRow, list[index]};
  }
  void setAtEdges(ULONG id, int index) {
    set(id, index);
    if (index == 0) marks[id] = {kBegin, -1};
  }

  std::vector<Node> nodes;
  std::vector<bool> expanded;
  // Ordered by number, so that picking a random bookmark by place gives the same one on each run
  // with the same seed.
  std::map<ULONG, Mark> marks;
  ULONG next = 3;
};

class TableModelTest : public TableTest, public ::testing::WithParamInterface<int> {};

TEST_P(TableModelTest, RandomCursorOperationsMatchTheListModel) {
  addObjects(30);
  const ComPtr<IDbTable> table = open();
  SortSet categorised({{kA, TABLE_SORT_ASCEND}, {kB, TABLE_SORT_DESCEND}, {kC, TABLE_SORT_ASCEND}}, 2, 1);
  SortSet grouped(
      {{kB, TABLE_SORT_ASCEND}, {kMax, TABLE_SORT_CATEG_MAX}, {kA, TABLE_SORT_ASCEND}, {kC, TABLE_SORT_ASCEND}}, 2, 1);
  // Even seeds walk plain categories on A and B, odd seeds walk groups on B ordered by an
  // aggregate with A as the second level.
  ASSERT_EQ(table->sortTable(GetParam() % 2 == 0 ? categorised.get() : grouped.get(), 0), S_OK);
  // Everything expanded, then read whole: the model's rows.
  for (bool changed = true; changed;) {
    changed = false;
    ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    for (ReadRow& row : read(*table, 1000)) {
      if (row.type != static_cast<LONG>(TBL_COLLAPSED_CATEGORY)) continue;
      ASSERT_EQ(table->expandRow(static_cast<ULONG>(row.key.size()), reinterpret_cast<BYTE*>(row.key.data()), 0,
                                 nullptr, nullptr),
                S_OK);
      changed = true;
    }
  }
  // Sets the cursor to the beginning to match the model's starting mark, and reads without
  // advancing so that it stays there.
  ASSERT_EQ(table->seekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  TableModel model(read(*table, 1000));
  ASSERT_GT(model.nodes.size(), 30u);

  std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919u + 17u);
  // Plain modulo instead of a standard distribution: the output of mt19937 is fixed by the
  // standard, that of the distributions is not. A failing seed and step can thus be repeated with
  // another library.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto origin = [&] {
    std::vector<ULONG> ids;
    for (const auto& [id, mark] : model.marks) ids.push_back(id);
    return ids[pick(static_cast<int>(ids.size()))];
  };
  // The pointer goes into the model's own node. nodes does not change after construction, so the
  // bytes stay valid for the whole walk.
  const auto keyOf = [&](int node) { return reinterpret_cast<BYTE*>(model.nodes[node].key.data()); };
  const auto sizeOf = [&](int node) { return static_cast<ULONG>(model.nodes[node].key.size()); };
  const auto keysOf = [&](const std::vector<ReadRow>& rows) {
    std::vector<std::string> out;
    for (const ReadRow& row : rows) out.push_back(row.key);
    return out;
  };
  const auto keysAt = [&](int from, int to) {
    const std::vector<int> list = model.shown();
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(model.nodes[list[i]].key);
    return out;
  };
  SPropValue keyValue{};
  SRestriction byKey{};
  byKey.rt = RES_PROPERTY;
  byKey.res.resProperty = {RELOP_EQ, PR_INSTANCE_KEY, &keyValue};
  keyValue.ulPropTag = PR_INSTANCE_KEY;

  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // The visible count before the operation. expandRow and collapseRow are checked against the
    // change from this number.
    const int n = static_cast<int>(model.shown().size());
    bool moved = false;
    switch (pick(9)) {
      case 0: {  // seekRow
        const ULONG from = origin();
        const LONG rows = pick(20) == 0 ? (pick(2) ? kLongMin : kLongMax) : pick(25) - 12;
        // The model resolves the origin before the table is asked, as the starting index and the
        // moved flag set what to expect. A hidden cursor is moved without notice, while a client
        // bookmark in the same state gives MAPI_W_POSITION_CHANGED. sought counts from the place
        // after that move.
        const int start = model.resolve(from, moved);
        const std::int64_t target = std::clamp<std::int64_t>(std::int64_t{start} + rows, 0, n);
        LONG sought = 0;
        ASSERT_EQ(table->seekRow(from, rows, &sought), moved && from != 1 ? MAPI_W_POSITION_CHANGED : S_OK);
        ASSERT_EQ(sought, target - start);
        model.set(1, static_cast<int>(target));
        break;
      }
      case 1: {  // seekRowApprox
        const ULONG denominator = static_cast<ULONG>(pick(9) + 1);
        // Runs from 0 to denominator + 1, so fractions above one occur as well. They end at the
        // last position: with 40 rows, 5/4 gives 50, which is cut to 40.
        const ULONG numerator = static_cast<ULONG>(pick(static_cast<int>(denominator) + 2));
        ASSERT_EQ(table->seekRowApprox(numerator, denominator), S_OK);
        model.set(1, std::min<int>(n, static_cast<int>(std::uint64_t(n) * numerator / denominator)));
        break;
      }
      case 2: {  // queryPosition
        const int at = model.resolve(1, moved);
        ULONG row = 0, numerator = 0, denominator = 0;
        ASSERT_EQ(table->queryPosition(&row, &numerator, &denominator), S_OK);
        ASSERT_EQ(row, static_cast<ULONG>(at));
        ASSERT_EQ(numerator, static_cast<ULONG>(at));
        ASSERT_EQ(denominator, static_cast<ULONG>(n == 0 ? 1 : n));
        ASSERT_EQ(count(*table), static_cast<ULONG>(n));
        break;
      }
      case 3: {  // queryRows
        LONG rows = pick(13) - 6;
        // A count of zero is an invalid argument, as tested on its own above, so it is replaced
        // with 1.
        if (rows == 0) rows = 1;
        const bool advance = pick(2) == 1;
        const int at = model.resolve(1, moved);
        // Both directions are turned into one half-open range. With the cursor at 4, a count of -6
        // covers rows 0 to 3; without advance the cursor goes to 0, with it the cursor stays at 4.
        const int start = rows > 0 ? at : std::max(0, at + rows);
        const int end = rows > 0 ? std::min(n, at + rows) : at;
        ASSERT_EQ(keysOf(read(*table, rows, advance)), keysAt(start, end));
        model.set(1, advance ? (rows > 0 ? end : at) : start);
        break;
      }
      case 4: {  // findRow by instance key
        const int node = pick(static_cast<int>(model.nodes.size()));
        const ULONG from = origin();
        const bool forward = pick(2) == 1;
        keyValue.Value.bin = {sizeOf(node), keyOf(node)};
        HRESULT expected = MAPI_E_NOT_FOUND;
        // No row can match from these origins, so the model expects MAPI_E_NOT_FOUND and leaves
        // the cursor alone.
        if ((from == BOOKMARK_END && forward) || (from == BOOKMARK_BEGINNING && !forward)) {
        } else if (from == BOOKMARK_BEGINNING || from == BOOKMARK_END) {
          if (model.visible(node)) {
            expected = S_OK;
            model.marks[1] = {TableModel::kRow, node};
          }
        } else {
          // Resolving an origin moves a hidden bookmark even if the search then fails, so it is
          // done before the node's visibility is looked at. The warning takes the place of S_OK on
          // a match, while a miss stays MAPI_E_NOT_FOUND.
          const int at = model.resolve(from, moved);
          const HRESULT positioned = moved && from != 1 ? MAPI_W_POSITION_CHANGED : S_OK;
          if (model.visible(node)) {
            const int found = model.indexOf(node);
            if (forward ? found >= at : found < at) {
              expected = positioned;
              model.marks[1] = {TableModel::kRow, node};
            }
          }
        }
        ASSERT_EQ(table->findRow(&byKey, from, forward ? 1 : 0), expected);
        break;
      }
      case 5: {  // createBookmark
        // A hidden cursor is settled on a visible row first, and the new bookmark then copies its
        // mark. Without this the copy would still name the hidden row and later report a move of
        // its own.
        model.resolve(1, moved);
        ULONG id = 0;
        ASSERT_EQ(table->createBookmark(&id), S_OK);
        ASSERT_EQ(id, model.next);
        model.marks[id] = model.marks[1];
        ++model.next;
        break;
      }
      case 6: {  // freeBookmark
        // One draw in three takes a number from 0 to next, which includes fixed, freed and not yet
        // issued ones. The other draws take a number that exists, so successful frees come up
        // often enough.
        const ULONG id = pick(3) == 0 ? static_cast<ULONG>(pick(static_cast<int>(model.next) + 1)) : origin();
        const bool exists = id > 2 && model.marks.count(id) != 0;
        ASSERT_EQ(table->freeBookmark(id), exists ? S_OK : MAPI_E_INVALID_BOOKMARK);
        if (exists) model.marks.erase(id);
        break;
      }
      case 7: {  // expandRow
        const int node = pick(static_cast<int>(model.nodes.size()));
        const ULONG rows = static_cast<ULONG>(pick(5));
        const bool ask = pick(3) != 0;
        SRowSet* read = nullptr;
        ULONG more = 99;
        // A hidden row cannot be named by its key. more starts at 99, so the 0 checked here has to
        // be written by the failing call.
        if (!model.visible(node)) {
          ASSERT_EQ(table->expandRow(sizeOf(node), keyOf(node), rows, ask ? &read : nullptr, &more), MAPI_E_NOT_FOUND);
          ASSERT_EQ(more, 0u);
          break;
        }
        if (model.nodes[node].header) model.expanded[node] = true;
        const int after = model.indexOf(node) + 1;
        const std::vector<int> list = model.shown();
        int end = after;
        if (ask && rows != 0) {
          // Collects the rows below the node, up to the number asked for. It stops at the first
          // row that is not deeper, because that row belongs to the next group. For a leaf this
          // ends at once, and the call still succeeds with no rows.
          while (end < static_cast<int>(list.size()) && model.nodes[list[end]].depth > model.nodes[node].depth &&
                 end - after < static_cast<int>(rows)) {
            ++end;
          }
        }
        ASSERT_EQ(table->expandRow(sizeOf(node), keyOf(node), rows, ask ? &read : nullptr, &more), S_OK);
        ASSERT_EQ(more, static_cast<ULONG>(static_cast<int>(list.size()) - n));
        if (ask && rows != 0) {
          ASSERT_EQ(keysOf(rowsOf(read)), keysAt(after, end));
        } else {
          ASSERT_EQ(read, nullptr);
        }
        // The cursor goes behind the last row handed out. If none were requested, that is the row
        // right after the named one.
        model.setAtEdges(1, end);
        break;
      }
      default: {  // collapseRow
        const int node = pick(static_cast<int>(model.nodes.size()));
        ULONG gone = 99;
        if (!model.visible(node)) {
          ASSERT_EQ(table->collapseRow(sizeOf(node), keyOf(node), &gone), MAPI_E_NOT_FOUND);
          break;
        }
        // The cursor and bookmarks inside the closed group are left as they are. They move just
        // when a later operation resolves them, so the model does nothing to its marks here
        // either.
        if (model.nodes[node].header) model.expanded[node] = false;
        ASSERT_EQ(table->collapseRow(sizeOf(node), keyOf(node), &gone), S_OK);
        ASSERT_EQ(gone, static_cast<ULONG>(n - static_cast<int>(model.shown().size())));
        break;
      }
    }
  }
}

// The upper bound is not included: seeds 0 to 5, three walks for each of the two sort orders.
INSTANTIATE_TEST_SUITE_P(Seeds, TableModelTest, ::testing::Range(0, 6));

}  // namespace
