// The indexing thread paging a store of 10,000 and of 100,000 messages (subject,
// recipients, sender and a 2 KB body) into the search daemon stand-in, in messages per
// second, beside the stand-in's raw REPLACE INTO rate for the same rows sent bare through
// the client library, in one run. The raw side runs on a thread of the indexing thread's
// priority, so that a loaded machine weighs on both alike. The thread sleeps for real
// (200 ms after each full batch); those pauses are taken out of the paging time and
// reported apart as "pausesMs". (A manual clock stepped by the benchmark kept a thread of
// normal priority busy beside the indexing thread, whose priority is the lowest, and
// measured that contest instead.)

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/search/IndexRowStatement.h"
#include "dbserver/search/testing/IndexTableFixture.h"
#include "dbserver/search/testing/IndexingLoopFixture.h"
#include "platform/testing/BenchSize.h"
#include "platform/testing/TestDirs.h"

// The engine and ICU keep process-lifetime allocations that they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libicuuc.so\n"
         "leak:libicui18n.so\n"
         "leak:libfbintl.so\n"
         "leak:libEngine12.so\n"
         "leak:libfbclient.so\n";
}

namespace vesk::testing {
namespace {

// The nice value the indexing thread pages at (its lowest priority).
constexpr int kIndexingNice = 10;

// The n-th message of the store (n up to 2^24).
Guid messageGuid(int n) {
  unsigned char bytes[16] = {0x4D, 1};
  bytes[13] = static_cast<unsigned char>(n >> 16);
  bytes[14] = static_cast<unsigned char>(n >> 8);
  bytes[15] = static_cast<unsigned char>(n & 0xFF);
  Guid id;
  id.setData(bytes, 16);
  return id;
}

class QuietLogger final : public ILogger {
 public:
  bool isEnabled(int severity, unsigned) override { return severity >= logSeverity::error; }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return S_OK;
  }
  HRESULT log(int, unsigned, const char*, int, const char*, const std::wstring&, HRESULT) override { return S_OK; }
  HRESULT log(int, unsigned, const char*, int, const char*, const wchar_t*, HRESULT) override { return S_OK; }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }
};

std::string words(std::mt19937& random, std::size_t bytes) {
  static const char* syllables[] = {"ka", "lo", "mer", "ti", "san", "do", "re", "vo", "qui", "pa", "nel", "tor"};
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out.push_back(' ');
    const int count = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < count; ++s) out += syllables[random() % std::size(syllables)];
  }
  return out;
}

struct Texts {
  std::string subject, recipients, sender, body;
};

void BM_PageStoreVersusRawReplace(benchmark::State& state) {
  enterTestDir("FTSIndexingBench", "PageStore");
  useEngineRoot();
  const int kMessages = static_cast<int>(state.range(0));
  {
    vesk::searchd::testing::SearchDaemon daemon(false);
    services::ServiceScript script;
    script.states = {{SERVICE_RUNNING}};
    script.processId = static_cast<DWORD>(daemon.pid());
    const services::ScriptedServicesScope services(script);

    StoreGroup store(1);
    std::mt19937 random(11);
    std::vector<Texts> texts;
    {
      DbTransaction transaction(store.connection());
      for (int i = 0; i < kMessages; ++i) {
        const Guid id = messageGuid(i + 1);
        const std::int64_t version = transaction.dbProc_create_shadow_message(id, store.folderId, otMessage);
        Texts made{words(random, 60), words(random, 80), words(random, 30), words(random, 2048)};
        writeString(transaction, version, 0x0037, made.subject);
        writeString(transaction, version, 0x0E04, made.recipients);
        writeString(transaction, version, 0x0C1A, made.sender);
        writeLongString(transaction, version, 0x1000, made.body);
        transaction.dbProc_save_new_message(version, store.folderId);
        store.messages.push_back(id);
        texts.push_back(std::move(made));
      }
      transaction.commit();
    }

    for (auto _ : state) {
      // The indexing thread pages the store; the clock skips its sleeps.
      const auto logger = boost::make_shared<QuietLogger>();
      const auto started = std::chrono::steady_clock::now();
      const auto service = FTSIndexingServiceImpl::create(logger);
      service->addConnectionGroup(store.holder.group, logger);
      const auto complete = [&] {
        const auto seen = store.holder.seen();
        return !seen.empty() && seen.back() == std::pair<ULONG, ULONG>{3, 100};
      };
      while (!complete()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double pauses = 0.2 * (kMessages / FTSIndexingServiceImpl::batchSize);
      const double pagedSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - pauses;
      service->stop();

      // The same rows sent bare.
      const auto db = daemon.open();
      vesk::searchd::testing::execute(db.get(), createIndexTableStatement("indexed_raw"));
      std::vector<std::string> statements;
      for (int i = 0; i < kMessages; ++i) {
        IndexRowStatement row("indexed_raw", i + 1);
        row.addColumn("object_id", store.messages[i].toPlainString());
        row.addColumn("parent_id", store.folderId.toPlainString());
        for (const auto& [column, value] :
             {std::pair{"X0037001F", texts[i].subject}, std::pair{"X0E04001F", texts[i].recipients},
              std::pair{"X0C1A001F", texts[i].sender}, std::pair{"p4096_string", texts[i].body.substr(0, 255)},
              std::pair{"p4096_long_string", texts[i].body}}) {
          std::string escaped = value;
          IndexedFieldsHelper::escapeText(escaped);
          row.addColumn(column, escaped);
        }
        statements.push_back(row.finish());
      }
      double rawSeconds = 0;
      std::thread raw([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kIndexingNice);
        const auto rawStarted = std::chrono::steady_clock::now();
        for (const std::string& statement : statements) vesk::searchd::testing::execute(db.get(), statement);
        rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rawStarted).count();
      });
      raw.join();

      state.SetIterationTime(pagedSeconds);
      state.counters["pagedPerSecond"] = kMessages / pagedSeconds;
      state.counters["rawPerSecond"] = kMessages / rawSeconds;
      state.counters["rawOverPaged"] = pagedSeconds / rawSeconds;
      state.counters["pagedMsPerMessage"] = 1000.0 * pagedSeconds / kMessages;
      // Not in the time: 200 ms after each full batch.
      state.counters["pausesMs"] = 1000.0 * pauses;
    }
  }
  leaveTestDir(false);
}
BENCHMARK(BM_PageStoreVersusRawReplace)
    ->Arg(benchSize(10'000, 300))
    ->Arg(benchSize(100'000, 600))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::testing
