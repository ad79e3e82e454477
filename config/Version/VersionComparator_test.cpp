/*
 * Tests the version text format, its parser and the decisions of checkServerVersion. Most tests
 * are tables of texts with the expected outcome, run against settings that the helpers write into
 * the product key and against profile values written through VeskRegistryUtils. Settings stay in
 * place from one call to the next within a test, so the order of the steps matters and loops write
 * again what differs between rows. The expected values assume the own version 10.1.0.11267.
 */
#include "config/Version/VersionComparator.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/HResultException.h"
#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"

namespace {

// A failed assertion here leaves only this helper; the test that called it goes on with the
// setting missing.
void setDword(const wchar_t* name, DWORD value) {
  ASSERT_EQ(
      seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), name, REG_DWORD, seed::dword(value)),
      ERROR_SUCCESS);
}

void setString(const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(
      seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), name, REG_SZ, seed::utf16(value)),
      ERROR_SUCCESS);
}

void setProfileValue(const std::wstring& profile, DWORD value) {
  // The writer below refuses a profile without a key, so the key comes first. The name is used
  // unescaped here, which suits only names that escaping leaves as they are.
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\" + profile);
  VeskRegistryUtils::setDwordProp(profile, 0, 0x67290003, value);
}

TEST(VersionComparator, OwnVersionTextAndFormat) {
  EXPECT_EQ(getOwnVersion(), "ORB 10.1.0 (10.1.0.11267)");
  EXPECT_EQ(formatVersionText(9, 0, 2, 77, "beta "), "ORB 9.0.2 beta (9.0.2.77)");
}

