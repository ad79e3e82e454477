#pragma once
// Registration scripts of a COM server, kept as constant tables: each entry is a key
// (with its default value) or a named string value of a key, written in table order
// below a root, with %NAME% replaced from the server's replacements ("%%" gives "%").
//
// Registering creates every key and sets its values; a ForceRemove key is deleted
// with everything below it first. Removing goes through the table backwards: a named
// value is deleted; a key is deleted with everything below it unless it is NoRemove
// (a shared parent such as "CLSID" or "AppID", which stays). Keys or values already
// missing are no failure.

#include <map>
#include <span>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/wintypes.h"

enum class RegistrarRule { Remove, NoRemove, ForceRemove };

struct RegistrarEntry {
  const wchar_t* key;                          // below the root, parts separated by '\'
  const wchar_t* valueName;                    // null: the entry is the key itself
  const wchar_t* data;                         // REG_SZ data; null for a key without a default value
  RegistrarRule rule = RegistrarRule::Remove;  // keys only
};

using RegistrarScript = std::span<const RegistrarEntry>;
using RegistrarReplacements = std::map<std::wstring, std::wstring>;

// Where the scripts go: HKEY_CLASSES_ROOT, or HKEY_CURRENT_USER\Software\Classes for a
// registration of the current user only.
struct RegistrarRoot {
  HKEY key;
  const wchar_t* path;  // below key; empty for the key itself
};

RegistrarRoot registrarRoot(bool perUser) noexcept;

// The text with its %NAME% parts replaced; E_INVALIDARG (as an HRESULT from the
// functions below) for a name without a replacement or an unclosed '%'.
bool expandRegistrarText(const std::wstring& text, const RegistrarReplacements& replacements, std::wstring& out);

// S_OK, or the first failure (HRESULT_FROM_WIN32 of a registry error).
HRESULT registerScript(RegistrarScript script, const RegistrarReplacements& replacements, bool perUser) noexcept;
HRESULT unregisterScript(RegistrarScript script, const RegistrarReplacements& replacements, bool perUser) noexcept;
