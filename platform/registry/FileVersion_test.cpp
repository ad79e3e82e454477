/*
 * Takes one file from having no version, through being given one and reading it back from the
 * version block, to losing it again.
 */
#include "platform/registry/FileVersion.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

TEST(FileVersion, AFileHasNoVersionUntilOneIsGiven) {
  const wchar_t* path = L"C:\\Program Files\\Office\\OUTLOOK.EXE";
  // Starts non-zero to show that the call clears it even when it finds no version.
  DWORD handle = 7;
  EXPECT_EQ(GetFileVersionInfoSizeW(path, &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(handle, 0u);

  ASSERT_EQ(fileversion::setFileVersion(path, fileversion::FileVersion{16, 0, 12527, 20000}), ERROR_SUCCESS);
  // Asks in lower case: registry value names ignore case, so the version set above is found.
  const DWORD size = GetFileVersionInfoSizeW(L"c:\\program files\\office\\outlook.exe", &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  // One byte too few must be refused.
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, size - 1, block.data()));
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  void* fixed = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &fixed, &length));
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &fixed, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
  // 16.0 packs as 16 << 16 | 0.
  EXPECT_EQ(info->dwFileVersionMS, 0x00100000u);
  EXPECT_EQ(info->dwFileVersionLS, (12527u << 16) | 20000u);

  ASSERT_EQ(fileversion::setFileVersion(path, std::nullopt), ERROR_SUCCESS);
  EXPECT_EQ(GetFileVersionInfoSizeW(path, &handle), 0u);
}

}  // namespace
