/*
 * Compares the processor facts with what sysconf and sched_getaffinity report directly, so the
 * test holds on machines of different sizes. It also covers the failures for a bad handle and for
 * the version query.
 */
#include "platform/system/SystemInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <bitset>

#include "platform/kernel/Handle.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

TEST(SystemInfo, CountsProcessorsAndTheProcessAffinity) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(info.dwPageSize, 0u);

  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // The mask has 64 bits, so a larger processor set is counted as 64.
  EXPECT_EQ(std::bitset<64>(process).count(), static_cast<std::size_t>(std::min(CPU_COUNT(&set), 64)));
  // No processor of the process may be absent from the system mask.
  EXPECT_EQ(process & ~system, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(reinterpret_cast<HANDLE>(0x12345), &process, &system));

  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  EXPECT_FALSE(GetVersionExW(&version));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
