#pragma once
// Per-profile values in the product's section of a MAPI profile: the key
// "95e4783807057d44ae842880c947f009" under the profile's key (and one subkey per message
// service, "%08u"), below HKEY_CURRENT_USER and the profiles root. Each value is named
// after a property tag ("%04x%04x": type, then id) and holds the property's bytes as
// REG_BINARY.
//
// A profile name becomes one key name: its ANSI bytes, with every byte outside 0x20..0x7F
// written as "[", 0x70 + low nibble, 0x70 + high nibble. That form is kept for the names
// it tells apart; a name with characters the ANSI code page lacks, or with a "[" followed
// by what reads as such an escape, has "[" escaped too ("[{u") and each missing character
// as "[pw" and six hexadecimal digits of its code, so that no two names share a section.
// A name that would hold "\" is refused: it would address another profile's keys, and no
// MAPI profile has one.

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace VeskRegistryUtils {

// Raises E_INVALIDARG for a name that holds "\".
std::wstring getProfileKeyPath(const std::wstring& profileName);
std::wstring escapeProfileName(const std::wstring& profileName);
// E_INVALIDARG for an empty name or one that holds "\"; with create, the section is
// made (every missing level) only when the profile's key exists.
HRESULT getSectionKeyPath(const std::wstring& profileName, ULONG serviceNumber, bool create, std::wstring& path);
std::wstring propValueName(ULONG tag);

// Readers never raise: false leaves the out value as it was (the bytes are emptied).
bool getBinaryProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, std::vector<BYTE>& bytes);
bool getDwordProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, DWORD& value);
bool getStringProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, std::wstring& value);

// Raise only when the section cannot be made; a failed write of the value is not reported.
void setPropToTalvoProfileSection(const std::wstring& profileName, ULONG serviceNumber, ULONG tag,
                                  const std::vector<BYTE>& bytes);
void setDwordProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, DWORD value);

}  // namespace VeskRegistryUtils