TEST(VersionComparator, ParsesTheParenthesisedVersion) {
  struct Case {
    const char* text;
    std::optional<ProductVersion> parsed;
  };
  // The readable rows show how lenient the numbers are: letters count as 0 and a negative number
  // wraps to a large unsigned one. In "(10.1.0)" the third number has no "." after it, so the
  // parse fails although three numbers are present.
  const Case cases[] = {
      {"ORB 10.1.0 (10.1.0.11267)", ProductVersion{10, 1, 0, 11267}},
      {"anything (1.2.3.4) and more", ProductVersion{1, 2, 3, 4}},
      {"( 7 .+8x.09.5)", ProductVersion{7, 8, 9, 5}},  // atol: blanks, sign, stop at a non-digit
      {"(a.b.c.d)", ProductVersion{0, 0, 0, 0}},
      {"(-1.0.0.0)", ProductVersion{0xFFFFFFFF, 0, 0, 0}},
      {"ORB 10.1.0 10.1.0.11267", std::nullopt},  // no "("
      {"(10..0.1)", std::nullopt},                // empty number
      {"(10.1.0.11267", std::nullopt},            // no ")"
      {"(10.1.0)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh version for each row. It is compared only when parsing should succeed, since a
    // failed parse may have filled some of the fields.
    ProductVersion v;
    EXPECT_EQ(parseVersionText(c.text, v), c.parsed.has_value()) << c.text;
    if (c.parsed) {
      EXPECT_EQ(v, *c.parsed) << c.text;
    }
  }
}

TEST(VersionComparator, SeparateStringSplitsAtTheFirstSeparator) {
  std::string text = "a.b.c";
  EXPECT_EQ(VersionComparator::detail::separateString(text, '.', true), "a");
  EXPECT_EQ(text, "b.c");
  text = "abc";
  EXPECT_EQ(VersionComparator::detail::separateString(text, '.', false), "abc");
  EXPECT_EQ(text, "");
  // The text was emptied by the call above, so a required separator cannot be found.
  EXPECT_THROW(VersionComparator::detail::separateString(text, '.', true), HResultException);
  EXPECT_THROW(VersionComparator::detail::parseNumber(""), HResultException);
}

TEST(VersionComparator, DecisionsWithoutSettings) {
  struct Case {
    const char* text;
    const wchar_t* profile;
    int decision;
  };
  const Case cases[] = {
      {"ORB 10.1.0 (10.1.0.11267)", L"", kNothingToDo}, {"whatever (10.1.0.11267) trailing", L"", kNothingToDo},
      {"no parenthesis", L"", kVersionUnparsable},      {"ORB 10..0 (10..0.1)", L"", kVersionUnparsable},
      {"ORB 10.2.0 (10.2.0.100)", L"", kNewerVersion},  {"ORB 10.1.0 (10.1.0.11268)", L"", kNewerVersion},
      {"ORB 7.1.4 (7.1.4.2000)", L"", kTooOld},         {"ORB 7.2.0 (7.2.0.0)", L"", kProfileUndecided},
      {"ORB 8.2.0 (8.2.0.1)", L"", kProfileUndecided},  {"ORB 8.2.0 (8.2.0.1)", L"NoSuchProfile", kProfileUndecided},
      {"ORB 8.3.0 (8.3.0.0)", L"", kOlderVersion},      {"ORB 9.0.0 (9.0.0.1)", L"", kOlderVersion},
  };
  for (const auto& c : cases) EXPECT_EQ(checkServerVersion(c.text, 1, 1, c.profile), c.decision) << c.text;
}

TEST(VersionComparator, RequireSameVersionAndUpdateDisabled) {
  setDword(L"RequireSameVersion", 1);
  EXPECT_EQ(checkServerVersion("ORB 10.2.0 (10.2.0.100)", 0, 0, L""), kNewerSameRequired);
  // An older version goes to the profile step once the same version is required, and an empty
  // profile name leaves that undecided.
  EXPECT_EQ(checkServerVersion("ORB 9.0.0 (9.0.0.1)", 0, 0, L""), kProfileUndecided);
  EXPECT_EQ(checkServerVersion("ORB 10.1.0 (10.1.0.11267)", 0, 0, L""), kNothingToDo);

  setDword(L"Update Disabled", 1);
  for (const char* text : {"ORB 10.2.0 (10.2.0.100)", "ORB 7.1.4 (7.1.4.2000)", "ORB 9.0.0 (9.0.0.1)"})
    EXPECT_EQ(checkServerVersion(text, 0, 0, L""), kNothingToDo) << text;
  // Parsing comes before the disabled check, so this text is not covered by it.
  EXPECT_EQ(checkServerVersion("unparsable", 0, 0, L""), kVersionUnparsable);

  setDword(L"Update Disabled", 2);  // only exactly 1 disables
  // RequireSameVersion is still 1 from the start of the test, hence this decision and not
  // kNewerVersion.
  EXPECT_EQ(checkServerVersion("ORB 10.2.0 (10.2.0.100)", 0, 0, L""), kNewerSameRequired);
}

TEST(VersionComparator, ProfileStep) {
  setProfileValue(L"Two", 2);
  setProfileValue(L"One", 1);
  // A number that the profile step does not know, to show that it is treated like a missing value.
  setProfileValue(L"Three", 3);
  struct Case {
    const char* text;
    const wchar_t* profile;
    bool sameRequired;
    int decision;
  };
  const Case cases[] = {
      {"ORB 8.2.0 (8.2.0.1)", L"Two", false, kProfileDecides},
      {"ORB 8.2.0 (8.2.0.1)", L"One", false, kProfileOlderAllowed},
      {"ORB 8.2.0 (8.2.0.1)", L"Three", false, kProfileUndecided},
      {"ORB 9.0.0 (9.0.0.1)", L"Two", true, kProfileDecides},
      {"ORB 9.0.0 (9.0.0.1)", L"One", true, kProfileUndecided},  // value 1 only below 8.3.0.0
      {"ORB 9.0.0 (9.0.0.1)", L"Two", false, kOlderVersion},     // no profile step
  };
  for (const auto& c : cases) {
    // Written for every row, 0 included, because the value of the row before would otherwise still
    // apply.
    setDword(L"RequireSameVersion", c.sameRequired ? 1 : 0);
    EXPECT_EQ(checkServerVersion(c.text, 0, 0, c.profile), c.decision) << c.text;
  }
}

TEST(VersionComparator, SkipVersion) {
  struct Case {
    const wchar_t* skip;
    DWORD storedUpgrade;
    DWORD storedDowngrade;
    const char* server;
    DWORD upgrade;
    DWORD downgrade;
    int decision;
  };
  // Read as: the own version 10.1.0.11267 skips versions up to and including 10.2.0.12000.
  const wchar_t* skipNewer = L"ORB 10.1.0 (10.1.0.11267) > ORB 10.2.0 (10.2.0.12000)";
  const Case cases[] = {
      {skipNewer, 3, 4, "ORB 10.2.0 (10.2.0.12000)", 3, 4, kNothingToDo},   // equal to the skipped one
      {skipNewer, 3, 4, "ORB 10.2.0 (10.2.0.100)", 3, 4, kNothingToDo},     // older than it
      {skipNewer, 3, 4, "ORB 10.2.0 (10.2.0.12001)", 3, 4, kNewerVersion},  // newer than it
      {skipNewer, 9, 4, "ORB 10.2.0 (10.2.0.100)", 6, 4, kNothingToDo},     // 6 accepts any upgrade policy
      {skipNewer, 9, 4, "ORB 10.2.0 (10.2.0.100)", 3, 4, kNewerVersion},    // upgrade policy differs
      {skipNewer, 3, 5, "ORB 10.2.0 (10.2.0.100)", 3, 4, kNewerVersion},    // downgrade policy differs
      {L"ORB 10.0.0 (10.0.0.1) > ORB 10.2.0 (10.2.0.12000)", 3, 4, "ORB 10.2.0 (10.2.0.100)", 3, 4,
       kNewerVersion},  // names another own version
      {L"ORB 10.1.0 (10.1.0.11267)", 3, 4, "ORB 10.2.0 (10.2.0.100)", 3, 4, kNewerVersion},  // nothing after ">"
      {L"ORB 10.1.0 (10.1.0.11267) > ORB 9.0.0 (9.0.0.1)", 3, 4, "ORB 9.0.0 (9.0.0.1)", 99, 4,
       kNothingToDo},  // an older server: the upgrade policy is not asked
      {L"ORB 10.1.0 (10.1.0.11267) > ORB 9.0.0 (9.0.0.1)", 3, 4, "ORB 9.5.0 (9.5.0.1)", 3, 4, kOlderVersion},
  };
  for (const auto& c : cases) {
    // All three settings are overwritten for each row, so that none carries over.
    setString(L"SkipVersion", c.skip);
    setDword(L"UpgradePolicy", c.storedUpgrade);
    setDword(L"DowngradePolicy", c.storedDowngrade);
    EXPECT_EQ(checkServerVersion(c.server, c.upgrade, c.downgrade, L""), c.decision) << c.server;
  }
}

// The settings are added one by one with the same version text, and the answer changes only when
// the last is in place.
TEST(VersionComparator, SkipNeedsEverySetting) {
  const char* server = "ORB 10.2.0 (10.2.0.100)";
  setString(L"SkipVersion", L"ORB 10.1.0 (10.1.0.11267) > ORB 10.2.0 (10.2.0.12000)");
  // The caller's policy 6 accepts any stored value, but there has to be one.
  EXPECT_EQ(checkServerVersion(server, 6, 0, L""), kNewerVersion);  // no policies stored
  setDword(L"UpgradePolicy", 1);
  EXPECT_EQ(checkServerVersion(server, 6, 0, L""), kNewerVersion);  // no downgrade policy
  // A stored 0 matches the caller's 0; that differs from a missing setting, which matches nothing.
  setDword(L"DowngradePolicy", 0);
  EXPECT_EQ(checkServerVersion(server, 6, 0, L""), kNothingToDo);
  // An empty skip text works like none at all, even though both policies still match.
  setString(L"SkipVersion", L"");
  EXPECT_EQ(checkServerVersion(server, 6, 0, L""), kNewerVersion);
}

}  // namespace
