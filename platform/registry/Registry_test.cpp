/*
 * Exercises the registry through its Windows-style calls and checks both the answers and the files
 * left on disk. Small helpers wrap the calls; the tests write through one handle and read back
 * through another, by value or by listing names. Some run the vesk-reg tool as a second process on
 * the same hives, and some alter the hive or journal file directly to see how damage is handled.
 * The exact name lists and the file checks rely on each test starting with an empty registry
 * folder.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/LocalMemory.h"
#include "platform/registry/Hive.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

using Bytes = std::vector<BYTE>;

// Writes each unit low byte first, as registry text is stored. "abc" gives 8 bytes with its
// terminator and 6 without; a character beyond the basic plane, such as U+1F600, takes two units
// and so 4 bytes.
Bytes utf16Bytes(std::u16string_view text, bool terminated = true) {
  Bytes out;
  for (char16_t unit : text) {
    out.push_back(static_cast<BYTE>(unit & 0xFF));
    out.push_back(static_cast<BYTE>(unit >> 8));
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// An open key that closes itself.
struct Key {
  // Null means that there is nothing to close. A test that closes the handle itself has to set
  // this back to null, or the destructor would close it a second time.
  HKEY handle = nullptr;
  Key() = default;
  ~Key() {
    if (handle != nullptr) RegCloseKey(handle);
  }
  // A copy would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &handle; }
  operator HKEY() const { return handle; }
};

// disposition may be left null; a test passes it to learn whether the key was created or already
// there.
LONG create(HKEY root, const wchar_t* path, Key& key, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                         disposition);
}

LONG setDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Asks twice, first without a buffer for the size and then for the data. The buffer is filled with
// 0xCC, so bytes that the call reports but does not write show up as a difference. When the first
// call fails, data is left as it was.
LONG query(HKEY key, const wchar_t* name, DWORD& type, Bytes& data) {
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  data.assign(size, 0xCC);
  status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  data.resize(size);
  return status;
}

// Lists names by index until the first call that fails. size carries the room in and the length
// out, so it is set anew in each round. An error such as a missing access right looks the same as
// the end of the list.
std::vector<std::wstring> subkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD size = 256;
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Works like subkeyNames. A default value appears as an empty name, and a name that does not fit
// into 256 characters with its terminator ends the list early.
std::vector<std::wstring> valueNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD size = 256;
    if (RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

std::filesystem::path hiveFile(registry::Root root) {
  return registry::registryFolder() / (std::string(registry::rootName(root)) + ".hive");
}

// Reads in binary so that the bytes can be compared exactly. A file that cannot be opened gives an
// empty string.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content of the file; the folder must already exist.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names of the folder's files that start with the prefix.
std::vector<std::string> filesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(Registry, TypedValuesRoundTripAsStored) {
  struct Case {
    const wchar_t* name;
    DWORD type;
    Bytes data;
  };
  // Text without a terminator or with an odd number of bytes has to come back exactly as given,
  // with nothing added or cut. The line breaks, spaces and percent signs in names and data matter
  // because hive files are made of lines with fields separated by spaces.
  const std::vector<Case> cases = {
      {L"Dword", REG_DWORD, {1, 2, 3, 4}},
      {L"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {L"Text", REG_SZ, utf16Bytes(u"caf\u00e9 \U0001F600")},
      {L"Unterminated", REG_SZ, utf16Bytes(u"abc", false)},
      {L"Odd", REG_SZ, {'a', 0, 'b'}},
      {L"Expand", REG_EXPAND_SZ, utf16Bytes(u"%HOME%\\x")},
      {L"Multi", REG_MULTI_SZ, utf16Bytes(u"a\0b\0", true)},
      {L"Empty", REG_BINARY, {}},
      {L"Binary", REG_BINARY, {0, 0xFF, '\n', '%', ' '}},
      {L"", REG_SZ, utf16Bytes(u"default")},
      {L"odd name %20 with\nline", REG_NONE, {7}},
  };
  {
    // The inner scope closes this handle before the values are read back.
    Key key;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Test", key), ERROR_SUCCESS);
    for (const auto& c : cases)
      ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS)
          << c.name;
  }
  // Read back through a fresh handle and, for the default value, through a null name.
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Test", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // 99 is the type of none of the cases, so a type that the query fails to set is noticed.
    DWORD type = 99;
    Bytes data;
    ASSERT_EQ(query(key, c.name, type, data), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  DWORD type = 0;
  Bytes data;
  // A null name and an empty name both mean the default value, which was stored above under L"".
  ASSERT_EQ(query(key, nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, utf16Bytes(u"default"));
}

TEST(Registry, QueryProbesSizeAndAnswersMoreData) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Test", key), ERROR_SUCCESS);
  const Bytes text = utf16Bytes(u"0123456789");
  ASSERT_EQ(RegSetValueExW(key, L"Text", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // Ten characters and the terminator are 11 units of two bytes each, 22 in all.
  EXPECT_EQ(size, 22u);
  BYTE small[4] = {};
  // size now says that there is room for 4 bytes. The call answers ERROR_MORE_DATA but still
  // reports the full 22 bytes and the type, so a caller can allocate and ask again.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, REG_SZ);
  // A buffer without a size is refused, because the call could not know how much room there is.
  EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A default value that was never set is answered like any other missing value.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  Key missing;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing", 0, KEY_READ, missing.out()), ERROR_FILE_NOT_FOUND);
  // A path that starts with a backslash is malformed, which is a different error from a key that
  // does not exist.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"\\Software", 0, KEY_READ, missing.out()), ERROR_BAD_PATHNAME);
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirDisplayCase) {
  Key key;
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Talvo\\Mailbox Bridge\\\u00c9t\u00e9", key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(setDword(key, L"LogMaxSize", 1), ERROR_SUCCESS);
  // The second spelling reaches the same value: it replaces the data with 2 but not the name,
  // which stays LogMaxSize in the list below.
  ASSERT_EQ(setDword(key, L"LOGMAXSIZE", 2), ERROR_SUCCESS);

  Key again;
  // The path differs from the first one in case alone, also in its accented letters, so it must
  // open the existing key instead of creating a second one.
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"SOFTWARE\\talvo\\MAILBOX bridge\\\u00e9T\u00c9", again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(query(again, L"logmaxsize", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(valueNames(again), std::vector<std::wstring>{L"LogMaxSize"});

  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\TALVO\\mailbox BRIDGE", 0, KEY_READ, parent.out()),
            ERROR_SUCCESS);
  // The subkey is listed as it was spelled when it was created, not as it was last opened.
  EXPECT_EQ(subkeyNames(parent), std::vector<std::wstring>{L"\u00c9t\u00e9"});
}

TEST(Registry, EnumeratesSubkeysByNameAndValuesInOrderSet) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Enum", key), ERROR_SUCCESS);
  // The names are created out of order and in mixed case so that the sorting has something to do.
  for (const wchar_t* name : {L"beta", L"Alpha", L"gamma", L"ALPHA2"}) {
    Key subkey;
    ASSERT_EQ(create(key, name, subkey), ERROR_SUCCESS);
  }
  for (const wchar_t* name : {L"z", L"a", L"M"}) ASSERT_EQ(setDword(key, name, 0), ERROR_SUCCESS);
  // Subkeys come in the order of their folded names, ALPHA, ALPHA2, BETA, GAMMA, whereas values
  // stay in the order in which they were set.
  EXPECT_EQ(subkeyNames(key), (std::vector<std::wstring>{L"Alpha", L"ALPHA2", L"beta", L"gamma"}));
  EXPECT_EQ(valueNames(key), (std::vector<std::wstring>{L"z", L"a", L"M"}));

  wchar_t name[5];
  DWORD size = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The failed call may have changed size, so it is set again. Index 4 is one past the last of the
  // four subkeys.
  size = 5;
  EXPECT_EQ(RegEnumKeyExW(key, 4, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  DWORD subkeys = 0, values = 0, longest = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  EXPECT_EQ(values, 3u);
  // The longest subkey name is "ALPHA2", counted in characters without its terminator.
  EXPECT_EQ(longest, 6u);
}

TEST(Registry, DeletesKeysValuesAndTrees) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Del\\A\\B", key), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key, L"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"v"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Del\\A"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\Del\\A\\B", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  // The handle's key is gone; a new key of the same name is another key.
  EXPECT_EQ(setDword(key, L"v", 1), ERROR_KEY_DELETED);
  Key recreated;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Del\\A\\B", recreated), ERROR_SUCCESS);
  // A handle stays bound to the key it was opened on, not to the path. Ids are not reused, so the
  // recreated key does not bring the old handle back to life.
  EXPECT_EQ(setDword(key, L"v", 1), ERROR_KEY_DELETED);

  Key top;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Del", 0, KEY_ALL_ACCESS, top.out()), ERROR_SUCCESS);
  // With this value and the subkey A in place, the next call has to clear both kinds of content.
  ASSERT_EQ(setDword(top, L"kept?", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);  // contents only
  EXPECT_TRUE(subkeyNames(top).empty());
  EXPECT_TRUE(valueNames(top).empty());
  // With a path the key itself goes too, unlike the call with a null name above, which left top
  // open and usable.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Del"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Del", 0, KEY_READ, gone.out()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Del"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes"), ERROR_ACCESS_DENIED);  // a hive's root
}

TEST(Registry, HandlesKeepTheirAccessAndAcceptTheViewFlags) {
  Key writable;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights", writable), ERROR_SUCCESS);
  Key readOnly;
  // The key was created without a view flag and is found with the 32-bit one, so both views show
  // the same tree.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights", 0, KEY_READ | KEY_WOW64_32KEY, readOnly.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(setDword(readOnly, L"v", 1), ERROR_ACCESS_DENIED);
  Key child;
  // Creating a subkey through a handle needs a right that KEY_READ does not include.
  EXPECT_EQ(create(readOnly, L"Child", child), ERROR_ACCESS_DENIED);
  Key queryOnly;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rights", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, queryOnly.out()),
      ERROR_SUCCESS);
  wchar_t name[8];
  DWORD size = 8;
  // The key has no subkeys, so ERROR_ACCESS_DENIED instead of ERROR_NO_MORE_ITEMS shows that the
  // right is checked before the index.
  EXPECT_EQ(RegEnumKeyExW(queryOnly, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);

  // The raw handle is kept aside to be used after closing. The member is then set to null, so that
  // the destructor does not close it again.
  HKEY closed = readOnly.handle;
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  readOnly.handle = nullptr;
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(setDword(closed, L"v", 1), ERROR_INVALID_HANDLE);
}

TEST(Registry, ClassesRootIsTheUsersSoftwareClasses) {
  Key viaUser;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{1}\\LocalServer32", viaUser), ERROR_SUCCESS);
  // An empty name sets the default value, which the query through HKEY_CLASSES_ROOT below reads
  // with a null name.
  ASSERT_EQ(setDword(viaUser, L"", 7), ERROR_SUCCESS);
  Key viaRoot;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"clsid\\{1}\\LocalServer32", 0, KEY_READ, viaRoot.out()), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(query(viaRoot, nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{7, 0, 0, 0}));

  Key software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, software.out()), ERROR_SUCCESS);
  // Classes has to be listed below Software although its keys are kept in a hive file of their
  // own.
  EXPECT_EQ(subkeyNames(software), std::vector<std::wstring>{L"Classes"});
  Key classes;
  ASSERT_EQ(RegOpenKeyExW(software, L"Classes", 0, KEY_READ, classes.out()), ERROR_SUCCESS);
  EXPECT_EQ(subkeyNames(classes), std::vector<std::wstring>{L"CLSID"});
  EXPECT_TRUE(std::filesystem::exists(hiveFile(registry::Root::ClassesRoot)));
}

TEST(Registry, CopiesAKeyWithEverythingBelowIt) {
  Key source;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\From\\Deep\\Deeper", source), ERROR_SUCCESS);
  ASSERT_EQ(setDword(source, L"leaf", 3), ERROR_SUCCESS);
  Key from;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\From", 0, KEY_ALL_ACCESS, from.out()), ERROR_SUCCESS);
  ASSERT_EQ(setDword(from, L"top", 1), ERROR_SUCCESS);
  Key target;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\To", target), ERROR_SUCCESS);
  // The target starts with a "top" of its own and with a value that the source lacks, to show that
  // the copy merges: "top" is overwritten with 1 and "own" survives.
  ASSERT_EQ(setDword(target, L"top", 9), ERROR_SUCCESS);
  ASSERT_EQ(setDword(target, L"own", 5), ERROR_SUCCESS);

  ASSERT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"Software\\From", target, 0), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(query(target, L"top", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
  ASSERT_EQ(query(target, L"own", type, data), ERROR_SUCCESS);
  Key leaf;
  // The contents of From land directly in To, with no key named From in between.
  ASSERT_EQ(RegOpenKeyExW(target, L"Deep\\Deeper", 0, KEY_READ, leaf.out()), ERROR_SUCCESS);
  ASSERT_EQ(query(leaf, L"leaf", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"Software\\Nowhere", target, 0), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, KeySecurityIsKeptAsSddl) {
  Key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Secured", key), ERROR_SUCCESS);
  DWORD size = 0;
  // With no buffer the call fails on purpose and puts the needed number of bytes into size.
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(size);
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size), ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(std::wstring(text), registry::kDefaultKeySecurity);  // inherited from the root
  LocalFree(text);

  PSECURITY_DESCRIPTOR updated = nullptr;
  // This descriptor names an owner as well, but the call below passes DACL_SECURITY_INFORMATION
  // alone, so the owner must not be stored.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;CI;KR;;;AC)(A;CI;KA;;;SY)",
                                                                   SDDL_REVISION_1, &updated, nullptr));
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, updated), ERROR_SUCCESS);  // the DACL only
  LocalFree(updated);

  size = 0;
  ASSERT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, &size),
            ERROR_INSUFFICIENT_BUFFER);
  buffer.assign(size, 0);
  ASSERT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer.data(), &size),
            ERROR_SUCCESS);
  // 0xF selects owner, group, DACL and SACL together. Had the owner been stored, the text would
  // begin with O:BA instead of D:.
  ASSERT_TRUE(
      ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1, 0xF, &text, nullptr));
  EXPECT_EQ(std::wstring(text), L"D:(A;CI;KR;;;AC)(A;CI;KA;;;SY)");
  LocalFree(text);

  Key readOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Secured", 0, KEY_READ, readOnly.out()), ERROR_SUCCESS);
  std::vector<BYTE> block = security::makeDescriptor(L"D:");
  // The descriptor is valid, so the refusal comes from the handle, which was opened for reading.
  EXPECT_EQ(RegSetKeySecurity(readOnly, DACL_SECURITY_INFORMATION, block.data()), ERROR_ACCESS_DENIED);
  // The key is writable here, so it is the content of the block that is refused.
  BYTE junk[16] = {1, 2, 3};
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, junk), ERROR_INVALID_SECURITY_DESCR);
}

TEST(Registry, HivesAreSharedWithOtherProcessesAndPrivate) {
  // Neither "new" nor "registry" is made by the test, so the registry has to create the folders
  // itself. The children inherit VESK_REGISTRY and so use the same hives.
  const auto folder = vesk::testing::testDir() / "new" / "registry";
  ::setenv("VESK_REGISTRY", folder.c_str(), 1);
  {
    Key key;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Shared", key), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, L"mine", 1), ERROR_SUCCESS);
  }
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "set", "HKCU\\Software\\Shared", "theirs", "sz", "from child"}), 0);
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "delete", "HKCU\\Software\\Shared", "mine"}), 0);
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Shared", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // One name is left: the child's deletion of "mine" and its new value both reach this process.
  EXPECT_EQ(valueNames(key), std::vector<std::wstring>{L"theirs"});
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(query(key, L"theirs", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, utf16Bytes(u"from child"));

  // Changes of the same size in quick succession (file times are coarse, inode
  // numbers come back) are each seen.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(vesk::testing::runChild(
                  {VESK_REG_TOOL, "set", "HKCU\\Software\\Shared", "counter", "dword", std::to_string(round)}),
              0);
    // The same handle stays open through the ten rounds, so each query has to notice that another
    // process has changed the hive. One digit per round keeps the changes equally long.
    ASSERT_EQ(query(key, L"counter", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{static_cast<BYTE>(round), 0, 0, 0}));
  }

  struct stat info {};
  ASSERT_EQ(::stat(hiveFile(registry::Root::CurrentUser).c_str(), &info), 0);
  // The hive file may be read and written by its owner alone, and the folder below may be entered
  // by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Registry, ConcurrentWritersOfSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kValues = 40;
  std::vector<std::unique_ptr<vesk::testing::ChildProcess>> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(std::make_unique<vesk::testing::ChildProcess>(std::vector<std::string>{
        VESK_REG_TOOL, "fill", "HKCU\\Software\\Busy", "w" + std::to_string(i) + "_", std::to_string(kValues)}));
  {
    Key key;  // this process writes at the same time
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Busy", key), ERROR_SUCCESS);
    for (int i = 0; i < kValues; ++i)
      ASSERT_EQ(setDword(key, (L"here" + std::to_wstring(i)).c_str(), i), ERROR_SUCCESS);
  }
  // The writers must have ended successfully before the values are counted.
  for (auto& writer : writers) ASSERT_EQ(writer->wait(vesk::testing::kWaitBound), 0);
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Busy", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // Four children and this process with 40 values each make 200.
  EXPECT_EQ(valueNames(key).size(), static_cast<std::size_t>((kWriters + 1) * kValues));
}

TEST(Registry, DamagedHiveIsReportedAndLeftAlone) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before", key), ERROR_SUCCESS);
  const auto file = hiveFile(registry::Root::LocalMachine);
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The last four bytes are "end" and its line break.
  const std::string torn = text.substr(0, text.size() - 4);  // the closing line is cut
  {
    std::ofstream out(file, std::ios::trunc);
    out << torn;
  }
  Key other;
  // This process has already used the hive and still holds a key of it open, yet it must notice
  // that the file has changed and report the damage.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before", 0, KEY_READ, other.out()), ERROR_BADDB);
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\After", other), ERROR_BADDB);
  std::ifstream in(file);
  // The failed create has neither repaired nor replaced the file: it still holds the torn text
  // byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), torn);
}

TEST(Registry, AJournalDamagedBeforeItsEndIsKeptAsideAndWhatPrecedesTheDamageStays) {
  constexpr int kValues = 12;
  constexpr int kDamaged = 6;  // the value whose group gets the damaged byte
  {
    Key key;
    ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kept", key), ERROR_SUCCESS);
    // The values are set one by one, so the journal receives them as separate groups, v0 first and
    // v11 last.
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(setDword(key, (L"v" + std::to_wstring(i)).c_str(), i), ERROR_SUCCESS);
  }
  const auto folder = registry::registryFolder();
  const auto journal = folder / "HKEY_CURRENT_USER.journal";
  std::string damaged = fileBytes(journal);
  // The quote before the name and the space after it make the search match the whole name v6.
  const std::size_t at = damaged.find("'v" + std::to_string(kDamaged) + " ");
  ASSERT_NE(at, std::string::npos);
  // Index at is the quote, so this turns v6 into w6. The line stays well-formed and equally long,
  // which means that the damage can be found only by checking the content of the group.
  damaged[at + 1] = 'w';
  writeBytes(journal, damaged);

  // Another process reads as far as the damage, keeps the journal and tells which file.
  const auto told = vesk::testing::testDir() / "reader.log";
  vesk::testing::ChildProcess reader({VESK_REG_TOOL, "dump", "HKCU\\Software\\Kept"},
                                     vesk::testing::ChildStreams::logFile(told));
  // The damage is told in the output, but the dump still succeeds with what could be read.
  ASSERT_EQ(reader.wait(), 0);
  const std::string output = fileBytes(told);
  const auto kept = folder / "HKEY_CURRENT_USER.journal.damaged.1";
  EXPECT_NE(output.find("is damaged at byte"), std::string::npos) << output;
  EXPECT_NE(output.find(kept.string()), std::string::npos) << output;
  // The journal set aside is the damaged one byte for byte, so nothing of it is lost.
  EXPECT_EQ(fileBytes(kept), damaged);

  // Later writes and reads of both processes keep every value before the damage, skip
  // the ones after it (they rest on a change that is lost) and keep the journal kept.
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "set", "HKCU\\Software\\Kept", "after", "dword", "1"}), 0);
  {
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kept", 0, KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, L"here", 2), ERROR_SUCCESS);
    for (int i = 0; i < kValues; ++i) {
      DWORD type = 0;
      Bytes data;
      const LONG status = query(key, (L"v" + std::to_wstring(i)).c_str(), type, data);
      // v0 to v5 were written before the damaged group and keep their data. v6 itself and v7 to
      // v11 after it are gone.
      if (i < kDamaged) {
        EXPECT_EQ(status, ERROR_SUCCESS) << i;
        EXPECT_EQ(data, (Bytes{static_cast<BYTE>(i), 0, 0, 0})) << i;
      } else {
        EXPECT_EQ(status, ERROR_FILE_NOT_FOUND) << i;
      }
    }
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(query(key, L"after", type, data), ERROR_SUCCESS);
  }
  // The writes in between went to a new journal and did not touch the one set aside.
  EXPECT_EQ(fileBytes(kept), damaged);

  // A group torn at the end of the new journal is still what a killed writer left: the
  // next write cuts it off, and nothing more is set aside.
  const std::string whole = fileBytes(journal);
  // The added line breaks off in the middle of its data and has no line end, like a write that was
  // stopped halfway.
  writeBytes(journal, whole + "set 1 'torn 4 0");
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "set", "HKCU\\Software\\Kept", "later", "dword", "3"}), 0);
  const std::string afterTorn = fileBytes(journal);
  EXPECT_EQ(afterTorn.find("'torn"), std::string::npos);
  // The old content is still there unchanged at the front, so the cut took away the torn tail and
  // no more.
  EXPECT_EQ(afterTorn.substr(0, whole.size()), whole);
  EXPECT_EQ(filesStartingWith(folder, "HKEY_CURRENT_USER.journal."),
            std::vector<std::string>{"HKEY_CURRENT_USER.journal.damaged.1"});
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kept", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  // Values written before and after the torn group can both be read, so cutting it off cost
  // neither.
  EXPECT_EQ(query(key, L"here", type, data), ERROR_SUCCESS);
  EXPECT_EQ(query(key, L"later", type, data), ERROR_SUCCESS);
}

}  // namespace
