// Insert 100,000 rows of (BIGINT, VARCHAR(100), short BLOB) in one transaction with one
// prepared statement and read them back, through the client layer and through the bare
// C API on the same engine, so that the layer's cost over the API shows.

#include <benchmark/benchmark.h>
#include <ibase.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "sqlclient/SqlClient.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace {

using namespace sqlclient_internals;

// Times the same load and read-back twice, once through the statement objects and once through
// direct engine calls, on one database file in a temporary folder. The first call of engine()
// builds that database, before the timed loop starts. In each iteration the table is dropped and
// created again with the clock paused; starting the transaction, preparing, inserting, reading and
// committing are then timed together. The bare run borrows the attachment and transaction handles
// of the layer's objects, so those objects must outlive its raw calls.
constexpr int kRows = 100000;
const std::string kName(60, 'n');
const std::string kBody(200, 'b');

struct Engine {
  std::filesystem::path dir;
  SqlClient::IDatabasePtr database;

  // The engine's files are expected in a "firebird" folder beside the executable, wherever the
  // program is started from.
  Engine() {
    const auto root = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "firebird";
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    // mkdtemp writes the folder's final name over the X's in the string's own buffer, so pattern
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    std::filesystem::create_directories(dir / "lock");
    ::setenv("FIREBIRD", root.c_str(), 1);
    ::setenv("FIREBIRD_LOCK", (dir / "lock").c_str(), 0);
    // The environment variables are set before the first engine call because the engine reads them
    // as it starts. The lock folder is set without overwriting, so a value given from outside
    // wins.
    SqlClient::ClientLibSearchPaths(root.string());
    database = SqlClient::DatabaseFactory("", (dir / "bench.fdb").string(), "QXVJ", "", "", "UTF8",
                                          "PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8");
    database->Create(3);
    database->Connect();
  }
  ~Engine() {
    // The attachment is released before the folder goes, since the database file lies in it. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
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
  // A fresh empty table R.
  void recreate() {
    // The drop fails on the first run, when no R exists yet. The retaining commit or rollback ends
    // that work but leaves the transaction started, so the same statement can go on to create the
    // table.
    auto transaction = begin();
    auto statement = SqlClient::StatementFactory(database, transaction);
    try {
      statement->ExecuteImmediate("DROP TABLE R");
      transaction->CommitRetain();
    } catch (const SqlClient::SQLException&) {
      transaction->RollbackRetain();
    }
    statement->ExecuteImmediate("CREATE TABLE R (ID BIGINT NOT NULL, NAME VARCHAR(100), BODY BLOB SUB_TYPE BINARY)");
    transaction->Commit();
  }
};

Engine& engine() {
  static Engine instance;
  return instance;
}

void ThroughTheLayer(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) {
    state.PauseTiming();
    e.recreate();
    state.ResumeTiming();
    // The rows are read back before the commit, which works because a transaction sees its own
    // inserts.
    auto transaction = e.begin();
    auto insert =
        SqlClient::StatementFactory(e.database, transaction, "INSERT INTO R (ID, NAME, BODY) VALUES (?, ?, ?)");
    for (std::int64_t id = 0; id < kRows; ++id) {
      insert->Set(1, id);
      insert->Set(2, kName);
      insert->Set(3, kBody);
      insert->Execute();
    }
    auto select = SqlClient::StatementFactory(e.database, transaction, "SELECT ID, NAME, BODY FROM R");
    select->Execute();
    std::int64_t id = 0, sum = 0;
    std::string name, body;
    while (select->Fetch()) {
      select->Get(1, id);
      select->Get(2, name);
      select->Get(3, body);
      // Using each value keeps the reads from being optimized away. A full pass gives
      // 4,999,950,000 for the ids plus 100,000 * 260 for the texts, 5,025,950,000, which needs 64
      // bits.
      sum += id + static_cast<std::int64_t>(name.size() + body.size());
    }
    benchmark::DoNotOptimize(sum);
    transaction->Commit();
  }
}

