#pragma once
// Open key handles and the resolution of a handle and a subkey path to a key of a
// hive. A handle names its key by path and remembers the key's id, so that a handle
// whose key was deleted (even if a key of the same name came back) answers
// ERROR_KEY_DELETED. Closed or unknown handles answer ERROR_INVALID_HANDLE.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/Hive.h"
#include "platform/registry/Registry.h"

namespace registry {

struct KeyLocation {
  std::shared_ptr<Hive> hive;
  std::vector<std::wstring> path;
  std::uint64_t id = 0;  // 0: not bound to one key (the roots)
  REGSAM access = 0;
};

HKEY addHandle(KeyLocation location);
bool removeHandle(HKEY key);
bool isPredefined(HKEY key);

// The location of a handle, and of the subkey path below it (split at "\", with
// HKEY_CURRENT_USER\Software\Classes mapped to HKEY_CLASSES_ROOT). A subkey that
// starts with "\" gives ERROR_BAD_PATHNAME; a name longer than 255 characters
// ERROR_INVALID_PARAMETER.
LONG locateHandle(HKEY key, KeyLocation& out);
LONG locateSubkey(HKEY key, const wchar_t* subKey, KeyLocation& out);

// The key of a location in a tree: null when it is gone; for a bound location also
// when its key is no longer the one the handle was opened on.
Key* findKey(const Tree& tree, const KeyLocation& location);

// ERROR_KEY_DELETED when a bound handle lost its key, else ERROR_SUCCESS.
LONG checkBound(const KeyLocation& handle);

}  // namespace registry
