#include "platform/statusui/SyncEventsUIStandIn.h"

#include <gtest/gtest.h>

#include "platform/com/ComObject.h"
#include "platform/com/testing/TestInterfaces.h"

namespace {

using vesk::testing::CThing;
using vesk::testing::destroyedThings;

class SyncEventsUIStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusUi::standIn::reset();
    destroyedThings = 0;
  }
  static ComPtr<IUnknown> thing() {
    ComPtr<IUnknown> made;
    EXPECT_EQ(ComObject<CThing>::createInstance(IID_IUnknown, made.putVoid()), S_OK);
    return made;
  }
};

TEST_F(SyncEventsUIStandInTest, RecordsItsSetUpAndKeepsTheEngine) {
  ComPtr<StatusUi::ISyncEventsUI> ui;
  {
    // The inner scope drops the test's own reference, leaving the sync-events object as the
    // engine's sole holder.
    const ComPtr<IUnknown> engine = thing();
    ASSERT_EQ(StatusUi::createSyncEventsUI(engine.get(), nullptr, ui.put()), S_OK);
  }
  EXPECT_EQ(destroyedThings, 0) << "the engine is kept";
  EXPECT_EQ(ui->setUp(u"me@example.com", u"mail.example.com", TRUE), S_OK);
  const auto setUps = StatusUi::standIn::setUps();
  ASSERT_EQ(setUps.size(), 1u);
  EXPECT_EQ(setUps[0].emailAddress, L"me@example.com");
  EXPECT_EQ(setUps[0].serverHost, L"mail.example.com");
  EXPECT_TRUE(setUps[0].secondKind);
  EXPECT_EQ(StatusUi::standIn::creationsWithEngine(), 1);
  // Releasing the object must release the engine too, which takes the count from 0 to 1.
  ui.reset();
  EXPECT_EQ(destroyedThings, 1);

  StatusUi::standIn::scriptCreation(E_ACCESSDENIED);
  EXPECT_EQ(StatusUi::createSyncEventsUI(nullptr, nullptr, ui.put()), E_ACCESSDENIED);
  EXPECT_FALSE(ui);
  // The scripted failure is still in force here, so this also shows that the null check comes
  // first.
  EXPECT_EQ(StatusUi::createSyncEventsUI(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(SyncEventsUIStandInTest, AnswersTheIndexingStatusAndRecordsEachOne) {
  ComPtr<StatusUi::ISyncEventsUI> ui;
  ASSERT_EQ(StatusUi::createSyncEventsUI(nullptr, nullptr, ui.put()), S_OK);
  ComPtr<StatusUi::IIndexingStatus> status;
  ASSERT_EQ(ui->QueryInterface(StatusUi::IID_IIndexingStatus, status.putVoid()), S_OK);
  EXPECT_EQ(status->setIndexingStatus(4, 0), S_OK);
  EXPECT_EQ(status->setIndexingStatus(2, 40), S_OK);
  // The order matters as well as the values, since the vectors are compared element by element.
  EXPECT_EQ(StatusUi::standIn::indexingStatuses(), (std::vector<StatusUi::RecordedIndexingStatus>{{4, 0}, {2, 40}}));
  StatusUi::standIn::reset();
  EXPECT_TRUE(StatusUi::standIn::indexingStatuses().empty());
}

}  // namespace
