#pragma once
// Security descriptors kept as SDDL text. A descriptor is a self-relative block that
// carries the text of its parts (owner, group, DACL, SACL); the conversions below
// turn SDDL text into such a block and back, choosing parts by SECURITY_INFORMATION.
// Access is not enforced from them: keys and objects keep them for their readers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

inline constexpr DWORD SDDL_REVISION_1 = 1;

// The descriptor (LocalFree it) of an SDDL text; size may be null. Malformed text
// fails with ERROR_INVALID_PARAMETER, another revision with ERROR_UNKNOWN_REVISION.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) noexcept;
// The SDDL text (LocalFree it) of the requested parts of a descriptor; length (characters,
// without the terminator) may be null.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          SECURITY_INFORMATION information, wchar_t** text,
                                                          ULONG* length) noexcept;
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept;
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) noexcept;

namespace security {

// The parts of an SDDL text, each as its text after the "X:" prefix.
struct SddlParts {
  std::optional<std::wstring> owner;
  std::optional<std::wstring> group;
  std::optional<std::wstring> dacl;
  std::optional<std::wstring> sacl;
};

// Nothing when the text is not well-formed SDDL.
std::optional<SddlParts> parseSddl(std::wstring_view text);
// The requested parts that are present, in the order owner, group, DACL, SACL.
std::wstring formatSddl(const SddlParts& parts, SECURITY_INFORMATION information);
// The requested parts of update replace those of target (a part requested but absent
// in update is removed).
void replaceParts(SddlParts& target, const SddlParts& update, SECURITY_INFORMATION information);

// The self-relative block of a well-formed SDDL text, and the text of a block
// (nothing when the block is not a descriptor).
std::vector<BYTE> makeDescriptor(std::wstring_view sddl);
std::optional<std::wstring> descriptorText(const void* descriptor);
// The size in bytes of a block that descriptorText accepts.
DWORD descriptorSize(const void* descriptor);

}  // namespace security
