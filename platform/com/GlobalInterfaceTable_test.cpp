/*
 * Tests the global interface table as a client reaches it, through CoCreateInstance in a
 * multithreaded apartment. The fixture takes the table anew for each test, and the tests follow an
 * object's lifetime through registration, use on another thread and revocation, then the refused
 * arguments.
 */
#include "platform/com/GlobalInterfaceTable.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/testing/TestInterfaces.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

class GlobalInterfaceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                               table.putVoid()),
              S_OK);
  }
  void TearDown() override {
    // The reference goes before COM is closed for this thread.
    table.reset();
    CoUninitialize();
  }

  ComPtr<IGlobalInterfaceTable> table;
};

TEST_F(GlobalInterfaceTable, EveryCreationGivesTheProcesssOneTable) {
  ComPtr<IGlobalInterfaceTable> again;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             again.putVoid()),
            S_OK);
  // Equal pointers for the same interface show that both creations reached one object.
  EXPECT_EQ(again.get(), table.get());
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, reinterpret_cast<IUnknown*>(table.get()),
                             CLSCTX_INPROC_SERVER, IID_IUnknown, aggregated.putVoid()),
            CLASS_E_NOAGGREGATION);
}

TEST_F(GlobalInterfaceTable, ARegisteredInterfaceIsTakenOutOnAnotherThreadUntilItIsRevoked) {
  // The counter is shared by the tests of the process, so only the difference from this starting
  // value counts.
  const int destroyed = destroyedThings;
  DWORD cookie = 0;
  {
    ComPtr<ComObject<CThing>> thing;
    ASSERT_EQ(ComObject<CThing>::create(thing, 42), S_OK);
    ASSERT_EQ(table->RegisterInterfaceInGlobal(static_cast<IAlpha*>(thing.get()), IID_IAlpha, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    DWORD second = 0;
    // The same object under a second interface gets a cookie of its own, and revoking that one
    // leaves the first entry in place.
    ASSERT_EQ(table->RegisterInterfaceInGlobal(static_cast<IAlpha*>(thing.get()), IID_IBeta, &second), S_OK);
    EXPECT_NE(second, cookie);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(second), S_OK);
  }
  // The local pointer is gone here, so the entry under `cookie` is what keeps the object alive.
  EXPECT_EQ(destroyedThings, destroyed) << "the table holds the object";

  int value = 0;
  std::thread([&] {
    // Registered as IAlpha, asked for as IBeta: the table queries the object for whatever
    // interface the caller names.
    ComPtr<IBeta> beta;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IBeta, beta.putVoid()), S_OK);
    beta->beta(&value);
  }).join();
  EXPECT_EQ(value, -42);

  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(destroyedThings, destroyed + 1);
  // A non-null start value proves that the failed call clears the out pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IAlpha, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
}

TEST_F(GlobalInterfaceTable, RefusedArguments) {
  ComPtr<ComObject<CThing>> thing;
  ASSERT_EQ(ComObject<CThing>::create(thing), S_OK);
  IUnknown* object = static_cast<IAlpha*>(thing.get());
  // Starts at 5 so that the 0 expected after the failed registration must have been written by the
  // call.
  DWORD cookie = 5;
  EXPECT_EQ(table->RegisterInterfaceInGlobal(object, IID_IGamma, &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(table->RegisterInterfaceInGlobal(nullptr, IID_IAlpha, &cookie), E_INVALIDARG);
  EXPECT_EQ(table->RegisterInterfaceInGlobal(object, IID_IAlpha, nullptr), E_INVALIDARG);
  ASSERT_EQ(table->RegisterInterfaceInGlobal(object, IID_IAlpha, &cookie), S_OK);
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IAlpha, nullptr), E_INVALIDARG);
  void* gamma = nullptr;
  // The cookie is valid here, so the refusal comes from the object and not from the table.
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IGamma, &gamma), E_NOINTERFACE);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
}

}  // namespace
