// The backend's COM server module in-process: activations, the idle shutdown on a
// manual clock, a slipped-in activation, a watched client that dies, and the switches.

#include "dbserver/server/CDbServerModule.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "comsupport/testing/TrackedObject.h"
#include "dbserver/server/IAppServer.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComModule.h"
#include "platform/com/Remoting.h"
#include "platform/com/ThreadMessages.h"
#include "platform/hresults.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Command = CDbServerModule::Command;
using vesk::kernel::ManualClock;

TEST(CDbServerModule, SwitchesComeAfterADashOrSlashInAnyCase) {
  const std::pair<std::vector<std::wstring>, Command> cases[] = {
      {{}, Command::Serve},
      {{L"-RegServer"}, Command::RegServer},
      {{L"/regserver"}, Command::RegServer},
      {{L"/REGSERVER"}, Command::RegServer},
      {{L"-Embedding", L"-unregserver"}, Command::UnregServer},
      {{L"/RegServerPerUser"}, Command::RegServerPerUser},
      {{L"-UNREGSERVERPERUSER"}, Command::UnregServerPerUser},
      {{L"RegServer", L"--RegServer", L"-Reg", L"-"}, Command::Serve},
  };
  for (const auto& [words, command] : cases) {
    EXPECT_EQ(CDbServerModule::parseCommandLine(words), command) << (words.empty() ? "" : utf::wideToUtf8(words[0]));
  }
}

// A module whose monitor lets an activation in right after it suspended the class
// objects, through a class object taken before.
class SlippingModule : public CDbServerModule {
 public:
  using CDbServerModule::CDbServerModule;
  ComPtr<IClassFactory> classObject;
  ComPtr<IAppServer> slippedIn;  // written by the monitor before it sets slipped
  std::atomic<int> suspensions{0};
  std::atomic<bool> slipped{false};

 protected:
  HRESULT suspendClassObjects() override {
    const HRESULT hr = CDbServerModule::suspendClassObjects();
    if (++suspensions == 1) {
      EXPECT_EQ(classObject->CreateInstance(nullptr, IID_IAppServer, slippedIn.putVoid()), S_OK);
      slipped = slippedIn != nullptr;
    }
    return hr;
  }
};

// A module that notes the clock's time when its monitor suspends the class objects, so
// that a test sees when the server gave up without an activation of its own, which
// would start the idle count again.
class SuspensionTimingModule : public CDbServerModule {
 public:
  using CDbServerModule::CDbServerModule;
  std::atomic<std::uint64_t> suspendedAt{0};

 protected:
  HRESULT suspendClassObjects() override {
    suspendedAt = vesk::kernel::currentClock()->now();
    return CDbServerModule::suspendClassObjects();
  }
};

