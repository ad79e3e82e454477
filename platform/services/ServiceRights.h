#pragma once
// The rights of a service, kept as the SDDL text of its database key: which access a
// caller (this process's user) is granted by the DACL. Trustees understood: the user's
// own SID ("S-1-22-1-<uid>", the form Unix users have in SID terms), "WD" (everyone),
// "AU" (authenticated users: every local user), "BA" and "SY" (root). Rights are the
// service letters (CC query config, DC change config, LC query status, SW enumerate
// dependents, RP start, WP stop, DT pause, LO interrogate, CR user control, SD delete,
// RC read control, WD write DAC, WO write owner), the generic ones (GA, GR, GW, GX) and
// hexadecimal masks. A text without a DACL grants everything; an empty DACL nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace services {

// The SID text of this process's user.
std::wstring currentUserSid();

// The rights that a new service gets: all access for its user, no one else.
std::wstring defaultServiceSecurity();

// The access of `desired` that the SDDL grants this process's user, nothing when the
// text is not well-formed.
std::optional<DWORD> grantedServiceAccess(std::wstring_view sddl, DWORD desired);

}  // namespace services
