/*
 * Keeps the table of open key handles and turns a handle, with an optional subkey path, into a
 * hive, a path and the id of the key it is bound to. locateSubkey builds on locateHandle, and
 * findKey later looks the location up in a tree. An id of 0 means bound to a path only; any other
 * id must still match the key found there.
 */
#include "platform/registry/KeyHandles.h"

#include <map>
#include <mutex>

#include "platform/winerror.h"

namespace registry {
namespace {

constexpr std::size_t kMaxKeyNameLength = 255;

struct HandleTable {
  std::mutex mutex;
  std::map<std::uintptr_t, KeyLocation> open;
  // Only ever raised, so the number of a closed handle is not given to a later one.
  std::uintptr_t next = 0x1000;
};

HandleTable& table() {
  static HandleTable instance;
  return instance;
}

std::uintptr_t value(HKEY key) { return reinterpret_cast<std::uintptr_t>(key); }

bool predefinedRoot(HKEY key, Root& root) {
  if (key == HKEY_CLASSES_ROOT)
    root = Root::ClassesRoot;
  else if (key == HKEY_CURRENT_USER)
    root = Root::CurrentUser;
  else if (key == HKEY_LOCAL_MACHINE)
    root = Root::LocalMachine;
  else
    return false;
  return true;
}

// Software\Classes\X under the current user becomes X in the classes hive. The id belonged to a
// key of the first hive, so it is dropped.
void mapClasses(KeyLocation& location) {
  if (location.hive->root() != Root::CurrentUser || location.path.size() < 2) return;
  if (!sameName(location.path[0], L"Software") || !sameName(location.path[1], L"Classes")) return;
  location.hive = hiveFor(location.hive->folder(), Root::ClassesRoot);
  location.path.erase(location.path.begin(), location.path.begin() + 2);
  location.id = 0;
}

}  // namespace

HKEY addHandle(KeyLocation location) {
  auto& t = table();
  std::lock_guard guard(t.mutex);
  const std::uintptr_t handle = t.next;
  t.next += 4;
  t.open.emplace(handle, std::move(location));
  return reinterpret_cast<HKEY>(handle);
}

bool removeHandle(HKEY key) {
  auto& t = table();
  std::lock_guard guard(t.mutex);
  return t.open.erase(value(key)) == 1;
}

bool isPredefined(HKEY key) {
  Root root;
  return predefinedRoot(key, root);
}

LONG locateHandle(HKEY key, KeyLocation& out) {
  Root root;
  if (predefinedRoot(key, root)) {
    out = KeyLocation{hiveFor(registryFolder(), root), {}, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY};
    return ERROR_SUCCESS;
  }
  auto& t = table();
  std::lock_guard guard(t.mutex);
  auto at = t.open.find(value(key));
  if (at == t.open.end()) return ERROR_INVALID_HANDLE;
  // A copy, so the caller can use it after the lock is released.
  out = at->second;
  return ERROR_SUCCESS;
}

LONG locateSubkey(HKEY key, const wchar_t* subKey, KeyLocation& out) {
  LONG status = locateHandle(key, out);
  if (status != ERROR_SUCCESS) return status;
  if (subKey != nullptr && *subKey != L'\0') {
    if (*subKey == L'\\') return ERROR_BAD_PATHNAME;
    // Must come before the path grows: the first name added clears the id that tells whether the
    // handle's own key still exists.
    status = checkBound(out);
    if (status != ERROR_SUCCESS) return status;
    std::wstring_view rest(subKey);
    while (!rest.empty()) {
      const std::size_t end = rest.find(L'\\');
      const std::wstring_view name = rest.substr(0, end);
      if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
      if (!name.empty()) {
        out.path.emplace_back(name);
        out.id = 0;
      }
      rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    }
  }
  mapClasses(out);
  return ERROR_SUCCESS;
}

Key* findKey(const Tree& tree, const KeyLocation& location) {
  Key* key = tree.find(location.path);
  // A key deleted and created again at the same path has another id and does not count as the one
  // the handle was opened on.
  if (key != nullptr && location.id != 0 && key->id != location.id) return nullptr;
  return key;
}

LONG checkBound(const KeyLocation& handle) {
  if (handle.id == 0) return ERROR_SUCCESS;
  return handle.hive->read(
      [&](const Tree& tree) -> LONG { return findKey(tree, handle) != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED; });
}

}  // namespace registry