// The module serving on a thread of its own (its main thread) with a manual clock.
class ServingModuleTest : public vesk::testing::AppServerFixture {
 protected:
  void SetUp() override {
    AppServerFixture::SetUp();
    server.reset();
    ASSERT_EQ(ComModule::lockCount(), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    if (runner_.joinable()) {
      // A test that failed half-way still ends the run.
      PostThreadMessageW(module_->mainThreadId(), WM_QUIT, 0, 0);
      EXPECT_TRUE(vesk::testing::eventually([&] { return ended(); }));
      runner_.join();
    }
    CoUninitialize();
    AppServerFixture::TearDown();
  }

  // `prepare` runs on the module before it serves.
  template <class Module = CDbServerModule>
  Module& start(const std::function<void(Module&)>& prepare = {}) {
    auto module = std::make_unique<Module>(L"/opt/vesk/VeskBackend");
    Module& made = *module;
    if (prepare) prepare(made);
    module_ = std::move(module);
    std::promise<void> serving;
    module_->setServingHandler([&serving] {
      serving.set_value();
      return S_OK;
    });
    runner_ = std::thread([this] { result_.set_value(module_->winMain({})); });
    EXPECT_EQ(serving.get_future().wait_for(vesk::testing::kWaitBound), std::future_status::ready);
    module_->setServingHandler({});
    return made;
  }

  static HRESULT activate(ComPtr<IAppServer>& out, IUnknown* outer = nullptr) {
    return CoCreateInstance(CLSID_AppServer, outer, CLSCTX_LOCAL_SERVER, IID_IAppServer, out.putVoid());
  }

  // Whether the run has ended (the quit came and the pause passed), moving the clock
  // over the pause.
  bool ended() {
    if (result_future_.wait_for(0s) == std::future_status::ready) return true;
    clock_->advanceToNextDeadline(2s);
    return result_future_.wait_for(100ms) == std::future_status::ready;
  }

  HRESULT finish() {
    EXPECT_TRUE(vesk::testing::eventually([&] { return ended(); }));
    runner_.join();
    return result_future_.get();
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000);
  vesk::kernel::ClockOverride clockOverride_{clock_};
  vesk::testing::Watchdog watchdog_{"serving module", vesk::testing::kWaitBound};
  std::unique_ptr<CDbServerModule> module_;
  std::promise<HRESULT> result_;
  std::future<HRESULT> result_future_ = result_.get_future();
  std::thread runner_;
};

TEST_F(ServingModuleTest, EachActivationMakesANewServerAndAggregationIsRefused) {
  start();
  ComPtr<IAppServer> first;
  ComPtr<IAppServer> second;
  ASSERT_EQ(activate(first), S_OK);
  ASSERT_EQ(activate(second), S_OK);
  EXPECT_NE(first.get(), second.get());
  ComPtr<IAppServer> aggregated;
  EXPECT_EQ(activate(aggregated, first.get()), CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(aggregated);
  EXPECT_GT(ComModule::lockCount(), 0);
  first.reset();
  second.reset();
  EXPECT_EQ(finish(), S_OK);
  ComPtr<IAppServer> late;
  EXPECT_EQ(activate(late), REGDB_E_CLASSNOTREG) << "the class object went with the run";
}

TEST_F(ServingModuleTest, TheServerStaysTheIdleTimeOutAndAnActivationInItKeepsIt) {
  SuspensionTimingModule& module = start<SuspensionTimingModule>();
  ComPtr<IAppServer> object;
  ASSERT_EQ(activate(object), S_OK);
  object.reset();
  const std::uint64_t released = clock_->now();
  ASSERT_TRUE(clock_->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  clock_->advance(CDbServerModule::kIdleTimeoutMs - 1);
  // Within the time-out a client still reaches the server, and its release starts the
  // count anew.
  ASSERT_EQ(activate(object), S_OK);
  object.reset();
  const std::uint64_t releasedAgain = clock_->now();
  EXPECT_EQ(result_future_.wait_for(50ms), std::future_status::timeout);
  while (result_future_.wait_for(0s) != std::future_status::ready) {
    ASSERT_TRUE(clock_->advanceToNextDeadline(vesk::testing::kWaitBound));
    result_future_.wait_for(20ms);
  }
  runner_.join();
  EXPECT_EQ(result_future_.get(), S_OK);
  EXPECT_GE(module.suspendedAt.load(), releasedAgain + CDbServerModule::kIdleTimeoutMs);
  EXPECT_GE(clock_->now(), releasedAgain + CDbServerModule::kIdleTimeoutMs + CDbServerModule::kPauseMs)
      << "the pause after the class object went";
  EXPECT_GT(releasedAgain, released);
}

TEST_F(ServingModuleTest, AnActivationThatSlipsInAfterTheSuspendFindsTheClassObjectResumed) {
  SlippingModule& module = start<SlippingModule>();
  ASSERT_EQ(
      CoGetClassObject(CLSID_AppServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, module.classObject.putVoid()),
      S_OK);
  ComPtr<IAppServer> object;
  ASSERT_EQ(activate(object), S_OK);
  object.reset();
  // The monitor counts from the run's start and again from the release: the clock moves
  // on to whichever count is pending.
  ASSERT_TRUE(vesk::testing::eventually([&] {
    if (!module.slipped) clock_->advanceToNextDeadline(100ms);
    return module.slipped.load();
  }));
  // The process lives on with a client, so it must still take activations.
  EXPECT_TRUE(vesk::testing::eventually([&] { return activate(object) == S_OK; }));
  EXPECT_EQ(result_future_.wait_for(0s), std::future_status::timeout);
  object.reset();
  module.slippedIn.reset();
  module.classObject.reset();
  EXPECT_EQ(finish(), S_OK);
}

TEST_F(ServingModuleTest, ARunThatNoClientUsesQuitsAfterTheIdleTimeOut) {
  SuspensionTimingModule& module = start<SuspensionTimingModule>();
  const std::uint64_t serving = clock_->now();
  EXPECT_EQ(finish(), S_OK);
  EXPECT_GE(module.suspendedAt.load(), serving + CDbServerModule::kIdleTimeoutMs);
}

TEST_F(ServingModuleTest, ASessionTakenAsTheSessionsStopKeepsTheServerAndTheyAreTakenAgain) {
  std::atomic<int> suspends{0};
  std::atomic<int> resumes{0};
  SuspensionTimingModule& module = start<SuspensionTimingModule>([&](SuspensionTimingModule& made) {
    made.setSessionHandlers(
        [&] {
          // The first time a session was taken just before: it holds its lock.
          if (++suspends == 1) ComModule::lock();
        },
        [&] {
          ++resumes;
          return S_OK;
        });
  });
  ASSERT_TRUE(clock_->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  clock_->advance(CDbServerModule::kIdleTimeoutMs);
  ASSERT_TRUE(vesk::testing::eventually([&] { return resumes.load() == 1; }));
  EXPECT_EQ(module.suspendedAt.load(), 0u) << "the class objects stayed live";
  EXPECT_EQ(result_future_.wait_for(0s), std::future_status::timeout);
  // The session ends: the idle quit follows, the sessions stopped first.
  ComModule::unlock();
  EXPECT_EQ(finish(), S_OK);
  EXPECT_EQ(suspends.load(), 2);
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_GT(module.suspendedAt.load(), 0u);
}

TEST_F(ServingModuleTest, QuitEndsTheRunWhileAClientHoldsIt) {
  CDbServerModule& module = start();
  ComPtr<IAppServer> object;
  ASSERT_EQ(activate(object), S_OK);
  module.quit();
  EXPECT_EQ(finish(), S_OK);
  EXPECT_TRUE(module.quitRequested());
}

TEST_F(ServingModuleTest, AWatchedClientThatIsKilledLetsTheServerQuit) {
  start();
  pid_t child = -1;
  char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ProxyShim<IAppServer> client;
  {
    ComPtr<IAppServer> object;
    ASSERT_EQ(activate(object), S_OK);
    ASSERT_EQ(client.connect(object.get()), S_OK);
    ASSERT_EQ(object->setClientProcessId(static_cast<ULONG>(child), 0, TRUE), S_OK);
  }
  EXPECT_GT(ComModule::lockCount(), 0) << "the client's reference holds the server";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(vesk::testing::eventually([&] { return ComModule::lockCount() == 0; }));
  EXPECT_EQ(finish(), S_OK);
}

}  // namespace
