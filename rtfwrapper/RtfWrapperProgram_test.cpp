// The program as a child process: the registration switches and the server's run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/testing/RegistrySeed.h"
#include "platform/registry/Registry.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// Written out here and not taken from the registration header, so a changed identifier there makes
// these tests fail.
const std::wstring kClassKey = L"CLSID\\{80100108-7CE8-4DC9-8CB6-4C0FA97C50F5}";

// A string value, or nothing when the key or value is missing.
std::optional<std::wstring> text(const std::wstring& root, const std::wstring& key, const wchar_t* name = nullptr) {
  // An empty root reads HKEY_CLASSES_ROOT directly. Otherwise the key is put below root for the
  // current user: "Software\Classes" and "CLSID" give "Software\Classes\CLSID".
  HKEY base = root.empty() ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
  const std::wstring path = root.empty() ? key : root + L"\\" + key;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::nullopt;
  char16_t data[1024] = {};
  DWORD type = 0;
  // One unit of the zeroed buffer is held back, so the text ends in a zero even if the stored
  // value has no terminator. That leaves 2046 bytes; a longer value fails the query and counts as
  // missing.
  DWORD size = sizeof data - sizeof(char16_t);
  const LSTATUS status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  // A value of another type counts as missing too, so the expectations below also check that
  // REG_SZ was written.
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return utf::utf16ToWide(data);
}

bool keyExists(const std::wstring& root, const std::wstring& key) {
  return root.empty() ? seed::keyExists(HKEY_CLASSES_ROOT, key)
                      : seed::keyExists(HKEY_CURRENT_USER, root + L"\\" + key);
}

// Returns the exit code of the program. A run cut off at the time bound gives -1 and so fails a
// check for 0.
int run(const std::string& word) {
  return vesk::testing::runChild({VESK_RTF_WRAPPER, word}, vesk::testing::kWaitBound);
}

// The keys and values of both scripts below root ("" for HKEY_CLASSES_ROOT).
void expectRegistered(const std::wstring& root) {
  const std::wstring appId = L"{61C906D0-1201-4455-9557-D847DDCDD7DF}";
  const std::wstring name = L"VeskBackend RtfWrapper Class";
  // The optional is compared as a whole: a missing key or value is simply unequal to the text and
  // is reported like a wrong one.
  EXPECT_EQ(text(root, L"AppID\\" + appId), L"RtfWrapper");
  EXPECT_EQ(text(root, L"AppID\\VeskRtfWrapper.EXE", L"AppID"), appId);
  EXPECT_EQ(text(root, L"RtfWrapper.RtfWrapper.1"), name);
  EXPECT_EQ(text(root, L"RtfWrapper.RtfWrapper.1\\CLSID"), L"{80100108-7CE8-4DC9-8CB6-4C0FA97C50F5}");
  EXPECT_EQ(text(root, L"RtfWrapper.RtfWrapper"), name);
  EXPECT_EQ(text(root, L"RtfWrapper.RtfWrapper\\CLSID"), L"{80100108-7CE8-4DC9-8CB6-4C0FA97C50F5}");
  EXPECT_EQ(text(root, L"RtfWrapper.RtfWrapper\\CurVer"), L"RtfWrapper.RtfWrapper.1");
  EXPECT_EQ(text(root, kClassKey), name);
  EXPECT_EQ(text(root, kClassKey, L"AppID"), appId);
  EXPECT_EQ(text(root, kClassKey + L"\\ProgID"), L"RtfWrapper.RtfWrapper.1");
  EXPECT_EQ(text(root, kClassKey + L"\\VersionIndependentProgID"), L"RtfWrapper.RtfWrapper");
  EXPECT_EQ(text(root, kClassKey + L"\\LocalServer32"), utf::utf8ToWide(VESK_RTF_WRAPPER));
}

void expectUnregistered(const std::wstring& root) {
  for (const wchar_t* key : {L"AppID\\{61C906D0-1201-4455-9557-D847DDCDD7DF}", L"AppID\\VeskRtfWrapper.EXE",
                             L"RtfWrapper.RtfWrapper.1", L"RtfWrapper.RtfWrapper", kClassKey.c_str()}) {
    EXPECT_FALSE(keyExists(root, key)) << utf::wideToUtf8(key);
  }
  // The two parent keys are shared with other programs' registrations, so they must survive the
  // removal.
  EXPECT_TRUE(keyExists(root, L"AppID"));
  EXPECT_TRUE(keyExists(root, L"CLSID"));
}

TEST(RtfWrapperProgram, RegistersAndRemovesBothScripts) {
  // Either prefix and any letter case are accepted. The second and third rounds also register over
  // existing entries, which must succeed.
  for (const char* word : {"-RegServer", "/regserver", "-REGSERVER"}) {
    ASSERT_EQ(run(word), 0) << word;
    expectRegistered(L"");
  }
  // A stale class key is replaced as a whole.
  seed::createKey(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32");
  ASSERT_EQ(run("/RegServer"), 0);
  EXPECT_FALSE(keyExists(L"", kClassKey + L"\\InprocServer32"));
  seed::createKey(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-000000000001}");

  ASSERT_EQ(run("-UnregServer"), 0);
  expectUnregistered(L"");
  // The neighbouring class key was made before the removal, which shows that only the server's own
  // class is deleted below CLSID.
  EXPECT_TRUE(keyExists(L"", L"CLSID\\{00000000-0000-0000-0000-000000000001}"));
}

TEST(RtfWrapperProgram, PerUserFormsWorkUnderTheUsersClasses) {
  ASSERT_EQ(run("-RegServerPerUser"), 0);
  // The same entries are expected as for the whole machine, only below the user's own classes.
  expectRegistered(L"Software\\Classes");
  ASSERT_EQ(run("/unregserverperuser"), 0);
  expectUnregistered(L"Software\\Classes");
}

TEST(RtfWrapperProgram, AFailedRegistrationEndsWithAFailingExitCode) {
  const std::string registry = std::getenv("VESK_REGISTRY");
  // /dev/null is no directory, so no registry can be made below it. The child process inherits the
  // variable.
  setenv("VESK_REGISTRY", "/dev/null/registry", 1);
  const int code = run("-RegServer");
  // Put back at once, since later tests in this process and their children use the same variable.
  setenv("VESK_REGISTRY", registry.c_str(), 1);
  EXPECT_EQ(code, 1);
}

TEST(RtfWrapperProgram, AWordWithoutDashOrSlashRunsTheServer) {
  // A server nobody activates serves for its idle time-out: the run is cut short here.
  EXPECT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "RegServer"}, std::chrono::milliseconds(1500)), -1);
  // Shows that the bare word was not taken for the switch. It needs a registry where the class is
  // absent beforehand; the first test ends with a removal for that.
  EXPECT_FALSE(keyExists(L"", kClassKey));
}

}  // namespace