// The same work straight through the engine's C API.
void ThroughTheBareApi(benchmark::State& state) {
  Engine& e = engine();
  const GDS& gds = GDS::Call();
  auto check = [](const EngineStatus& status) {
    if (status.Failed()) throw std::runtime_error(status.Text());
  };
  for (auto _ : state) {
    state.PauseTiming();
    e.recreate();
    state.ResumeTiming();
    auto transaction = e.begin();
    // The public interfaces give no access to raw handles, hence the casts to the implementation
    // classes.
    auto db = boost::dynamic_pointer_cast<DatabaseImpl>(e.database);
    auto tr = boost::dynamic_pointer_cast<TransactionImpl>(transaction);
    FB_API_HANDLE* dbHandle = db->GetLockedHandle().Address();
    FB_API_HANDLE* trHandle = tr->GetLockedHandle().Address();
    EngineStatus status;

    struct Varying {
      short length;
      char text[100];
    };
    // XSQLDA ends in a variable number of column entries, so a block sized for three is reserved
    // as bytes and aligned for the structure.
    alignas(XSQLDA) char inputBlock[XSQLDA_LENGTH(3)] = {};
    auto* input = reinterpret_cast<XSQLDA*>(inputBlock);
    input->version = SQLDA_VERSION1;
    input->sqln = input->sqld = 3;
    ISC_INT64 id = 0;
    Varying name{static_cast<short>(kName.size()), {}};
    std::memcpy(name.text, kName.data(), kName.size());
    ISC_QUAD blobId{};
    short notNull = 0;
    // The + 1 on a type marks it nullable and makes the engine read the indicator; the shared
    // indicator of 0 says that a value is present. The entries point at id, name and blobId, so
    // changing those variables changes the next execute's parameters.
    input->sqlvar[0] =
        XSQLVAR{SQL_INT64 + 1, 0, 0, 8, reinterpret_cast<char*>(&id), &notNull, 0, {}, 0, {}, 0, {}, 0, {}};
    input->sqlvar[1] =
        XSQLVAR{SQL_VARYING + 1, 0, 0, 100, reinterpret_cast<char*>(&name), &notNull, 0, {}, 0, {}, 0, {}, 0, {}};
    input->sqlvar[2] =
        XSQLVAR{SQL_BLOB + 1, 0, 0, 8, reinterpret_cast<char*>(&blobId), &notNull, 0, {}, 0, {}, 0, {}, 0, {}};

    isc_stmt_handle insert = 0;
    gds.isc_dsql_allocate_statement(status.Vector(), dbHandle, &insert);
    check(status);
    gds.isc_dsql_prepare(status.Vector(), trHandle, &insert, 0, "INSERT INTO R (ID, NAME, BODY) VALUES (?, ?, ?)", 3,
                         nullptr);
    check(status);
    // The loop counter is itself the bound ID parameter. Each blob is created, filled and closed
    // before the execute that stores its id in the row.
    for (id = 0; id < kRows; ++id) {
      isc_blob_handle blob = 0;
      gds.isc_create_blob2(status.Vector(), dbHandle, trHandle, &blob, &blobId, 0, nullptr);
      check(status);
      gds.isc_put_segment(status.Vector(), &blob, static_cast<unsigned short>(kBody.size()), kBody.data());
      check(status);
      gds.isc_close_blob(status.Vector(), &blob);
      check(status);
      gds.isc_dsql_execute(status.Vector(), trHandle, &insert, SQLDA_VERSION1, input);
      check(status);
    }
    gds.isc_dsql_free_statement(status.Vector(), &insert, DSQL_drop);

    alignas(XSQLDA) char outputBlock[XSQLDA_LENGTH(3)] = {};
    auto* output = reinterpret_cast<XSQLDA*>(outputBlock);
    output->version = SQLDA_VERSION1;
    output->sqln = 3;
    isc_stmt_handle select = 0;
    gds.isc_dsql_allocate_statement(status.Vector(), dbHandle, &select);
    // Prepare describes the three columns in output; the caller then supplies the buffers and
    // indicators.
    gds.isc_dsql_prepare(status.Vector(), trHandle, &select, 0, "SELECT ID, NAME, BODY FROM R", 3, output);
    check(status);
    short indicators[3] = {};
    Varying readName{};
    output->sqlvar[0].sqldata = reinterpret_cast<char*>(&id);
    output->sqlvar[1].sqldata = reinterpret_cast<char*>(&readName);
    output->sqlvar[2].sqldata = reinterpret_cast<char*>(&blobId);
    for (int i = 0; i < 3; ++i) output->sqlvar[i].sqlind = &indicators[i];
    gds.isc_dsql_execute(status.Vector(), trHandle, &select, SQLDA_VERSION1, nullptr);
    check(status);
    std::int64_t sum = 0;
    std::string nameText, body;
    while (gds.isc_dsql_fetch(status.Vector(), &select, SQLDA_VERSION1, output) == 0) {
      nameText.assign(readName.text, static_cast<std::size_t>(readName.length));
      isc_blob_handle blob = 0;
      gds.isc_open_blob2(status.Vector(), dbHandle, trHandle, &blob, &blobId, 0, nullptr);
      check(status);
      body.resize(32767);
      std::size_t total = 0;
      unsigned short read = 0;
      while (true) {
        // A result of isc_segment means that part of a segment is still to come, so just
        // isc_segstr_eof ends the loop. The address is taken anew on each pass because resize may
        // move the text. For a 200-byte blob the first read makes total 200, the second finds the
        // end, and the final resize trims the text to 200.
        const ISC_STATUS result = gds.isc_get_segment(status.Vector(), &blob, &read, 32767, &body[total]);
        if (result == isc_segstr_eof) break;
        total += read;
        body.resize(total + 32767);
      }
      body.resize(total);
      gds.isc_close_blob(status.Vector(), &blob);
      sum += id + static_cast<std::int64_t>(nameText.size() + body.size());
    }
    gds.isc_dsql_free_statement(status.Vector(), &select, DSQL_drop);
    benchmark::DoNotOptimize(sum);
    transaction->Commit();
  }
}

// The fixed iteration count stops the library from choosing its own, so both paths do the same
// number of full loads.
BENCHMARK(ThroughTheBareApi)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ThroughTheLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
