#pragma once
// The Windows version that version tests answer for. This system is no Windows, so
// by default every test answers false; the setting VESK_WINDOWS_VERSION may name a
// version to answer as, "major.minor" or "major.minor.servicePackMajor" in decimal
// ("none", the default, or any other text: no version).

#include <optional>

#include "platform/wintypes.h"

struct WindowsVersionNumber {
  DWORD major = 0;
  DWORD minor = 0;
  WORD servicePackMajor = 0;
};

// The version the setting names, read at every call.
std::optional<WindowsVersionNumber> configuredWindowsVersion();

// True when the version answered for is at least major.minor with that service pack,
// compared in that order (as VerifyVersionInfoW compares the three together).
bool isWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor);
