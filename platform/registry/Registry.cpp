/*
 * Serves the Win32 registry calls from the file-backed hives. A call turns its handle, and a
 * subkey path where it takes one, into a KeyLocation, which is a path and an id rather than a
 * pointer. The key itself is looked up afresh inside the hive's read or write, so a key deleted
 * since the handle was opened is noticed there. Opening and creating store the granted rights with
 * the new handle, and later calls test those stored rights. Changes go through change, so that the
 * hive's watches look at the tree after a successful write.
 */
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/registry/ChangeWatch.h"
#include "platform/registry/KeyHandles.h"
#include "platform/winerror.h"

using namespace registry;

namespace {

// Runs an operation, turning an allocation failure into its Win32 code.
template <class F>
LSTATUS guarded(F&& operation) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process.
  // Callers expect a Win32 code in its place.
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    // Any other exception, whatever its type, gets one general code, so callers can't tell such
    // failures apart.
    return ERROR_INVALID_FUNCTION;
  }
}

// Translates the generic rights into the key rights that the calls below test for, and leaves
// specific rights as they came. GENERIC_READ | GENERIC_WRITE becomes KEY_READ | KEY_WRITE,
// 0x00020019 | 0x00020006 = 0x0002001F. Without this a handle opened with GENERIC_READ would fail
// the test for KEY_QUERY_VALUE.
REGSAM effectiveAccess(REGSAM access) {
  REGSAM rights = access & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ | MAXIMUM_ALLOWED);
  // MAXIMUM_ALLOWED counts as full access, because the rights are worked out from the request
  // alone and not from the key's stored security.
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= KEY_ALL_ACCESS;
  // GENERIC_EXECUTE joins GENERIC_READ because KEY_EXECUTE and KEY_READ are the same mask.
  if (access & (GENERIC_READ | GENERIC_EXECUTE)) rights |= KEY_READ;
  if (access & GENERIC_WRITE) rights |= KEY_WRITE;
  return rights;
}

// Looks the key up and picks the error by whether the location was bound: a bound one (id not 0)
// had a key that is now gone, an unbound one names a path where there is none. The pointer belongs
// to the tree passed in, so callers use it inside the same read or write.
LONG keyAt(const Tree& tree, const KeyLocation& location, Key*& key) {
  key = findKey(tree, location);
  if (key != nullptr) return ERROR_SUCCESS;
  return location.id != 0 ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
}

// Writes a change to the location's hive and lets the watches of that hive look at it.
LONG change(const KeyLocation& location, const std::function<LONG(Tree&, bool&)>& changer) {
  // The changer reports through its bool whether it altered the tree. It returns its error codes
  // before altering anything, so a failed call leaves no half-made change behind.
  const LONG status = location.hive->write(changer);
  // Runs after write has returned, so the watches look at the finished change. A successful call
  // that altered nothing comes here too.
  if (status == ERROR_SUCCESS) checkWatches(*location.hive);
  return status;
}

// A null name and an empty one both become the empty string, the name of the default value. The
// test is needed because a std::wstring must not be built from a null pointer.
std::wstring valueName(const wchar_t* name) { return name != nullptr ? std::wstring(name) : std::wstring(); }

