#pragma once
// The block that starts every new log file: a line with the timestamp and the reason,
// then one line per fact about this machine that can be had (processors, the
// processor's name, the affinity mask, the system, locale and time zone, the engine's
// version, the data root's file system and free space, the program's version).

#include <string>

namespace logFileHeader {

// The engine library whose version the header shows.
inline constexpr const wchar_t* kEngineLibrary = L"libfbclient.so.2";

// The whole block, in UTF-8, ending with its empty line.
std::string text(const std::string& reason);

// The affinity mask from the lowest bit up to the highest set one ("0" for none).
std::string affinityText(unsigned long long mask);

}  // namespace logFileHeader
