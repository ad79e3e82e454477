/*
 * Checks the SDDL rewrite on plain strings first, then the whole adjustment on real key security.
 * setSecurity creates a key with a given descriptor and securityOf reads it back as text, so the
 * registry tests compare SDDL before and after. The Windows version is set through an environment
 * variable for the length of a scope.
 */
#include "dbserver/server/RegistryPermissions.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/LocalMemory.h"
#include "platform/registry/Registry.h"

namespace {

using vesk::testing::DbRecordingLogger;

const std::wstring kExplorer = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
const std::wstring kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

boost::shared_ptr<DbRecordingLogger> recordingLogger() {
  return boost::make_shared<DbRecordingLogger>(std::vector<int>{logSeverity::debug, logSeverity::warning});
}

TEST(RegistryPermissions, SddlRewriteGivesTheSidReadAccessOnce) {
  struct Case {
    const wchar_t* before;
    const wchar_t* after;
  };
  // Each case is one DACL before and after. The mixed one takes three passes: the deny ACE goes,
  // then the object ACE, and then the allow ACE gets "KR" before its "CC", while the ACE for SY
  // between them is untouched.
  const Case cases[] = {
      // An allow ACE that reads already, or has full access, stays as it is.
      {L"D:(A;CI;KR;;;AC)(A;;KA;;;BA)", L"D:(A;CI;KR;;;AC)(A;;KA;;;BA)"},
      {L"D:P(A;;KA;;;BA)(A;CI;KA;;;AC)", L"D:P(A;;KA;;;BA)(A;CI;KA;;;AC)"},
      // One without either gets read rights first.
      {L"D:(A;;KA;;;BA)(A;CI;CCDC;;;AC)", L"D:(A;;KA;;;BA)(A;CI;KRCCDC;;;AC)"},
      // A deny ACE for the SID goes; the new ACE comes first.
      {L"D:AI(A;;KA;;;BA)(D;CI;KA;;;AC)", L"D:AI(A;CI;KR;;;AC)(A;;KA;;;BA)"},
      // Every ACE for the SID before its allow ACE goes, the allow ACE is mended.
      {L"D:(D;;KA;;;AC)(A;;KA;;;SY)(OA;;CC;;;AC)(A;CI;CC;;;AC)", L"D:(A;;KA;;;SY)(A;CI;KRCC;;;AC)"},
      // ACEs of other SIDs that end alike are not the SID's.
      {L"D:(A;;CC;;;WAC)", L"D:(A;CI;KR;;;AC)(A;;CC;;;WAC)"},
      // A DACL without ACEs gets the ACE after its flags.
      {L"D:", L"D:(A;CI;KR;;;AC)"},
      {L"D:PAI", L"D:PAI(A;CI;KR;;;AC)"},
  };
  // The input is printed on failure, since the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(sddlWithReadAccess(c.before, L"AC"), c.after) << c.before;
}

// Creates the key if needed. The ASSERTs return only from this helper, not from the test that
// called it.
void setSecurity(const std::wstring& key, const wchar_t* sddl) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  // Sets the owner along with the DACL, so that a test can see whether the owner survives the
  // adjustment.
  EXPECT_EQ(RegSetKeySecurity(opened, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, descriptor),
            ERROR_SUCCESS);
  LocalFree(descriptor);
  RegCloseKey(opened);
}

// Failures come back as bracketed words no SDDL text equals, so a comparison fails with the reason
// in its output, and "<no key>" can itself be expected.
std::wstring securityOf(const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return L"<no key>";
  // A fixed buffer saves asking for the length first; a descriptor above 4096 bytes would show as
  // "<unreadable>".
  std::vector<BYTE> descriptor(4096);
  DWORD size = static_cast<DWORD>(descriptor.size());
  const LSTATUS status =
      RegGetKeySecurity(opened, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor.data(), &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return L"<unreadable>";
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
    return L"<unconvertible>";
  // Copied before LocalFree takes the block away.
  std::wstring result = text;
  LocalFree(text);
  return result;
}

TEST(RegistryPermissions, FromWindows8BothExplorerKeysGetTheirNewDaclAndKeepTheirOwner) {
  // The keys cover two ways through the rewrite: here a deny ACE to be replaced, below an allow
  // ACE that lacks read rights.
  setSecurity(kExplorer, L"O:BAD:(A;;KA;;;BA)(D;CI;KA;;;AC)");
  setSecurity(kShellFolders, L"O:BAD:(A;CI;CCDC;;;AC)");
  // No version at all and one below 6.2 must both return before the first log line, hence the
  // empty log as well as the unchanged key.
  for (const char* version : {"none", "6.1.1"}) {
    const vesk::testing::ScopedEnvironment windows("VESK_WINDOWS_VERSION", version);
    const auto logger = recordingLogger();
    setAapPermissionsInRegistry(logger);
    EXPECT_TRUE(logger->lines().empty()) << version;
    EXPECT_EQ(securityOf(kExplorer), L"O:BAD:(A;;KA;;;BA)(D;CI;KA;;;AC)") << version;
  }

  const vesk::testing::ScopedEnvironment windows("VESK_WINDOWS_VERSION", "6.2");
  const auto logger = recordingLogger();
  setAapPermissionsInRegistry(logger);
  // The deny ACE is gone, the new allow ACE comes first, and the owner "O:BA" is still there
  // although only the DACL was written.
  EXPECT_EQ(securityOf(kExplorer), L"O:BAD:(A;CI;KR;;;AC)(A;;KA;;;BA)");
  EXPECT_EQ(securityOf(kShellFolders), L"O:BAD:(A;CI;KRCCDC;;;AC)");
  // Nothing but the start and end lines: a failure on either key would have put an error between
  // them.
  EXPECT_EQ(logger->texts(0x10000),
            (std::vector<std::wstring>{L"AapPermissionsInRegistry start", L"AapPermissionsInRegistry end"}));

  // A second start finds nothing more to do.
  setAapPermissionsInRegistry(logger);
  // The first run left "KR" in both allow ACEs, so the rewrite returns its input and the same DACL
  // is written again, with no second "KR" or ACE added.
  EXPECT_EQ(securityOf(kExplorer), L"O:BAD:(A;CI;KR;;;AC)(A;;KA;;;BA)");
  EXPECT_EQ(securityOf(kShellFolders), L"O:BAD:(A;CI;KRCCDC;;;AC)");
}

TEST(RegistryPermissions, AMissingKeyIsLoggedAndTheOtherIsStillChanged) {
  const vesk::testing::ScopedEnvironment windows("VESK_WINDOWS_VERSION", "10.0");
  // Only the Explorer key is made; its subkey stays missing and is the one that fails to open.
  setSecurity(kExplorer, L"D:(A;;KA;;;BA)");
  const auto logger = recordingLogger();
  setAapPermissionsInRegistry(logger);
  // The adjustment works on this key first, so its change is already written when the other fails.
  EXPECT_EQ(securityOf(kExplorer), L"D:(A;CI;KR;;;AC)(A;;KA;;;BA)");
  EXPECT_EQ(securityOf(kShellFolders), L"<no key>") << "nothing is created";
  const auto lines = logger->lines();
  // Start, the one error, end: the failure neither stops the run nor is logged twice.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].severity, logSeverity::error);
  EXPECT_EQ(lines[1].facility, 0x10000u);
  EXPECT_EQ(lines[1].text, L"AapPermissionsInRegistry can't open key");
  // The registry's status reaches the log as an HRESULT, so the reason can be told from the line.
  EXPECT_EQ(lines[1].hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(lines[2].text, L"AapPermissionsInRegistry end");
}

}  // namespace
