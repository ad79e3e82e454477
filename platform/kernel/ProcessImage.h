#pragma once
// The program file a process runs.

#include <string>

#include "platform/wintypes.h"

// The full path of the process's program file, empty when the process does not run
// or its program may not be read by this process.
std::wstring processImagePath(DWORD processId);
