#pragma once
// What a process started by this system inherits: its standard streams and the
// descriptors handed to it on purpose, nothing else. Libraries in the process (the
// database engine among them) open files that stay open across exec; a child holding
// such a file keeps its locks alive, and the engine then refuses to attach the file
// again. Every start of a program closes everything from a first descriptor on.

#include <spawn.h>

namespace vesk::kernel {

// Adds to the spawn's file actions the closing of every descriptor from `first` on,
// after the actions added before (so that descriptors moved below `first` stay). The
// errno value of a failure, 0 on success.
int addCloseFrom(posix_spawn_file_actions_t& actions, int first) noexcept;

// In a child between fork and exec: marks every descriptor from `first` on
// close-on-exec, so that the exec drops them while the child may still use them until
// then (to report an exec failure, say). Async-signal-safe.
void closeFromOnExec(int first) noexcept;

}  // namespace vesk::kernel
