// The connection group's configuration, first calls and message access times.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/HResultException.h"
#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::ConfigurationTexts;
using vesk::testing::makeConfiguration;
using vesk::testing::TestGroup;

// What an action raised, as a plain value. When nothing was raised, it keeps its defaults: S_OK
// and an empty text.
struct Raised {
  HRESULT hr = S_OK;
  std::wstring text;
};

// Turns an HResultException into its code and text, so that a test can compare them. An exception
// of another type is not caught here and fails the test that ran the action.
Raised raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return {error.getHResult(), error.message()};
  }
  return {};
}

// Writes the number into the last four bytes, highest byte first, and leaves the other twelve
// zero: 0xABCDEF gives 00 AB CD EF in bytes 12 to 15. Different numbers therefore fill different
// bytes.
Guid guidOf(unsigned value) {
  unsigned char bytes[16] = {};
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  Guid id;
  id.setData(bytes, 16);
  return id;
}

// Splits a 64-bit tick count into the low and high halves of a FILETIME; ticksOf puts them
// together again.
FILETIME timeOf(std::uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// The high half is widened before the shift, because shifting a 32-bit value by 32 bits is
// undefined.
std::uint64_t ticksOf(const FILETIME& time) {
  return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

TEST(ConnectionGroupConfiguration, InvalidConfigurationsAreRefused) {
  struct Case {
    const char* name;
    ConfigurationTexts texts;
  };
  // Each case spoils one text of the default configuration, so a refusal can be traced to that
  // text. The two user cases are refused only because the default does not keep its password.
  const Case refused[] = {
      {"no profile name", {.profileName = nullptr}},
      {"empty profile name", {.profileName = L""}},
      {"no user and no kept password", {.userName = nullptr}},
      {"empty user and no kept password", {.userName = L""}},
  };
  for (const Case& c : refused) {
    const auto configuration = makeConfiguration(c.texts);
    const Raised raised = raisedBy([&] { ConnectionGroup::testConfigData(configuration.record()); });
    EXPECT_EQ(raised.hr, E_INVALIDARG) << c.name;
    EXPECT_NE(raised.text.find(L"Invalid configuration data"), std::wstring::npos) << c.name;
    // create must refuse the same records as testConfigData. A factory is passed so that a missing
    // one cannot be the cause of the E_INVALIDARG.
    EXPECT_EQ(raisedBy([&] {
                ConnectionGroup::create(configuration.record(), L"Home", {}, {},
                                        boost::make_shared<vesk::testing::RecordingGroupFactory>());
              }).hr,
              E_INVALIDARG)
        << c.name;
  }
  EXPECT_EQ(raisedBy([] { ConnectionGroup::testConfigData(nullptr); }).hr, E_INVALIDARG);
  // A configuration that keeps its password needs no user.
  const auto keeps = makeConfiguration({.userName = nullptr, .keepsPassword = 1});
  // S_OK here means that nothing was raised.
  EXPECT_EQ(raisedBy([&] { ConnectionGroup::testConfigData(keeps.record()); }).hr, S_OK);
  const auto configuration = makeConfiguration();
  // The configuration is valid this time, which leaves the missing factory as the reason for the
  // refusal.
  EXPECT_EQ(raisedBy([&] { ConnectionGroup::create(configuration.record(), L"Home", {}, {}, {}); }).hr, E_INVALIDARG);
}

TEST(ConnectionGroupConfiguration, SameConfigurationComparesHostUserAndPassword) {
  // The group stores a null password, so the cases below that are meant to match pass a null or an
  // empty one.
  TestGroup test({.password = nullptr});
  struct Case {
    const char* name;
    ConfigurationTexts texts;
    bool same;
  };
  // Apart from the password, each case changes at most one text. The longer user begins with the
  // stored one, so a comparison that stopped at the end of the shorter text would wrongly match
  // it. The profile name takes no part in the comparison.
  const Case cases[] = {
      {"equal, empty password for a null one", {.password = L""}, true},
      {"null password for a null one", {.password = nullptr}, true},
      {"host in other case", {.serverHost = L"MAIL.Example.com", .password = nullptr}, true},
      {"user in other case", {.userName = L"USER", .password = nullptr}, true},
      {"other host", {.serverHost = L"mail.example.org", .password = nullptr}, false},
      {"longer user", {.userName = L"users", .password = nullptr}, false},
      {"a password", {.password = L"x"}, false},
      {"other profile name only", {.profileName = L"Other", .password = nullptr}, true},
  };
  for (const Case& c : cases) {
    const auto other = makeConfiguration(c.texts);
    EXPECT_EQ(test.group->isSameConfiguration(other.record()), c.same) << c.name;
  }
  EXPECT_FALSE(test.group->isSameConfiguration(nullptr));

  // Passwords compare exactly; null and empty host and user are equal too.
  TestGroup exact(
      {.profileName = L"Exact", .serverHost = nullptr, .userName = L"", .password = L"Secret", .keepsPassword = 1});
  // The temporary configuration lives until the end of the whole expression, so its record stays
  // valid during the call.
  EXPECT_TRUE(exact.group->isSameConfiguration(
      makeConfiguration({.serverHost = L"", .userName = nullptr, .password = L"Secret"}).record()));
  // Only the case of one password letter differs here, while host and user still match.
  EXPECT_FALSE(exact.group->isSameConfiguration(
      makeConfiguration({.serverHost = L"", .userName = nullptr, .password = L"secret"}).record()));
}

TEST(ConnectionGroupConfiguration, ConfigurationIsCopiedInAndOut) {
  TestGroup test({.profileType = 3});
  EXPECT_EQ(test.group->getProfileType(), 3);
  ServerConfigurationGuard copy;
  test.group->getConfiguration(copy);
  ASSERT_NE(copy.record(), nullptr);
  // A different address shows that the caller got a record of its own and not a pointer to the one
  // passed to create.
  EXPECT_NE(copy.record(), test.configuration.record());
  EXPECT_EQ(utf::utf16ToWide(copy.record()->serverHost), L"mail.example.com");

  EXPECT_EQ(raisedBy([&] { test.group->setConfiguration(nullptr); }).hr, E_POINTER);
  // Changes the host and the profile type together: the host must come through, the type must not.
  const auto changed = makeConfiguration({.serverHost = L"other.example.com", .profileType = 5});
  test.group->setConfiguration(changed.record());
  test.group->getConfiguration(copy);
  EXPECT_EQ(utf::utf16ToWide(copy.record()->serverHost), L"other.example.com");
  EXPECT_TRUE(test.group->isSameConfiguration(changed.record()));
  // The profile type is the one the group was made with; no synchronizator was told.
  EXPECT_EQ(test.group->getProfileType(), 3);
  EXPECT_EQ(test.factory->count("synchronizator configured other.example.com"), 0);
}

// The comparison takes no group lock, yet a new configuration frees the old record.
TEST(ConnectionGroupConfiguration, ComparingWhileTheConfigurationChangesReadsNoFreedRecord) {
  // One thread replaces the record 2000 times while this one compares against it. The answers
  // inside the loop are ignored, since either is right at that moment; a record freed during a
  // comparison would show as a bad memory read.
  TestGroup test;
  const auto first = makeConfiguration();
  const auto second = makeConfiguration({.serverHost = L"other.example.com"});
  std::thread writer([&] {
    // An even i stores the second configuration and an odd one the first, so the last round, i =
    // 1999, leaves the first in place for the checks after the join.
    for (int i = 0; i < 2000; ++i) test.group->setConfiguration((i % 2 == 0 ? second : first).record());
  });
  for (int i = 0; i < 2000; ++i) test.group->isSameConfiguration(second.record());
  // The final checks need a settled configuration, and the thread uses locals of this test, so it
  // has to end first.
  writer.join();
  EXPECT_TRUE(test.group->isSameConfiguration(first.record()));
  EXPECT_FALSE(test.group->isSameConfiguration(second.record()));
}

TEST(ConnectionGroupConfiguration, OnlineModeIsTheProfilesGlobalFlag) {
  TestGroup test;
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\Outlook");
  // The profile's key exists but the value does not, and a missing value reads as false.
  EXPECT_FALSE(test.group->isProfileFlagSet());
  VeskRegistryUtils::setDwordProp(L"Outlook", 1, 0x672C000B, 1);
  EXPECT_FALSE(test.group->isProfileFlagSet()) << "the service's own section does not count";
  // Section 0 is the profile's global one. A value that is present but zero still means false,
  // even with the 1 left in section 1.
  VeskRegistryUtils::setDwordProp(L"Outlook", 0, 0x672C000B, 0);
  EXPECT_FALSE(test.group->isProfileFlagSet());
  VeskRegistryUtils::setDwordProp(L"Outlook", 0, 0x672C000B, 1);
  EXPECT_TRUE(test.group->isProfileFlagSet());
}

// isFirstCall both asks and records, so the order of these calls matters: a second question about
// the same store gets false until resetFirstCall forgets it. Resetting one store leaves the other
// recorded.
TEST(ConnectionGroupState, FirstCallsPerStore) {
  TestGroup test;
  const Guid first = guidOf(1), second = guidOf(2);
  EXPECT_TRUE(test.group->isFirstCall(first));
  EXPECT_FALSE(test.group->isFirstCall(first));
  EXPECT_TRUE(test.group->isFirstCall(second));
  EXPECT_TRUE(test.group->resetFirstCall(first));
  EXPECT_FALSE(test.group->resetFirstCall(first));
  EXPECT_TRUE(test.group->isFirstCall(first));
  EXPECT_FALSE(test.group->isFirstCall(second));
}

TEST(ConnectionGroupState, AStoreKeepsTheLatestTenThousandMessages) {
  TestGroup test;
  const Guid store = guidOf(0xFFFF0001), other = guidOf(0xFFFF0002);
  // Fills the store exactly to its limit, with messages 0 to 9999, so that nothing has to be
  // dropped yet.
  for (unsigned message = 0; message < ConnectionGroup::kMaxAccessTimesPerStore; ++message) {
    test.group->recordMessageAccess(store, guidOf(message));
  }
  test.group->recordMessageAccess(other, guidOf(1));
  ConnectionGroup::StoreAccessTimes times;
  test.group->takeMessageAccessTimes(times);
  ASSERT_EQ(times[store].size(), ConnectionGroup::kMaxAccessTimesPerStore);
  EXPECT_EQ(times[other].size(), 1u) << "stores are kept apart";

  // Put the times back with known values, message n at time n + 1: message 0 is oldest.
  ConnectionGroup::MessageAccessTimes known;
  for (unsigned message = 0; message < ConnectionGroup::kMaxAccessTimesPerStore; ++message) {
    known[guidOf(message)] = timeOf(message + 1);
  }
  // The map still holds the first result, so finding it empty shows that the call replaces the old
  // content as well as that the group kept nothing.
  test.group->takeMessageAccessTimes(times);
  EXPECT_TRUE(times.empty()) << "taking empties the group";
  test.group->mergeMessageAccessTimes(store, known);

  // A message already there is restamped and drops nothing.
  test.group->recordMessageAccess(store, guidOf(0));
  test.group->takeMessageAccessTimes(times);
  ASSERT_EQ(times[store].size(), ConnectionGroup::kMaxAccessTimesPerStore);
  // Message 0 was merged with time 1 and the highest known time is 10000, so a larger value can
  // only be the new stamp.
  EXPECT_GT(ticksOf(times[store][guidOf(0)]), ConnectionGroup::kMaxAccessTimesPerStore);

  // The next new message drops the oldest, message 0, and only it.
  test.group->mergeMessageAccessTimes(store, known);
  // This number lies outside 0 to 9999, so the message is new to a full store.
  test.group->recordMessageAccess(store, guidOf(0xABCDEF));
  test.group->takeMessageAccessTimes(times);
  ASSERT_EQ(times[store].size(), ConnectionGroup::kMaxAccessTimesPerStore);
  EXPECT_EQ(times[store].count(guidOf(0)), 0u);
  EXPECT_EQ(times[store].count(guidOf(1)), 1u);
  EXPECT_EQ(times[store].count(guidOf(0xABCDEF)), 1u);
}

TEST(ConnectionGroupState, MergingKeepsTheLaterTimeWithoutACap) {
  TestGroup test;
  const Guid store = guidOf(1);
  test.group->mergeMessageAccessTimes(store, {{guidOf(10), timeOf(100)}, {guidOf(11), timeOf(200)}});
  // Message 10 is offered an earlier time (50 after 100) and keeps 100; message 11 is offered a
  // later one (300 after 200) and takes it.
  test.group->mergeMessageAccessTimes(store, {{guidOf(10), timeOf(50)}, {guidOf(11), timeOf(300)}});
  ConnectionGroup::MessageAccessTimes many;
  // The loop includes its upper bound and so makes 10001 messages. Starting at 0x10000 keeps them
  // apart from messages 10 and 11.
  for (unsigned message = 0; message <= ConnectionGroup::kMaxAccessTimesPerStore; ++message) {
    many[guidOf(0x10000 + message)] = timeOf(1);
  }
  test.group->mergeMessageAccessTimes(store, many);
  ConnectionGroup::StoreAccessTimes times;
  test.group->takeMessageAccessTimes(times);
  EXPECT_EQ(ticksOf(times[store][guidOf(10)]), 100u);
  EXPECT_EQ(ticksOf(times[store][guidOf(11)]), 300u);
  // The 10001 new messages and the two earlier ones make 10003, the limit plus 3: merging drops
  // nothing, unlike recording an access.
  EXPECT_EQ(times[store].size(), ConnectionGroup::kMaxAccessTimesPerStore + 3);
}

}  // namespace
