#pragma once
// The daemon's folder and its files:
//   <folder>/config/manticore.conf   the configuration; its "listen" line gives the port
//   <folder>/config/secret           the per-user login secret (mode 0600)
//   <folder>/store/<table name>      one storage folder per table
//   <folder>/log/searchd.log         what the daemon reports (DaemonLog.h)
// The folder is the one that VESK_SEARCHD_HOME names, or "manticore" beside the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::searchd {

// The setting that names the daemon folder (tests point it into their own folder).
inline constexpr const char* kDaemonFolderVariable = "VESK_SEARCHD_HOME";

std::filesystem::path daemonFolder();
std::filesystem::path configPath(const std::filesystem::path& folder);
std::filesystem::path secretPath(const std::filesystem::path& folder);
std::filesystem::path storePath(const std::filesystem::path& folder);
std::filesystem::path logPath(const std::filesystem::path& folder);

// Writes a configuration that listens on 127.0.0.1 at port and, when there is none yet,
// a fresh random secret. The folder and its config folder are made private (0700).
void writeConfiguration(const std::filesystem::path& folder, std::uint16_t port);

// The listen address of a configuration text: the first "listen = host:port:protocol" line.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string protocol;
};
std::optional<ListenAddress> parseListenLine(const std::string& configuration);

// Reads the secret; raises std::runtime_error when the file is missing, not a plain file
// of this user, or readable by anyone else.
std::string readSecret(const std::filesystem::path& folder);

}  // namespace vesk::searchd
