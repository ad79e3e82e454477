#pragma once
// Test support: points the client layer at the engine root the build assembles beside
// the test programs, before the first factory call of the test process. The test main
// has pointed FIREBIRD_LOCK at the run's own lock folder already.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/testing/TestDirs.h"
#include "sqlclient/ClientLibrary.h"

namespace vesk::testing {

inline std::filesystem::path programDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The engine root, registered for the layer and the engine once per process.
inline const std::string& useEngineRoot() {
  static const std::string root = (programDir() / "firebird").string();
  static std::once_flag once;
  std::call_once(once, [] {
    SqlClient::ClientLibSearchPaths(root);
    ::setenv("FIREBIRD", root.c_str(), 1);
  });
  return root;
}

}  // namespace vesk::testing
