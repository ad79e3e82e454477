#pragma once
// The program's own version: the numbers of its version resource.

namespace productVersion {

inline constexpr unsigned kMajor = 10;
inline constexpr unsigned kMinor = 1;
inline constexpr unsigned kRelease = 0;
inline constexpr unsigned kBuild = 11267;

}  // namespace productVersion
