// Running searches on a real profile: full searches through the search folder object,
// single results from store notifications, stops, and the mended faults.

#include "dbserver/search/RunningSearch.h"

#include <gtest/gtest.h>

#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using vesk::testing::longProp;
using vesk::testing::Restrictions;

class RunningSearchTest : public vesk::testing::RunningSearchFixture {};

TEST_F(RunningSearchTest, CriteriaUpdatesRunFullSearchesOverTheSearchedFolders) {
  const Guid a = addMessage(inbox, "alpha report", true);
  const Guid b = addMessage(inbox, "beta");
  const Guid c = addMessage(sub, "alpha below", true);
  const Guid d = addMessage(archive, "Alpha archived");
  Restrictions r;
  struct Case {
    const char* name;
    SRestriction restriction;
    std::vector<GUID> folders;
    ULONG flags;
    std::set<Guid> expected;
    long unread;
  };
  const Case cases[] = {
      {"subject equal, shallow", r.subjectIs(u"beta"), {inbox}, 0x2 | 0x8, {b}, 0},
      {"text, shallow", r.subjectContains(u"ALPHA"), {inbox, archive}, 0x2 | 0x8, {a, d}, 1},
      {"text, recursive", r.subjectContains(u"alpha"), {inbox}, 0x2 | 0x4, {a, c}, 2},
      {"subject equal, recursive from the root", r.subjectIs(u"beta"), {rootId}, 0x2 | 0x4, {b}, 0},
      {"nothing matches", r.subjectIs(u"gamma"), {inbox, archive}, 0x2 | 0x8, {}, 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(setCriteria(c.restriction, c.folders, c.flags), S_OK);
    // The call returns once the old results are gone; the rest follows on the thread.
    EXPECT_TRUE(eventually([&] { return resultIds() == c.expected; }));
    ComPtr<IDbFolder> reopened;
    EXPECT_TRUE(eventually([&] {
      reopened.reset();
      return SUCCEEDED(soft->openFolder(searchId, storeId, 0x1, reopened.put())) &&
             longProp(*reopened, 0x36020003) == static_cast<long>(c.expected.size()) &&
             longProp(*reopened, 0x36030003) == c.unread;
    }));
  }
}

}  // namespace
