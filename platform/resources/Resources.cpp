/*
 * Keeps a process-wide table of resources and answers the Win32 resource calls from it. Data enter
 * through add, filed by type and then by name; FindResourceW looks an entry up and hands out its
 * address as the HRSRC, from which SizeofResource and LoadResource read directly. The module
 * argument plays no part in lookups. One mutex guards the table during adding, finding and
 * listing, but not while a handle is read.
 */
#include "platform/resources/Resources.h"

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"

// What an HRSRC points to. The data are not copied, so the memory given to add must outlive every
// use of the entry.
struct ResourceEntry {
  const void* data;
  DWORD size;
};

namespace {

// A resource name or type: an integer, or its upper-case text. Texts sort before
// integers, as Windows lists named resources before numbered ones.
using Key = std::variant<std::u16string, WORD>;

// Only a to z are folded, so "Icon" and "ICON" are one key while accented letters stay distinct. A
// null pointer would count as the integer 0, which is why the lookups refuse null beforehand.
Key keyOf(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
  std::u16string text;
  for (const char16_t* c = name; *c != 0; ++c)
    text.push_back(*c >= u'a' && *c <= u'z' ? static_cast<char16_t>(*c - u'a' + u'A') : *c);
  return text;
}

// Map nodes don't move when others are inserted, so entry addresses given out as handles survive
// later additions.
struct Table {
  std::mutex lock;
  std::map<Key, std::map<Key, ResourceEntry>> types;
};

Table& table() {
  static Table resources;
  return resources;
}

}  // namespace

namespace vesk::resources {

void add(LPCWSTR type, LPCWSTR name, const void* data, std::size_t size) {
  Table& resources = table();
  std::lock_guard<std::mutex> guard(resources.lock);
  // Adding the same type and name again overwrites the entry in place, so handles already given
  // out then show the new data.
  resources.types[keyOf(type)][keyOf(name)] = ResourceEntry{data, static_cast<DWORD>(size)};
}

}  // namespace vesk::resources

HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type) noexcept {
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& resources = table();
  std::lock_guard<std::mutex> guard(resources.lock);
  const auto names = resources.types.find(keyOf(type));
  if (names == resources.types.end()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  const auto entry = names->second.find(keyOf(name));
  if (entry == names->second.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return &entry->second;
}

DWORD SizeofResource(HMODULE, HRSRC resource) noexcept {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return resource->size;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) noexcept {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return resource->data;
}

LPVOID LockResource(HGLOBAL data) noexcept { return const_cast<void*>(data); }

BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param) {
  if (type == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The names are copied under the lock and the callbacks run after its release; a callback can
  // therefore call FindResourceW, which would otherwise block on the same mutex.
  std::vector<Key> names;
  {
    Table& resources = table();
    std::lock_guard<std::mutex> guard(resources.lock);
    const auto found = resources.types.find(keyOf(type));
    if (found == resources.types.end()) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
    for (const auto& [name, entry] : found->second) names.push_back(name);
  }
  for (Key& name : names) {
    BOOL goOn = FALSE;
    if (auto* text = std::get_if<std::u16string>(&name))
      goOn = callback(module, type, text->data(), param);
    else
      goOn = callback(module, type, const_cast<LPWSTR>(MAKEINTRESOURCEW(std::get<WORD>(name))), param);
    if (!goOn) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  return TRUE;
}
