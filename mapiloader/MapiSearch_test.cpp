/*
 * Runs the library search against an arranged registry, installer and folder tree, and names the
 * result by its path below the test's folder. One table covers the routes in order: each case sets
 * only what it needs, often with a library of a later route or another language in place, so that
 * a wrong choice shows as a different path. The loop resets the state before each case, and
 * afterwards checks that the module is unloaded and the DLL directory is back to its default. Two
 * smaller tests cover the folder text rules and the Office language lookup.
 */
#include "mapiloader/MapiSearch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mapiloader/testing/LoaderFixture.h"
#include "platform/installer/Installer.h"

namespace {

using vesk::testing::LoaderFixture;

const std::wstring kMail = L"Software\\Clients\\Mail";
const std::wstring kOutlookClient = kMail + L"\\Microsoft Outlook";
const std::wstring kAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
const std::wstring kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const std::wstring kComponent = L"{6C3D1B8A-0D8E-4F2A-9C57-2B1E3C4D5A6F}";

class MapiSearch : public LoaderFixture {
 protected:
  // Outlook's App Paths value naming OUTLOOK.EXE in a folder below the test's folder.
  static void outlookIn(const std::string& folder) {
    // Writes only the registry value; a case that wants olmapi32.dll in the folder places it
    // itself.
    text(HKEY_LOCAL_MACHINE, kAppPath, L"", inRoot(folder + "/OUTLOOK.EXE"));
  }
  static void commonFiles(const std::string& folder) {
    text(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CommonFilesDir", inRoot(folder));
  }
  // The number becomes the folder name that validateDllPath builds, below the "common" folder that
  // the cases pass to commonFiles.
  static void msmapiFor(LCID lcid) { place("common/System/MSMAPI/" + std::to_string(lcid) + "/MSMAPI32.DLL"); }
  // The type applies to DllPathEx only; the client's name is written without one.
  static void defaultClient(const std::wstring& name, const std::wstring& dllPathEx, DWORD type = REG_SZ) {
    text(HKEY_LOCAL_MACHINE, kMail, L"", name);
    text(HKEY_LOCAL_MACHINE, kMail + L"\\" + name, L"DllPathEx", dllPathEx, type);
  }
};

TEST_F(MapiSearch, FindsTheLibraryOfEachRouteInOrder) {
  // The 300 characters of the folder name alone pass the limit of 259.
  const std::wstring tooLong = inRoot(std::string(300, 'x') + "/mapi.so");
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // relative to the test's folder; "" for none
  } cases[] = {
      {"default client with DllPathEx as REG_SZ, whatever its name ends in",
       [] { defaultClient(L"Other Mail", place("client/mapi-library.so")); }, "client/mapi-library.so"},
      {"DllPathEx as REG_EXPAND_SZ",
       [] {
         place("client/expanded.dll");
         // Changes the environment of the whole process, so it is unset after the table.
         setenv("VESK_TEST_CLIENT", (root() / "client").c_str(), 1);
         defaultClient(L"Other Mail", L"%VESK_TEST_CLIENT%/expanded.dll", REG_EXPAND_SZ);
       },
       "client/expanded.dll"},
      {"the default client Microsoft Outlook is skipped",
       [] {
         // The file exists, so it would be the answer if the client's name were not compared.
         defaultClient(L"Microsoft Outlook", place("client/outlook-client.dll"));
         place("system/mapi32.dll");
       },
       "system/mapi32.dll"},
      {"olmapi32.dll in Outlook's Office16 folder of any case",
       [] {
         // The capitals test the match that ignores case. It moves only the DLL directory:
         // olmapi32.dll itself still comes from the folder in App Paths.
         outlookIn("Programs/OFFICE16");
         place("Programs/OFFICE16/olmapi32.dll");
         place("system/mapi32.dll");
       },
       "Programs/OFFICE16/olmapi32.dll"},
      {"no App Paths key: the system library", [] { place("system/mapi32.dll"); }, "system/mapi32.dll"},
      {"an App Paths value that is not REG_SZ ends the search",
       [] {
         text(HKEY_LOCAL_MACHINE, kAppPath, L"", inRoot("Outlook/OUTLOOK.EXE"), REG_EXPAND_SZ);
         // Present to show that a stop keeps the search from reaching it.
         place("system/mapi32.dll");
       },
       ""},
      {"common files library of the Office language from the user's pointer, Policy first",
       [] {
         // The App Paths value is needed although no olmapi32.dll is placed: without its key the
         // search goes straight to the system library and never tries the language folders.
         outlookIn("Outlook");
         commonFiles("common");
         strings(HKEY_CURRENT_USER, kOutlookClient, L"MSIApplicationLCID", {L"Office\\Language", L"UI"});
         // Both keys hold a language and all three libraries exist, so 1031 can only come from
         // asking Policy first.
         dword(HKEY_CURRENT_USER, L"Software\\Policy\\Office\\Language", L"UI", 1031);
         dword(HKEY_CURRENT_USER, L"Software\\Office\\Language", L"UI", 1036);
         for (LCID lcid : {1031, 1036, 1033}) msmapiFor(lcid);
       },
       "common/System/MSMAPI/1031/MSMAPI32.DLL"},
      {"the machine's pointer asks the Software key first",
       [] {
         outlookIn("Outlook");
         commonFiles("common");
         // The user's values are those of the case before; only the pointer's place differs, and
         // that turns the answer from 1031 to 1036.
         strings(HKEY_LOCAL_MACHINE, kOutlookClient, L"MSIOfficeLCID", {L"Office\\Language", L"UI"});
         dword(HKEY_CURRENT_USER, L"Software\\Policy\\Office\\Language", L"UI", 1031);
         dword(HKEY_CURRENT_USER, L"Software\\Office\\Language", L"UI", 1036);
         for (LCID lcid : {1031, 1036, 1033}) msmapiFor(lcid);
       },
       "common/System/MSMAPI/1036/MSMAPI32.DLL"},
      {"then the user's and the system's default language",
       [] {
         // The user's 1040 has no library, so the search moves on to the system's 1043 and stops
         // before 1033.
         setenv("VESK_USER_LCID", "1040", 1);
         setenv("VESK_SYSTEM_LCID", "1043", 1);
         outlookIn("Outlook");
         commonFiles("common");
         for (LCID lcid : {1043, 1033}) msmapiFor(lcid);
       },
       "common/System/MSMAPI/1043/MSMAPI32.DLL"},
      {"all language sources empty: only 1033",
       [] {
         outlookIn("Outlook");
         text(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CommonFilesDir", inRoot("common/placeholder.txt"));
         place("common/placeholder.txt");  // a file: its folder is taken
         // No source names 1031, so its library must be passed over although it exists.
         for (LCID lcid : {1031, 1033}) msmapiFor(lcid);
       },
       "common/System/MSMAPI/1033/MSMAPI32.DLL"},
      {"the installer's \\NT qualifiers first",
       [] {
         outlookIn("Outlook");
         setenv("VESK_USER_LCID", "1031", 1);
         text(HKEY_CURRENT_USER, kOutlookClient, L"MSIComponentID", kComponent);
         // The plain qualifier fits the first candidate, 1031, and the \NT one only the last,
         // 1033. The \NT one still wins, since each suffix goes through all languages before the
         // next.
         installer::registerQualifiedComponent(kComponent, L"1031", place("msi/plain/msmapi32.dll"));
         installer::registerQualifiedComponent(kComponent, L"1033\\NT", place("msi/nt/msmapi32.dll"));
       },
       "msi/nt/msmapi32.dll"},
      {"the machine's component id, a qualifier without \\NT",
       [] {
         outlookIn("Outlook");
         // With no id under the user, componentId falls back to the machine's key.
         text(HKEY_LOCAL_MACHINE, kOutlookClient, L"MSIComponentID", kComponent);
         installer::registerQualifiedComponent(kComponent, L"1033", place("msi/plain/msmapi32.dll"));
         place("system/mapi32.dll");
       },
       "msi/plain/msmapi32.dll"},
      {"a DllPathEx longer than 259 characters is skipped",
       [&] {
         // The value fails at its read, and the search goes on as if the client had no library.
         defaultClient(L"Other Mail", tooLong);
         place("system/mapi32.dll");
       },
       "system/mapi32.dll"},
      {"a DllPathEx that is not text is skipped",
       [] {
         text(HKEY_LOCAL_MACHINE, kMail, L"", L"Other Mail");
         // The file is real, so only the value's type can keep it from being loaded.
         text(HKEY_LOCAL_MACHINE, kMail + L"\\Other Mail", L"DllPathEx", place("client/binary.dll"), REG_BINARY);
         place("system/mapi32.dll");
       },
       "system/mapi32.dll"},
      {"a component id over 84 bytes is skipped",
       [] {
         outlookIn("Outlook");
         // 50 characters take 100 bytes even without a terminator, over the limit of 84; the
         // component is registered, so a read that let the id through would find its library.
         const std::wstring longId(50, L'C');
         text(HKEY_CURRENT_USER, kOutlookClient, L"MSIComponentID", longId);
         installer::registerQualifiedComponent(longId, L"1033", place("msi/long/msmapi32.dll"));
         place("system/mapi32.dll");
       },
       "system/mapi32.dll"},
      {"a language pointer to a value that is not a DWORD is skipped",
       [] {
         outlookIn("Outlook");
         strings(HKEY_CURRENT_USER, kOutlookClient, L"MSIApplicationLCID", {L"Office\\Language", L"UI"});
         // Holds the digits of 1031 as text. The library for 1031 exists, so reading the text as a
         // number would change the result.
         text(HKEY_CURRENT_USER, L"Software\\Office\\Language", L"UI", L"1031");
         commonFiles("common");
         for (LCID lcid : {1031, 1033}) msmapiFor(lcid);
       },
       "common/System/MSMAPI/1033/MSMAPI32.DLL"},
      {"a default client whose name is not REG_SZ is skipped",
       [] {
         // readString accepts REG_EXPAND_SZ, so it is the caller's own test for REG_SZ that skips
         // this client.
         text(HKEY_LOCAL_MACHINE, kMail, L"", L"Other Mail", REG_EXPAND_SZ);
         text(HKEY_LOCAL_MACHINE, kMail + L"\\Other Mail", L"DllPathEx", place("client/other.dll"));
         place("system/mapi32.dll");
       },
       "system/mapi32.dll"},
      {"relative paths and folders are missing candidates",
       [] {
         // "mapi32.dll" alone would be found beside the test program (the build's copy).
         defaultClient(L"Other Mail", L"mapi32.dll");
         outlookIn("Outlook");
         // A folder with the library's name: the path exists but is no regular file, so the
         // installer routes are tried next.
         std::filesystem::create_directories(root() / "Outlook/olmapi32.dll");
         // Gives "common/System/MSMAPI/1033/MSMAPI32.DLL", which does not start with a slash.
         text(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CommonFilesDir", L"common");
         text(HKEY_LOCAL_MACHINE, kOutlookClient, L"MSIComponentID", kComponent);
         // The installer's answer is relative as well, which leaves only the system library.
         installer::registerQualifiedComponent(kComponent, L"1033", L"msi/msmapi32.dll");
         place("msi/msmapi32.dll");
         place("system/mapi32.dll");
       },
       "system/mapi32.dll"},
      {"nothing anywhere", [] {}, ""},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    clear();
    // Zeros are dropped from the candidates, leaving 1033 alone. Set before arrange(), which may
    // put other languages in their place.
    setenv("VESK_USER_LCID", "0", 1);
    setenv("VESK_SYSTEM_LCID", "0", 1);
    entry.arrange();
    HMODULE module = mapiLoader::loadMapiLibrary();
    const std::string found = relativePathOf(module);
    EXPECT_EQ(found, entry.expected);
    if (module != nullptr) {
      // Gives back the one reference the search handed over; a route that took another would keep
      // the module loaded and fail the next check.
      FreeLibrary(module);
      const std::wstring name = utf::utf8ToWide(std::filesystem::path(found).filename().string());
      EXPECT_EQ(GetModuleHandleW(name.c_str()), nullptr);  // unloaded again: no case sees another's library
    }
    wchar_t directory[8] = L"x";
    // A length of 0 means no directory is set, also after the cases that left the Outlook route
    // without a module.
    EXPECT_EQ(GetDllDirectoryW(8, directory), 0u);  // the default search again
  }
  unsetenv("VESK_TEST_CLIENT");
}

TEST_F(MapiSearch, OutlookFolderAndClickToRunDirectory) {
  using mapiLoader::detail::outlookDllDirectory;
  using mapiLoader::detail::outlookFolder;
  EXPECT_EQ(outlookFolder(L"/opt/Office/Root/Office16/OUTLOOK.EXE"), L"/opt/Office/Root/Office16/");
  // The folder "outlook" has no ".exe" after it, so the cut comes at the file name.
  EXPECT_EQ(outlookFolder(L"/opt/outlook/Outlook.Exe"), L"/opt/outlook/");
  // With no program name in it, the value is taken as the folder.
  EXPECT_EQ(outlookFolder(L"/opt/mail/"), L"/opt/mail/");
  // The ".." stays in the text: the path is joined, not resolved.
  EXPECT_EQ(outlookDllDirectory(L"/opt/Office/Root/OFFICE16/"),
            L"/opt/Office/Root/OFFICE16/../VFS/ProgramFilesCommonX64/Microsoft Shared/OFFICE16/");
  EXPECT_EQ(outlookDllDirectory(L"/opt/Office15/"), L"/opt/Office15/");
}

TEST_F(MapiSearch, OfficeLanguageIsZeroWithoutPointers) {
  EXPECT_EQ(mapiLoader::getOfficeLcid(), 0u);
  // MSIApplicationLCID is absent, so the lookup reaches this second pointer.
  strings(HKEY_CURRENT_USER, kOutlookClient, L"MSIOfficeLCID", {L"Office\\Language", L"UI"});
  EXPECT_EQ(mapiLoader::getOfficeLcid(), 0u);  // the pointer leads nowhere
  // The Policy key is still missing, so the value is found at the second base, "Software".
  dword(HKEY_CURRENT_USER, L"Software\\Office\\Language", L"UI", 1049);
  EXPECT_EQ(mapiLoader::getOfficeLcid(), 1049u);
}

}  // namespace
