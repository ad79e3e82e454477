/*
 * Drives COM class object registration through its public calls: a CThing factory is registered
 * under CLSID_Thing, activations are tried against it, and the cookie revokes it. The fixture
 * initialises the test's thread for COM first, since registering and creating answer
 * CO_E_NOTINITIALIZED without that. Registrations and the server process count belong to the
 * process, not to a test, so a test that registers ends by revoking, and those that count bring
 * the count back to zero. The last test adds a second thread and a factory that blocks inside
 * CreateInstance, to fix the order of a release and an activation.
 */
#include "platform/com/ClassObjects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/com/Apartment.h"
#include "platform/com/LocalServer.h"
#include "platform/com/LocalSocket.h"
#include "platform/com/ServerProcess.h"
#include "platform/com/testing/TestInterfaces.h"
#include "platform/registry/Registry.h"
#include "platform/winerror.h"
#include "platform/testing/WaitBound.h"

namespace {

using vesk::testing::CLSID_Thing;
using vesk::testing::CThing;
using vesk::testing::IAlpha;
using vesk::testing::IID_IAlpha;

class ClassObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Reports only the activation's result: the ComPtr drops the new object on return, so a
  // successful call leaves no CThing behind to affect later steps.
  static HRESULT createAlpha(DWORD context = CLSCTX_LOCAL_SERVER) {
    ComPtr<IAlpha> alpha;
    return CoCreateInstance(CLSID_Thing, nullptr, context, IID_IAlpha, alpha.putVoid());
  }
};

TEST_F(ClassObjects, RegistrationLifecycleDecidesActivation) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  // The baseline: with nothing registered the class is unknown, so the later successes can only
  // come from the registration.
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);

  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG) << "registered suspended";

  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  ComPtr<IAlpha> alpha;
  // CLSCTX_ALL includes the local server context, so it matches this registration; the in-process
  // context asked for alone further down shares no bit with it and finds nothing.
  ASSERT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_IAlpha, alpha.putVoid()), S_OK);
  int value = 0;
  EXPECT_EQ(alpha->alpha(&value), S_OK);
  // 7 is the value of a CThing made without constructor arguments, which is how ComClassFactory
  // makes it.
  EXPECT_EQ(value, 7);
  EXPECT_EQ(createAlpha(), S_OK) << "multiple use serves every activation";
  EXPECT_EQ(createAlpha(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG) << "registered for another context";

  // Suspending hides the class but keeps its registration: the resume below brings it back under
  // the same cookie, with no new CoRegisterClassObject.
  EXPECT_EQ(CoSuspendClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), S_OK);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  // A cookie is good for one revoke; the second finds no registration behind it.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG) << "a revoked class does not come back on resume";
}

