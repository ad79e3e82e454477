// The client layer's cost over the bare C API of the same engine, on 100,000 rows of
// (BIGINT, VARCHAR(100), 200-byte BLOB): inserts with one prepared statement in one
// transaction, reads with and without the blob column, and point lookups by key.
//
// The bare path is the floor: its own attachment and transactions, its own buffers (the
// name as SQL_TEXT pointing at the caller's bytes, one blob create/put/close per row,
// blobs read into a stack buffer up to their length), none of the layer's objects. Run both paths
// alternating, five times each, and compare the medians:
//
//   sqlclient_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <ibase.h>
#include <unistd.h>
#include <boost/format.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "sqlclient/SqlClient.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/GDS.h"

namespace {

using namespace sqlclient_internals;

// Compares the two paths in four pairs of benchmarks: inserts, reads with blobs, reads without
// them, and key lookups. They share one Engine, built on first use outside the timed loops, which
// holds a separate attachment for each path to the same database file. Inserts go to a scratch
// table of their own path, recreated while the clock is paused. Reads and lookups use table S,
// filled once and left unchanged afterwards. Transaction start, prepare and commit are inside the
// timing on both sides.
constexpr int kRows = 100000;
constexpr int kLookups = 20000;
const std::string kName(60, 'n');
const std::string kBody(200, 'b');
// The table name goes in as text because SQL parameters can stand for values but not for names;
// the question marks stay for binding.
constexpr const char* kInsert = "INSERT INTO %s (ID, NAME, BODY) VALUES (?, ?, ?)";
constexpr const char* kReadAll = "SELECT ID, NAME, BODY FROM S";
constexpr const char* kReadNoBlobs = "SELECT ID, NAME FROM S";
constexpr const char* kLookup = "SELECT NAME FROM S WHERE ID = ?";

// The format must hold exactly one placeholder, as boost::format throws when the number of
// arguments differs.
std::string withTable(const char* format, const char* table) { return boost::str(boost::format(format) % table); }

// Turning a failed status into an exception keeps a failed call from being timed as if it had done
// its work.
void check(const EngineStatus& status) {
  if (status.Failed()) throw std::runtime_error(status.Text());
}

// A VARCHAR(100) of the UTF8 database: up to four bytes a character.
struct Varying {
  // This is the engine's layout for SQL_VARYING: a two-byte length, then the bytes with no
  // terminating zero.
  short length;
  // 100 characters * 4 bytes = 400, the most the engine may deliver for the column.
  char text[400];
};

// A descriptor of n entries on the stack of the caller.
template <int N>
struct Descriptor {
  alignas(XSQLDA) char block[XSQLDA_LENGTH(N)] = {};
  // sqln is the number of entries reserved and sqld the number in use. For input both are N; for
  // output, prepare replaces sqld with the number of columns it found. The zeroed block leaves the
  // remaining fields at 0 or null.
  Descriptor() {
    get()->version = SQLDA_VERSION1;
    get()->sqln = get()->sqld = N;
  }
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(block); }
  // Indexes count from 0 here, while the layer's Set and Get count from 1. There is no range
  // check, so i must be below N.
  XSQLVAR& operator[](int i) { return get()->sqlvar[i]; }
};

// The database file, the layer's attachment and the bare one, and the table S of
// kRows rows that the reads and lookups use.
struct Engine {
  std::filesystem::path dir;
  std::string file;
  SqlClient::IDatabasePtr database;
  // The bare path's own attachment; it must be zero when isc_attach_database is called, which then
  // fills it in.
  isc_db_handle bare = 0;

