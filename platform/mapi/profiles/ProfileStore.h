#pragma once
// The profile store of the MAPI library substitute, over the registry (see
// platform/registry/ProfileLayout.h for where it lives): profiles as keys, sections as
// their subkeys, one REG_BINARY value per property named "%04x%04x" (type, then id)
// holding the property's bytes: integers little-endian (PT_BOOLEAN in two bytes),
// narrow text with its terminating zero, UTF-16 text with its terminating zero unit,
// binaries as they are. The hive's files are the user's alone (0600).

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/MapiProfileInterfaces.h"

namespace mapiProfiles {

// One property as the store keeps it.
struct StoredProp {
  ULONG tag = 0;
  std::vector<BYTE> bytes;
};
using StoredProps = std::vector<StoredProp>;

MAPIUID newUid();
std::wstring uidKeyName(const MAPIUID& uid);
std::wstring propValueName(ULONG tag);

// A profile name, checked: empty, longer than 64 characters or holding "\" or a control
// character gives E_INVALIDARG.
HRESULT checkProfileName(const std::wstring& name);

bool profileExists(const std::wstring& profile);
// E_ACCESSDENIED when the profile exists.
HRESULT createProfile(const std::wstring& profile);
// MAPI_E_NOT_FOUND when it does not; the default designation goes with it.
HRESULT deleteProfile(const std::wstring& profile);
// Moves every section to the new name (E_ACCESSDENIED when that exists); a default
// profile stays the default under its new name.
HRESULT renameProfile(const std::wstring& from, const std::wstring& to);
HRESULT setDefaultProfile(const std::wstring& profile);
std::optional<std::wstring> defaultProfile();

// Sections are addressed by their key below the profile's key (uidKeyName, or a path
// below one). MAPI_E_NOT_FOUND when the profile or the section is missing.
HRESULT readSection(const std::wstring& profile, const std::wstring& section, StoredProps& props);
bool sectionExists(const std::wstring& profile, const std::wstring& section);
// Creates the section (not the profile) when missing; replaces values of the same tag.
HRESULT writeProps(const std::wstring& profile, const std::wstring& section, const StoredProps& props);
HRESULT deleteProps(const std::wstring& profile, const std::wstring& section, const std::vector<ULONG>& tags);
HRESULT deleteSection(const std::wstring& profile, const std::wstring& section);

// Conversions between MAPI values and the stored bytes. toStored gives
// MAPI_E_INVALID_TYPE for a type the store does not keep. fromStored allocates text and
// binaries linked to parent (a MAPIAllocateBuffer root); bytes that do not fit the type
// give a PT_ERROR value with MAPI_E_CORRUPT_DATA.
HRESULT toStored(const SPropValue& value, StoredProp& stored);
HRESULT fromStored(const StoredProp& stored, void* parent, SPropValue& value);

// The stored property of that tag; a text asked in the other width is converted.
std::optional<StoredProp> findProp(const StoredProps& props, ULONG tag);

StoredProp makeLong(ULONG tag, LONG value);
StoredProp makeBinary(ULONG tag, const void* data, std::size_t size);
StoredProp makeString8(ULONG tag, const std::string& text);
StoredProp makeUnicode(ULONG tag, const std::u16string& text);
// The text of a PT_STRING8 or PT_UNICODE stored property.
std::wstring storedText(const StoredProp& prop);

}  // namespace mapiProfiles
