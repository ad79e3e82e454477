#pragma once
// The start-up adjustment of the user's registry key security: application packages
// (the SID "AC") get read access to two of the user's Explorer keys, on Windows 8 and
// later only. Here the Windows version is a setting (platform/system/WindowsVersion.h),
// by default none, so the keys are left alone unless it names one. Failures are logged
// (facility 0x10000) and never stop the start; a key whose security cannot be read or
// written keeps it.

#include <boost/shared_ptr.hpp>
#include <string>
#include <string_view>

#include "common/ILogger.h"

// Gives "AC" read access to "Software\Microsoft\Windows\CurrentVersion\Explorer" and its
// "User Shell Folders" under HKEY_CURRENT_USER, when the Windows version is 6.2 or later.
void setAapPermissionsInRegistry(const boost::shared_ptr<ILogger>& logger);

// Rewrites the DACL of HKEY_CURRENT_USER\key with sddlWithReadAccess for `sid`; writes it
// back also when it is unchanged.
void setAccessReadPermOnly(const std::wstring& key, const boost::shared_ptr<ILogger>& logger, const std::wstring& sid);

// The DACL text `sddl` with read access for `sid` (an ACE is the text from "(" to the
// next ")", its SID its last field): ACEs for the SID that are not allow ACEs are
// dropped; then, without an allow ACE for the SID, "(A;CI;KR;;;<sid>)" goes before the
// first ACE (or, in a DACL without ACEs, after its flags); an allow ACE whose rights
// (or anything after them) hold neither "KA" nor "KR" gets "KR" at the start of its
// rights; otherwise the text stays as it is.
std::wstring sddlWithReadAccess(std::wstring_view sddl, std::wstring_view sid);