// Hands a value's type and data out as RegQueryValueExW and RegEnumValueW do.
LONG copyData(const Value& value, DWORD* type, BYTE* data, DWORD* size) {
  // Set before the size is tested, so a caller whose buffer is too small still learns the type.
  if (type != nullptr) *type = value.type;
  // Without a size the caller asks for the type alone. The callers have already refused a data
  // buffer that comes without its size.
  if (size == nullptr) return ERROR_SUCCESS;
  const auto length = static_cast<DWORD>(value.data.size());
  // A null data pointer is a question for the size and succeeds. A buffer that is too small gets
  // the needed size and no bytes: with 10 bytes stored and *size = 4, *size becomes 10 and the
  // answer is ERROR_MORE_DATA.
  if (data != nullptr && *size < length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && length > 0) std::memcpy(data, value.data.data(), length);
  *size = length;
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of size characters (terminator included).
LONG copyName(const std::wstring& name, wchar_t* buffer, DWORD* size) {
  // The terminator must fit as well: "Software" needs *size to be at least 9 and hands back 8.
  // When it doesn't fit, buffer and *size stay as they were, unlike in copyData, which reports the
  // size needed.
  if (*size < name.size() + 1) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Merges the values and subkeys of source into target, recursively.
void merge(Tree& tree, Key& target, const Key& source) {
  // The source must not be part of the tree being changed, since the loops walk its lists while
  // target's lists grow. SHCopyKeyW passes a separate copy for this reason.
  if (!source.values.empty()) {
    for (const auto& value : source.values) tree.setValue(target, value.name, value.type, value.data);
    tree.touchValues(target);
  }
  for (const auto& subkey : source.subkeys) {
    // A subkey that is already there is merged into, so it keeps its own spelling, its security
    // and those of its values that the source doesn't name.
    Key* copy = target.findSubkey(subkey->name);
    if (copy == nullptr) {
      // A new subkey takes the security of the key it is put under; the source's security is not
      // carried over.
      copy = &tree.addSubkey(target, subkey->name, tree.nextStamp(), target.security);
      tree.touchNames(target);
    }
    merge(tree, *copy, *subkey);
  }
}

// Both kinds of deletion unhook the key from its parent, and everything below goes with it.
// wholeTree merely lifts the refusal of a key that has subkeys.
LONG deleteKey(HKEY key, const wchar_t* subKey, bool wholeTree) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  KeyLocation location;
  LONG status = locateSubkey(key, subKey, location);
  if (status != ERROR_SUCCESS) return status;
  // An empty path is the root of a hive. It has no parent to be removed from, and the parent path
  // built below needs at least one element.
  if (location.path.empty()) return ERROR_ACCESS_DENIED;
  return change(location, [&](Tree& tree, bool& changed) -> LONG {
    Key* target = nullptr;
    const LONG found = keyAt(tree, location, target);
    if (found != ERROR_SUCCESS) return found;
    // Values don't stand in the way: a key with values but no subkeys is deleted together with
    // them.
    if (!wholeTree && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // For the path Software, Vendor, App the parent is Software, Vendor and the name removed is
    // App. The parent needs no null check, because the target was just found below it in the same
    // tree. The target pointer must not be used once removeSubkey has run.
    std::vector<std::wstring> parentPath(location.path.begin(), location.path.end() - 1);
    Key* parent = tree.find(parentPath);
    tree.removeSubkey(*parent, location.path.back());
    tree.touchNames(*parent);
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access, PHKEY result) {
  return guarded([&]() -> LSTATUS {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateSubkey(key, subKey, location);
    if (status != ERROR_SUCCESS) return status;
    status = location.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      // Binds the new handle to this very key. If the key is deleted and another of the same name
      // is created, the ids differ and the handle answers ERROR_KEY_DELETED.
      if (at == ERROR_SUCCESS) location.id = found->id;
      return at;
    });
    if (status != ERROR_SUCCESS) return status;
    // Replaces whatever rights the location came with, so the new handle has what this call asked
    // for, not what its parent handle had.
    location.access = effectiveAccess(access);
    *result = addHandle(std::move(location));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition) {
  return guarded([&]() -> LSTATUS {
    if (result == nullptr || subKey == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
    std::optional<std::wstring> sddl;
    if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
      // The descriptor is turned into SDDL text, the form in which keys store their security, and
      // is checked before the write, so a bad one creates no key.
      sddl = security::descriptorText(security->lpSecurityDescriptor);
      if (!sddl || !security::parseSddl(*sddl)) return ERROR_INVALID_SECURITY_DESCR;
    }
    KeyLocation base;
    // The handle is located on its own as well, because the right to create subkeys is tested on
    // the handle passed in.
    LONG status = locateHandle(key, base);
    if (status != ERROR_SUCCESS) return status;
    KeyLocation location;
    status = locateSubkey(key, subKey, location);
    if (status != ERROR_SUCCESS) return status;
    // The path counts from the root of the hive, so the levels above the handle's own key count
    // towards the limit too.
    if (location.path.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    bool createdAny = false;
    // Looking for the key and creating it happen in one write, so no other process can create the
    // same key in between.
    status = change(location, [&](Tree& tree, bool& changed) -> LONG {
      // An existing key is simply opened: KEY_CREATE_SUB_KEY isn't required, a given descriptor is
      // ignored, and changed stays false.
      if (Key* existing = findKey(tree, location)) {
        location.id = existing->id;
        return ERROR_SUCCESS;
      }
      // The location is bound to a key that is gone. Creating the path anew would put a different
      // key behind a handle that stands for the deleted one.
      if (location.id != 0) return ERROR_KEY_DELETED;
      if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      Key* at = &tree.root;
      for (const auto& name : location.path) {
        Key* next = at->findSubkey(name);
        if (next == nullptr) {
          // Without a descriptor each new level copies its parent's security, which so passes down
          // through several new levels. With Software present, creating Software\Vendor\App adds
          // two keys, both with Software's security; a given descriptor goes to both instead.
          next = &tree.addSubkey(*at, name, tree.nextStamp(), sddl ? *sddl : at->security);
          tree.touchNames(*at);
          createdAny = true;
        }
        at = next;
      }
      location.id = at->id;
      changed = createdAny;
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    // Reports a new key if at least one level was created. As an existing target returns early
    // above, this is the case exactly when the target itself was missing.
    if (disposition != nullptr) *disposition = createdAny ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    location.access = effectiveAccess(access);
    *result = addHandle(std::move(location));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  return guarded([&]() -> LSTATUS {
    // The predefined roots are not opened by callers, so closing one succeeds and changes nothing;
    // it stays usable.
    if (isPredefined(key)) return ERROR_SUCCESS;
    // Removed before its watches fire, so that no watch is armed on it afterwards.
    if (!removeHandle(key)) return ERROR_INVALID_HANDLE;
    fireWatchesOf(key);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return guarded([&]() -> LSTATUS {
    if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    if ((location.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    const std::wstring wanted = valueName(name);
    return location.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      const Value* value = found->findValue(wanted);
      if (value == nullptr) return ERROR_FILE_NOT_FOUND;
      // Copied out while the read still runs, because value points into the tree.
      return copyData(*value, type, data, size);
    });
  });
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  return guarded([&]() -> LSTATUS {
    if (reserved != 0 || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    if (name != nullptr && std::wcslen(name) > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    if ((location.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    const std::wstring wanted = valueName(name);
    // Taken before the write starts. Null data with size 0 is allowed and stores an empty value.
    std::vector<BYTE> bytes(data, data + size);
    return change(location, [&](Tree& tree, bool& changed) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      // The bytes are moved into the tree, so this changer relies on being run once; a second run
      // would store an empty value.
      tree.setValue(*found, wanted, type, std::move(bytes));
      tree.touchValues(*found);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name) {
  return guarded([&]() -> LSTATUS {
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    if ((location.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    const std::wstring wanted = valueName(name);
    return change(location, [&](Tree& tree, bool& changed) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      // A missing value is an error and leaves changed false.
      if (!tree.removeValue(*found, wanted)) return ERROR_FILE_NOT_FOUND;
      tree.touchValues(*found);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey) {
  return guarded([&] { return deleteKey(key, subKey, false); });
}

LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM view, DWORD reserved) {
  return guarded([&]() -> LSTATUS {
    // The two view flags are accepted but select nothing, since there is one tree for both views.
    if (reserved != 0 || (view & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY)) != 0) return ERROR_INVALID_PARAMETER;
    return deleteKey(key, subKey, false);
  });
}

LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subKey) {
  return guarded([&]() -> LSTATUS {
    // A named subkey is removed itself along with its contents. A null or empty name takes the
    // path below, which empties the handle's key but keeps it, so the handle stays valid and a
    // root can be emptied too.
    if (subKey != nullptr && *subKey != L'\0') return deleteKey(key, subKey, true);
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    return change(location, [&](Tree& tree, bool& changed) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      // Values and subkeys are handled apart, so that just the list that had entries is touched,
      // and a key that was already empty leaves changed false.
      if (!found->values.empty()) {
        tree.clearValues(*found);
        tree.touchValues(*found);
        changed = true;
      }
      if (!found->subkeys.empty()) {
        tree.clearSubkeys(*found);
        tree.touchNames(*found);
        changed = true;
      }
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameSize, DWORD* reserved, wchar_t* keyClass,
                      DWORD* classSize, FILETIME* lastWriteTime) {
  return guarded([&]() -> LSTATUS {
    if (name == nullptr || nameSize == nullptr || reserved != nullptr || (keyClass != nullptr && classSize == nullptr))
      return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    if ((location.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    return location.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      // The index counts in the list as it is at this call. If subkey 0 is deleted between two
      // calls, the former subkey 1 answers to index 0, so a loop that deletes as it goes must ask
      // for index 0 again or run from the end.
      if (index >= found->subkeys.size()) return ERROR_NO_MORE_ITEMS;
      const Key& subkey = *found->subkeys[index];
      const LONG copied = copyName(subkey.name, name, nameSize);
      if (copied != ERROR_SUCCESS) return copied;
      // No classes are kept, so the class is an empty string, which still needs room for its
      // terminator. The name has already been written when this test fails.
      if (keyClass != nullptr) {
        if (*classSize < 1) return ERROR_MORE_DATA;
        keyClass[0] = L'\0';
        *classSize = 0;
      }
      if (lastWriteTime != nullptr) *lastWriteTime = int64ToFileTime(subkey.lastWrite);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  return guarded([&]() -> LSTATUS {
    if (name == nullptr || nameSize == nullptr || reserved != nullptr || (data != nullptr && dataSize == nullptr))
      return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    if ((location.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    return location.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
      const Value& value = found->values[index];
      const LONG copied = copyName(value.name, name, nameSize);
      if (copied != ERROR_SUCCESS) return copied;
      // May still answer ERROR_MORE_DATA after the name was handed out. *nameSize then holds the
      // length without the terminator, so a caller must set it again before retrying.
      return copyData(value, type, data, dataSize);
    });
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
  return guarded([&]() -> LSTATUS {
    if (reserved != nullptr || (keyClass != nullptr && classSize == nullptr)) return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    return location.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      if (keyClass != nullptr) {
        if (*classSize < 1) return ERROR_MORE_DATA;
        keyClass[0] = L'\0';
      }
      if (classSize != nullptr) *classSize = 0;
      if (subKeys != nullptr) *subKeys = static_cast<DWORD>(found->subkeys.size());
      // Lengths here count characters without the terminator, so a buffer for RegEnumKeyExW needs
      // one more: a longest name of 8 calls for 9. A key without subkeys gives 0.
      if (maxSubKeyLength != nullptr) {
        std::size_t longest = 0;
        for (const auto& subkey : found->subkeys) longest = std::max(longest, subkey->name.size());
        *maxSubKeyLength = static_cast<DWORD>(longest);
      }
      if (maxClassLength != nullptr) *maxClassLength = 0;
      if (values != nullptr) *values = static_cast<DWORD>(found->values.size());
      std::size_t longestName = 0, longestData = 0;
      for (const auto& value : found->values) {
        longestName = std::max(longestName, value.name.size());
        // Counted in bytes, whereas the name lengths are in characters.
        longestData = std::max(longestData, value.data.size());
      }
      if (maxValueNameLength != nullptr) *maxValueNameLength = static_cast<DWORD>(longestName);
      if (maxValueLength != nullptr) *maxValueLength = static_cast<DWORD>(longestData);
      // This measures the descriptor made from the whole stored text, while RegGetKeySecurity
      // builds its own from the requested parts.
      if (securityDescriptorSize != nullptr)
        *securityDescriptorSize = static_cast<DWORD>(security::makeDescriptor(found->security).size());
      if (lastWriteTime != nullptr) *lastWriteTime = int64ToFileTime(found->lastWrite);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS SHCopyKeyW(HKEY key, const wchar_t* subKey, HKEY destination, DWORD reserved) {
  return guarded([&]() -> LSTATUS {
    if (reserved != 0) return ERROR_INVALID_PARAMETER;
    KeyLocation source;
    LONG status = locateSubkey(key, subKey, source);
    if (status != ERROR_SUCCESS) return status;
    KeyLocation target;
    status = locateHandle(destination, target);
    if (status != ERROR_SUCCESS) return status;
    // The source is copied in one step and merged in a second. Source and target may lie in the
    // same hive, even one inside the other: copying A into A\B from the live tree would keep
    // meeting the keys it had just added.
    std::unique_ptr<Key> copy;
    status = source.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, source, found);
      if (at == ERROR_SUCCESS) copy = std::make_unique<Key>(*found);
      return at;
    });
    if (status != ERROR_SUCCESS) return status;
    // The height counts the copied key itself, whose contents go straight into the target, hence
    // the minus one in the depth test. A target 510 levels deep takes a copy of height 3 (510 + 3
    // - 1 = 512), but not one of height 4.
    return change(target, [&](Tree& tree, bool& changed) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, target, found);
      if (at != ERROR_SUCCESS) return at;
      // The copied subkeys must not nest deeper than a tree may.
      if (target.path.size() + treeHeight(*copy) - 1 > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      merge(tree, *found, *copy);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor, DWORD* size) {
  return guarded([&]() -> LSTATUS {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    if ((location.access & READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;
    std::vector<BYTE> block;
    status = location.hive->read([&](const Tree& tree) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      // The stored text is taken apart and written again with just the parts that information asks
      // for. Text that can't be parsed gives a descriptor made from an empty text rather than an
      // error.
      const auto parts = security::parseSddl(found->security);
      block = security::makeDescriptor(parts ? security::formatSddl(*parts, information) : std::wstring());
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    // A null descriptor is a question for the size, but unlike in copyData it answers with an
    // error, ERROR_INSUFFICIENT_BUFFER, along with the size needed.
    if (descriptor == nullptr || *size < block.size()) {
      *size = static_cast<DWORD>(block.size());
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(descriptor, block.data(), block.size());
    *size = static_cast<DWORD>(block.size());
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor) {
  return guarded([&]() -> LSTATUS {
    const auto text = security::descriptorText(descriptor);
    const auto update = text ? security::parseSddl(*text) : std::nullopt;
    // The descriptor is checked before the handle, so when both are bad the caller gets
    // ERROR_INVALID_SECURITY_DESCR.
    if (!update) return ERROR_INVALID_SECURITY_DESCR;
    KeyLocation location;
    LONG status = locateHandle(key, location);
    if (status != ERROR_SUCCESS) return status;
    // Each group of parts asks for its own right, and a call that names both needs both: DACL and
    // owner together require WRITE_DAC | WRITE_OWNER. KEY_WRITE includes neither of them.
    const REGSAM needed = ((information & (DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) ? WRITE_DAC : 0) |
                          ((information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) ? WRITE_OWNER : 0);
    if ((location.access & needed) != needed) return ERROR_ACCESS_DENIED;
    return change(location, [&](Tree& tree, bool& changed) -> LONG {
      Key* found = nullptr;
      const LONG at = keyAt(tree, location, found);
      if (at != ERROR_SUCCESS) return at;
      // The update is laid over the key's present security, so parts not named in information keep
      // their values. Stored text that can't be parsed counts as having no parts.
      auto parts = security::parseSddl(found->security).value_or(security::SddlParts{});
      security::replaceParts(parts, *update, information);
      tree.setSecurity(*found, security::formatSddl(parts, 0xF));
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}
