/*
 * Checks that removal from a weak list goes by ownership, and that one expired reference clears
 * the dead entries together.
 */
#include "sqlclient/internals/WeakList.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

namespace {

using sqlclient_internals::WeakList;

TEST(WeakListTest, RemovingMatchesTheOwnerOrEveryDeadEntry) {
  auto kept = boost::make_shared<int>(1);
  auto twice = boost::make_shared<int>(2);
  WeakList<int> list;
  list.Add(kept);
  list.Add(twice);
  list.Add(twice);
  {
    auto gone = boost::make_shared<int>(3);
    list.Add(gone);
    list.Add(gone);
  }
  ASSERT_EQ(list.Size(), 5u);

  // The temporary object lives until the call returns, so its reference is not expired and cannot
  // match the two dead entries.
  list.Remove(boost::make_shared<int>(4));  // matches nothing
  EXPECT_EQ(list.Size(), 5u);
  list.Remove(twice);  // both entries of the same object
  EXPECT_EQ(list.Size(), 3u);
  list.Remove(boost::weak_ptr<int>());  // the dead entries
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(list.Live().front(), kept);
  EXPECT_EQ(list.Find(kept), 0);
}

}  // namespace
