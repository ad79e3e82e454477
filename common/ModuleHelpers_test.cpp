/*
 * Checks both helpers against the real file system: the running test program must be found in its
 * own directory, and a file with a non-ASCII name must be found by its wide path.
 */
#include "common/ModuleHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/TestDirs.h"

namespace {

TEST(ModuleHelpers, ModuleDirectoryHoldsTheRunningProgram) {
  const std::wstring directory = getModuleDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_NE(directory.back(), L'/');
  // Depends on the test executable being named common_tests.
  EXPECT_TRUE(fileExists(directory + L"/common_tests"));
}

TEST(ModuleHelpers, FileExists) {
  const std::filesystem::path file = vesk::testing::testDir() / "h\xC3\xA9re.txt";
  // The name holds the UTF-8 bytes C3 A9, which the wide U+00E9 below must convert to. The
  // temporary stream closes at the end of this statement.
  std::ofstream(file) << "x";
  EXPECT_TRUE(fileExists(vesk::testing::testDir().wstring() + L"/h\u00e9re.txt"));
  EXPECT_TRUE(fileExists(vesk::testing::testDir().wstring()));
  EXPECT_FALSE(fileExists(vesk::testing::testDir().wstring() + L"/missing"));
  EXPECT_FALSE(fileExists(L""));
}

}  // namespace
