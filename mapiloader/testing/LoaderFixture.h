#pragma once
// Registry values and library files for the MAPI library locator's tests. Libraries
// are copies of the built substitute placed below root(), a folder of the test's own
// that clear() empties; the system folder is moved there too, so the build's own
// "mapi32.dll" is never found by chance.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/testing/RegistrySeed.h"
#include "platform/module/Module.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class LoaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VESK_SYSTEM_DIRECTORY", (root() / "system").c_str(), 1);
    setenv("VESK_USER_LCID", "0", 1);
    setenv("VESK_SYSTEM_LCID", "0", 1);
  }
  void TearDown() override {
    for (const char* name : {"VESK_SYSTEM_DIRECTORY", "VESK_USER_LCID", "VESK_SYSTEM_LCID"}) unsetenv(name);
  }

  static std::filesystem::path root() { return testDir() / "files"; }

  // Empties the registry's machine and user roots and root().
  static void clear() {
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
    std::filesystem::remove_all(root());
  }

  // A copy of the substitute at a path below root(); its absolute path.
  static std::wstring place(const std::string& relative, const char* library = VESK_MAPI_SUBSTITUTE) {
    const std::filesystem::path path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(library, path, std::filesystem::copy_options::overwrite_existing);
    return utf::utf8ToWide(path.string());
  }
  static std::wstring inRoot(const std::string& relative) { return utf::utf8ToWide((root() / relative).string()); }

  // The module's path relative to root() ("" for none).
  static std::string relativePathOf(HMODULE module) {
    if (module == nullptr) return "";
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(module, path, 4096);
    return std::filesystem::path(utf::wideToUtf8(std::wstring(path, length))).lexically_relative(root()).string();
  }

  static void text(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value,
                   DWORD type = REG_SZ) {
    ASSERT_EQ(seed::value(root, key, name, type, seed::utf16(value)), ERROR_SUCCESS);
  }
  static void strings(HKEY root, const std::wstring& key, const std::wstring& name,
                      const std::vector<std::wstring>& values) {
    std::vector<BYTE> data;
    for (const std::wstring& value : values) {
      const std::vector<BYTE> one = seed::utf16(value);
      data.insert(data.end(), one.begin(), one.end());
    }
    data.insert(data.end(), {0, 0});
    ASSERT_EQ(seed::value(root, key, name, REG_MULTI_SZ, data), ERROR_SUCCESS);
  }
  static void dword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value) {
    ASSERT_EQ(seed::value(root, key, name, REG_DWORD, seed::dword(value)), ERROR_SUCCESS);
  }
};

}  // namespace vesk::testing
