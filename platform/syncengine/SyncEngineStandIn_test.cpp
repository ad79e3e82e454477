/*
 * Checks the recording double through its public functions: how long it holds the connection and
 * log, how scripted results and out-values reach the caller, and how text search answers are used
 * up. The fixture resets the process-wide record and the count of destroyed test objects before
 * each test, so exact counts can be expected. The tests then script an answer, call the interface
 * and compare the result with the record.
 */
#include "platform/syncengine/SyncEngineStandIn.h"

#include <gtest/gtest.h>

#include "platform/com/ComObject.h"
#include "platform/com/TaskMemory.h"
#include "platform/com/testing/TestInterfaces.h"

namespace {

using vesk::testing::CThing;
using vesk::testing::destroyedThings;

class SyncEngineStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncEngine::standIn::reset();
    destroyedThings = 0;
  }
  static ComPtr<IUnknown> thing() {
    ComPtr<IUnknown> made;
    // EXPECT is needed here: a fatal ASSERT returns without a value, which a function with a
    // result does not allow.
    EXPECT_EQ(ComObject<CThing>::createInstance(IID_IUnknown, made.putVoid()), S_OK);
    return made;
  }
};

TEST_F(SyncEngineStandInTest, SynchronizatorKeepsItsConnectionAndLogUntilStop) {
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
  {
    // The inner scope drops the test's own references, so that afterwards the synchronizator's are
    // the last ones and the count of destroyed things shows when it lets go.
    const ComPtr<IUnknown> connection = thing();
    const ComPtr<IUnknown> log = thing();
    ASSERT_EQ(SyncEngine::createSynchronizator(nullptr, connection.get(), log.get(), 3, synchronizator.put()), S_OK);
  }
  EXPECT_EQ(destroyedThings, 0);
  EXPECT_EQ(SyncEngine::standIn::holdingObjects(), 1);
  EXPECT_EQ(synchronizator->stop(), S_OK);
  EXPECT_EQ(destroyedThings, 2);
  EXPECT_EQ(SyncEngine::standIn::holdingObjects(), 0);
  // Stopping releases what was held but does not end the object; dropping its last reference below
  // does.
  EXPECT_EQ(SyncEngine::standIn::liveObjects(), 1);
  synchronizator.reset();
  EXPECT_EQ(SyncEngine::standIn::liveObjects(), 0);

  const auto calls = SyncEngine::standIn::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "createSynchronizator");
  EXPECT_EQ(calls[0].arguments, "null, set, set, 3");
  EXPECT_FALSE(calls[0].programThread);
  EXPECT_EQ(calls[1].method, "stop");
}

TEST_F(SyncEngineStandInTest, ScriptedAnswersAndOutValues) {
  SyncEngine::standIn::script("createSynchronizator", {E_ACCESSDENIED});
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
  EXPECT_EQ(SyncEngine::createSynchronizator(nullptr, nullptr, nullptr, 0, synchronizator.put()), E_ACCESSDENIED);
  EXPECT_FALSE(synchronizator);
  // Forgets the scripted failure, so the next creation succeeds.
  SyncEngine::standIn::reset();
  ASSERT_EQ(SyncEngine::createSynchronizator(nullptr, nullptr, nullptr, 0, synchronizator.put()), S_OK);

  int marker = 0;
  // S_FALSE is a success code other than S_OK, which shows that the result passes through
  // unchanged. The marker lends its address for comparison and is not read through the list
  // pointer.
  SyncEngine::standIn::script("getSharingList", {S_FALSE, &marker});
  _SharingList* list = nullptr;
  EXPECT_EQ(synchronizator->getSharingList(static_cast<_SynchronizatorCallFlags>(1), &list), S_FALSE);
  EXPECT_EQ(static_cast<void*>(list), &marker);
  EXPECT_EQ(SyncEngine::standIn::callsOf("getSharingList")[0].arguments, "1, set");
}

TEST_F(SyncEngineStandInTest, TextSearchAnswersInTaskMemoryInOrderAndRecordsTheQuestions) {
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
  ASSERT_EQ(SyncEngine::createSynchronizator(nullptr, nullptr, nullptr, 0, synchronizator.put()), S_OK);
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, "abc", 7}, {2, "de", 9}}});
  // The second answer is the last in the queue, so it serves the second call and the third.
  SyncEngine::standIn::scriptTextSearch({static_cast<HRESULT>(0x80004005), 0, {}});
  const char* items[] = {"Cone", "F12"};
  ULONG exact = 0;
  ULONG count = 0;
  ULONG* conditions = nullptr;
  char** texts = nullptr;
  ULONG* numbers = nullptr;
  ASSERT_EQ(synchronizator->exchangeStringsEx(nullptr, 2, items, &exact, &count, &conditions, &texts, &numbers), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(exact, 1u);
  EXPECT_EQ(conditions[1], 2u);
  EXPECT_STREQ(texts[0], "abc");
  EXPECT_EQ(numbers[1], 9u);
  // The texts go first, because their addresses are stored in the array freed after them.
  for (ULONG i = 0; i < count; ++i) CoTaskMemFree(texts[i]);
  CoTaskMemFree(conditions);
  CoTaskMemFree(texts);
  CoTaskMemFree(numbers);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(synchronizator->exchangeStringsEx(L"Box", 1, items, &exact, &count, &conditions, &texts, &numbers),
              static_cast<HRESULT>(0x80004005))
        << "the last answer stays";
  }
  const auto questions = SyncEngine::standIn::textSearchQuestions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_TRUE(questions[0].ownMailbox);
  EXPECT_EQ(questions[0].items, (std::vector<std::string>{"Cone", "F12"}));
  // Index 2 is the second of the two failing calls: questions are recorded for failures too.
  EXPECT_FALSE(questions[2].ownMailbox);
  EXPECT_EQ(questions[2].mailbox, L"Box");
  EXPECT_EQ(questions[2].items, std::vector<std::string>{"Cone"});
}

}  // namespace
