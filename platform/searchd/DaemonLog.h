#pragma once
// What the daemon reports (a table set aside, a failed start): written to standard error
// and, once the log is opened, appended with the time to the log file of the daemon
// folder (logPath, DaemonFolder.h), since under the service standard error reaches no
// one. The log folder and file are the user's alone. A file of more than kMaxLogBytes
// at opening is kept once as "searchd.log.1" and a new one begun.

#include <cstddef>
#include <filesystem>
#include <string>

namespace vesk::searchd {

inline constexpr std::size_t kMaxLogBytes = 1 << 20;

// Opens (makes) the log file; raises std::runtime_error when it cannot.
void openDaemonLog(const std::filesystem::path& file);
// Stops writing to the log file.
void closeDaemonLog();
// Reports one line (no line end).
void report(const std::string& text);
// Writes one line to the log file only (the start and the stop, which need no one's
// attention).
void note(const std::string& text);

}  // namespace vesk::searchd
