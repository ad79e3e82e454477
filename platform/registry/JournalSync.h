#pragma once
// Syncs journal files to disk shortly after they were written, as a registry flushes
// its hives lazily. A change is in the file as soon as its write returns: every
// process sees it and a killed writer loses nothing; a power loss loses at most the
// changes of the last second. What is pending when the process exits is synced then.

#include <filesystem>

namespace registry {

void syncSoon(const std::filesystem::path& file);

}  // namespace registry
