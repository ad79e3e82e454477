#pragma once
// The in-memory tree of one hive: keys with their values, subkeys and security, and
// the change stamps that change notification compares. Stamps come from the hive's
// sequence counter, so every change gets a stamp never seen before.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace registry {

// Names compare by their simple upper-case mapping, independent of any locale.
int compareNames(std::wstring_view a, std::wstring_view b);
inline bool sameName(std::wstring_view a, std::wstring_view b) { return compareNames(a, b) == 0; }

struct Value {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct Key {
  std::wstring name;
  std::uint64_t id = 0;                       // unique in the hive, never reused
  std::uint64_t valuesStamp = 0;              // last change of the key's own values
  std::uint64_t namesStamp = 0;               // last subkey created or deleted directly below
  std::uint64_t securityStamp = 0;            // last change of the key's security
  LONGLONG lastWrite = 0;                     // FILETIME of the last change of the key itself
  std::wstring security;                      // SDDL text
  std::vector<Value> values;                  // in the order first set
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

struct Tree {
  std::uint64_t sequence = 0;
  Key root;

  std::uint64_t nextStamp() { return ++sequence; }
  Key* find(const std::vector<std::wstring>& path) const;
};

// The current time as a FILETIME count.
LONGLONG currentFileTime();

}  // namespace registry
