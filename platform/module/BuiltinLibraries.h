#pragma once
// Libraries built into the platform: a load of one of their names gives a module that
// no file backs. Each is counted: its attach function runs when the first reference is
// taken and its detach function when the last is released. LoadLibraryW and
// FreeLibrary consult this table before they look for a file.

#include <string_view>

#include "platform/module/Module.h"

namespace vesk::module {

struct BuiltinLibrary {
  // True for a name (bare or with a folder) under which the library loads.
  bool (*answersTo)(std::u16string_view name);
  void (*attach)();
  void (*detach)();
};

// The module of the built-in library that answers to `name`, with one more reference;
// null when none does.
HMODULE loadBuiltinLibrary(std::u16string_view name);
HMODULE loadBuiltinLibrary(std::wstring_view name);

// Releases one reference of a built-in library's module: false when `module` is none
// (or holds no reference), so that the caller treats it as a loaded file.
bool freeBuiltinLibrary(HMODULE module);

bool isBuiltinLibrary(HMODULE module) noexcept;

}  // namespace vesk::module
