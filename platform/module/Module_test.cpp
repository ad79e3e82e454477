/*
 * Checks module lookup against the running test program and the C library, whose addresses and
 * paths are known beforehand, so no library has to be built or loaded for it. Handles found by
 * address are fed back into the path function, which ties the two lookups together.
 */
#include "platform/module/Module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

TEST(Module, NamesTheExecutableAndTruncatesToTheBuffer) {
  char path[4096];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(std::string(path).size(), length);

  // Five characters hold four of the path and the terminator; the return is then the buffer size
  // 5, not the 4 characters copied.
  char small[5];
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(path).substr(0, 4));
}

TEST(Module, FindsTheModuleOfAnAddress) {
  static const int inThisProgram = 0;
  HMODULE fromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<const wchar_t*>(&inThisProgram), &fromAddress));
  HMODULE executable = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &executable));
  EXPECT_EQ(fromAddress, executable);  // the tests link the code statically
  char path[4096];
  EXPECT_GT(GetModuleFileNameA(fromAddress, path, sizeof path), 0u);

  // getpid lives in the C library, so its address must give a module other than the executable.
  HMODULE inLibrary = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<const wchar_t*>(reinterpret_cast<void*>(&::getpid)), &inLibrary));
  EXPECT_NE(inLibrary, executable);
  ASSERT_GT(GetModuleFileNameA(inLibrary, path, sizeof path), 0u);
  EXPECT_NE(std::string(path).find("libc"), std::string::npos);

  // A lookup by name loads nothing, so a name that is not loaded fails.
  HMODULE named = nullptr;
  EXPECT_FALSE(GetModuleHandleExW(0, L"kernel32.dll", &named));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
