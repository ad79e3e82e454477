#include "platform/perfcounters/PerfCountersStandIn.h"

#include <gtest/gtest.h>

#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComPtr.h"

namespace {

// Asks for IUnknown first, so that a server without the counters interface is activated and then
// refuses in QueryInterface.
HRESULT activate(ComPtr<IVeskPerfCounters>& out) {
  ComPtr<IUnknown> unknown;
  const HRESULT hr = CoCreateInstance(CLSID_VeskPerfCounters, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.putVoid());
  if (FAILED(hr)) return hr;
  return unknown->QueryInterface(IID_IVeskPerfCounters, out.putVoid());
}

TEST(PerfCountersStandIn, ServesTheClassOnlyWhileRegisteredAndRecordsPushes) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ComPtr<IVeskPerfCounters> server;
  EXPECT_EQ(activate(server), REGDB_E_CLASSNOTREG);
  {
    PerfCountersStandIn standIn;
    ASSERT_EQ(activate(server), S_OK);
    EXPECT_EQ(server->pushPerformanceData({3, -4}), S_OK);
    // The server made under the earlier script answers with the new one, and the failed push is
    // still recorded.
    standIn.setScript({S_OK, true, E_FAIL});
    EXPECT_EQ(server->pushPerformanceData({5, 6}), E_FAIL);
    const auto pushes = standIn.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].newMessageSaves, 3);
    EXPECT_EQ(pushes[0].reportedValues, -4);
    EXPECT_EQ(pushes[1].reportedValues, 6);

    ComPtr<IVeskPerfCounters> refused;
    standIn.setScript({S_OK, false, S_OK});
    EXPECT_EQ(activate(refused), E_NOINTERFACE);
    standIn.setScript({CO_E_SERVER_EXEC_FAILURE, true, S_OK});
    EXPECT_EQ(activate(refused), CO_E_SERVER_EXEC_FAILURE);
    // The first activation, the one without the interface and the refused one; the attempt before
    // registration reached no class object.
    EXPECT_EQ(standIn.activations(), 3);
  }
  server.reset();
  EXPECT_EQ(activate(server), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

}  // namespace
