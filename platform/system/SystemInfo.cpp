/*
 * Answers questions about the machine and the process's processors from sysconf, sched_getaffinity
 * and /proc/cpuinfo. GetProcessAffinityMask builds its system mask on the one GetSystemInfo
 * computes. Masks hold 64 processors; those beyond are left out.
 */
#include "platform/system/SystemInfo.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/kernel/Process.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

void GetSystemInfo(SYSTEM_INFO* info) noexcept {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  const long page = ::sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->dwAllocationGranularity = info->dwPageSize;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  // Sets one low bit per processor: 8 processors give 0xFF. From 64 on, the shift would be as wide
  // as the type, which is undefined, so all bits are set directly.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
}

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) noexcept {
  if (processMask == nullptr || systemMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD id = GetProcessId(process);
  if (id == 0) return FALSE;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(static_cast<pid_t>(id), sizeof set, &set) != 0) {
    setLastErrorFromErrno();
    return FALSE;
  }
  DWORD_PTR mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  *processMask = mask;
  *systemMask = info.dwActiveProcessorMask | mask;
  return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info) noexcept {
  // Fails either way; only the error tells a null pointer from a real request.
  SetLastError(info == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
  return FALSE;
}

namespace systeminfo {

std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind from position 0 tests for a prefix only. A matching line without a colon is passed
    // over, and one with nothing after it gives an empty name.
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

}  // namespace systeminfo
