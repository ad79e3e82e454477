// The synchronizator wrapper over the SyncEngine stand-in: every method forwards its
// arguments and hands back the answer unchanged.

#include "dbserver/server/CSynchronizatorWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/kernel/ThreadId.h"

namespace {

using vesk::testing::makeConfiguration;

// Each test gets a fresh wrapper made over a configuration only, in mode 2, with a null connection
// and a null log. The wrapper is held by its interface, so the tests reach it the way a client
// does.
class SynchronizatorWrapperTest : public vesk::testing::AppServerFixture {
 protected:
  // The base fixture is set up first, because the creation already calls into SyncEngine and is
  // recorded there. A failed ASSERT here makes the test framework skip the test's body, so no test
  // runs on a null wrapper.
  void SetUp() override {
    AppServerFixture::SetUp();
    ASSERT_EQ(createSynchronizatorWrapper(configuration.record(), nullptr, nullptr, 2, wrapper.put()), S_OK);
  }
  // The fixture's members are destroyed only after TearDown has returned. Without the explicit
  // reset the wrapper would let go of its synchronizator after the base fixture had been taken
  // down.
  void TearDown() override {
    wrapper.reset();
    AppServerFixture::TearDown();
  }

  // Built together with the fixture object, so record() can be used in SetUp. It is declared
  // before the wrapper and is therefore destroyed after it.
  ServerConfigurationGuard configuration = makeConfiguration();
  ComPtr<ISynchronizator> wrapper;
};

TEST_F(SynchronizatorWrapperTest, CreationChecksItsArgumentsAndPassesFailuresOn) {
  // Entry 0 is the call that SetUp made: the configuration is there, connection and log are null,
  // and the mode 2 arrives as the last argument.
  EXPECT_EQ(SyncEngine::standIn::callsOf("createSynchronizator")[0].arguments, "set, null, null, 2");
  ComPtr<ISynchronizator> out;
  // Each of the two refusals has one cause only: the first call has a valid out pointer, the
  // second a valid configuration.
  EXPECT_EQ(createSynchronizatorWrapper(nullptr, nullptr, nullptr, 0, out.put()), E_INVALIDARG);
  EXPECT_EQ(createSynchronizatorWrapper(configuration.record(), nullptr, nullptr, 0, nullptr), E_POINTER);
  SyncEngine::standIn::script("createSynchronizator", {E_ACCESSDENIED});
  // 0x10 is only a marker to compare with and is never dereferenced. It sits in a raw pointer
  // because a ComPtr would call Release on it at the end of the scope.
  ISynchronizator* const untouched = reinterpret_cast<ISynchronizator*>(0x10);
  ISynchronizator* raw = untouched;
  EXPECT_EQ(createSynchronizatorWrapper(configuration.record(), nullptr, nullptr, 0, &raw), E_ACCESSDENIED);
  EXPECT_EQ(raw, untouched);
  // The three failed creations have left no synchronizator alive; the one counted is held by the
  // wrapper from SetUp.
  EXPECT_EQ(SyncEngine::standIn::liveObjects(), 1) << "only the fixture's";

  ComPtr<IUnknown> identity;
  // The class identity is answered with the wrapper's own ISynchronizator, while the two queries
  // after it are answered by the aggregated objects in externalConnection_ and marshaler_.
  EXPECT_EQ(wrapper->QueryInterface(IID_CSynchronizatorWrapper, identity.putVoid()), S_OK);
  ComPtr<IUnknown> external;
  EXPECT_EQ(wrapper->QueryInterface(IID_IExternalConnection, external.putVoid()), S_OK);
  ComPtr<IUnknown> marshal;
  EXPECT_EQ(wrapper->QueryInterface(IID_IMarshal, marshal.putVoid()), S_OK);
}

// Works from a table: a row holds a method's name, a call to it through the interface, and the
// text under which the wrapped object should have recorded the arguments. The loop scripts an
// answer, makes the call and compares all of it.
TEST_F(SynchronizatorWrapperTest, EveryMethodForwardsItsArgumentsAndAnswer) {
  const GUID one = Guid(std::string("{11111111-2222-3333-4444-555555555555}"));
  const GUID two = Guid(std::string("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));
  // Flags and priority get different numbers, so two arguments forwarded in the wrong order change
  // the recorded text.
  const auto flags = static_cast<_SynchronizatorCallFlags>(3);
  const auto priority = static_cast<_QueueRequestPriority>(4);
  // Writable arrays, because submitStream takes plain wchar_t pointers, to which a string literal
  // does not convert.
  wchar_t first[] = L"a";
  wchar_t second[] = L"b";
  // Targets for the out-parameters. The lambdas capture them by reference, and the checks after
  // the loop read what the last calls left in them.
  ULONG count = 0;
  char** strings = nullptr;
  ULONG* numbers = nullptr;
  struct Row {
    const char* method;
    std::function<HRESULT(ISynchronizator&)> call;
    std::string arguments;
  };
  const std::string g1 = "{11111111-2222-3333-4444-555555555555}";
  const std::string g2 = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  const std::vector<Row> rows = {
      {"actionA", [](ISynchronizator& s) { return s.actionA(); }, ""},
      {"actionB", [](ISynchronizator& s) { return s.actionB(); }, ""},
      {"setConfiguration", [&](ISynchronizator& s) { return s.setConfiguration(configuration.record(), 1); }, "set, 1"},
      {"actionC", [](ISynchronizator& s) { return s.actionC(); }, ""},
      {"actionD", [](ISynchronizator& s) { return s.actionD(); }, ""},
      {"getConnectionInfo", [](ISynchronizator& s) { return s.getConnectionInfo(nullptr); }, "null"},
      {"queueObjectRequestEx", [&](ISynchronizator& s) { return s.queueObjectRequestEx(one, two, flags, priority, 5); },
       g1 + ", " + g2 + ", 3, 4, 5"},
      {"queueObjectRequest", [&](ISynchronizator& s) { return s.queueObjectRequest(one, two, flags, priority); },
       g1 + ", " + g2 + ", 3, 4"},
      {"queueObjectInvoke",
       [&](ISynchronizator& s) {
         // The reason comes before the priority in this method, so the expected text ends in 6, 4
         // and not in 4, 6.
         return s.queueObjectInvoke(one, two, flags, static_cast<_InvokeReason>(6), priority);
       },
       g1 + ", " + g2 + ", 3, 6, 4"},
      {"queueIdRequest", [&](ISynchronizator& s) { return s.queueIdRequest(one, flags, priority); }, g1 + ", 3, 4"},
      {"queueRequestA", [&](ISynchronizator& s) { return s.queueRequestA(flags, priority); }, "3, 4"},
      {"queueRequestB", [&](ISynchronizator& s) { return s.queueRequestB(flags, priority); }, "3, 4"},
      {"submitStream", [&](ISynchronizator& s) { return s.submitStream(nullptr, first, second, 7); },
       "null, \"a\", \"b\", 7"},
      {"queueNumberedRequest", [&](ISynchronizator& s) { return s.queueNumberedRequest(8, priority); }, "8, 4"},
      {"getSharingList", [&](ISynchronizator& s) { return s.getSharingList(flags, nullptr); }, "3, null"},
      {"setSharingList", [&](ISynchronizator& s) { return s.setSharingList(flags, nullptr); }, "3, null"},
      {"getServerInfo", [&](ISynchronizator& s) { return s.getServerInfo(flags, L"host", 1, 2, nullptr); },
       "3, \"host\", 1, 2, null"},
      {"setFlagValues", [&](ISynchronizator& s) { return s.setFlagValues(flags, 1, 2, 3); }, "3, 1, 2, 3"},
      {"applyFlags", [&](ISynchronizator& s) { return s.applyFlags(flags); }, "3"},
      {"getLastError", [](ISynchronizator& s) { return s.getLastError(9, nullptr); }, "9, null"},
      {"getLog", [](ISynchronizator& s) { return s.getLog(nullptr); }, "null"},
      {"attachObject", [&](ISynchronizator& s) { return s.attachObject(nullptr, one); }, "null, " + g1},
      {"actionE", [](ISynchronizator& s) { return s.actionE(); }, ""},
      {"queryIdsForText", [](ISynchronizator& s) { return s.queryIdsForText(L"text", 0, nullptr, nullptr); },
       "\"text\", 0, null, null"},
      {"setFlagNumber", [&](ISynchronizator& s) { return s.setFlagNumber(flags, 10, 11); }, "3, 10, 11"},
      {"passText", [](ISynchronizator& s) { return s.passText(L"pass"); }, "\"pass\""},
      {"actionF", [](ISynchronizator& s) { return s.actionF(); }, ""},
      {"exchangeStrings",
       [&](ISynchronizator& s) { return s.exchangeStrings(L"x", "in", 1, nullptr, &count, &strings, &numbers); },
       "\"x\", \"in\", 1, null, set, set, set"},
      {"exchangeStringsEx",
       [&](ISynchronizator& s) {
         // The same variable serves both ULONG** parameters, so its final value does not tell
         // which of the two was written last.
         return s.exchangeStringsEx(L"y", 2, nullptr, nullptr, &count, &numbers, &strings, &numbers);
       },
       "\"y\", 2, null, null, set, set, set, set"},
  };
  // The interface has 30 methods, and stop is checked separately below. A method added to the
  // interface needs a row here and a higher number.
  ASSERT_EQ(rows.size(), 29u) << "every method but stop";
  // A success code that grows by one per row: the first row expects 0x00040002, the 29th
  // 0x0004001E. A fixed S_OK or the answer of an earlier row can't match.
  HRESULT scripted = 0x00040001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // Drops the calls recorded so far, so that the check for exactly one call below counts this
    // row's call alone.
    SyncEngine::standIn::reset();
    // The increment happens here, once per row, and the next line compares with the new value. The
    // pointer and the 12 are what the out-parameters receive.
    SyncEngine::standIn::script(row.method, {++scripted, &count, 12});
    EXPECT_EQ(row.call(*wrapper), scripted);
    const auto calls = SyncEngine::standIn::calls();
    // Fatal on purpose: the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, row.method);
    EXPECT_EQ(calls[0].arguments, row.arguments);
    // Shows that the call went through the thread hop and did not run directly on the test's
    // thread.
    EXPECT_TRUE(calls[0].programThread);
  }
  // Out-values come back as the wrapped object wrote them.
  EXPECT_EQ(count, 12u);
  // Compares the address only: the pointer scripted for the row has to come back as it was, and is
  // not read through.
  EXPECT_EQ(numbers, reinterpret_cast<ULONG*>(&count));

  // stop runs on the caller's own thread.
  SyncEngine::standIn::reset();
  // S_FALSE differs from a plain S_OK, so the answer must come from the wrapped object.
  SyncEngine::standIn::script("stop", {S_FALSE});
  EXPECT_EQ(wrapper->stop(), S_FALSE);
  const auto stops = SyncEngine::standIn::callsOf("stop");
  ASSERT_EQ(stops.size(), 1u);
  // Both checks together pin the missing hop: the call ran on this very thread, and this thread is
  // not the program thread.
  EXPECT_EQ(stops[0].threadId, GetCurrentThreadId());
  EXPECT_FALSE(stops[0].programThread);
}

}  // namespace
