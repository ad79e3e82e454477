// The cost of posting through the notification engine against calling the same sinks
// by hand: 100,000 one-event arrays to 10 synchronous and 10 queued subscribers under
// one key. Both runs make one array per posting; the engine's run ends when the queued
// sinks have received every array.
//
//   build-release/bin/dbserver_bench --benchmark_filter=Notification

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/CDbNotificationEngine.h"

namespace {

constexpr int kPostings = 100000;
constexpr int kSinksOfEachKind = 10;

// Adds up notifications, not calls; the two agree here because each array holds one. Relaxed order
// is enough, as the counter guards no other data.
class CountingSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CountingSink, IDbAdviseSink>()}; }
  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override {
    calls.fetch_add(notifications->count, std::memory_order_relaxed);
    return S_OK;
  }
  std::atomic<long> calls{0};
};

struct NoLog : IProfileLogSource {
  ComPtr<ILog> getProfileLog() override { return {}; }
};

// The holder frees the array with the same task memory functions that allocated it, unless the
// engine takes it out first.
CDbNotificationEngine::NotificationArrayHolder oneEventArray() {
  CDbNotificationEngine::NotificationArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
  InternalMapiAlloc::allocNotificationArray(array.out(), 1, MapiAlloc::taskMemoryFunctions());
  // This type lies within the 0xFC mask of the subscriptions (0x10 & 0xFC = 0x10), so each posting
  // reaches all the sinks.
  array->notifications[0].ulEventType = 0x10;
  return array;
}

struct Sinks {
  std::vector<ComPtr<ComObject<CountingSink>>> synchronous;
  std::vector<ComPtr<ComObject<CountingSink>>> queued;

  Sinks() {
    for (int i = 0; i < kSinksOfEachKind; ++i) {
      ComObject<CountingSink>::create(synchronous.emplace_back());
      ComObject<CountingSink>::create(queued.emplace_back());
    }
  }
  long queuedCalls() const {
    long total = 0;
    for (const auto& sink : queued) total += sink->calls.load();
    return total;
  }
};

void BM_NotificationEnginePostings(benchmark::State& state) {
  NoLog group;
  ComPtr<IDbNotificationEngine> iface;
  CDbNotificationEngine::create(group, iface.put());
  ComPtr<CDbNotificationEngine> engine;
  // notifyWithKeyList is not part of IDbNotificationEngine, so the class identifier is used to
  // reach the implementation object.
  iface->QueryInterface(IID_CDbNotificationEngine, engine.putVoid());
  Sinks sinks;
  unsigned long long cookie = 0;
  for (int i = 0; i < kSinksOfEachKind; ++i) {
    iface->subscribe("K", 0xFC, sinks.synchronous[i].get(), 1, &cookie);
    iface->subscribe("K", 0xFC, sinks.queued[i].get(), 0, &cookie);
  }
  const std::vector<std::string> keys{"K"};
  // Kept outside the loop because the sinks' counters are not reset between iterations: 1,000,000
  // after the first, 2,000,000 after the second.
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPostings; ++i) {
      // Each posting needs a new array, since the engine takes an owned one out of its holder.
      auto array = oneEventArray();
      engine->notifyWithKeyList(keys, array);
    }
    // The wait below is inside the timed loop, so the time covers delivery to the queued sinks and
    // not just the queueing.
    expected += static_cast<long>(kPostings) * kSinksOfEachKind;
    while (sinks.queuedCalls() < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kPostings);
}
// Real time is measured because the queued sinks run on the engine's thread, which the CPU time of
// the benchmark thread would leave out.
BENCHMARK(BM_NotificationEnginePostings)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline passes one array to all 20 sinks on the calling thread, with no key lookup, locks
// or queue.
void BM_SinksCalledByHand(benchmark::State& state) {
  Sinks sinks;
  for (auto _ : state) {
    for (int i = 0; i < kPostings; ++i) {
      auto array = oneEventArray();
      for (const auto& sink : sinks.synchronous) sink->OnNotify(array.get());
      for (const auto& sink : sinks.queued) sink->OnNotify(array.get());
    }
  }
  benchmark::DoNotOptimize(sinks.queuedCalls());
  // An item is one posting, that is 20 sink calls, in both benchmarks, so their rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * kPostings);
}
BENCHMARK(BM_SinksCalledByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
