/*
 * Exercises proxies against test objects in one process: what they report to IExternalConnection,
 * what a disconnect leaves behind, how a set failure overrides calls, and what happens when calls,
 * releases and disconnects race. CWatched logs the connection reports, while destroyedThings shows
 * when an object's last reference went. Some tests drop their own pointer early, so that the
 * proxies alone decide how long the object lives.
 */
#include "platform/com/Remoting.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/ExternalConnection.h"
#include "platform/com/testing/TestInterfaces.h"
#include "platform/testing/Watchdog.h"
#include "platform/winerror.h"

namespace {

using vesk::testing::CThing;
using vesk::testing::destroyedThings;
using vesk::testing::IAlpha;
using vesk::testing::IID_IAlpha;

// One report as CWatched saw it; lastReleaseCloses has a meaning for releases only, and an add
// stores FALSE.
struct ConnectionCall {
  bool add;
  DWORD type;
  BOOL lastReleaseCloses;
};

// Records what the stub manager reports through IExternalConnection.
class CWatched : public ComObjectRoot, public IAlpha, public IExternalConnection {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CWatched, IAlpha>(), comInterface<CWatched, IExternalConnection>()};
  }
  ~CWatched() { ++destroyedThings; }

  HRESULT alpha(int* out) override {
    *out = 1;
    return S_OK;
  }
  DWORD AddConnection(DWORD type, DWORD) override {
    calls.push_back({true, type, FALSE});
    return ++strong;
  }
  DWORD ReleaseConnection(DWORD type, DWORD, BOOL lastReleaseCloses) override {
    calls.push_back({false, type, lastReleaseCloses});
    return --strong;
  }

  // Not guarded by a lock, so CWatched suits only tests that connect and release on one thread.
  std::vector<ConnectionCall> calls;
  DWORD strong = 0;
};

// The result is the method's own or the one the proxy answers in its place; the value is dropped,
// as the tests look at the HRESULT alone.
HRESULT callAlpha(const ProxyShim<IAlpha>& proxy) {
  return proxy.call([](IAlpha* alpha) {
    int value = 0;
    return alpha->alpha(&value);
  });
}

class Remoting : public ::testing::Test {
 protected:
  // The tests share this counter, so each starts it from zero.
  void SetUp() override { destroyedThings = 0; }
};

TEST_F(Remoting, ProxiesReportStrongConnections) {
  ComPtr<ComObject<CWatched>> object;
  ASSERT_EQ(ComObject<CWatched>::create(object), S_OK);
  {
    ProxyShim<IAlpha> first;
    ProxyShim<IAlpha> second;
    ASSERT_EQ(first.connect(object->identity()), S_OK);
    ASSERT_EQ(second.connect(object->identity()), S_OK);
    EXPECT_EQ(StubManager::connectionCount(object->identity()), 2u);
    EXPECT_EQ(object->strong, 2u);
    EXPECT_EQ(callAlpha(first), S_OK);
    first.release();
    EXPECT_EQ(callAlpha(first), RPC_E_DISCONNECTED) << "a released proxy no longer calls";
    EXPECT_EQ(StubManager::connectionCount(object->identity()), 1u);
  }
  // Two adds, the explicit release of first, and the release made by second's destructor at the
  // end of the block; first's destructor finds its proxy already cut and adds no fifth entry.
  ASSERT_EQ(object->calls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(object->calls[i].add, i < 2);
    EXPECT_EQ(object->calls[i].type, EXTCONN_STRONG);
    if (!object->calls[i].add) {
      EXPECT_EQ(object->calls[i].lastReleaseCloses, TRUE);
    }
  }
  EXPECT_EQ(object->strong, 0u);
  EXPECT_EQ(StubManager::connectionCount(object->identity()), 0u);
}

TEST_F(Remoting, DisconnectCutsEveryProxyAndDropsTheirReferences) {
  ComPtr<ComObject<CWatched>> object;
  ASSERT_EQ(ComObject<CWatched>::create(object), S_OK);
  ProxyShim<IAlpha> first;
  ProxyShim<IAlpha> second;
  ASSERT_EQ(first.connect(object->identity()), S_OK);
  ASSERT_EQ(second.connect(object->identity()), S_OK);
  EXPECT_TRUE(StubManager::referenceHeldByClients(object->identity()));

  // Uncounted, and valid only while the proxies hold the object; its last use is to name the
  // object to the disconnect.
  ComObject<CWatched>* const raw = object.get();
  object.reset();
  EXPECT_EQ(destroyedThings, 0) << "the proxies hold the object";
  EXPECT_EQ(raw->calls.size(), 2u);

  // CWatched does not list IMarshal in its map, so this takes the stub manager's path directly.
  EXPECT_EQ(CoDisconnectObject(raw->identity(), 0), S_OK);
  EXPECT_EQ(destroyedThings, 1) << "no reference is left and no ReleaseConnection was asked";
  EXPECT_EQ(callAlpha(first), RPC_E_DISCONNECTED);
  EXPECT_EQ(callAlpha(second), RPC_E_DISCONNECTED);
  EXPECT_FALSE(first.isConnected());
  // The proxy was cut, so this must do nothing: the object it would report to is already
  // destroyed.
  first.release();
  EXPECT_EQ(CoDisconnectObject(nullptr, 0), E_INVALIDARG);
}

