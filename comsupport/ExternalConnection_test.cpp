/*
 * Checks the connection part through its inner IUnknown and inside a TrackedObject, whose
 * destroyed counter shows when the outer object dies. The step tables call AddConnection and
 * ReleaseConnection directly and compare three things after each step: the returned count, the
 * registration with the data-object watcher, and whether a proxy connected beforehand still gets
 * through. The watcher is shared by the process, so the checks ask about one given object and not
 * about totals.
 */
#include "comsupport/ExternalConnection.h"

#include <gtest/gtest.h>

#include "comsupport/ClientWatcher.h"
#include "comsupport/testing/TrackedObject.h"
#include "platform/com/Remoting.h"

namespace {

using vesk::testing::IAlpha;
using vesk::testing::IID_IAlpha;
using vesk::testing::IID_IGamma;
using vesk::testing::TrackedObject;

// static_cast checks nothing here: the face must belong to a CExternalConnection<true>, not to one
// of the false kind.
CExternalConnection<true>* implementationOf(IExternalConnection* face) {
  return static_cast<CExternalConnection<true>*>(face);
}

bool registered(IExternalConnection* face) {
  return detail::ClientWatcher<true>::instance().isRegistered(implementationOf(face));
}

HRESULT callAlpha(const ProxyShim<IAlpha>& proxy) {
  return proxy.call([](IAlpha* alpha) {
    int value = 0;
    return alpha->alpha(&value);
  });
}

TEST(ExternalConnection, CreationAndInterfaces) {
  // The non-null start value shows that create itself clears out when it fails.
  IUnknown* out = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CExternalConnection<true>::create(nullptr, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);

  std::atomic<int> destroyed{0};
  auto* object = new TrackedObject(true, destroyed);
  EXPECT_EQ(CExternalConnection<false>::create(object, nullptr), E_POINTER);
  ComPtr<IUnknown> inner;
  ASSERT_EQ(CExternalConnection<false>::create(object, inner.put()), S_OK);

  struct Case {
    const IID& iid;
    HRESULT expected;
  };
  const Case cases[] = {{IID_IUnknown, S_OK},
                        {IID_IExternalConnection, S_OK},
                        {IID_IClientManip, S_OK},
                        {IID_IAlpha, E_NOINTERFACE},
                        {IID_IGamma, E_NOINTERFACE}};
  for (const Case& c : cases) {
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(inner->QueryInterface(c.iid, &face), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(face, nullptr);
    } else {
      static_cast<IUnknown*>(face)->Release();
    }
  }
  EXPECT_EQ(inner->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);

  // The delegating faces answer and count for the outer object.
  ComPtr<IExternalConnection> connection;
  ASSERT_EQ(inner->QueryInterface(IID_IExternalConnection, connection.putVoid()), S_OK);
  ComPtr<IAlpha> alpha;
  EXPECT_EQ(connection->QueryInterface(IID_IAlpha, alpha.putVoid()), S_OK);
  EXPECT_EQ(alpha.get(), static_cast<IAlpha*>(object));
  // The creator, the connection face and alpha hold one outer reference each, so 3 falls to 2.
  // inner adds nothing, because it counts for the connection part alone.
  EXPECT_EQ(object->Release(), 2u) << "the creator's reference goes; alpha and connection remain";
  alpha.reset();
  connection.reset();
  // inner is still held at this point, yet it does not keep the outer object alive.
  EXPECT_EQ(destroyed, 1);
  inner.reset();
}

TEST(ExternalConnection, StrongConnectionsRegisterAndDisconnect) {
  enum class Op { AddStrong, AddWeak, ReleaseStrong, ReleaseStrongKeepOpen, ReleaseWeak };
  struct Step {
    Op op;
    DWORD result;
    bool registered;
    bool connected;
  };
  // In the zero-count scenario the first release takes 1 to 0 but keeps the object open, so it
  // stays registered; the second finds 0, stays there and disconnects because it closes. In the
  // last scenario the new strong connection registers the object again, while the old proxy
  // remains cut off.
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // Each scenario starts with one connected proxy: a strong count of 1, registered.
  const Scenario scenarios[] = {
      {"two strong connections, two releases",
       {{Op::AddStrong, 2, true, true}, {Op::ReleaseStrong, 1, true, true}, {Op::ReleaseStrong, 0, false, false}}},
      {"release on a count of zero",
       {{Op::ReleaseStrongKeepOpen, 0, true, true}, {Op::ReleaseStrong, 0, false, false}}},
      {"types without EXTCONN_STRONG",
       {{Op::AddWeak, 0, true, true}, {Op::ReleaseWeak, 0, true, true}, {Op::ReleaseWeak, 0, true, true}}},
      {"a later strong connection registers again",
       {{Op::ReleaseStrong, 0, false, false}, {Op::AddStrong, 1, true, false}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::atomic<int> destroyed{0};
    auto* object = new TrackedObject(true, destroyed);
    ComPtr<IExternalConnection> connection = object->externalConnection();
    EXPECT_FALSE(registered(connection.get()));
    ProxyShim<IAlpha> proxy;
    ASSERT_EQ(proxy.connect(object), S_OK);
    EXPECT_TRUE(registered(connection.get()));
    for (const Step& step : scenario.steps) {
      // 99 is a count that no step expects, so a result left unset fails the comparison.
      DWORD result = 99;
      switch (step.op) {
        case Op::AddStrong: result = connection->AddConnection(EXTCONN_STRONG, 0); break;
        case Op::AddWeak: result = connection->AddConnection(EXTCONN_WEAK, 0); break;
        case Op::ReleaseStrong: result = connection->ReleaseConnection(EXTCONN_STRONG, 0, TRUE); break;
        case Op::ReleaseStrongKeepOpen: result = connection->ReleaseConnection(EXTCONN_STRONG, 0, FALSE); break;
        // TRUE is passed although the type is weak: the early return for such types must come
        // before the disconnect.
        case Op::ReleaseWeak: result = connection->ReleaseConnection(EXTCONN_WEAK, 0, TRUE); break;
      }
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(registered(connection.get()), step.registered);
      EXPECT_EQ(callAlpha(proxy), step.connected ? S_OK : RPC_E_DISCONNECTED);
    }
    proxy.release();
    // This face counts on the outer object, so it has to go before the Release below can be the
    // last one.
    connection.reset();
    object->Release();
    EXPECT_EQ(destroyed, 1);
  }
}

TEST(ExternalConnection, DestructionUnregisters) {
  std::atomic<int> destroyed{0};
  auto* object = new TrackedObject(true, destroyed);
  // The raw pointer takes no reference, which lets the single Release below destroy the object.
  CExternalConnection<true>* const implementation = implementationOf(object->externalConnection().get());
  object->externalConnection()->AddConnection(EXTCONN_STRONG, 0);
  EXPECT_TRUE(detail::ClientWatcher<true>::instance().isRegistered(implementation));
  object->Release();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(detail::ClientWatcher<true>::instance().isRegistered(implementation));
}

}  // namespace
