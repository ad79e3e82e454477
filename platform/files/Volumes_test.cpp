/*
 * Takes a path below the test directory that nothing here creates and finds the root of its
 * volume. That root then feeds the information, drive type and free space queries, while the
 * missing path itself serves as the failing case for the last two.
 */
#include "platform/files/Volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/TestDirs.h"

namespace {

TEST(Volumes, DescribeTheVolumeOfAPath) {
  const auto notYet = vesk::testing::testDir() / "not" / "yet";
  wchar_t volume[4096];
  ASSERT_TRUE(GetVolumePathNameW(notYet.wstring().c_str(), volume, 4096));
  const std::wstring root(volume);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), L'/');
  // The slash added here lets a root match when the test directory is itself the mount point,
  // since the root ends in a slash and the canonical path does not.
  const std::wstring canonical = std::filesystem::canonical(vesk::testing::testDir()).wstring() + L"/";
  EXPECT_EQ(canonical.compare(0, root.size(), root), 0) << "volume " << root << " of " << canonical;

  wchar_t fileSystem[64];
  DWORD serial = 0, longest = 0;
  ASSERT_TRUE(GetVolumeInformationW(volume, nullptr, 0, &serial, &longest, nullptr, fileSystem, 64));
  EXPECT_GT(std::wcslen(fileSystem), 0u);
  EXPECT_GT(longest, 0u);
  const UINT type = GetDriveTypeW(volume);
  // The range leaves out the two lowest results, unknown type and no root directory.
  EXPECT_TRUE(type >= DRIVE_REMOVABLE && type <= DRIVE_RAMDISK) << type;
  EXPECT_EQ(GetDriveTypeW(notYet.wstring().c_str()), DRIVE_NO_ROOT_DIR);
  if (std::filesystem::is_directory("/dev/shm")) {
    EXPECT_EQ(GetDriveTypeW(L"/dev/shm"), DRIVE_RAMDISK);
  }

  ULARGE_INTEGER free{}, total{}, totalFree{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(volume, &free, &total, &totalFree));
  EXPECT_GT(total.QuadPart, 0u);
  // Quotas or reserved blocks can make the caller's share smaller than all the free space, so
  // equality is not required.
  EXPECT_LE(free.QuadPart, totalFree.QuadPart);
  EXPECT_LE(totalFree.QuadPart, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(notYet.wstring().c_str(), &free, nullptr, nullptr));
}

}  // namespace
