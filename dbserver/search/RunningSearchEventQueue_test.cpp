// The event queue and the criteria-update outcome of running searches.

#include "dbserver/search/RunningSearchEventQueue.h"

#include <gtest/gtest.h>

#include <future>

#include "common/HResultException.h"
#include "dbserver/search/RunningSearchUpdateError.h"
#include "dbserver/search/SearchCriteria.h"
#include "platform/hresults.h"
#include "platform/kernel/Wait.h"
#include "platform/testing/WaitBound.h"

namespace {

// One thread plays both sides, so the INFINITE waits return only because their signals are already
// there: two events and one stop make three counts for three takes.
TEST(RunningSearchEventQueue, DeliversInOrderThenTheStopAndRefusesEventsOnceClosed) {
  RunningSearchEventQueue queue;
  EXPECT_EQ(queue.releaseEvent(0).type, searchEvent::wakeUp) << "a time-out is a wake-up";
  const Guid message = Guid::create();
  ASSERT_TRUE(queue.addEvent(searchEvent::messageChange, message));
  queue.stop();
  ASSERT_TRUE(queue.addEvent(searchEvent::criteriaUpdate, Guid()));
  const SearchEvent first = queue.releaseEvent(INFINITE);
  EXPECT_EQ(first.type, searchEvent::messageChange);
  EXPECT_EQ(first.objectId, message);
  EXPECT_EQ(queue.releaseEvent(INFINITE).type, searchEvent::criteriaUpdate) << "queued before the stop is taken";
  EXPECT_EQ(queue.releaseEvent(INFINITE).type, searchEvent::stop);

  // Updates queued after the stop event was taken are counted when the queue closes.
  ASSERT_TRUE(queue.addEvent(searchEvent::criteriaUpdate, Guid()));
  ASSERT_TRUE(queue.addEvent(searchEvent::folderChange, Guid()));
  // Two events are dropped here, but only the criteria update has a waiting caller, hence 1.
  EXPECT_EQ(queue.close(), 1u);
  EXPECT_FALSE(queue.addEvent(searchEvent::criteriaUpdate, Guid()));
}

// Turns what raiseIfError throws into a code to compare. The TooComplexException handler comes
// first so that the flag gets set; the flag is never reset, so the caller must start it at false.
HRESULT outcome(RunningSearchUpdateError& update, bool* tooComplex = nullptr) {
  try {
    update.raiseIfError();
    return S_OK;
  } catch (const DbUtilities::TooComplexException& error) {
    if (tooComplex != nullptr) *tooComplex = true;
    return error.getHResult();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
}

TEST(RunningSearchUpdateError, OneCompletionReleasesTheWaiterAndStoppedSearchesReleaseTheirs) {
  RunningSearchUpdateError update;
  EXPECT_FALSE(update.setSuccess()) << "not armed";
  update.arm();
  EXPECT_TRUE(update.setError(MAPI_E_CORRUPT_DATA, "corrupt"));
  EXPECT_FALSE(update.setSuccess()) << "only the first completion counts";
  bool tooComplex = false;
  EXPECT_EQ(outcome(update, &tooComplex), MAPI_E_CORRUPT_DATA);
  EXPECT_FALSE(tooComplex);

  // Arming again lets the same object carry a second outcome, untouched by the first error.
  update.arm();
  EXPECT_TRUE(update.setError(MAPI_E_TOO_COMPLEX, "too many"));
  EXPECT_EQ(outcome(update, &tooComplex), MAPI_E_TOO_COMPLEX);
  EXPECT_TRUE(tooComplex);

  // A caller waiting for an update that will never run gets an error.
  auto waiter = std::async(std::launch::async, [&] { return outcome(update); });
  // The count 1 is for the one waiter. Its thread may reach raiseIfError before or after this
  // call, and E_ABORT is expected in both orders.
  update.failWaiters(1, E_ABORT, "stopped");
  ASSERT_EQ(waiter.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(waiter.get(), E_ABORT);
}

}  // namespace
