#pragma once
// The running program's own module: its path, files next to it, and the handle of the
// module that holds this code.

#include <string>

#include "platform/module/Module.h"

namespace ModuleInfo {

// The path of the running executable; raises the last Win32 error when it cannot be had.
std::string getModulePath();
// The executable's folder, then "/" and the name; with an empty name the folder alone.
std::string getPathNextToModule(const std::string& name);
// The module that contains this code (no reference taken); raises on failure.
HMODULE getActualModuleHandle();

}  // namespace ModuleInfo
