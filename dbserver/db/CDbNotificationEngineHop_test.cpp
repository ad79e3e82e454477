// Every entry point of the notification engine keeps the thread-hop rule.

#include <gtest/gtest.h>

#include "comsupport/testing/ThreadHopProbe.h"
#include "dbserver/db/CDbNotificationEngine.h"

namespace {

using vesk::testing::EntryPoint;

// The engine with its implementations reporting to the probe. It is made on its own,
// without the COM object layer, so it counts nothing.
class ProbedEngine final : public CDbNotificationEngine {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  vesk::testing::ThreadHopProbe probe;

 private:
  HRESULT AS_getConnection(IAppConnection**) override { return probe.ran("getConnection"); }
  HRESULT AS_getLastError(long, _DbError**) override { return probe.ran("getLastError"); }
  HRESULT AS_subscribe(const char*, ULONG, IDbAdviseSink*, int, unsigned long long*) override {
    return probe.ran("subscribe");
  }
  HRESULT AS_unsubscribe(unsigned long long) override { return probe.ran("unsubscribe"); }
  HRESULT AS_notify(const char*, _NOTIFICATION_ARRAY*) override { return probe.ran("notify"); }
};

TEST(CDbNotificationEngineHop, EveryEntryPointHops) {
  ProbedEngine engine;
  unsigned long long cookie = 0;
  const std::vector<EntryPoint<CDbNotificationEngine>> table = {
      {"getConnection", [](CDbNotificationEngine& e) { return e.getConnection(nullptr); }},
      {"getLastError", [](CDbNotificationEngine& e) { return e.getLastError(E_FAIL, nullptr); }},
      {"subscribe", [&](CDbNotificationEngine& e) { return e.subscribe("S{key}", 4, nullptr, 0, &cookie); }},
      {"unsubscribe", [](CDbNotificationEngine& e) { return e.unsubscribe(1); }},
      {"notify", [](CDbNotificationEngine& e) { return e.notify("S{key}", nullptr); }},
  };
  vesk::testing::expectEveryEntryPointHops(static_cast<CDbNotificationEngine&>(engine), engine.probe, table);
}

}  // namespace