  Engine() {
    const auto root = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "firebird";
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    file = (dir / "bench.fdb").string();
    std::filesystem::create_directories(dir / "lock");
    ::setenv("FIREBIRD", root.c_str(), 1);
    ::setenv("FIREBIRD_LOCK", (dir / "lock").c_str(), 0);
    SqlClient::ClientLibSearchPaths(root.string());
    database =
        SqlClient::DatabaseFactory("", file, "QXVJ", "", "", "UTF8", "PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8");
    database->Create(3);
    database->Connect();

    // After the version byte, each item is a code, a length byte and that many characters. The 4
    // before each text must change with the text. User and character set match those given to the
    // layer's attachment.
    const char dpb[] = {
        isc_dpb_version1, isc_dpb_user_name, 4, 'Q', 'X', 'V', 'J', isc_dpb_lc_ctype, 4, 'U', 'T', 'F', '8'};
    EngineStatus status;
    // A file name length of 0 tells the engine that the name ends at its terminating zero.
    GDS::Call().isc_attach_database(status.Vector(), 0, file.c_str(), &bare, sizeof dpb, dpb);
    check(status);

    auto transaction = begin();
    auto statement = SqlClient::StatementFactory(database, transaction);
    // The primary key gives ID the index that the lookups measure; the scratch insert tables have
    // none, so their inserts carry no index upkeep.
    statement->ExecuteImmediate(
        "CREATE TABLE S (ID BIGINT NOT NULL PRIMARY KEY, NAME VARCHAR(100), BODY BLOB SUB_TYPE BINARY)");
    // New tables take effect at commit, so this comes before the INSERT on S is prepared. The
    // retaining form keeps the transaction usable for the load.
    transaction->CommitRetain();
    auto insert = SqlClient::StatementFactory(database, transaction, withTable(kInsert, "S"));
    // The ids run from 0 to 99,999, the same range that lookupKey yields, so each lookup finds a
    // row.
    for (std::int64_t id = 0; id < kRows; ++id) {
      insert->Set(1, id);
      insert->Set(2, kName);
      insert->Set(3, kBody);
      insert->Execute();
    }
    transaction->Commit();
  }
  ~Engine() {
    // Both attachments are closed before the folder with their database file is removed.
    EngineStatus status;
    GDS::Call().isc_detach_database(status.Vector(), &bare);
    database.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  SqlClient::ITransactionPtr begin() {
    auto transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    return transaction;
  }
  isc_tr_handle bareBegin() {
    // The same choices as begin() makes through the layer: write access, concurrency isolation and
    // waiting on locks. The two must stay alike for the timings to compare.
    static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency, isc_tpb_wait};
    // Mirrors the entry isc_start_multiple reads for each database: handle address, parameter
    // length, parameter block. The order and types of the fields are therefore fixed by the API.
    struct {
      isc_db_handle* database;
      int length;
      const char* block;
    } teb{&bare, sizeof tpb, tpb};
    isc_tr_handle transaction = 0;
    EngineStatus status;
    GDS::Call().isc_start_multiple(status.Vector(), &transaction, 1, &teb);
    check(status);
    return transaction;
  }
  // The handle is taken by reference because the engine sets it to zero when the commit succeeds.
  void bareCommit(isc_tr_handle& transaction) {
    EngineStatus status;
    GDS::Call().isc_commit_transaction(status.Vector(), &transaction);
    check(status);
  }
  // A fresh empty table through the attachment's own path (RL for the layer, RB bare).
  void recreate(const char* table, bool layer) {
    const std::string drop = std::string("DROP TABLE ") + table;
    const std::string create =
        std::string("CREATE TABLE ") + table + " (ID BIGINT NOT NULL, NAME VARCHAR(100), BODY BLOB SUB_TYPE BINARY)";
    if (layer) {
      auto transaction = begin();
      auto statement = SqlClient::StatementFactory(database, transaction);
      // The first drop of a table that does not exist yet throws; the retaining rollback then
      // leaves the transaction and statement ready for the create.
      try {
        statement->ExecuteImmediate(drop);
        transaction->CommitRetain();
      } catch (const SqlClient::SQLException&) {
        transaction->RollbackRetain();
      }
      statement->ExecuteImmediate(create);
      transaction->Commit();
      return;
    }
    const GDS& gds = GDS::Call();
    // Drop and create each run in a transaction of their own. Comparing addresses tells them
    // apart: a failed drop is expected on the first run and is rolled back, while a failed create
    // throws.
    for (const std::string* sql : {&drop, &create}) {
      isc_tr_handle transaction = bareBegin();
      EngineStatus status;
      gds.isc_dsql_execute_immediate(status.Vector(), &bare, &transaction, 0, sql->c_str(), 3, nullptr);
      if (status.Failed() && sql == &create) throw std::runtime_error(status.Text());
      // A second status keeps the rollback from overwriting the one that is being tested.
      EngineStatus ignored;
      if (status.Failed())
        gds.isc_rollback_transaction(ignored.Vector(), &transaction);
      else
        bareCommit(transaction);
    }
  }
  // With an output descriptor, prepare fills in the type and length of each column, and the caller
  // must still point the entries at buffers. An INSERT returns no columns and passes null. The
  // caller owns the statement and frees it with DSQL_drop.
  isc_stmt_handle barePrepare(isc_tr_handle& transaction, const std::string& sql, XSQLDA* output) {
    const GDS& gds = GDS::Call();
    EngineStatus status;
    isc_stmt_handle statement = 0;
    gds.isc_dsql_allocate_statement(status.Vector(), &bare, &statement);
    check(status);
    // The 0 means that the text is zero-terminated, and the 3 is the SQL dialect.
    gds.isc_dsql_prepare(status.Vector(), &transaction, &statement, 0, sql.c_str(), 3, output);
    check(status);
    return statement;
  }
};

