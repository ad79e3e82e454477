#pragma once
// Where MAPI profiles live in the registry, shared by the MAPI library substitute that
// keeps them and the programs that read the product's values in them. Every profile is
// one key below HKEY_CURRENT_USER and the profiles root; each of its sections is a
// subkey named by the section's 16-byte UID in 32 lower-case hex digits.
//
// A profile name becomes one key name: its ANSI bytes, with every byte outside 0x20..0x7F
// written as "[", 0x70 + low nibble, 0x70 + high nibble. That form is kept for the names
// it tells apart; a name with characters the ANSI code page lacks, or with a "[" followed
// by what reads as such an escape, has "[" escaped too ("[{u") and each missing character
// as "[pw" and six hexadecimal digits of its code, so that no two names share a key. A
// "\" stays as it is, so a name that holds one is refused by the callers: it would
// address another profile's keys.

#include <string>

namespace profileLayout {

// The profiles root of a mail client of that product major version (its file major
// version as text names the Office folder of versions 15 to 17).
std::wstring profilesRootFor(int productMajor, const std::wstring& fileMajorText);

// The profiles root of the installed mail client, detected once per process.
const std::wstring& profilesRoot();

std::wstring escapeProfileName(const std::wstring& profileName);

// The key under HKEY_CURRENT_USER whose value "DefaultProfile" (REG_SZ) names the
// default profile: the parent of an Office client's profiles root, else the root itself.
std::wstring defaultProfileKeyFor(const std::wstring& profilesRoot);
inline constexpr const wchar_t* kDefaultProfileValue = L"DefaultProfile";

}  // namespace profileLayout
