#include "platform/kernel/ChildDescriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::kernel {

int addCloseFrom(posix_spawn_file_actions_t& actions, int first) noexcept {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, first);
}

void closeFromOnExec(int first) noexcept {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the call: every descriptor up to the limit, one at a time.
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : static_cast<rlim_t>(65536);
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace vesk::kernel
