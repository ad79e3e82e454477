// Creating and saving 1,000 and 10,000 messages of 20 properties each (short and long strings,
// numbers, a binary and a time) through the MAPI objects of a client connection,
// against the same rows written by hand with the store procedures on the same engine
// and store: the cost of the message object's road (thread hops, registry, property
// object, save steps, events and indexing) over the database's own work.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/server/testing/ServedStore.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/BenchSize.h"
#include "sqlclient/IBlob.h"

namespace {

using namespace vesk::testing;

// The saves of one run: 1,000 (three runs) and 10,000 (one run).
const int kSmall = benchSize(1000, 20);
const int kLarge = benchSize(10000, 40);

// The property values of every message: short and long texts, numbers, a binary, a time.
struct MessageValues {
  // Fills twenty values in two passes: the texts and the binary are stored first, then the
  // SPropValue entries are made that point into them. The entries own nothing, so a copied
  // MessageValues would still point into the buffers of the one it was copied from.
  MessageValues() {
    const std::pair<ULONG, std::size_t> texts[] = {
        {0x0070001F, 24}, {0x0042001F, 16}, {0x0C1A001F, 16},   {0x0065001F, 32},   {0x6601001F, 8},   {0x6602001F, 40},
        {0x660C001F, 12}, {0x660D001F, 20}, {0x6603001F, 2000}, {0x6604001F, 4000}, {0x6605001F, 8000}};
    for (const auto& [tag, length] : texts) {
      std::u16string text;
      // The alphabet repeats, so index 26 is 'a' again. The characters are plain ASCII, so a text
      // of 2000 characters is also 2000 bytes in UTF-8, which decides the road it takes in the
      // benchmark by hand.
      for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
      strings.push_back({tag, text});
    }
    for (const auto& [tag, number] : std::initializer_list<std::pair<ULONG, LONG>>{
             {0x00170003, 1}, {0x00360003, 0}, {0x66060003, 42}, {0x66070003, 7}, {0x660A0003, 123456}}) {
      SPropValue value{};
      value.ulPropTag = tag;
      value.Value.l = number;
      numbers.push_back(value);
    }
    binary.assign(64, '\x5A');
    // Eleven texts, five numbers and the four values added singly below make 20.
    values.reserve(20);
    // This needs a loop of its own, after strings has its final size. A later push_back could move
    // the strings, and a short one such as the 8-character text may keep its characters inside the
    // object, so its pointer would go stale.
    for (auto& [tag, text] : strings) {
      SPropValue value{};
      value.ulPropTag = tag;
      value.Value.lpszW = reinterpret_cast<LPWSTR>(text.data());
      values.push_back(value);
    }
    values.insert(values.end(), numbers.begin(), numbers.end());
    SPropValue large{};
    large.ulPropTag = 0x66080014;
    large.Value.li.QuadPart = 0x123456789ll;
    values.push_back(large);
    SPropValue flag{};
    flag.ulPropTag = 0x6609000B;
    flag.Value.b = 1;
    values.push_back(flag);
    SPropValue bytes{};
    bytes.ulPropTag = 0x660B0102;
    bytes.Value.bin.cb = static_cast<ULONG>(binary.size());
    bytes.Value.bin.lpb = reinterpret_cast<LPBYTE>(binary.data());
    values.push_back(bytes);
    SPropValue time{};
    time.ulPropTag = 0x00390040;
    // A FILETIME takes the low half first, so this is 0x01D9000012345678 as one number, the same
    // value the benchmark by hand writes.
    time.Value.ft = {0x12345678, 0x01D90000};
    values.push_back(time);
  }

  std::vector<std::pair<ULONG, std::u16string>> strings;
  std::vector<SPropValue> numbers;
  std::string binary;
  std::vector<SPropValue> values;
};

// A profile served by the application server with a store and a folder.
struct MessageStore {
  MessageStore() {
    // The members are initialised in the order of their declaration, so the served store and the
    // folder id exist before this body uses them.
    served.createFolder(folderId, "Bench");
    folder = served.openFolder(folderId);
  }

