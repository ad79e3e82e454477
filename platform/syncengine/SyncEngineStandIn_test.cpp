#include "platform/syncengine/SyncEngineStandIn.h"

#include <gtest/gtest.h>

#include "platform/com/ComObject.h"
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
    EXPECT_EQ(ComObject<CThing>::createInstance(IID_IUnknown, made.putVoid()), S_OK);
    return made;
  }
};

TEST_F(SyncEngineStandInTest, SynchronizatorKeepsItsConnectionAndLogUntilStop) {
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
  {
    const ComPtr<IUnknown> connection = thing();
    const ComPtr<IUnknown> log = thing();
    ASSERT_EQ(SyncEngine::createSynchronizator(nullptr, connection.get(), log.get(), 3, synchronizator.put()), S_OK);
  }
  EXPECT_EQ(destroyedThings, 0);
  EXPECT_EQ(SyncEngine::standIn::holdingObjects(), 1);
  EXPECT_EQ(synchronizator->stop(), S_OK);
  EXPECT_EQ(destroyedThings, 2);
  EXPECT_EQ(SyncEngine::standIn::holdingObjects(), 0);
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
  SyncEngine::standIn::reset();
  ASSERT_EQ(SyncEngine::createSynchronizator(nullptr, nullptr, nullptr, 0, synchronizator.put()), S_OK);

  int marker = 0;
  SyncEngine::standIn::script("getSharingList", {S_FALSE, &marker});
  _SharingList* list = nullptr;
  EXPECT_EQ(synchronizator->getSharingList(static_cast<_SynchronizatorCallFlags>(1), &list), S_FALSE);
  EXPECT_EQ(static_cast<void*>(list), &marker);
  EXPECT_EQ(SyncEngine::standIn::callsOf("getSharingList")[0].arguments, "1, set");
}

}  // namespace
