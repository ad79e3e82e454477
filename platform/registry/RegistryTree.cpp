#include "platform/registry/RegistryTree.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>

namespace registry {

int compareNames(std::wstring_view a, std::wstring_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const UChar32 x = u_toupper(static_cast<UChar32>(a[i]));
    const UChar32 y = u_toupper(static_cast<UChar32>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Key::Key(const Key& other)
    : name(other.name),
      id(other.id),
      valuesStamp(other.valuesStamp),
      namesStamp(other.namesStamp),
      securityStamp(other.securityStamp),
      lastWrite(other.lastWrite),
      security(other.security),
      values(other.values) {
  subkeys.reserve(other.subkeys.size());
  for (const auto& subkey : other.subkeys) subkeys.push_back(std::make_unique<Key>(*subkey));
}

namespace {
auto subkeyPosition(const std::vector<std::unique_ptr<Key>>& subkeys, std::wstring_view name) {
  return std::lower_bound(
      subkeys.begin(), subkeys.end(), name,
      [](const std::unique_ptr<Key>& key, std::wstring_view n) { return compareNames(key->name, n) < 0; });
}
}  // namespace

Key* Key::findSubkey(std::wstring_view subkeyName) const {
  auto at = subkeyPosition(subkeys, subkeyName);
  return at != subkeys.end() && sameName((*at)->name, subkeyName) ? at->get() : nullptr;
}

Key& Key::addSubkey(std::wstring_view subkeyName, std::uint64_t newId, const std::wstring& newSecurity, bool& created) {
  auto at = subkeyPosition(subkeys, subkeyName);
  if (at != subkeys.end() && sameName((*at)->name, subkeyName)) {
    created = false;
    return **at;
  }
  auto key = std::make_unique<Key>();
  key->name = subkeyName;
  key->id = newId;
  key->security = newSecurity;
  key->lastWrite = currentFileTime();
  created = true;
  return **subkeys.insert(at, std::move(key));
}

bool Key::removeSubkey(std::wstring_view subkeyName) {
  auto at = subkeyPosition(subkeys, subkeyName);
  if (at == subkeys.end() || !sameName((*at)->name, subkeyName)) return false;
  subkeys.erase(at);
  return true;
}

const Value* Key::findValue(std::wstring_view valueName) const {
  auto at = std::find_if(values.begin(), values.end(), [&](const Value& v) { return sameName(v.name, valueName); });
  return at != values.end() ? &*at : nullptr;
}

void Key::setValue(std::wstring_view valueName, DWORD type, std::vector<BYTE> data) {
  auto at = std::find_if(values.begin(), values.end(), [&](const Value& v) { return sameName(v.name, valueName); });
  if (at == values.end()) {
    values.push_back(Value{std::wstring(valueName), type, std::move(data)});
  } else {
    at->type = type;
    at->data = std::move(data);
  }
}

bool Key::removeValue(std::wstring_view valueName) {
  auto at = std::find_if(values.begin(), values.end(), [&](const Value& v) { return sameName(v.name, valueName); });
  if (at == values.end()) return false;
  values.erase(at);
  return true;
}

Key* Tree::find(const std::vector<std::wstring>& path) const {
  Key* key = const_cast<Key*>(&root);
  for (const auto& name : path) {
    key = key->findSubkey(name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

LONGLONG currentFileTime() {
  // 100 ns intervals between 1601-01-01 and 1970-01-01.
  constexpr LONGLONG kEpochOffset = 116444736000000000LL;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return kEpochOffset + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

}  // namespace registry
