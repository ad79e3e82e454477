/*
 * Finds the running program's path and turns its folder into the engine root. The path is cut at
 * its last separator, and the result goes to the DLL directory, the client library's search paths
 * and the FIREBIRD variable, all process-wide settings.
 */
#include "dbserver/server/BackendEngineRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/module/Module.h"
#include "platform/text/Utf.h"
#include "sqlclient/ClientLibrary.h"

namespace backendEngineRoot {

std::optional<std::string> programFilePath() {
  // The buffer starts at the classic path limit and doubles while the path fills it.
  for (std::size_t size = 260; size <= (1u << 20); size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // readlink cuts a long path without an error and adds no terminator, so a length of exactly
    // 260 in the first buffer may be a cut path and leads to a retry with 520.
    if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
  }
  return std::nullopt;
}

std::string engineRootBeside(const std::string& programPath) {
  const std::size_t separator = programPath.find_last_of("/\\");
  if (separator == std::string::npos) return {};
  return programPath.substr(0, separator) + "/" + kEngineFolder;
}

std::string prepareEngineRoot(const std::optional<std::string>& programPath) {
  if (!programPath) return {};
  const std::string root = engineRootBeside(*programPath);
  if (root.empty()) return {};
  SetDllDirectoryW(utf::utf8ToWide(root).c_str());
  SqlClient::ClientLibSearchPaths(root);
  ::setenv("FIREBIRD", root.c_str(), 1);
  return root;
}

}  // namespace backendEngineRoot