  ServedStore served{"messages"};
  Guid folderId = Guid::create();
  ComPtr<IDbFolder> folder;
  MessageValues values;
};

MessageStore& messageStore() {
  // Built on the first call and shared by the benchmarks, so messages of earlier runs stay in the
  // folder while later ones are timed. Both benchmarks call this before their timed loop, which
  // keeps the set-up out of the figures.
  static MessageStore instance;
  return instance;
}

void BM_MessagesThroughTheObjects(benchmark::State& state) {
  MessageStore& s = messageStore();
  // The array borrows the shared values without copying them, so one array serves the saves of the
  // whole run.
  _SPropValueArray array{static_cast<ULONG>(s.values.values.size()), s.values.values.data()};
  const auto messages = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < messages; ++i) {
      if (!ServedStore::saveMessage(*s.folder, array)) {
        // SkipWithError does not leave the loop by itself, so the return must follow it.
        state.SkipWithError("a message could not be made");
        return;
      }
    }
  }
  state.counters["messages"] = messages;
}
// Real time is measured because work done on other threads would be missing from the processor
// time of the benchmark's own thread. The fixed iteration count keeps the number of stored
// messages known: three times kSmall here.
BENCHMARK(BM_MessagesThroughTheObjects)->Arg(kSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MessagesThroughTheObjects)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same rows by hand: the shadow message, one procedure call per property (long
// texts with their blobs), the save and the change key, one transaction per message.
void BM_MessagesByHandWithTheStoreProcedures(benchmark::State& state) {
  MessageStore& s = messageStore();
  const auto messages = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < messages; ++i) {
      DbTransaction transaction(s.served.group->getDbConnection(s.served.storeId, false, true));
      std::int64_t version = 0;
      // The version returned here is the key under which the calls below attach the properties to
      // this message.
      sqlClientUtils::getNotNull(
          transaction.execProc("create_shadow_message", Guid::create(), s.folderId, std::string("me")),
          "new_object_version", version, E_FAIL);
      for (const auto& [tag, text] : s.values.strings) {
        // PROP_ID takes the upper half of the tag: 0x6601001F gives 0x6601, and the lower half
        // 0x1F is passed apart as the type. The ids used here are below 0x8000, so they fit a
        // signed 16-bit number.
        const auto id = static_cast<std::int16_t>(PROP_ID(tag));
        const std::string utf8(utf::utf16ToUtf8(text.c_str()));
        // Up to 255 bytes a text goes in whole: the one of 40 does, while those of 2000, 4000 and
        // 8000 take the blob road below.
        if (utf8.size() <= 255) {
          transaction.executeProcedure("create_string_property", version, id, std::int16_t{0x1F}, std::int32_t{0},
                                       utf8);
          continue;
        }
        auto statement = transaction.prepare("execute procedure create_long_string_property(?,?,?,?,?,?)");
        // Parameters count from 1 and setParam returns the next position, so these five calls fill
        // 1 to 5 and leave 6 for the blob.
        std::uint32_t position = 1;
        position = sqlClientUtils::setParam(statement, position, version);
        position = sqlClientUtils::setParam(statement, position, id);
        position = sqlClientUtils::setParam(statement, position, std::int16_t{0x1F});
        position = sqlClientUtils::setParam(statement, position, std::int32_t{0});
        // The row holds the first 255 bytes beside the blob, which holds the full text. Cutting at
        // a byte is harmless here because the texts are ASCII.
        sqlClientUtils::setParam(statement, position, utf8.substr(0, 255));
        // The blob is made in the transaction of the statement that stores it, and is filled
        // before it is bound.
        auto blob = SqlClient::BlobFactory(transaction.getConnection()->getAttachment(), transaction.getTransaction());
        blob->Save(utf8);
        statement->Set(6, blob);
        statement->Execute();
      }
      for (const SPropValue& value : s.values.numbers) {
        transaction.executeProcedure("create_numeric_property", version,
                                     static_cast<std::int16_t>(PROP_ID(value.ulPropTag)), std::int16_t{3},
                                     std::int32_t{0}, static_cast<std::int64_t>(value.Value.l));
      }
      // The remaining tags are split by hand: 0x66080014 becomes id 0x6608 and type 0x14. The flag
      // and the time go through the same numeric procedure, widened to 64 bits.
      transaction.executeProcedure("create_numeric_property", version, std::int16_t{0x6608}, std::int16_t{0x14},
                                   std::int32_t{0}, std::int64_t{0x123456789ll});
      transaction.executeProcedure("create_numeric_property", version, std::int16_t{0x6609}, std::int16_t{0xB},
                                   std::int32_t{0}, std::int64_t{1});
      transaction.executeProcedure(
          "create_binary_property", version, std::int16_t{0x660B}, std::int16_t{0x102}, std::int32_t{0},
          sqlClientUtils::ByteBuffer{s.values.binary.data(), static_cast<std::int32_t>(s.values.binary.size())});
      transaction.executeProcedure("create_numeric_property", version, std::int16_t{0x0039}, std::int16_t{0x40},
                                   std::int32_t{0}, std::int64_t{0x01D9000012345678ll});
      // The save comes after the properties and before the change key, and the commit closes the
      // three as one unit for this message.
      transaction.execProc("save_new_message", version, s.folderId);
      transaction.dbProc_update_change_key(version);
      transaction.commit();
    }
  }
  state.counters["messages"] = messages;
}
// The same sizes, clock and iteration counts as for the message objects, so the two results can be
// set side by side.
BENCHMARK(BM_MessagesByHandWithTheStoreProcedures)
    ->Arg(kSmall)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_MessagesByHandWithTheStoreProcedures)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
