#pragma once
// Where the client layer finds the engine's client library. The library is loaded at
// run time by the first factory call of the process (see internals/GDS.h).

#include <cstdint>
#include <string>

namespace SqlClient {

// The folders, separated by ';', searched first for the engine library. Only the first
// complete load reads them, so this is set before the first factory call; it takes no
// lock and must not run while that load runs.
void ClientLibSearchPaths(const std::string& paths);

// The version of the layer's interface: 2.6.
inline constexpr std::uint32_t kInterfaceVersion = 0x02060000;

// True when the upper three bytes of the version equal those of the layer's interface.
bool CheckVersion(std::uint32_t version);

}  // namespace SqlClient
