// The stored-property road against its floor of hand-written SQL on the same engine:
// saving a message of 20 properties and a 10 KB body through the property writer and
// the store procedures against plain inserts of the same rows, and reading the stored
// properties of 1,000 messages through the accessor and the object cache against one
// select of all their rows. The object cache keeps 512 objects by default: 1,000
// messages read in turn always miss it, so each read runs its statements; 400 messages
// are answered by the cache from the second pass on.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/PropertyAccessor.h"
#include "dbserver/props/StoreProps.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IStatement.h"

namespace {

using namespace vesk::testing;

constexpr int kNumbers = 10;
constexpr int kTexts = 5;
constexpr int kBinaries = 5;
constexpr ULONG kBodyTag = PROP_TAG(PT_UNICODE, 0x1000);

// Members are initialized in the order they are declared, so the process state and the pools stand
// before the constructor's body asks for a connection, and the process state is the last to be
// destroyed. The store is committed, so the transactions of the timed loops find it.
struct Store {
  Store() {
    DbTransaction setUp(connection());
    storeVersion = createStoreAndFolder(setUp);
    setUp.commit();
  }
  boost::shared_ptr<DbConnection> connection() { return profile.pool(true)->getDbConnection("SYNCHRONIZATOR"); }

  ProcessStateGuard processState;
  // Errors and warnings only, as a program logs by default: the diagnostic lines of every
  // statement and cache change are not part of the road being timed.
  ProfilePools profile{{logSeverity::warning}};
  std::int64_t storeVersion = 0;
};

// The 20 properties and the body of one message.
struct MessageValues {
  // The values point into body, text and bytes, so those must not be changed or resized
  // afterwards. A copy of this object would still point into the original's buffers.
  MessageValues() : body(5 * 1024, u'b'), text(40, u't'), bytes(16, '\x5A') {
    for (int i = 0; i < kNumbers; ++i) {
      // The ids run from 0x6000, 0x6100 and 0x6200 for the three kinds and do not overlap, so the
      // 20 values stay 20 properties and none replaces another.
      SPropValue value{PROP_TAG(PT_LONG, 0x6000 + i), 0, {}};
      value.Value.l = i * 1000;
      values.push_back(value);
    }
    for (int i = 0; i < kTexts; ++i) {
      SPropValue value{PROP_TAG(PT_UNICODE, 0x6100 + i), 0, {}};
      value.Value.lpszW = text.data();
      values.push_back(value);
    }
    for (int i = 0; i < kBinaries; ++i) {
      SPropValue value{PROP_TAG(PT_BINARY, 0x6200 + i), 0, {}};
      value.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
      values.push_back(value);
    }
    SPropValue value{kBodyTag, 0, {}};
    value.Value.lpszW = body.data();
    values.push_back(value);
  }
  std::u16string body;  // 10 KB of UTF-16
  std::u16string text;
  std::string bytes;
  std::vector<SPropValue> values;
};

// Creating the message is inside the timed loop here and in the floor, so the difference between
// the two is the cost of writing the properties.
void BM_SaveThroughWriter(benchmark::State& state) {
  Store store;
  MessageValues message;
  for (auto _ : state) {
    DbTransaction transaction(store.connection());
    const std::int64_t version = createMessage(transaction, Guid::create());
    StoreProps writer(version, &transaction, store.profile.logger, nullptr);
    for (const SPropValue& value : message.values) benchmark::DoNotOptimize(writer.storeProp(&value, 2));
    // Rolling back keeps the messages from piling up, so later iterations do not work on a larger
    // table than the first.
    transaction.rollback();
  }
}
BENCHMARK(BM_SaveThroughWriter)->Unit(benchmark::kMillisecond);

void BM_SaveFloorInserts(benchmark::State& state) {
  Store store;
  MessageValues message;
  // The texts are converted before the loop, so the floor pays for SQL alone, while the writer's
  // time includes its own conversion.
  const std::string text = utf::utf16ToUtf8(message.text);
  const std::string body = utf::utf16ToUtf8(message.body);
  for (auto _ : state) {
    DbTransaction transaction(store.connection());
    const std::int64_t version = createMessage(transaction, Guid::create());
    // The types in the SQL are the property types as decimal numbers: 3 is PT_LONG, and below 31
    // is PT_UNICODE and 258 is PT_BINARY. The statement is prepared once and run for all ten
    // numbers.
    auto numbers = transaction.prepare(
        "insert into property (object_version, prop_id, prop_type, mv_index, \"NUMBER\") values (?, ?, 3, 0, ?)");
    for (int i = 0; i < kNumbers; ++i)
      sqlClientUtils::bindAndExecute(numbers, version, std::int16_t(0x6000 + i), std::int64_t{i * 1000});
    auto texts = transaction.prepare(
        "insert into property (object_version, prop_id, prop_type, mv_index, \"STRING\") values (?, ?, 31, 0, ?)");
    for (int i = 0; i < kTexts; ++i) sqlClientUtils::bindAndExecute(texts, version, std::int16_t(0x6100 + i), text);
    auto binaries = transaction.prepare(
        "insert into property (object_version, prop_id, prop_type, mv_index, \"BINARY\") values (?, ?, 258, 0, ?)");
    for (int i = 0; i < kBinaries; ++i)
      sqlClientUtils::bindAndExecute(
          binaries, version, std::int16_t(0x6200 + i),
          sqlClientUtils::ByteBuffer{message.bytes.data(), static_cast<std::int32_t>(message.bytes.size())});
    // Repeats the row that the writer leaves for a long text: id 4096 is 0x1000, the body's, with
    // a prefix in the short column and the whole text in a blob.
    auto longText = transaction.prepare(
        "insert into property (object_version, prop_id, prop_type, mv_index, \"STRING\", long_string) "
        "values (?, 4096, 31, 0, ?, ?)");
    longText->Set(1, version);
    // The body is ASCII, so its 5120 units are 5120 bytes in UTF-8 and a cut after 255 bytes
    // cannot split a character.
    longText->Set(2, body.substr(0, 255));
    longText->Set(3, saveBlob(transaction, body));
    longText->Execute();
    transaction.rollback();
  }
}
BENCHMARK(BM_SaveFloorInserts)->Unit(benchmark::kMillisecond);

constexpr int kPropsPerMessage = 5;

// Messages with five numbers each, committed.
struct ReadStore : Store {
  // The base has already committed the store when this runs. All messages go into one transaction,
  // and its commit at the end makes them visible to the transactions that read them.
  explicit ReadStore(int messages) {
    DbTransaction transaction(connection());
    for (int m = 0; m < messages; ++m) {
      const Guid id = Guid::create();
      const std::int64_t version = createMessage(transaction, id);
      saveNewMessage(transaction, version);
      // The numbers differ between messages and properties: property 3 of message 7 holds 73.
      for (int p = 0; p < kPropsPerMessage; ++p) writeNumber(transaction, version, 0x6000 + p, PT_LONG, m * 10 + p);
      versions.push_back(version);
      ids.push_back(id);
    }
    transaction.commit();
  }
  // Parallel to ids: index m is the same message in both, and the accessor needs the two together.
  std::vector<std::int64_t> versions;
  std::vector<Guid> ids;
};

void BM_ReadThroughAccessor(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  ReadStore store(messages);
  std::vector<ULONG> tags;
  for (int p = 0; p < kPropsPerMessage; ++p) tags.push_back(PROP_TAG(PT_LONG, 0x6000 + p));
  const MapiAllocFunctions& memory = MapiAlloc::taskMemoryFunctions();
  for (auto _ : state) {
    DbTransaction transaction(store.connection());
    // The accessor is made anew for each pass, so what is reused from one pass to the next is the
    // object cache and not state of the accessor.
    PropertyAccessor accessor(store.profile.logger, nullptr);
    for (int m = 0; m < messages; ++m) {
      void* parent = nullptr;
      // The five values share one buffer, which is also handed over as the parent, so a single
      // free at the end of the round releases it. Allocating and freeing are part of the time
      // measured.
      memory.allocateBuffer(sizeof(SPropValue) * kPropsPerMessage, &parent);
      auto* values = static_cast<SPropValue*>(parent);
      // The buffer comes uninitialized, so each slot is given a defined empty value before the
      // accessor sees it.
      for (int p = 0; p < kPropsPerMessage; ++p) values[p] = SPropValue{PR_NULL, 0, {}};
      ObjectReadInfo object;
      object.object = {store.ids[m], store.versions[m], 1};
      object.objectType = 2;
      benchmark::DoNotOptimize(
          accessor.getObjectProps({}, object, kPropsPerMessage, tags.data(), values, parent, transaction, false));
      memory.freeBuffer(parent);
    }
    transaction.commit();
  }
}
BENCHMARK(BM_ReadThroughAccessor)->Arg(1000)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_ReadFloorSelect(benchmark::State& state) {
  ReadStore store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DbTransaction transaction(store.connection());
    // One range over the versions replaces a read per message. It counts on the first version
    // being the lowest and the last the highest, as messages are created in turn.
    auto select = transaction.prepare(
        "select object_version, prop_id, prop_type, mv_index, \"NUMBER\", flags from property "
        "where object_version between ? and ? order by object_version, prop_id, mv_index");
    sqlClientUtils::bindAndExecute(select, store.versions.front(), store.versions.back());
    std::int64_t sum = 0;
    while (select->Fetch()) {
      std::int64_t number = 0;
      select->Get("NUMBER", &number);
      // Folding the numbers together and handing over the result keeps the compiler from dropping
      // the reads.
      sum ^= number;
    }
    benchmark::DoNotOptimize(sum);
    transaction.commit();
  }
}
// The same message counts as for the accessor, so the results can be compared pair by pair.
BENCHMARK(BM_ReadFloorSelect)->Arg(1000)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
