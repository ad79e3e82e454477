// The registry at its limits: deep trees, long names, large and damaged hive
// files, writers killed in the middle of a write, and bad command lines of the
// vesk-reg tool.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/Hive.h"
#include "platform/registry/HiveFile.h"
#include "platform/registry/Registry.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/winerror.h"

namespace {

// Closes its handle at the end of the scope, also when a failed ASSERT leaves the test early.
// out() does not close a handle already held, so an OpenKey is used again only after the earlier
// open failed.
struct OpenKey {
  HKEY handle = nullptr;
  OpenKey() = default;
  ~OpenKey() {
    if (handle != nullptr) RegCloseKey(handle);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY* out() { return &handle; }
  operator HKEY() const { return handle; }
};

LONG create(HKEY root, const std::wstring& path, OpenKey& key) {
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
}

LONG setDword(HKEY key, const std::wstring& name, DWORD value) {
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// size goes in as the room in value. The stored type is fetched but not compared, so a test that
// cares about it has to check it itself.
LONG getDword(HKEY key, const std::wstring& name, DWORD& value) {
  DWORD size = sizeof value;
  DWORD type = 0;
  return RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
}

std::filesystem::path hiveFile(registry::Root root) {
  return registry::registryFolder() / (std::string(registry::rootName(root)) + ".hive");
}

// "Software\\Deep" already counts as two levels, hence the loop starts at 2: nested(4) is
// Software\Deep\k\k. The path of fewer levels is a prefix of the longer one.
std::wstring nested(std::size_t levels) {
  std::wstring path = L"Software\\Deep";
  for (std::size_t i = 2; i < levels; ++i) path += L"\\k";
  return path;
}

// The folder is made first because a test may write a hive file before any registry call has
// created it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A hive file of the format's own lines.
std::string hiveText(const std::string& keyLines) {
  // The added lines fall between the root's key line and the closing "end"; a file cut before that
  // last line would be damaged for another reason than the one under test.
  return "vesk-hive 1\nsequence 9\nkey 0 ' 1 0 0 0 0 'D:\n" + keyLines + "end\n";
}

std::vector<std::string> temporaryFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(registry::registryFolder()))
    if (entry.path().filename().string().find(".tmp.") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

TEST(RegistryLimits, KeysNestAtMost512LevelsAndDeepTreesAreDumped) {
  OpenKey deepest;
  ASSERT_EQ(create(HKEY_CURRENT_USER, nested(512), deepest), ERROR_SUCCESS);
  ASSERT_EQ(setDword(deepest, L"at512", 512), ERROR_SUCCESS);
  OpenKey tooDeep;
  // One level more is refused both as a path from the root and as a single name below the deepest
  // key: depth counts from the root, not from the handle.
  EXPECT_EQ(create(HKEY_CURRENT_USER, nested(513), tooDeep), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(create(deepest, L"k", tooDeep), ERROR_INVALID_PARAMETER);
  // A copy of a deep tree below a key of its own is refused where it would nest
  // too deep, and taken where it fits.
  OpenKey shallow;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Copy\\Here", shallow), ERROR_SUCCESS);
  // The contents of the source land directly in Here, which is at level 3. Software has 511 levels
  // below it, and 3 + 511 = 514 is too deep; nested(100) has 412 below it and ends at 3 + 412 =
  // 415.
  EXPECT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"Software", shallow, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, nested(100).c_str(), shallow, 0), ERROR_SUCCESS);

  // The tree reads back, and another process dumps it whole.
  OpenKey reopened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nested(512).c_str(), 0, KEY_READ, reopened.out()), ERROR_SUCCESS);
  DWORD value = 0;
  ASSERT_EQ(getDword(reopened, L"at512", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 512u);
  // The single quotes keep the shell from taking the backslash as an escape. The listing is
  // dropped and just the exit code counts.
  EXPECT_EQ(
      vesk::testing::runChild({"/bin/sh", "-c", std::string(VESK_REG_TOOL) + " dump 'HKCU\\Software' >/dev/null"}), 0);
}

TEST(RegistryLimits, ValueNamesHoldAtMost16383Characters) {
  OpenKey key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Names", key), ERROR_SUCCESS);
  EXPECT_EQ(setDword(key, std::wstring(16383, L'n'), 1), ERROR_SUCCESS);
  EXPECT_EQ(setDword(key, std::wstring(16384, L'n'), 1), ERROR_INVALID_PARAMETER);
  DWORD value = 0;
  EXPECT_EQ(getDword(key, std::wstring(16383, L'N'), value), ERROR_SUCCESS);
}

// ERROR_FILE_NOT_FOUND is the good outcome here: the file was accepted as a hive and merely has no
// SOFTWARE key. ERROR_BADDB means that the file itself was refused.
TEST(RegistryLimits, HiveFilesBeyondTheLimitsAreRefusedAsDamaged) {
  std::string deep;
  for (int depth = 1; depth <= 100000; ++depth) deep += "key " + std::to_string(depth) + " 'k 2 0 0 0 0 'D:\n";
  std::string atLimit;
  for (int depth = 1; depth <= 512; ++depth) atLimit += "key " + std::to_string(depth) + " 'k 2 0 0 0 0 'D:\n";
  // Well-formed, but larger than a hive file may be.
  const std::string large = "value 'big 3 " + std::string(registry::kMaxHiveFileBytes, 'a') + "\n";
  struct Case {
    const char* what;
    std::string text;
    LONG status;
  };
  const Case cases[] = {
      {"512 levels", hiveText(atLimit), ERROR_FILE_NOT_FOUND},
      {"513 levels", hiveText(atLimit + "key 513 'k 2 0 0 0 0 'D:\n"), ERROR_BADDB},
      {"100,000 levels", hiveText(deep), ERROR_BADDB},
      {"value name of 16,383", hiveText("value '" + std::string(16383, 'v') + " 4 01000000\n"), ERROR_FILE_NOT_FOUND},
      {"value name of 16,384", hiveText("value '" + std::string(16384, 'v') + " 4 01000000\n"), ERROR_BADDB},
      {"over 64 MB", hiveText(large), ERROR_BADDB},
  };
  const auto file = hiveFile(registry::Root::LocalMachine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, so each round also needs the registry to notice that the file was
    // replaced.
    writeFile(file, c.text);
    OpenKey key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, key.out()), c.status);
    // Creating a key must not start a new hive over the damaged one: it fails the same way and the
    // file keeps its size.
    if (c.status == ERROR_BADDB) {
      EXPECT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE", key), ERROR_BADDB);
      EXPECT_EQ(std::filesystem::file_size(file), c.text.size());
    }
  }
  // A change that would make the file too large is not written.
  std::filesystem::remove(file);
  OpenKey key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Big", key), ERROR_SUCCESS);
  // A hive file holds data as two hex digits a byte (01000000 is four bytes), so half the limit in
  // bytes fills the whole limit as text, and the remaining lines push it over.
  const std::vector<BYTE> half(registry::kMaxHiveFileBytes / 2, 0xAB);
  EXPECT_EQ(RegSetValueExW(key, L"big", 0, REG_BINARY, half.data(), static_cast<DWORD>(half.size())), ERROR_CANTWRITE);
  // The refused value must be gone from memory as well; if it stayed, the small write below would
  // be too large too.
  EXPECT_EQ(RegQueryValueExW(key, L"big", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setDword(key, L"small", 1), ERROR_SUCCESS);
}

