/*
 * Compares the module functions with what /proc/self/exe resolves to, so the test needs a system
 * that provides that link.
 */
#include "config/ClientDetector/ModuleInfo.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(ModuleInfo, FindsFilesNextToTheExecutable) {
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(ModuleInfo::getModulePath(), executable.string());
  // The file need not exist, as the path is put together without looking at the disk.
  EXPECT_EQ(ModuleInfo::getPathNextToModule("firebird"), (executable.parent_path() / "firebird").string());
  EXPECT_EQ(ModuleInfo::getPathNextToModule(""), executable.parent_path().string());
  HMODULE executableModule = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &executableModule));
  EXPECT_EQ(ModuleInfo::getActualModuleHandle(), executableModule);  // linked statically into the tests
}