Engine& engine() {
  static Engine instance;
  return instance;
}

void InsertLayer(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) {
    state.PauseTiming();
    e.recreate("RL", true);
    state.ResumeTiming();
    // Starting and preparing are timed too, but happen once for 100,000 rows and so weigh little
    // against the row loop.
    auto transaction = e.begin();
    auto insert = SqlClient::StatementFactory(e.database, transaction, withTable(kInsert, "RL"));
    for (std::int64_t id = 0; id < kRows; ++id) {
      insert->Set(1, id);
      insert->Set(2, kName);
      insert->Set(3, kBody);
      insert->Execute();
    }
    transaction->Commit();
  }
}

void InsertBare(benchmark::State& state) {
  Engine& e = engine();
  const GDS& gds = GDS::Call();
  for (auto _ : state) {
    state.PauseTiming();
    e.recreate("RB", false);
    state.ResumeTiming();
    isc_tr_handle transaction = e.bareBegin();
    EngineStatus status;
    ISC_INT64 id = 0;
    ISC_QUAD blobId{};
    short notNull = 0;
    Descriptor<3> input;
    input[0] = XSQLVAR{SQL_INT64 + 1, 0, 0, 8, reinterpret_cast<char*>(&id), &notNull, 0, {}, 0, {}, 0, {}, 0, {}};
    // SQL_TEXT takes its length from the descriptor, so the engine can read kName's 60 bytes where
    // they lie, without a copy into a Varying. The const_cast is needed because sqldata is not
    // const; an input parameter is just read.
    input[1] = XSQLVAR{SQL_TEXT + 1,
                       0,
                       0,
                       static_cast<short>(kName.size()),
                       const_cast<char*>(kName.data()),
                       &notNull,
                       0,
                       {},
                       0,
                       {},
                       0,
                       {},
                       0,
                       {}};
    input[2] = XSQLVAR{SQL_BLOB + 1, 0, 0, 8, reinterpret_cast<char*>(&blobId), &notNull, 0, {}, 0, {}, 0, {}, 0, {}};
    isc_stmt_handle insert = e.barePrepare(transaction, withTable(kInsert, "RB"), nullptr);
    // id and blobId are the bound buffers, so advancing the counter and creating the blob set two
    // of the parameters for the execute below.
    for (id = 0; id < kRows; ++id) {
      isc_blob_handle blob = 0;
      gds.isc_create_blob2(status.Vector(), &e.bare, &transaction, &blob, &blobId, 0, nullptr);
      check(status);
      gds.isc_put_segment(status.Vector(), &blob, static_cast<unsigned short>(kBody.size()), kBody.data());
      check(status);
      gds.isc_close_blob(status.Vector(), &blob);
      check(status);
      gds.isc_dsql_execute(status.Vector(), &transaction, &insert, SQLDA_VERSION1, input.get());
      check(status);
    }
    gds.isc_dsql_free_statement(status.Vector(), &insert, DSQL_drop);
    e.bareCommit(transaction);
  }
}

