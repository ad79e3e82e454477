/*
 * Finds, adds, removes and copies the keys and values of a hive's tree in memory. Names match by
 * their upper-case folding: subkeys stay sorted by compareNames and are found by binary search,
 * while values keep the order of their first setting and are found through a hash index. A change
 * to a value list has to keep the vector and the index in step. None of these functions advances a
 * stamp or writes a journal line.
 */
#include "platform/registry/RegistryTree.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace registry {

// The first differing folded character decides; when one name begins with the other, the shorter
// comes first, as "Alpha" before "ALPHA2".
int compareNames(std::wstring_view a, std::wstring_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const UChar32 x = u_toupper(static_cast<UChar32>(a[i]));
    const UChar32 y = u_toupper(static_cast<UChar32>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Must use the same mapping as compareNames, or the index and the comparison would disagree about
// which names are equal.
std::wstring foldName(std::wstring_view name) {
  std::wstring folded(name.size(), L'\0');
  for (std::size_t i = 0; i < name.size(); ++i)
    folded[i] = static_cast<wchar_t>(u_toupper(static_cast<UChar32>(name[i])));
  return folded;
}

const Value* ValueList::find(std::wstring_view name) const {
  const auto at = index_.find(foldName(name));
  return at != index_.end() ? &values_[at->second] : nullptr;
}

// A taken name keeps its position and its first spelling; just the type and the data are replaced.
void ValueList::set(std::wstring_view name, DWORD type, std::vector<BYTE> data) {
  auto [at, added] = index_.emplace(foldName(name), values_.size());
  if (added) {
    try {
      values_.push_back(Value{std::wstring(name), type, std::move(data)});
    } catch (...) {
      // Otherwise the index would keep an entry that points past the end of values_.
      index_.erase(at);
      throw;
    }
    return;
  }
  Value& value = values_[at->second];
  value.type = type;
  value.data = std::move(data);
}

bool ValueList::add(Value value) {
  auto [at, added] = index_.emplace(foldName(value.name), values_.size());
  if (!added) return false;
  try {
    values_.push_back(std::move(value));
  } catch (...) {
    index_.erase(at);
    throw;
  }
  return true;
}

bool ValueList::remove(std::wstring_view name) {
  const auto at = index_.find(foldName(name));
  if (at == index_.end()) return false;
  const std::size_t position = at->second;
  index_.erase(at);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(position));
  // Later values have moved down by one: after removing position 1 of four, 2 and 3 become 1 and
  // 2. This walks the whole index for each removal.
  for (auto& entry : index_)
    if (entry.second > position) --entry.second;
  return true;
}

void ValueList::clear() noexcept {
  values_.clear();
  index_.clear();
}

std::size_t treeHeight(const Key& key) {
  std::size_t below = 0;
  for (const auto& subkey : key.subkeys) below = std::max(below, treeHeight(*subkey));
  return below + 1;
}

// A deep copy: the subkeys are new objects, but ids and stamps are taken over unchanged.
Key::Key(const Key& other)
    : name(other.name),
      id(other.id),
      depth(other.depth),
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
// Gives the first subkey not ordered before the name, which is the match or else the place to
// insert it. Callers must still compare the name.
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
  key->depth = depth + 1;
  key->security = newSecurity;
  key->lastWrite = currentFileTime();
  created = true;
  // Inserting at the searched position keeps the order. The returned reference stays valid when
  // the vector grows, because the keys live on the heap.
  return **subkeys.insert(at, std::move(key));
}

bool Key::removeSubkey(std::wstring_view subkeyName) {
  auto at = subkeyPosition(subkeys, subkeyName);
  if (at == subkeys.end() || !sameName((*at)->name, subkeyName)) return false;
  subkeys.erase(at);
  return true;
}

const Value* Key::findValue(std::wstring_view valueName) const { return values.find(valueName); }

void Key::setValue(std::wstring_view valueName, DWORD type, std::vector<BYTE> data) {
  values.set(valueName, type, std::move(data));
}

bool Key::removeValue(std::wstring_view valueName) { return values.remove(valueName); }

// An empty path gives the root.
Key* Tree::find(const std::vector<std::wstring>& path) const {
  Key* key = const_cast<Key*>(&root);
  for (const auto& name : path) {
    key = key->findSubkey(name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

}  // namespace registry
