#include "platform/com/ClassObjects.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/Apartment.h"
#include "platform/com/ServerProcess.h"
#include "platform/com/testing/TestInterfaces.h"

namespace {

using vesk::testing::CLSID_Thing;
using vesk::testing::CThing;
using vesk::testing::IAlpha;
using vesk::testing::IID_IAlpha;

class ClassObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  static HRESULT createAlpha(DWORD context = CLSCTX_LOCAL_SERVER) {
    ComPtr<IAlpha> alpha;
    return CoCreateInstance(CLSID_Thing, nullptr, context, IID_IAlpha, alpha.putVoid());
  }
};

TEST_F(ClassObjects, RegistrationLifecycleDecidesActivation) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);

  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG) << "registered suspended";

  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  ComPtr<IAlpha> alpha;
  ASSERT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_IAlpha, alpha.putVoid()), S_OK);
  int value = 0;
  EXPECT_EQ(alpha->alpha(&value), S_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(createAlpha(), S_OK) << "multiple use serves every activation";
  EXPECT_EQ(createAlpha(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG) << "registered for another context";

  EXPECT_EQ(CoSuspendClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), S_OK);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG) << "a revoked class does not come back on resume";
}

TEST_F(ClassObjects, SingleUseServesOneActivation) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  EXPECT_EQ(createAlpha(), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ClassObjects, CreateInstanceAnswers) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  ComPtr<ComObject<CThing>> outer;
  ASSERT_EQ(ComObject<CThing>::create(outer), S_OK);
  struct Case {
    IUnknown* outer;
    const IID& iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {nullptr, IID_IAlpha, S_OK},
      {nullptr, vesk::testing::IID_IGamma, E_NOINTERFACE},
      {outer->identity(), IID_IAlpha, CLASS_E_NOAGGREGATION},
      {outer->identity(), IID_IUnknown, S_OK},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Thing, c.outer, CLSCTX_LOCAL_SERVER, c.iid, &out), c.expected);
    EXPECT_EQ(out != nullptr, SUCCEEDED(c.expected));
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlpha, nullptr), E_POINTER);
  DWORD refused = 1;
  EXPECT_EQ(CoRegisterClassObject(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &refused),
            E_INVALIDARG);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ClassObjects, NeedAnInitialisedThread) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  std::thread([&] {
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(createAlpha(), CO_E_NOTINITIALIZED);
  }).join();
}

TEST_F(ClassObjects, RevokeReleasesTheClassObject) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  IClassFactory* const raw = factory.get();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, raw, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 2u) << "the table holds one reference";
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 1u);
}

}  // namespace

TEST_F(ClassObjects, TheServerProcessCountReachingZeroSuspendsTheClassObjects) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_EQ(CoAddRefServerProcess(), 1u);
  EXPECT_EQ(CoAddRefServerProcess(), 2u);
  EXPECT_EQ(CoReleaseServerProcess(), 1u);
  EXPECT_EQ(createAlpha(), S_OK);
  EXPECT_EQ(CoReleaseServerProcess(), 0u);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoReleaseServerProcess(), 0u) << "never below zero";
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}