void ReadLayer(benchmark::State& state, bool blobs) {
  Engine& e = engine();
  for (auto _ : state) {
    auto transaction = e.begin();
    auto select = SqlClient::StatementFactory(e.database, transaction, blobs ? kReadAll : kReadNoBlobs);
    select->Execute();
    std::int64_t id = 0, sum = 0;
    std::string name, body;
    while (select->Fetch()) {
      select->Get(1, id);
      select->Get(2, name);
      if (blobs) select->Get(3, body);
      // Without blobs body stays empty and a row adds its id plus 60; with them it adds its id
      // plus 260.
      sum += id + static_cast<std::int64_t>(name.size() + body.size());
    }
    benchmark::DoNotOptimize(sum);
    transaction->Commit();
  }
}

void ReadBare(benchmark::State& state, bool blobs) {
  Engine& e = engine();
  const GDS& gds = GDS::Call();
  for (auto _ : state) {
    isc_tr_handle transaction = e.bareBegin();
    EngineStatus status;
    Descriptor<3> output;
    // Reserving two entries matches the two columns of the query without blobs. The third entry
    // still exists in the block, so setting its pointers below is harmless.
    output.get()->sqln = blobs ? 3 : 2;
    isc_stmt_handle select = e.barePrepare(transaction, blobs ? kReadAll : kReadNoBlobs, output.get());
    ISC_INT64 id = 0;
    Varying name{};
    ISC_QUAD blobId{};
    short indicators[3] = {};
    // The buffers are attached after prepare, which has already described the columns, and before
    // the first fetch, which writes through these pointers.
    output[0].sqldata = reinterpret_cast<char*>(&id);
    output[1].sqldata = reinterpret_cast<char*>(&name);
    output[2].sqldata = reinterpret_cast<char*>(&blobId);
    for (int i = 0; i < 3; ++i) output[i].sqlind = &indicators[i];
    gds.isc_dsql_execute(status.Vector(), &transaction, &select, SQLDA_VERSION1, nullptr);
    check(status);
    std::int64_t sum = 0;
    // Each segment overwrites the one before, as just the byte count enters the sum.
    char body[32767];
    while (gds.isc_dsql_fetch(status.Vector(), &select, SQLDA_VERSION1, output.get()) == 0) {
      std::size_t total = 0;
      if (blobs) {
        isc_blob_handle blob = 0;
        gds.isc_open_blob2(status.Vector(), &e.bare, &transaction, &blob, &blobId, 0, nullptr);
        check(status);
        // Read to the blob's length, as the layer does: no read that only finds the end.
        const char item = isc_info_blob_total_length;
        char answer[16] = {};
        gds.isc_blob_info(status.Vector(), &blob, 1, &item, sizeof answer, answer);
        check(status);
        // The answer is the item code, a two-byte length of the value, then the value, least
        // significant byte first. For a 200-byte blob with a 4-byte value, the inner call reads 4
        // at offset 1 and the outer one reads 200 at offset 3.
        const auto length =
            static_cast<std::size_t>(gds.isc_vax_integer(answer + 3, gds.isc_vax_integer(answer + 1, 2)));
        unsigned short read = 0;
        // A 200-byte blob written as one segment takes one read: total reaches 200 and the first
        // condition ends the loop before another call.
        while (total < length &&
               gds.isc_get_segment(status.Vector(), &blob, &read, sizeof body, body) != isc_segstr_eof)
          total += read;
        gds.isc_close_blob(status.Vector(), &blob);
      }
      sum += id + name.length + static_cast<std::int64_t>(total);
    }
    gds.isc_dsql_free_statement(status.Vector(), &select, DSQL_drop);
    benchmark::DoNotOptimize(sum);
    e.bareCommit(transaction);
  }
}