TEST_F(ClassObjects, SingleUseServesOneActivation) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  // The first activation uses the registration up for further clients, yet the cookie stays valid
  // and must still be revoked, which answers S_OK.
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
  // Without an outer object only the interface matters: IGamma fails in QueryInterface after the
  // CThing is made, and that object is destroyed again. With an outer object the factory accepts
  // IID_IUnknown alone, because the caller must receive the inner IUnknown; asking for IAlpha is
  // refused before anything is made.
  const Case cases[] = {
      {nullptr, IID_IAlpha, S_OK},
      {nullptr, vesk::testing::IID_IGamma, E_NOINTERFACE},
      {outer->identity(), IID_IAlpha, CLASS_E_NOAGGREGATION},
      {outer->identity(), IID_IUnknown, S_OK},
  };
  for (const Case& c : cases) {
    // Starts non-null so that a failure which leaves the pointer untouched is caught by the check
    // below.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Thing, c.outer, CLSCTX_LOCAL_SERVER, c.iid, &out), c.expected);
    EXPECT_EQ(out != nullptr, SUCCEEDED(c.expected));
    // In the aggregated case this drops the inner IUnknown's only reference, destroying the inner
    // object while its outer object is still alive.
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlpha, nullptr), E_POINTER);
  // Starts at 1 so that the refused registration is seen to clear the cookie.
  DWORD refused = 1;
  EXPECT_EQ(CoRegisterClassObject(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &refused),
            E_INVALIDARG);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ClassObjects, NeedAnInitialisedThread) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CThing>::create(factory), S_OK);
  // Initialisation counts per thread: the fixture has initialised the test's own thread, and this
  // new one is still refused. The join keeps the factory, captured by reference, alive until the
  // thread is done.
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
  // AddRef followed by Release leaves the count as it was and returns it: 2 while both `factory`
  // and the registration hold the object, 1 once the revoke has dropped its share.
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
  // The count goes 1, 2, 1, 0. Activation still works at 1; only the step to zero suspends the
  // class objects.
  EXPECT_EQ(CoAddRefServerProcess(), 1u);
  EXPECT_EQ(CoAddRefServerProcess(), 2u);
  EXPECT_EQ(CoReleaseServerProcess(), 1u);
  EXPECT_EQ(createAlpha(), S_OK);
  EXPECT_EQ(CoReleaseServerProcess(), 0u);
  EXPECT_EQ(createAlpha(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoReleaseServerProcess(), 0u) << "never below zero";
  // Resuming is enough to serve again, although the count is still zero.
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(createAlpha(), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

namespace {

// A class object that holds its creations until the test lets them go on; the object it
// makes then takes a reference on the server process, as a server's objects do.
class HeldFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  // Never deletes, because the factory is a local variable of the test. It must therefore be
  // revoked before it goes out of scope.
  ULONG Release() override { return --references_; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    // A promise can be set only once and throws the second time, so just the first creation
    // signals; a later activation passes through here again.
    if (!signalled_.exchange(true)) entered.set_value();
    // The bounded wait turns a test that never opens the gate into E_FAIL instead of a hang. Once
    // set, the shared future stays ready, so later creations do not block.
    if (go.wait_for(vesk::testing::kWaitBound) != std::future_status::ready) return E_FAIL;
    // Nothing in the CThing gives this reference back; the test drains it at its end.
    CoAddRefServerProcess();
    ComPtr<IClassFactory> things;
    const HRESULT hr = ComClassFactory<CThing>::create(things);
    return FAILED(hr) ? hr : things->CreateInstance(outer, iid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  std::promise<void> entered;
  // Must be assigned before the factory is registered, since waiting on an empty future is
  // undefined.
  std::shared_future<void> go;

 private:
  std::atomic<ULONG> references_{1};
  std::atomic<bool> signalled_{false};
};

}  // namespace

// A client's activation that the server is making an object for keeps the server: a
// release of the last other reference meanwhile does not bring the count to zero (and
// the server to its end) under the new object.
TEST_F(ClassObjects, AReleaseDuringARemoteActivationLeavesTheServerToTheNewObject) {
  const std::wstring key = L"Software\\Classes\\CLSID\\" + localSocket::clsidText(CLSID_Thing) + L"\\LocalServer32";
  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &made, nullptr),
            ERROR_SUCCESS);
  // Never run while this process serves the class.
  const std::wstring command = L"/bin/false";
  // The size is in bytes and includes the terminator: the command has 10 characters, so 11 *
  // sizeof(wchar_t), or 44 bytes where wchar_t takes 4.
  ASSERT_EQ(RegSetValueExW(made, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(made);

  HeldFactory factory;
  std::promise<void> go;
  factory.go = go.get_future().share();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // The reference of an object some earlier client holds.
  ASSERT_EQ(CoAddRefServerProcess(), 1u);

  ComPtr<IClassFactory> remote;
  ASSERT_EQ(getLocalServerClassObject(CLSID_Thing, IID_IClassFactory, remote.putVoid()), S_OK);
  auto created = std::async(std::launch::async, [&] {
    // The new thread needs its own initialisation. Both threads are multithreaded, so `remote` can
    // be used here without marshaling; `object` is released before CoUninitialize, as interface
    // pointers must be.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IUnknown> object;
    const HRESULT hr = remote->CreateInstance(nullptr, IID_IUnknown, object.putVoid());
    object.reset();
    CoUninitialize();
    return hr;
  });
  // Waits until the server is inside CreateInstance, so the release below truly falls in the
  // middle of the activation.
  ASSERT_EQ(factory.entered.get_future().wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  // The earlier client lets its object go while the server makes the new one.
  auto released = std::async(std::launch::async, [] { return CoReleaseServerProcess(); });
  // Room for the release to come first, as it did when nothing kept it out.
  released.wait_for(std::chrono::milliseconds(200));
  go.set_value();
  EXPECT_EQ(created.get(), S_OK);
  // The earlier client's reference plus the one CreateInstance takes, less the one released, makes
  // 1. A release that ran ahead with nothing holding the server would have returned 0 and
  // suspended the class.
  EXPECT_EQ(released.get(), 1u) << "the server counted itself out under the new object";
  EXPECT_EQ(createAlpha(), S_OK) << "the class objects stay active";

  // Each creation by the held factory left a reference, so the number is not assumed: the loop
  // releases until zero. Reaching zero suspends the class objects, hence the resume that follows.
  while (CoReleaseServerProcess() != 0) {
  }
  CoResumeClassObjects();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  remote.reset();
}
