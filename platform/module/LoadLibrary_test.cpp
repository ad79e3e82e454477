/*
 * Tests the module functions against real files: loading by path and by plain name, reference
 * counting, lookups and the error codes of refused loads. Libraries are copied into the test
 * directory first, so each test controls the name and the folder. The DLL directory and the error
 * mode are settings of the process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/lasterror.h"
#include "platform/module/Module.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;

// A copy of the MAPI library substitute, a shared object exporting C functions.
std::wstring copyOfLibrary(const std::string& relative) {
  const fs::path path = vesk::testing::testDir() / relative;
  fs::create_directories(path.parent_path());
  fs::copy_file(VESK_MAPI_SUBSTITUTE, path, fs::copy_options::overwrite_existing);
  return utf::utf8ToWide(path.string());
}

TEST(LoadLibrary, LoadsBindsCountsAndFreesByPath) {
  // The name has mixed case and no .dll ending, to show that a full path loads whatever the file
  // is called.
  const std::wstring path = copyOfLibrary("libs/Any.Name.Ending");
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(LoadLibraryExW(path.c_str(), nullptr, 0), module);  // a second reference
  wchar_t name[4096];
  ASSERT_GT(GetModuleFileNameW(module, name, 4096), 0u);
  EXPECT_EQ(std::wstring(name), path);
  EXPECT_NE(GetProcAddress(module, "MAPIInitialize"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "compress"), nullptr);  // only the entry points are exported
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // Found by its file name in any case, with or without taking a reference.
  EXPECT_EQ(GetModuleHandleW(L"any.name.ending"), module);
  HMODULE counted = nullptr;
  // With flags 0 this takes a reference, the third after the two loads; GetModuleHandleW takes
  // none. The loop below therefore frees three times, and the module must still be found before
  // each of them.
  ASSERT_TRUE(GetModuleHandleExW(0, L"ANY.NAME.ENDING", &counted));
  EXPECT_EQ(counted, module);
  EXPECT_EQ(GetModuleHandleW(path.c_str()), module);
  for (int references = 3; references > 0; --references) {
    EXPECT_EQ(GetModuleHandleW(L"Any.Name.Ending"), module);
    EXPECT_TRUE(FreeLibrary(module));
  }
  EXPECT_EQ(GetModuleHandleW(L"Any.Name.Ending"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(module));
}

TEST(LoadLibrary, PlainNamesAreLookedForInTheDllDirectory) {
  const std::wstring path = copyOfLibrary("folder/plain.dll");
  // No DLL directory is set yet, so the copy in the folder is not found.
  EXPECT_EQ(LoadLibraryW(L"plain.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  const std::wstring folder = utf::utf8ToWide((vesk::testing::testDir() / "folder").string());
  ASSERT_TRUE(SetDllDirectoryW(folder.c_str()));
  wchar_t set[4096];
  EXPECT_EQ(GetDllDirectoryW(4096, set), folder.size());
  EXPECT_EQ(std::wstring(set), folder);
  // The size needed includes the terminating zero, while the length returned on success leaves it
  // out.
  EXPECT_EQ(GetDllDirectoryW(3, set), folder.size() + 1);  // too small: the size needed
  HMODULE module = LoadLibraryW(L"plain.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetModuleHandleW(path.c_str()), module);
  // Freed before the directory is cleared, so that the last load cannot be answered by a module
  // still in memory.
  FreeLibrary(module);
  ASSERT_TRUE(SetDllDirectoryW(nullptr));
  EXPECT_EQ(GetDllDirectoryW(4096, set), 0u);
  EXPECT_EQ(LoadLibraryW(L"plain.dll"), nullptr);
}

TEST(LoadLibrary, RefusesWhatCannotBeLoaded) {
  const fs::path text = vesk::testing::testDir() / "not-a-library.dll";
  std::ofstream(text) << "text";
  EXPECT_EQ(LoadLibraryW(utf::utf8ToWide(text.string()).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadLibraryW(L"/nowhere/mapi32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The same missing path now gives a different error, so the unsupported flag is reported ahead
  // of the missing file.
  EXPECT_EQ(LoadLibraryExW(L"/nowhere/mapi32.dll", nullptr, 0x8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // SetErrorMode returns the mode it replaces, so the second call both checks the first and
  // restores 0.
  EXPECT_EQ(SetErrorMode(SEM_FAILCRITICALERRORS), 0u);
  EXPECT_EQ(SetErrorMode(0), SEM_FAILCRITICALERRORS);
}

}  // namespace