// BENCHMARK registers functions that take just the state, so these wrappers fix the blobs
// argument.
void ReadWithBlobsLayer(benchmark::State& state) { ReadLayer(state, true); }
void ReadWithBlobsBare(benchmark::State& state) { ReadBare(state, true); }
void ReadWithoutBlobsLayer(benchmark::State& state) { ReadLayer(state, false); }
void ReadWithoutBlobsBare(benchmark::State& state) { ReadBare(state, false); }

// The keys looked up: spread over the table in a fixed order.
std::int64_t lookupKey(int i) { return (static_cast<std::int64_t>(i) * 7919) % kRows; }

void LookupLayer(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) {
    auto transaction = e.begin();
    auto lookup = SqlClient::StatementFactory(e.database, transaction, kLookup);
    std::int64_t sum = 0;
    std::string name;
    for (int i = 0; i < kLookups; ++i) {
      // The statement is prepared once; each turn binds a new key and opens a new result set. ID
      // is the primary key, so one fetch gets the single row.
      lookup->Set(1, lookupKey(i));
      lookup->Execute();
      if (lookup->Fetch()) lookup->Get(1, name);
      sum += static_cast<std::int64_t>(name.size());
    }
    benchmark::DoNotOptimize(sum);
    transaction->Commit();
  }
}

void LookupBare(benchmark::State& state) {
  Engine& e = engine();
  const GDS& gds = GDS::Call();
  for (auto _ : state) {
    isc_tr_handle transaction = e.bareBegin();
    EngineStatus status;
    Descriptor<1> output;
    isc_stmt_handle lookup = e.barePrepare(transaction, kLookup, output.get());
    Varying name{};
    short indicator = 0;
    output[0].sqldata = reinterpret_cast<char*>(&name);
    output[0].sqlind = &indicator;
    ISC_INT64 key = 0;
    short notNull = 0;
    Descriptor<1> input;
    // Bound by address, so assigning key before each execute is enough to change the parameter.
    input[0] = XSQLVAR{SQL_INT64 + 1, 0, 0, 8, reinterpret_cast<char*>(&key), &notNull, 0, {}, 0, {}, 0, {}, 0, {}};
    std::int64_t sum = 0;
    for (int i = 0; i < kLookups; ++i) {
      key = lookupKey(i);
      gds.isc_dsql_execute(status.Vector(), &transaction, &lookup, SQLDA_VERSION1, input.get());
      check(status);
      if (gds.isc_dsql_fetch(status.Vector(), &lookup, SQLDA_VERSION1, output.get()) == 0) sum += name.length;
      // DSQL_close ends the cursor but keeps the statement prepared. With the cursor left open,
      // the next execute of the same statement would fail.
      gds.isc_dsql_free_statement(status.Vector(), &lookup, DSQL_close);
      check(status);
    }
    gds.isc_dsql_free_statement(status.Vector(), &lookup, DSQL_drop);
    // With each key found, the sum is 20,000 * 60 = 1,200,000.
    benchmark::DoNotOptimize(sum);
    e.bareCommit(transaction);
  }
}

// Iteration counts are fixed and equal within each pair. Inserts run once per repetition, reads
// and lookups three times.
BENCHMARK(InsertBare)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(InsertLayer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ReadWithBlobsBare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadWithBlobsLayer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadWithoutBlobsBare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadWithoutBlobsLayer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LookupBare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LookupLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
