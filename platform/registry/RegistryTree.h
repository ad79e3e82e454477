#pragma once
// The in-memory tree of one hive: keys with their values, subkeys and security, and
// the change stamps that change notification compares. Stamps come from the hive's
// sequence counter, so every change gets a stamp never seen before. The changes of
// a hive's tree go through the edits of Tree, which write each change down for the
// hive's journal; Key's own changers build trees that are not yet a hive's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/TimeStamps.h"
#include "platform/wintypes.h"

namespace registry {

// The limits of a tree, as Windows has them: keys nest at most 512 levels below
// their root, and value names hold at most 16,383 characters.
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// Names compare by their simple upper-case mapping, independent of any locale.
int compareNames(std::wstring_view a, std::wstring_view b);
inline bool sameName(std::wstring_view a, std::wstring_view b) { return compareNames(a, b) == 0; }
// The name in that mapping: equal for names that compare equal.
std::wstring foldName(std::wstring_view name);

struct Value {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// The values of a key in the order they were first set, found by name through
// an index of their folded names.
class ValueList {
 public:
  bool empty() const noexcept { return values_.empty(); }
  std::size_t size() const noexcept { return values_.size(); }
  const Value& operator[](std::size_t index) const { return values_[index]; }
  auto begin() const noexcept { return values_.begin(); }
  auto end() const noexcept { return values_.end(); }

  const Value* find(std::wstring_view name) const;
  void set(std::wstring_view name, DWORD type, std::vector<BYTE> data);
  // Appends a value of a new name; false (and nothing added) when the name is taken.
  bool add(Value value);
  bool remove(std::wstring_view name);
  void clear() noexcept;

 private:
  std::vector<Value> values_;
  std::unordered_map<std::wstring, std::size_t> index_;  // folded name -> position in values_
};

struct Key {
  std::wstring name;
  std::uint64_t id = 0;             // unique in the hive, never reused
  std::size_t depth = 0;            // levels below the root
  std::uint64_t valuesStamp = 0;    // last change of the key's own values
  std::uint64_t namesStamp = 0;     // last subkey created or deleted directly below
  std::uint64_t securityStamp = 0;  // last change of the key's security
  LONGLONG lastWrite = 0;           // FILETIME of the last change of the key itself
  std::wstring security;            // SDDL text
  ValueList values;
  std::vector<std::unique_ptr<Key>> subkeys;  // ordered by compareNames

  Key() = default;
  Key(const Key& other);
  Key(Key&&) = default;
  Key& operator=(const Key&) = delete;
  Key& operator=(Key&&) = default;

  Key* findSubkey(std::wstring_view subkeyName) const;
  // The subkey, created (with the given id and security) when missing.
  Key& addSubkey(std::wstring_view subkeyName, std::uint64_t newId, const std::wstring& newSecurity, bool& created);
  bool removeSubkey(std::wstring_view subkeyName);

  const Value* findValue(std::wstring_view valueName) const;
  void setValue(std::wstring_view valueName, DWORD type, std::vector<BYTE> data);
  bool removeValue(std::wstring_view valueName);
};

// The number of levels of keys from the key down (1 for a key without subkeys).
std::size_t treeHeight(const Key& key);

struct Tree {
  std::uint64_t sequence = 0;
  Key root;
  // The length of the key and value lines of the tree's hive file, kept by the
  // edits below (and set when the tree is read from its file).
  std::size_t contentBytes = 0;
  // The journal lines of the edits made since the hive last took them.
  std::string changes;

  std::uint64_t nextStamp() { return ++sequence; }
  Key* find(const std::vector<std::wstring>& path) const;
  // The length of the tree's hive file.
  std::size_t fileBytes() const;
  // Sets contentBytes from the tree as it is.
  void measure();

  // The edits of a hive's tree; each one changes the tree, keeps contentBytes and
  // appends its journal line to changes.
  void setValue(Key& key, std::wstring_view name, DWORD type, std::vector<BYTE> data);
  bool removeValue(Key& key, std::wstring_view name);
  void clearValues(Key& key);
  // A new subkey (the existing one, unchanged, when the name is taken).
  Key& addSubkey(Key& parent, std::wstring_view name, std::uint64_t newId, const std::wstring& security);
  bool removeSubkey(Key& parent, std::wstring_view name);
  void clearSubkeys(Key& key);
  void setHeader(Key& key, std::uint64_t valuesStamp, std::uint64_t namesStamp, std::uint64_t securityStamp,
                 LONGLONG lastWrite, std::wstring security);
  // A change of the key's values, of the names of its subkeys, of its security.
  void touchValues(Key& key);
  void touchNames(Key& key);
  void setSecurity(Key& key, std::wstring security);
};

// The current time as a FILETIME count.
inline LONGLONG currentFileTime() { return fileTimeToInt64(fileTimeNow()); }

}  // namespace registry