// The hive file is built straight from a Tree, which spares 64,000 separate registry writes. Key's
// own changers are enough, because the tree is serialized whole and needs no journal.
TEST(RegistryLimits, KeyWithManyValuesOpensAndReadsBack) {
  constexpr DWORD kValues = 64000;
  registry::Tree tree;
  tree.root.id = tree.nextStamp();
  tree.root.security = registry::kDefaultKeySecurity;
  bool created = false;
  registry::Key& many = tree.root.addSubkey(L"Many", tree.nextStamp(), tree.root.security, created);
  // The number is stored low byte first: 63999 is 0xF9FF and becomes FF F9 00 00. Two bytes
  // suffice up to 65536 values.
  for (DWORD i = 0; i < kValues; ++i)
    many.setValue(L"value" + std::to_wstring(i), REG_DWORD, {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0, 0});
  writeFile(hiveFile(registry::Root::CurrentUser), registry::serializeTree(tree));

  OpenKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Many", 0, KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, kValues);
  DWORD value = 0;
  ASSERT_EQ(getDword(key, L"VALUE63999", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 63999u % 65536u);
  // Values after a deleted one are still found, and the order stays that of
  // first setting.
  ASSERT_EQ(RegDeleteValueW(key, L"value10"), ERROR_SUCCESS);
  // Deleting value10 moves value11 from position 11 to 10; an index entry left at 11 would answer
  // with value12's data.
  ASSERT_EQ(getDword(key, L"value11", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 11u);
  ASSERT_EQ(getDword(key, L"value63999", value), ERROR_SUCCESS);
  // A name set again after its deletion counts as new. It follows the 63,999 values that remain
  // and so takes the last index.
  ASSERT_EQ(setDword(key, L"value10", 7), ERROR_SUCCESS);
  wchar_t name[32];
  DWORD nameSize = 32;
  ASSERT_EQ(RegEnumValueW(key, kValues - 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, nameSize), L"value10");
}

TEST(RegistryLimits, WritersKilledMidWriteLeaveNoTemporaryFiles) {
  constexpr int kWriters = 8;
  constexpr int kKills = 200;
  OpenKey key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Killed", key), ERROR_SUCCESS);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(setDword(key, L"seed" + std::to_wstring(i), i), ERROR_SUCCESS);
  // A fixed seed repeats the delays from run to run with the same library, while their spread
  // stops the writers at different points of their work.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay(20, 80);
  int kills = 0;
  int left = 0;
  for (int round = 0; kills < kKills; ++round) {
    std::vector<std::unique_ptr<vesk::testing::ChildProcess>> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.push_back(std::make_unique<vesk::testing::ChildProcess>(
          std::vector<std::string>{VESK_REG_TOOL, "fill", "HKCU\\Software\\Killed",
                                   "r" + std::to_string(round) + "w" + std::to_string(i) + "_", "100000"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    writers.clear();  // killed wherever they are
    kills += kWriters;
    // The highest count is recorded at the end but not checked, since whether a kill lands inside
    // a write depends on timing.
    left = std::max(left, static_cast<int>(temporaryFiles().size()));
  }
  // Another writer's first write removes whatever the killed ones left.
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "set", "HKCU\\Software\\Killed", "after", "dword", "1"}), 0);
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  // What the killed writers had written is whole.
  OpenKey reopened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Killed", 0, KEY_READ, reopened.out()), ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(getDword(reopened, L"seed499", value), ERROR_SUCCESS);
  EXPECT_EQ(getDword(reopened, L"after", value), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(reopened, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The 500 seeds and "after" are certain; what the killed writers add to them depends on timing.
  EXPECT_GE(values, 501u);
  for (DWORD i = 0; i < values; ++i) {
    wchar_t name[64];
    DWORD nameSize = 64, type = 0, size = 0;
    ASSERT_EQ(RegEnumValueW(reopened, i, name, &nameSize, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(size, sizeof(DWORD));
  }
  RecordProperty("most temporary files seen after a round", left);
}

TEST(RegistryLimits, JournalIsFoldedIntoTheHiveFileAsItGrows) {
  constexpr int kValues = 4000;
  // A child does the filling, so this process has none of the values in memory and must read them
  // from disk.
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "fill", "HKCU\\Software\\Filled", "v", std::to_string(kValues)}),
            0);
  const auto hive = hiveFile(registry::Root::CurrentUser);
  auto journal = hive;
  journal.replace_extension(".journal");
  const auto hiveBytes = std::filesystem::file_size(hive);
  // The journal may reach the larger of 256 KiB and half the hive file, with 1 KiB of slack. For a
  // hive of 600 KiB that is 301 KiB, for one of 100 KiB it is 257 KiB.
  EXPECT_LE(std::filesystem::file_size(journal), std::max<std::uintmax_t>(256 * 1024, hiveBytes / 2) + 1024);
  // The hive file alone is a whole hive holding what was written before the journal.
  std::ifstream in(hive, std::ios::binary);
  const auto tree = registry::parseTree(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(tree.has_value());
  const registry::Key* filled = tree->find({L"Software", L"Filled"});
  ASSERT_NE(filled, nullptr);
  // How many values the hive file holds depends on when the journal was last folded; one is enough
  // to show that folding took place.
  EXPECT_GT(filled->values.size(), 0u);
  EXPECT_LE(filled->values.size(), static_cast<std::size_t>(kValues));
  // With the journal every value is there, for this process and for another one.
  OpenKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Filled", 0, KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  for (int i = 0; i < kValues; ++i) {
    DWORD value = 0;
    ASSERT_EQ(getDword(key, L"v" + std::to_wstring(i), value), ERROR_SUCCESS) << i;
    EXPECT_EQ(value, static_cast<DWORD>(i));
  }
  ASSERT_EQ(setDword(key, L"v0", 77), ERROR_SUCCESS);
  // The child has to keep v0 at 77 when it writes, and the handle opened before must then see the
  // child's deletion.
  ASSERT_EQ(vesk::testing::runChild({VESK_REG_TOOL, "delete", "HKCU\\Software\\Filled", "v1"}), 0);
  DWORD value = 0;
  EXPECT_EQ(getDword(key, L"v1", value), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(getDword(key, L"v0", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 77u);
}

TEST(RegistryLimits, ToolRefusesBadNumbers) {
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past its type's range. Signs and
  // the leading space are listed because strtoul and its relatives would take them. Binary data
  // needs pairs of hex digits, so "abc" is one digit short.
  const std::vector<std::vector<std::string>> refused = {
      {"fill", "HKCU\\Software\\Tool", "p", "many"},
      {"fill", "HKCU\\Software\\Tool", "p", "99999999999999999999"},
      {"fill", "HKCU\\Software\\Tool", "p", "-1"},
      {"fill", "HKCU\\Software\\Tool", "p", "4294967296"},
      {"set", "HKCU\\Software\\Tool", "v", "dword", "-1"},
      {"set", "HKCU\\Software\\Tool", "v", "dword", "4294967296"},
      {"set", "HKCU\\Software\\Tool", "v", "dword", " 1"},
      {"set", "HKCU\\Software\\Tool", "v", "qword", "-1"},
      {"set", "HKCU\\Software\\Tool", "v", "qword", "+1"},
      {"set", "HKCU\\Software\\Tool", "v", "qword", "18446744073709551616"},
      {"set", "HKCU\\Software\\Tool", "v", "qword", "0x"},
      {"set", "HKCU\\Software\\Tool", "v", "binary", "-1"},
      {"set", "HKCU\\Software\\Tool", "v", "binary", "0g"},
      {"set", "HKCU\\Software\\Tool", "v", "binary", "abc"},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv{VESK_REG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.back());
    // The tool's exit code is the Windows error itself, here 87, which fits into the eight bits of
    // a POSIX exit status.
    EXPECT_EQ(vesk::testing::runChild(argv), static_cast<int>(ERROR_INVALID_PARAMETER));
  }
  OpenKey key;
  // The arguments are checked before the key is created, so none of the refused commands leaves
  // Tool behind.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tool", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  const std::vector<std::vector<std::string>> taken = {
      {"set", "HKCU\\Software\\Tool", "d", "dword", "0xFFFFFFFF"},
      {"set", "HKCU\\Software\\Tool", "q", "qword", "18446744073709551615"},
      {"set", "HKCU\\Software\\Tool", "b", "binary", "00fF"},
      {"fill", "HKCU\\Software\\Tool", "p", "2"},
  };
  for (const auto& args : taken) {
    std::vector<std::string> argv{VESK_REG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(vesk::testing::runChild(argv), 0);
  }
}

}  // namespace