TEST_F(Remoting, FreeThreadedMarshalerDisconnectsItsOuterObject) {
  ComPtr<ComObject<CThing>> thing;
  ASSERT_EQ(ComObject<CThing>::create(thing), S_OK);
  ProxyShim<IAlpha> proxy;
  ASSERT_EQ(proxy.connect(thing->identity()), S_OK);
  EXPECT_EQ(callAlpha(proxy), S_OK);

  ComPtr<IAlpha> alpha(static_cast<IAlpha*>(thing.get()));
  thing.reset();
  EXPECT_EQ(CoDisconnectObject(alpha.get(), 0), S_OK) << "through IMarshal::DisconnectObject";
  EXPECT_EQ(callAlpha(proxy), RPC_E_DISCONNECTED);
  EXPECT_EQ(StubManager::connectionCount(alpha.get()), 0u);
  EXPECT_FALSE(StubManager::referenceHeldByClients(alpha.get()));
  // The reference in alpha is not a proxy's, so the disconnect leaves it alone and the object
  // lives until the reset below.
  EXPECT_EQ(destroyedThings, 0);
  alpha.reset();
  EXPECT_EQ(destroyedThings, 1);
}

TEST_F(Remoting, ProxyCanStandForADeadPeer) {
  ComPtr<ComObject<CThing>> thing;
  ASSERT_EQ(ComObject<CThing>::create(thing), S_OK);
  ProxyShim<IAlpha> proxy;
  ASSERT_EQ(proxy.connect(thing->identity()), S_OK);
  const HRESULT deadPeer = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  // RPC_S_SERVER_UNAVAILABLE is 1722, or 0x6BA; the macro adds the failure bit and facility 7,
  // giving 0x80070000 + 0x6BA.
  EXPECT_EQ(deadPeer, static_cast<HRESULT>(0x800706BAu));
  proxy.failCallsWith(deadPeer);
  EXPECT_EQ(callAlpha(proxy), deadPeer);
  // The connection itself was never cut, so clearing the failure is enough for calls to get
  // through again.
  proxy.failCallsWith(S_OK);
  EXPECT_EQ(callAlpha(proxy), S_OK);

  ProxyShim<vesk::testing::IGamma> lacking;
  EXPECT_EQ(lacking.connect(thing->identity()), E_NOINTERFACE);
  // The refused connect set no call failure, so the call gets as far as the connected check, and
  // the lambda does not run.
  EXPECT_EQ(lacking.call([](auto*) { return S_OK; }), RPC_E_DISCONNECTED);
  EXPECT_EQ(StubManager::connectionCount(thing->identity()), 1u);
}

TEST_F(Remoting, ConcurrentCallsReleasesAndDisconnectsFreeTheObjectOnce) {
  const vesk::testing::Watchdog watchdog("concurrent proxies");
  ComPtr<ComObject<CThing>> thing;
  ASSERT_EQ(ComObject<CThing>::create(thing), S_OK);
  IUnknown* const identity = thing->identity();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // 4 * 300 = 1200 proxies, all connected before a thread starts; none is added later, so the
  // count can only fall.
  std::vector<ProxyShim<IAlpha>> proxies(kThreads * kRounds);
  for (auto& proxy : proxies) ASSERT_EQ(proxy.connect(identity), S_OK);
  // From here on the proxies hold the object, and identity serves only as a key for the table.
  thing.reset();

  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Thread t has the indexes t * 300 to t * 300 + 299, so no two clients share a ProxyShim;
        // the last one is 3 * 300 + 299 = 1199.
        ProxyShim<IAlpha>& proxy = proxies[t * kRounds + round];
        const HRESULT hr = callAlpha(proxy);
        EXPECT_TRUE(hr == S_OK || hr == RPC_E_DISCONNECTED);
        proxy.release();
      }
    });
  }
  std::thread server([&] {
    // The object may be gone at any time; only the stub manager's table is asked.
    for (int round = 0; round < kRounds && StubManager::connectionCount(identity) != 0; ++round) {
      // The clients may release the last proxy between the loop's test and this lookup, so null is
      // a normal answer; a reference once held keeps the object alive through the disconnect.
      if (const ComPtr<IUnknown> held = StubManager::referenceHeldByClients(identity)) {
        EXPECT_EQ(CoDisconnectObject(held.get(), 0), S_OK);
      }
    }
  });
  for (auto& client : clients) client.join();
  server.join();
  EXPECT_EQ(destroyedThings, 1);
  EXPECT_EQ(StubManager::connectionCount(identity), 0u);
}

}  // namespace
