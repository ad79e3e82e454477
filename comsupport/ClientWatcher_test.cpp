/*
 * Runs the client watchers against real child processes: a test registers children as clients,
 * connects objects through proxies, kills children and polls until the watcher thread has reacted.
 * A proxy call that answers RPC_E_DISCONNECTED shows that the object was cut off. The watchers are
 * process-wide singletons, so the fixture waits until both have no clients before the next test
 * starts. Other cases cover handle ownership, search protocol hosts, more clients than one wait
 * can hold, and an object that dies during a disconnect.
 */
#include "comsupport/ClientWatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "comsupport/testing/TrackedObject.h"
#include "platform/com/Remoting.h"
#include "platform/kernel/Process.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

extern char** environ;

namespace {

using vesk::testing::eventually;
using vesk::testing::IAlpha;
using vesk::testing::TrackedObject;

// A sleeping child process, killed and reaped at the end of its holder's life.
class Child {
 public:
  // The argument is the sleep time in seconds, so a child that is somehow left behind still ends
  // by itself.
  explicit Child(const std::filesystem::path& program = "/bin/sleep") {
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  DWORD id() const { return static_cast<DWORD>(pid_); }
  // Reaping the child frees its process id. Setting pid_ to -1 makes a later call, such as the
  // destructor's, do nothing, so a reused id is not signalled. From then on id() no longer gives
  // the child's id.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A copy of a program under another name, as a process that can be told apart by it.
std::filesystem::path programNamed(const char* name) {
  const std::filesystem::path copy = vesk::testing::testDir() / name;
  std::filesystem::copy_file("/bin/sleep", copy);
  // The copy has to be executable to be spawned.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy;
}

// Makes one real call through the proxy and returns its HRESULT; the value that alpha() writes is
// of no interest.
HRESULT callAlpha(const ProxyShim<IAlpha>& proxy) {
  return proxy.call([](IAlpha* alpha) {
    int value = 0;
    return alpha->alpha(&value);
  });
}

bool disconnected(const ProxyShim<IAlpha>& proxy) { return callAlpha(proxy) == RPC_E_DISCONNECTED; }

// A tracked object with a connected client proxy. Once the watcher disconnects it, the
// watcher's thread drops the last reference: a test waits for `destroyed` before its
// Served goes, so that the count is not written after it.
struct Served {
  // The creator's reference is dropped once the proxy is connected, so from then on the object
  // lives only by what its client holds, and a disconnect destroys it.
  explicit Served(bool dataObjects) : object(new TrackedObject(dataObjects, destroyed)) {
    EXPECT_EQ(proxy.connect(object), S_OK);
    object->Release();
  }
  // Declared ahead of the object, whose constructor is given this counter.
  std::atomic<int> destroyed{0};
  TrackedObject* object;
  ProxyShim<IAlpha> proxy;
};

// A client left over from one test would keep the objects of the next one connected, as all tests
// share the two watchers.
class ClientWatcherTest : public ::testing::Test {
 protected:
  // Every client a test announced has ended and has been handled before the next test.
  void TearDown() override {
    EXPECT_TRUE(eventually([] {
      return detail::ClientWatcher<true>::instance().clientCount() == 0 &&
             detail::ClientWatcher<false>::instance().clientCount() == 0;
    }));
  }
};

TEST_F(ClientWatcherTest, ClientRegistrationAnswers) {
  Child child;
  auto& watcher = detail::ClientWatcher<true>::instance();
  EXPECT_EQ(registerClientProcess(child.id(), nullptr, true), S_OK);
  EXPECT_EQ(registerClientProcess(child.id(), nullptr, true), S_FALSE);

  // Opens a second handle for a process already known. The watcher must refuse it without closing
  // it, which the successful CloseHandle below proves.
  HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, child.id());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(watcher.addClient(child.id(), handle), S_FALSE);
  EXPECT_TRUE(CloseHandle(handle)) << "a refused handle stays the caller's";
  EXPECT_EQ(watcher.clientCount(), 1u);

  Child other;
  // With a null handle the watcher opens the process itself.
  EXPECT_EQ(watcher.addClient(other.id(), nullptr), S_OK);
  EXPECT_EQ(watcher.clientCount(), 2u);
  other.kill();
  EXPECT_TRUE(eventually([&] { return watcher.clientCount() == 1; }));

  // After kill(), id() is -1 converted to DWORD, which belongs to no process, so the watcher's own
  // OpenProcess fails.
  EXPECT_EQ(watcher.addClient(other.id(), nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)) << "no such process";
  EXPECT_EQ(watcher.registerObject(nullptr), E_INVALIDARG);
  EXPECT_EQ(watcher.unregisterObject(nullptr), E_INVALIDARG);
}

TEST_F(ClientWatcherTest, EndOfTheLastClientDisconnectsOnlyItsKind) {
  Child dataClient;
  Child serverClient;
  ASSERT_EQ(registerClientProcess(dataClient.id(), nullptr, true), S_OK);
  // This handle is not closed in the test, because a successful registration hands it to the
  // watcher.
  HANDLE serverHandle = OpenProcess(SYNCHRONIZE, FALSE, serverClient.id());
  ASSERT_NE(serverHandle, nullptr);
  ASSERT_EQ(registerClientProcess(serverClient.id(), serverHandle, false), S_OK);

  Served first(true);
  Served second(true);
  Served server(false);
  EXPECT_EQ(callAlpha(first.proxy), S_OK);

  dataClient.kill();
  EXPECT_TRUE(eventually([&] { return disconnected(first.proxy) && disconnected(second.proxy); }));
  EXPECT_TRUE(eventually([&] { return first.destroyed == 1 && second.destroyed == 1; }))
      << "the disconnect drops the clients' references";
  // Both kinds have their own watcher, so the end of the data client must leave this object
  // reachable.
  EXPECT_EQ(callAlpha(server.proxy), S_OK) << "the server watcher still has its client";
  EXPECT_EQ(detail::ClientWatcher<false>::instance().clientCount(), 1u);

  serverClient.kill();
  EXPECT_TRUE(eventually([&] { return disconnected(server.proxy) && server.destroyed == 1; }));
}

TEST_F(ClientWatcherTest, SearchProtocolHostsDoNotCountAsClients) {
  // The odd mix of cases checks that the name comparison ignores case.
  const auto host = programNamed("searchProtocolHost.EXE");
  Child searchHost(host);
  Child client;
  ASSERT_TRUE(eventually([&] { return getProcessName(searchHost.id(), false) == L"searchProtocolHost.EXE"; }));
  EXPECT_EQ(getProcessName(searchHost.id(), true), host.wstring());
  EXPECT_FALSE(isRealClient(searchHost.id()));
  EXPECT_TRUE(isRealClient(client.id()));

  ASSERT_EQ(registerClientProcess(searchHost.id(), nullptr, true), S_OK);
  ASSERT_EQ(registerClientProcess(client.id(), nullptr, true), S_OK);
  Served served(true);
  // The search host is still running and still registered here, so the disconnect must come
  // although the client count is not zero.
  client.kill();
  EXPECT_TRUE(eventually([&] { return disconnected(served.proxy) && served.destroyed == 1; }));
  searchHost.kill();
}

TEST_F(ClientWatcherTest, WatchesMoreClientsThanOneWaitHolds) {
  auto& watcher = detail::ClientWatcher<true>::instance();
  std::vector<std::unique_ptr<Child>> children;
  // 70 clients need two groups, one of 62 and one of 8, so the watcher has to take turns.
  for (int i = 0; i < 70; ++i) {
    children.push_back(std::make_unique<Child>());
    ASSERT_EQ(watcher.addClient(children.back()->id(), nullptr), S_OK);
  }
  Served served(true);
  // The highest process ids fall outside the first wait's 62 clients.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  // The watcher's map is ordered by process id, so the last child after sorting is in the second
  // group and the first child in the first group. Both must be noticed.
  children.back()->kill();
  EXPECT_TRUE(eventually([&] { return watcher.clientCount() == 69; }));
  children.front()->kill();
  EXPECT_TRUE(eventually([&] { return watcher.clientCount() == 68; }));
  // With 68 clients left, the end of two must not have disconnected anything.
  EXPECT_EQ(callAlpha(served.proxy), S_OK);
  for (auto& child : children) child->kill();
  EXPECT_TRUE(eventually([&] { return disconnected(served.proxy) && served.destroyed == 1; }));
}

TEST_F(ClientWatcherTest, UnreadableProcessIsARealClient) {
  Child child;
  // The id is saved first, because kill() resets it.
  const DWORD gone = child.id();
  child.kill();
  EXPECT_EQ(getProcessName(gone, true), L"unknown");
  EXPECT_TRUE(isRealClient(gone));
}

// An object whose last reference is going away while the watcher disconnects must be
// neither revived nor touched after it was freed.
TEST_F(ClientWatcherTest, DisconnectLeavesADyingObjectAlone) {
  std::mutex mutex;
  std::condition_variable changed;
  bool dying = false;
  bool mayFinish = false;
  std::atomic<int> destroyed{0};
  // The callback holds the object in the middle of its destruction until the test sets mayFinish;
  // the time limit keeps a failed test from blocking forever.
  auto* dyingObject = new TrackedObject(true, destroyed, [&] {
    std::unique_lock lock(mutex);
    dying = true;
    changed.notify_all();
    changed.wait_for(lock, vesk::testing::kWaitBound, [&] { return mayFinish; });
  });
  // Registered through a strong connection that is never released, as when a stub
  // kept the object open after its last external release.
  dyingObject->externalConnection()->AddConnection(EXTCONN_STRONG, 0);

  Child client;
  ASSERT_EQ(registerClientProcess(client.id(), nullptr, true), S_OK);
  // Shows when the watcher has done its pass. Its reference is dropped only after the loop over
  // the registered objects, so by then the dying object has been looked at too.
  Served witness(true);

  // Release() blocks inside the callback, so it runs on another thread while the test goes on to
  // kill the client.
  std::thread releaser([&] { dyingObject->Release(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, vesk::testing::kWaitBound, [&] { return dying; }));
  }
  client.kill();
  EXPECT_TRUE(eventually([&] { return disconnected(witness.proxy) && witness.destroyed == 1; }))
      << "the watcher ran its disconnect";
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the waiting callback cannot check the flag and then miss the
    // notification.
    mayFinish = true;
  }
  changed.notify_all();
  releaser.join();
  // Exactly one destruction: an object revived by a reference taken too late would go through its
  // end a second time.
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
