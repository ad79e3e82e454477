#pragma once
// The engine root of the backend: the folder "firebird" beside the program. It is made
// the engine's root (FIREBIRD) and the folder the client library loads from before the
// engine library is loaded, so that the engine and its companions come from there.

#include <optional>
#include <string>

namespace backendEngineRoot {

// The name of the engine folder.
inline constexpr const char* kEngineFolder = "firebird";

// The full path of the running program (the process's own link), or nothing when it
// cannot be had.
std::optional<std::string> programFilePath();

// The program's folder (cut at its last '/' or '\', the separator dropped) followed by
// "/firebird"; empty when the path has no folder part.
std::string engineRootBeside(const std::string& programPath);

// Makes the folder beside the program the engine root; sets nothing (and leaves the
// environment alone) when there is no path or it yields no folder. The root set, or
// empty.
std::string prepareEngineRoot(const std::optional<std::string>& programPath);

}  // namespace backendEngineRoot
