/*
 * Checks how the server module picks its command, hands out the global interface table and ends
 * its run. Parsing needs no module; the table test drives a module that is not serving, first
 * without COM and then with it. The serving test runs the module on a second thread while the test
 * thread plays the clients, so both threads initialise COM for themselves.
 */
#include "rtfwrapper/CRtfWrapperModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/com/ClassObjects.h"
#include "platform/testing/VtableSlots.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"
#include "rtfwrapper/testing/RtfWrapperFixture.h"

namespace rtfWrapperTest {
namespace {

using Command = CRtfWrapperModule::Command;

TEST(CRtfWrapperModule, SwitchesComeAfterADashOrSlashInAnyCase) {
  // A switch has to match as a whole word with its prefix: "RegServer" and "-RegServerX" both fall
  // back to Serve. Words that are no switch are passed over, so "-Embedding" does not hide the
  // "/RegServer" after it.
  const std::vector<std::pair<std::vector<std::wstring>, Command>> rows = {
      {{}, Command::Serve},
      {{L"-RegServer"}, Command::RegServer},
      {{L"/regserver"}, Command::RegServer},
      {{L"-REGSERVER"}, Command::RegServer},
      {{L"/UnregServer"}, Command::UnregServer},
      {{L"-regserverperuser"}, Command::RegServerPerUser},
      {{L"/UnRegServerPerUser"}, Command::UnregServerPerUser},
      {{L"RegServer"}, Command::Serve},
      {{L"-Embedding"}, Command::Serve},
      {{L"-Embedding", L"/RegServer"}, Command::RegServer},
      {{L"-RegServerX"}, Command::Serve},
  };
  for (const auto& [words, command] : rows) {
    EXPECT_EQ(CRtfWrapperModule::parseCommandLine(words), command) << (words.empty() ? "" : utf::wideToUtf8(words[0]));
  }
}

TEST(CRtfWrapperModule, TheGlobalInterfaceTableIsTheStandardOneMadeOnFirstUseInTheSlotAfterTheLockCount) {
  using vesk::testing::slotOf;
  // These four virtual methods have to stay next to one another in this order; a virtual method
  // declared between them shifts the slots and fails here.
  EXPECT_EQ(slotOf(&CRtfWrapperModule::unlock), slotOf(&CRtfWrapperModule::lock) + 1);
  EXPECT_EQ(slotOf(&CRtfWrapperModule::lockCount), slotOf(&CRtfWrapperModule::unlock) + 1);
  EXPECT_EQ(slotOf(&CRtfWrapperModule::globalInterfaceTable), slotOf(&CRtfWrapperModule::lockCount) + 1);

  CRtfWrapperModule module(mapiLoader::rtfServerMapi());
  ComPtr<IGlobalInterfaceTable> table;
  // This has to run before CoInitializeEx below. The failure must not stick either, as the same
  // module succeeds once COM is up.
  EXPECT_EQ(module.globalInterfaceTable(table.put()), CO_E_NOTINITIALIZED) << "COM is not initialised";
  EXPECT_FALSE(table);
  EXPECT_EQ(module.globalInterfaceTable(nullptr), E_POINTER);

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_EQ(module.globalInterfaceTable(table.put()), S_OK);
  ComPtr<IGlobalInterfaceTable> again;
  ASSERT_EQ(module.globalInterfaceTable(again.put()), S_OK);
  ComPtr<IGlobalInterfaceTable> standard;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             standard.putVoid()),
            S_OK);
  EXPECT_EQ(table.get(), again.get());
  EXPECT_EQ(table.get(), standard.get());
  table.reset();
  again.reset();
  standard.reset();
  CoUninitialize();
}

class ServingModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(ServingModuleTest, TheLastReleaseWithdrawsTheClassObjectAndQuitsAtOnce) {
  const vesk::testing::Watchdog watchdog("the module's run");
  CRtfWrapperModule module(mapiLoader::rtfServerMapi());
  // runServer blocks until the quit, so it gets its own thread.
  std::thread main([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(module.runServer(), S_OK);
    CoUninitialize();
  });
  ComPtr<IRtfWrapper2> first;
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  // The class object is registered some time after the thread starts; until then activation fails
  // and is tried again every 10 ms, up to the deadline.
  while (!first && std::chrono::steady_clock::now() < deadline) {
    if (FAILED(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtfWrapper2, first.putVoid())))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(first);
  ComPtr<IRtfWrapper2> second;
  ASSERT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtfWrapper2, second.putVoid()), S_OK);
  EXPECT_EQ(first.get(), second.get());
  // Two clients of one object count as one reference, and the run's own reference is gone since
  // the first client's lock; otherwise this would be 2.
  EXPECT_EQ(module.lockCount(), 1);
  first.reset();
  EXPECT_EQ(module.lockCount(), 1);

  second.reset();
  EXPECT_EQ(module.lockCount(), 0);
  // An activation from now on must start a new server.
  ComPtr<IRtfWrapper2> late;
  EXPECT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtfWrapper2, late.putVoid()),
            REGDB_E_CLASSNOTREG);
  // No idle period: the run ends after the pause that follows the revocation.
  const auto released = std::chrono::steady_clock::now();
  main.join();
  // The bound lies between the 1000 ms pause and the 5000 ms idle time-out, so a run that sat out
  // the time-out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace rtfWrapperTest
