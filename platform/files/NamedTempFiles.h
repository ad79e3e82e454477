#pragma once
// Named temporary files, for the programs that must be given a path (the engine's
// service manager reads a backup image from one). They are made in the private
// per-user folder of platform/TempFiles.h, each created exclusively under a fresh
// name "<prefix><process id>.<random part>", so a name is never reused and the
// files that a process killed before it removed them left behind can be told.

#include <string>

#include "platform/files/UniqueFd.h"
#include "platform/wintypes.h"

namespace vesk::files {

// Creates a new empty file (mode 0600) named by the prefix and a random part in the
// private folder, opened for reading and writing; ERROR_ACCESS_DENIED when the private
// folder cannot be used.
DWORD createTempFile(const std::string& prefix, std::string& path, UniqueFd& file);

// Removes the named temporary files of the prefix whose processes no longer run.
void removeTempFilesOfEndedProcesses(const std::string& prefix);

// Writes all bytes, retrying short writes.
DWORD writeAll(int fd, const void* bytes, std::size_t size);

}  // namespace vesk::files
