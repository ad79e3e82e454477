#pragma once
// The search for the mail client's MAPI library, in this order: the default mail
// client's library when that client is not Outlook; "olmapi32.dll" in Outlook's
// folder (the Click-to-Run layout included), else the Windows Installer routes of
// older Outlook versions; the system's "mapi32.dll".
//
// Registry values of the user and of the machine choose the code the process loads,
// so every candidate must be an absolute path (at most 259 characters) naming a
// regular file; anything else counts as a missing candidate. Every function gives a
// counted module handle (FreeLibrary) or null.

#include <optional>
#include <string>

#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "platform/system/Environment.h"

namespace mapiLoader {

// The whole search; every registry key opened is closed again before it returns.
HMODULE loadMapiLibrary();

// HKEY_LOCAL_MACHINE "Software\Clients\Mail": the library of the default client (its
// default value, REG_SZ) unless that is exactly "Microsoft Outlook".
HMODULE loadDefaultMailClientMapi();

// The client key's "DllPathEx": REG_EXPAND_SZ expanded (into at most 260 characters),
// REG_SZ as it stands.
HMODULE loadDllPathEx(HKEY clientKey);

// The Windows Installer routes, trying the language candidates (the Office language,
// the user's and the system's default, 1033; zeros skipped): "MSMAPI32.DLL" in the
// language's folder below the common files folder, then the qualified component named
// by "MSIComponentID" with each "<lcid>\NT" qualifier and then each "<lcid>" alone.
HMODULE loadMapiThroughMsi();

// "System/MSMAPI/<lcid>/MSMAPI32.DLL" in the common files folder.
HMODULE validateDllPath(const std::wstring& commonFilesFolder, LCID lcid);

// The file Windows Installer provides for a component and qualifier; when a module of
// that file name is already loaded, that module's own file.
HMODULE provideComponent(const std::wstring& componentId, const std::wstring& qualifier);

// The Office language: the first DWORD that the pointers "MSIApplicationLCID" and
// "MSIOfficeLCID" of "Software\Clients\Mail\Microsoft Outlook" (under the user, then
// the machine) lead to below the user's "Software\Policy" and "Software" keys; 0
// when none does.
DWORD getOfficeLcid();

// "mapi32.dll" in the system folder.
HMODULE loadSystemMapi();

namespace detail {

// Loads a candidate path: null (with nothing loaded) unless it is absolute, shorter
// than 260 characters and names a regular file.
HMODULE loadCandidate(const std::wstring& path);

// Outlook's folder taken from its App Paths value: everything before "outlook.exe"
// (found ignoring case; the whole value when it is not there).
std::wstring outlookFolder(const std::wstring& appPath);

// The DLL directory for Outlook's folder: in a folder whose path holds "/office16"
// (ignoring case) the shared OFFICE16 folder of the Click-to-Run layout, else the
// folder itself.
std::wstring outlookDllDirectory(const std::wstring& folder);

// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows\CurrentVersion" "CommonFilesDir"
// expanded; a value naming a file gives that file's folder.
std::optional<std::wstring> commonFilesFolder();

}  // namespace detail

}  // namespace mapiLoader
